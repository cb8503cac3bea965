// Which Java runtime a game version needs, where the managed runtimes live,
// whether an installed one is usable, and the system Java as a last resort.
// Plain functions without state: every call looks at the disk (and starts
// probe processes) afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmora::java {

// Platform key of the runtime index and folder below the runtimes folder.
inline constexpr std::string_view kRuntimePlatform = "linux";
// Java executable inside a runtime version folder.
inline constexpr std::string_view kJavaExecutable = "bin/java";
// How long a "java -version" probe may run before it is killed and counted
// as not working.
inline constexpr std::chrono::milliseconds kJavaProbeTimeLimit{30'000};

inline constexpr std::string_view kNoSystemJava =
    "Java runtime could not be prepared and no system Java was found.";

// The component named by the version JSON's javaVersion.component when it is
// a text, else mapped from javaVersion.majorVersion, else "jre-legacy".
std::string required_java_component(const json::Value& version_json);
// <= 8 "jre-legacy", 9..16 "java-runtime-alpha", 17..20 "java-runtime-gamma",
// 21+ "java-runtime-delta".
std::string java_component_for_major(std::int64_t major_version);

// data/minecraft/runtime/linux/<component>. A component that is not one plain
// path component (empty, "..", a separator, NUL) is refused with
// "Invalid Java runtime component name: {name}".
std::expected<std::filesystem::path, std::string> java_runtime_component_dir(
    const std::filesystem::path& data_dir, std::string_view component);

// The Java executable of the usable runtime version of the component with the
// highest version folder (compare_runtime_versions); none when there is none
// (or the name is refused).
std::optional<std::filesystem::path> find_installed_java_runtime(
    const std::filesystem::path& data_dir, std::string_view component);

// Orders runtime version folder names the way version numbers go: runs of
// digits compare as numbers ("17.0.15" after "17.0.8", leading zeros ignored),
// everything else byte by byte; a name that is a prefix of the other comes
// first. Negative, zero or positive.
int compare_runtime_versions(std::string_view a, std::string_view b);

// runtime_dir/bin/java when it exists.
std::optional<std::filesystem::path> java_executable_in(const std::filesystem::path& runtime_dir);

// The executable is a non-empty file and "bin/java -version", run in the
// folder, exits with 0 within the time limit.
bool java_runtime_works(const std::filesystem::path& runtime_dir,
                        std::chrono::milliseconds time_limit = kJavaProbeTimeLimit);

// An already present runtime file may be kept: it is a non-empty file
// (links followed) and, when a size is expected, exactly that long.
bool runtime_file_is_current(const std::filesystem::path& file,
                             std::optional<std::uint64_t> expected_size);

// Deletes the component's folder with every runtime version in it; nothing to
// do when it does not exist. Errors: the component-name text above, or
// "Could not repair Java runtime at {folder}: {os error}".
std::expected<void, std::string> remove_java_runtime_dir(const std::filesystem::path& data_dir,
                                                         std::string_view component);

// $JAVA_HOME/bin/java when it exists, else the bare name "java" when it
// starts from the search path, else kNoSystemJava.
std::expected<std::filesystem::path, std::string> find_system_java(
    std::chrono::milliseconds time_limit = kJavaProbeTimeLimit);

}  // namespace velmora::java
