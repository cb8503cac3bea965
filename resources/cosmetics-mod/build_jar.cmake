# Builds the cosmetics mod jar from this folder.
#
#   cmake -DJAVAC=... -DJAR=... -DSOURCE_DIR=<this folder> -DWORK_DIR=<scratch>
#         -DOUTPUT=<jar> -P build_jar.cmake
#
# The loader's entry point interfaces under api-stubs/ are compiled only to
# build against; the jar holds the mod's own classes and fabric.mod.json. A
# fixed entry date keeps the jar identical from build to build, so profiles
# are not rewritten after a rebuild that changed nothing.
foreach(var JAVAC JAR SOURCE_DIR WORK_DIR OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_jar.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/stubs" "${WORK_DIR}/classes")

file(GLOB_RECURSE stub_sources "${SOURCE_DIR}/api-stubs/*.java")
file(GLOB_RECURSE mod_sources "${SOURCE_DIR}/src/*.java")
list(SORT stub_sources)
list(SORT mod_sources)

execute_process(
  COMMAND "${JAVAC}" --release 17 -nowarn -d "${WORK_DIR}/stubs" ${stub_sources}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "javac failed on the entry point interfaces")
endif()

execute_process(
  COMMAND "${JAVAC}" --release 17 -d "${WORK_DIR}/classes" -cp "${WORK_DIR}/stubs" ${mod_sources}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "javac failed on the cosmetics mod")
endif()

file(COPY "${SOURCE_DIR}/fabric.mod.json" DESTINATION "${WORK_DIR}/classes")

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
file(REMOVE "${OUTPUT}")
execute_process(
  COMMAND "${JAR}" --create --file "${OUTPUT}" --date=2026-01-01T00:00:00Z -C "${WORK_DIR}/classes" .
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "jar failed on the cosmetics mod")
endif()
