// A profile's version JSON chain: reading version documents, following
// "inheritsFrom" to one merged document, the "rules" that guard libraries and
// arguments, and the flattened "arguments" lists.
//
// Version documents are held as json::Value with every object's members in
// ascending key order (of a key given twice the last value counts).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora::launch {

// The machine that rules, natives and the class path are worked out for.
struct OsDescriptor {
  std::string name;                 // rule "os"."name": "linux" / "windows"
  std::string arch;                 // machine architecture, e.g. "x86_64"
  std::string natives_key;          // member of a library's "natives": "linux" / "windows"
  std::string arch_bits;            // what "${arch}" in a natives classifier becomes: "64"
  std::string classpath_separator;  // ":" / ";"
};

// This machine: os "linux", arch from uname, natives "linux", separator ":".
const OsDescriptor& host_os();
// Linux on the given architecture (arch_bits "64" when it names a 64-bit one).
OsDescriptor linux_os(std::string arch);
// Windows, 64-bit: os "windows", arch "x86_64", natives "windows", ";".
OsDescriptor windows_os();

// The file parsed as a version document. Errors: the I/O error's text
// ("stream did not contain valid UTF-8" for invalid UTF-8), or the reader's
// "{message} at line L column C".
std::expected<json::Value, std::string> load_version_json(const std::filesystem::path& path);

// <profile>/<id>.json, else <profile>/versions/<id>/<id>.json, the first that
// exists; else "Version metadata for {id} was not found." (also for an id that
// is not a plain file name, so a document cannot name a file elsewhere).
std::expected<std::filesystem::path, std::string> find_version_json(
    const std::filesystem::path& profile_dir, std::string_view version_id);

// The document at `json_path` merged over its whole "inheritsFrom" chain
// (bases looked up with find_version_json in the same profile folder). A
// chain that comes back to a document already in it fails with
// "Version metadata for {id} inherits from itself: {a} -> {b} -> {a}".
std::expected<json::Value, std::string> resolve_version_json(
    const std::filesystem::path& profile_dir, const std::filesystem::path& json_path);

// Merges `overlay` into `base` in place: "libraries" and the "game"/"jvm"
// argument lists are concatenated base first, nested objects merge key by
// key, "inheritsFrom" is not copied, anything else is replaced.
void merge_version_json(json::Value& base, const json::Value& overlay);

// Verdict of a "rules" array for the machine (empty allows; rules with
// "features" never apply).
bool rules_allow(const std::vector<json::Value>& rules, const OsDescriptor& os = host_os());

// The argument templates of "arguments"."game" or "arguments"."jvm" (kind
// "game" / "jvm") that the rules allow, in order.
std::vector<std::string> version_arguments(const json::Value& version_json, std::string_view kind,
                                           const OsDescriptor& os = host_os());

// One argument entry as zero or more templates.
std::vector<std::string> flatten_version_arguments(const json::Value& entry,
                                                   const OsDescriptor& os = host_os());

}  // namespace velmora::launch
