// The Modrinth API (v2): its answer records and the blocking requests the
// content search, installs and updates send.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/installed_versions.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::mods {

// Url, filename and primary must be in the answer or decoding fails; the digests may be missing
// without failing it.
struct ModrinthFile {
  std::string url;
  std::string filename;
  bool primary = false;
  // Read beside the record: the published digests the download is checked
  // against.
  std::optional<std::string> sha1;
  std::optional<std::string> sha512;
};
// Either id may be absent, so check both before use; only the dependency type is required.
struct ModrinthDependency {
  std::optional<std::string> project_id;
  std::optional<std::string> version_id;
  std::string dependency_type;
};
struct ModrinthVersion {
  std::string id;
  std::string project_id;
  std::string name;
  std::string version_number;
  // A version without a date ranks below a dated one of the same type.
  std::optional<std::string> date_published;
  std::vector<ModrinthDependency> dependencies;
  std::vector<std::string> game_versions;
  std::vector<std::string> loaders;
  // Kept as plain text, so a type the ranking does not know still decodes.
  std::string version_type;
  bool featured = false;
  std::vector<ModrinthFile> files;
};
struct ModrinthSearchHit {
  std::string slug;
  std::string title;
  std::string description;
  std::string author;
  std::string project_id;
  std::optional<std::string> icon_url;
  std::uint64_t downloads = 0;
  std::uint64_t follows = 0;
  std::vector<std::string> categories;
  std::vector<std::string> versions;
  std::optional<std::string> latest_version;
};
struct ModrinthSearchResponse {
  std::vector<ModrinthSearchHit> hits;
};

// Each overload returns nullopt on success and the error otherwise, so a true result means
// failure.
json::Result decode(const json::Value& v, ModrinthFile& out);
json::Result decode(const json::Value& v, ModrinthDependency& out);
json::Result decode(const json::Value& v, ModrinthVersion& out);
json::Result decode(const json::Value& v, ModrinthSearchHit& out);
json::Result decode(const json::Value& v, ModrinthSearchResponse& out);

// Given only when the file list is empty; files with unexpected endings do not lead to it.
inline constexpr std::string_view kNoDownloadableFile =
    "No downloadable mod file was found for this build.";

// "{base}/project/{id}/version?game_versions=[..]&loaders=[..]" (loaders only
// for "mod" and "modpack").
std::expected<std::string, std::string> modrinth_project_versions_url(
    std::string_view project_id, const storage::InstalledVersion& profile,
    std::string_view content_type);

// `keep_going`: asked while the answer is awaited; false gives it up.
std::expected<std::vector<ModrinthVersion>, std::string> fetch_modrinth_project_versions(
    const util::HttpClient& client, std::string_view project_id,
    const storage::InstalledVersion& profile, std::string_view content_type,
    std::function<bool()> keep_going = {});
// Blocks until the answer is in and, unlike the project request, takes no `keep_going` to give it
// up early.
std::expected<ModrinthVersion, std::string> fetch_modrinth_version(const util::HttpClient& client,
                                                                   std::string_view version_id);

// Takes the list by value because the winner is moved out of it. An empty list is an error, so a
// success holds a real version.
std::expected<ModrinthVersion, std::string> pick_best_modrinth_version(
    std::vector<ModrinthVersion> versions);
// Prefers a primary file with a fitting ending, then the first fitting one, then the first of all.
std::expected<ModrinthFile, std::string> pick_modrinth_file(const std::vector<ModrinthFile>& files,
                                                            std::string_view content_type);
// The pair holds the loader id as profiles use it and the version the pack asks for; nullopt when
// none of the known loader keys is present.
std::optional<std::pair<std::string, std::string>> modrinth_pack_loader(
    const std::map<std::string, std::string>& dependencies);

}  // namespace velmora::mods
