// The CurseForge API (v1, Minecraft = game 432): its answer records and the
// blocking requests the content search, installs and updates send.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mods/api_fetch.hpp"
#include "storage/installed_versions.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::mods {

struct CurseForgeAuthor {
  std::string name;
};
struct CurseForgeCategory {
  std::string name;
};
struct CurseForgeLogo {
  std::string thumbnail_url;
};
// One index row ties a game version, and a loader code where there is one, to a file by its id.
// The modpack check looks file_id up in latest_files, but a row can also match through its own
// game_version when that lookup finds nothing.
struct CurseForgeFileIndex {
  std::uint64_t file_id = 0;
  std::string game_version;
  // Empty is not the same as a mismatch: the modpack check accepts a row when a code is present
  // and equal, such as 4 for fabric. A row without a code leaves the decision to the files' own
  // version lists.
  std::optional<std::uint8_t> mod_loader;
};
struct CurseForgeDependency {
  std::uint64_t mod_id = 0;
  std::uint8_t relation_type = 0;
};
// One published digest of a file (algo 1 = SHA-1, 2 = MD5).
struct CurseForgeHash {
  std::string value;
  std::uint8_t algo = 0;
};
struct CurseForgeFile {
  std::uint64_t id = 0;
  std::string display_name;
  std::string file_name;
  std::uint8_t release_type = 0;
  std::string file_date;
  std::optional<std::string> download_url;
  // Loader names share this list with game versions: the modpack check searches it for both
  // "1.20.1" and "Fabric", so an entry can't be assumed to be a version number.
  std::vector<std::string> game_versions;
  std::vector<CurseForgeDependency> dependencies;
  // Read beside the record (not one of its array-form fields): the SHA-1 the
  // download is checked against when the service publishes one.
  std::optional<std::string> sha1;
};
struct CurseForgeProject {
  std::uint64_t id = 0;
  std::string name;
  std::string slug;
  std::string summary;
  std::uint64_t download_count = 0;
  std::vector<CurseForgeAuthor> authors;
  std::optional<CurseForgeLogo> logo;
  std::vector<CurseForgeCategory> categories;
  // The index below can name files that are not in this list, so code going from an index row to a
  // file has to handle a miss.
  std::vector<CurseForgeFile> latest_files;
  std::vector<CurseForgeFileIndex> latest_files_indexes;
};
struct CurseForgeProjectResponse {
  CurseForgeProject data;
};
struct CurseForgeFilesResponse {
  std::vector<CurseForgeFile> data;
};
struct CurseForgeProjectsResponse {
  std::vector<CurseForgeProject> data;
};

// The overloads differ only in the type of out, so the record passed in picks the reader.
json::Result decode(const json::Value& v, CurseForgeAuthor& out);
json::Result decode(const json::Value& v, CurseForgeCategory& out);
json::Result decode(const json::Value& v, CurseForgeLogo& out);
json::Result decode(const json::Value& v, CurseForgeFileIndex& out);
json::Result decode(const json::Value& v, CurseForgeDependency& out);
json::Result decode(const json::Value& v, CurseForgeFile& out);
json::Result decode(const json::Value& v, CurseForgeProject& out);
json::Result decode(const json::Value& v, CurseForgeProjectResponse& out);
json::Result decode(const json::Value& v, CurseForgeFilesResponse& out);
json::Result decode(const json::Value& v, CurseForgeProjectsResponse& out);

inline constexpr std::string_view kNoCompatibleBuild =
    "No compatible mod build was found for this profile.";

// {"x-api-key": key} or "CurseForge is not configured for this launcher
// build." / "failed to parse header value".
std::expected<Headers, std::string> curseforge_headers();
std::optional<std::uint32_t> curseforge_class_id(std::string_view content_type);
// The modpack check does not call this. It matches loaders against its own table in
// modpack_compat.cpp, so a loader added here stays unsupported for modpacks until that table has a
// row for it.
std::optional<std::uint32_t> curseforge_mod_loader_type(std::string_view loader_id);

std::expected<std::string, std::string> curseforge_search_url(
    const storage::InstalledVersion& profile, std::string_view text, std::string_view content_type,
    const std::optional<std::string>& slug);

// The project id is text here but a number in the records, so comparing the two needs a
// conversion.
std::expected<CurseForgeProject, std::string> fetch_curseforge_project(
    const util::HttpClient& client, std::string_view project_id);
std::expected<std::vector<CurseForgeFile>, std::string> fetch_curseforge_files(
    const util::HttpClient& client, std::string_view project_id,
    const storage::InstalledVersion& profile, std::string_view content_type);

// Takes the list by value: a caller that is done with it can move it in, one that still needs it
// pays for a copy.
std::expected<CurseForgeFile, std::string> pick_best_curseforge_file(
    std::vector<CurseForgeFile> files);
std::vector<std::string> numeric_game_versions(const std::vector<std::string>& versions);
std::string curseforge_download_url(const CurseForgeFile& file);

}  // namespace velmora::mods
