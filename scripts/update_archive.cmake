# Makes the self-update archive of a build: the installed program folder
# (the program, its window module and controller-ui/) as one gzip tar whose
# entries are relative to that folder.
# Usage: cmake -DBUILD_DIR=<build dir> -DOUTPUT=<archive> -P scripts/update_archive.cmake
if(NOT BUILD_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "Usage: cmake -DBUILD_DIR=<build dir> -DOUTPUT=<archive> -P update_archive.cmake")
endif()
get_filename_component(OUTPUT "${OUTPUT}" ABSOLUTE)
file(STRINGS "${BUILD_DIR}/CMakeCache.txt" libexec_line REGEX "^CMAKE_INSTALL_LIBEXECDIR:")
string(REGEX REPLACE "^[^=]*=" "" libexec_dir "${libexec_line}")
if(NOT libexec_dir)
  message(FATAL_ERROR "${BUILD_DIR} is not a configured build folder")
endif()

set(stage "${OUTPUT}.stage")
file(REMOVE_RECURSE "${stage}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${stage}"
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "Installing ${BUILD_DIR} failed")
endif()
file(REMOVE "${OUTPUT}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar czf "${OUTPUT}" --format=gnutar --
          velmora libvelmora_window.so controller-ui
  WORKING_DIRECTORY "${stage}/${libexec_dir}/velmora"
  RESULT_VARIABLE packed)
file(REMOVE_RECURSE "${stage}")
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "Making ${OUTPUT} failed")
endif()
