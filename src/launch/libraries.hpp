// Libraries of a merged version JSON as files on disk: Maven paths below the
// library roots, the keys by which a loader's library replaces a base one,
// which files are missing or damaged (by size), the ordered class path, the
// client jar, and the per-launch natives folder with its extraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launch/version_chain.hpp"
#include "util/json.hpp"

namespace velmora::launch {

// One entry of a keyed library list (at most one entry per key).
struct ResolvedLibrary {
  std::optional<std::uint64_t> expected_size;
  std::string key;                  // library_key
  std::filesystem::path path;       // below one of the library roots
  std::string url;                  // possibly empty
  std::size_t order = 0;            // index of the defining entry in "libraries"
  std::optional<std::string> sha1;  // hex, from the metadata; checked on download only
};
using LibraryList = std::vector<ResolvedLibrary>;

// One file the launch must download.
struct LaunchDownload {
  std::optional<std::uint64_t> expected_size;
  std::string url;
  std::filesystem::path path;
  std::optional<std::string> sha1;  // verified while downloading when known
};
using LaunchDownloadItem = LaunchDownload;

using PathSet = std::set<std::filesystem::path>;

// "{group}:{artifact}:{classifier}@{extension}" (the version left out), from
// the library's "name", else from its relative path, else the path itself.
std::string library_key(const json::Value& library, std::string_view relative_path,
                        std::optional<std::string_view> classifier);

struct MavenPath {
  std::string relative_path;  // "/"-separated
  std::string url;            // base + "/" + relative path
};
// Path and URL of a Maven name "group:artifact:version[:classifier][@ext]".
// Error: "Invalid library name: {name}".
std::expected<MavenPath, std::string> maven_library_path(std::string_view name,
                                                         std::optional<std::string_view> classifier,
                                                         std::string_view base_url);

// The first root holding the relative path, else the first root joined with
// it. Errors: "No library roots were available for this profile."; a path that
// would leave the roots (absolute, "..", drive, NUL) gives
// "Library path is not safe: {path}".
std::expected<std::filesystem::path, std::string> resolve_library_file(
    const std::vector<std::filesystem::path>& roots, std::string_view relative_path);

// Replaces the entry with the same key in place (taking the new order), else
// appends.
void upsert_library(LibraryList& list, std::size_t order, std::string key,
                    std::filesystem::path path, std::string url,
                    std::optional<std::uint64_t> expected_size,
                    std::optional<std::string> sha1 = std::nullopt);

// True when the path is a regular, non-empty file (a link is not followed)
// of the expected size when one is known. Reads no contents.
bool file_in_place(const std::filesystem::path& path, std::optional<std::uint64_t> expected_size);

// Orders the list by `order`, appends each path once to `output` (tracked in
// `listed`) and queues a download for each file not in place (once, tracked
// in `queued`). Error: "Required library file is missing and no download URL
// was provided: {path}" (paths appended before it stay).
std::expected<void, std::string> finalize_libraries(LibraryList& list,
                                                    std::vector<std::filesystem::path>& output,
                                                    std::vector<LaunchDownload>& downloads,
                                                    PathSet& listed, PathSet& queued);

// What the walk over a merged "libraries" array gives.
struct LibraryFiles {
  std::vector<std::filesystem::path> class_path;   // in library order, no client jar
  std::vector<std::filesystem::path> native_jars;  // in library order
  std::vector<LaunchDownload> downloads;           // class path items, then natives
};
// Walks the merged "libraries" (rules, natives classifier for the OS with
// "${arch}" filled, artifacts, classifiers, Maven names with their "url" or
// `default_base_url`), then finalizes the class path list and the natives
// list into one download list.
std::expected<LibraryFiles, std::string> resolve_libraries(
    const json::Value& version_json, const std::vector<std::filesystem::path>& roots,
    std::string_view default_base_url, const OsDescriptor& os = host_os());

// <profile>/<gv>-client.jar when it exists, else <profile>/versions/<gv>/<gv>.jar
// when that exists, else the first.
std::filesystem::path client_jar_path(const std::filesystem::path& profile_dir,
                                      std::string_view game_version);

// <profile>/instance/.velmora/natives/<session id>; nothing is created.
std::filesystem::path natives_dir(const std::filesystem::path& profile_dir,
                                  std::string_view session_id);

// Removes the profile's natives folders of other sessions than `current`
// whose game no longer runs (`running` says which do), so launches do not
// pile them up. A folder that cannot be removed stays for a later launch.
void remove_finished_natives(const std::filesystem::path& profile_dir, std::string_view current,
                             const std::function<bool(std::string_view session_id)>& running);

// Empties (deletes and recreates) the folder and extracts every jar in order,
// skipping folder entries and META-INF/; a later jar's file replaces an
// earlier one. Errors: "Archive contains an unsafe path: {name}" for an entry
// that would leave the folder, the archive
// reader's and the file system's texts.
std::expected<void, std::string> extract_natives(const std::vector<std::filesystem::path>& jars,
                                                 const std::filesystem::path& folder);

// Lenient readers of version documents: a member of an object (nothing when
// the value is no object), a string member, and a whole "size".
const json::Value* member(const json::Value* v, std::string_view key);
const std::string* text_member(const json::Value* v, std::string_view key);
std::optional<std::uint64_t> size_member(const json::Value* v);

}  // namespace velmora::launch
