// A profile's content state: the record of its mods, shader packs, resource
// packs and modpack archives (instance/content_state.json) and the folders
// that hold their files, with the rescan that reconciles the two.
//
// Nothing is kept in memory: every operation reads from disk and a change
// rewrites the whole file. Read-modify-write cycles on one file are
// serialised within the process so that overlapping writers (an install job,
// a content command, the launch) lose no update.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/installed_versions.hpp"
#include "util/json.hpp"

namespace velmora::mods {

struct InstalledMod {
  std::string id;
  std::string project_id;
  std::string version_id;
  std::string title;
  std::string description;
  std::string author;
  std::optional<std::string> icon_url;
  std::string version_number;
  std::string file_name;
  std::string source;
  bool enabled = true;
  std::string installed_at;  // UNIX seconds as decimal text
  std::vector<std::string> loaders;
  std::vector<std::string> game_versions;
  std::string content_type = "mod";
  bool operator==(const InstalledMod&) const = default;
};

struct ProfileModsState {
  std::vector<InstalledMod> mods;
  bool operator==(const ProfileModsState&) const = default;
};

json::Result decode(const json::Value& v, InstalledMod& out);
json::Result decode(const json::Value& v, ProfileModsState& out);
void write_json(json::Writer& w, const InstalledMod& mod);
// The file's text: pretty, two-space indent.
std::string profile_mods_state_text(const ProfileModsState& state);

// <profile>/instance
std::filesystem::path instance_dir(const std::filesystem::path& profile_dir);
// <profile>/instance/content_state.json
std::filesystem::path content_state_path(const std::filesystem::path& profile_dir);

// The (enabled, disabled) folder pair of a content type ("mod", "shader",
// "resourcepack", "modpack"; exact bytes), none for any other text. Only
// builds the paths.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> content_folders(
    const std::filesystem::path& profile_dir, std::string_view content_type);

// Creates instance/ and the eight content folders; the first I/O error's text.
std::expected<void, std::string> ensure_content_folders(const std::filesystem::path& profile_dir);

// A missing file is the empty state; an unreadable or invalid one gives the
// I/O error text or the JSON reader's text with its position.
std::expected<ProfileModsState, std::string> load_profile_mods_state(
    const std::filesystem::path& profile_dir);
// Writes the entries as the whole file (atomically), creating its folder.
std::expected<void, std::string> save_profile_mods_state(const std::filesystem::path& profile_dir,
                                                         const std::vector<InstalledMod>& mods);

// Replaces every stored entry of `content_type` with `entries` (appended in
// their order). A load error is returned and nothing is written.
std::expected<void, std::string> replace_profile_content(const std::filesystem::path& profile_dir,
                                                         std::string_view content_type,
                                                         const std::vector<InstalledMod>& entries);

// Rescans the type's folders: keeps recorded entries whose file is still
// there (enabled from where it lies), adds untracked files as local entries,
// drops entries whose file is gone, stores the result and returns the type's
// entries sorted. A type without folders gives an empty list and touches no
// file (the folders are still created).
std::expected<std::vector<InstalledMod>, std::string> sync_profile_content(
    const std::filesystem::path& profile_dir, std::string_view content_type);

// Enabled first, then Unicode lower-case title, then file name (bytes);
// stable.
void sort_installed_mods(std::vector<InstalledMod>& mods);

// The entry a rescan makes for a file it found without a record.
InstalledMod untracked_content_entry(const std::string& file_name, bool enabled,
                                     std::string_view content_type);

// All four types synced and joined, sorted as one list.
std::expected<std::vector<InstalledMod>, std::string> list_profile_content(
    const std::filesystem::path& profile_dir);

// A name for a new file of the type that clashes with nothing in either
// folder: the name, "{prefix}-{name}", then "{prefix}-{n}-{name}" from n = 2.
// A name that is not one plain path component is refused.
std::expected<std::string, std::string> unique_content_file_name(
    const std::filesystem::path& profile_dir, std::string_view file_name, std::string_view prefix,
    std::string_view content_type);

// A stored or outside file name usable as one component inside a content
// folder: not empty, not "." or "..", no separator, NUL or drive prefix.
bool is_plain_file_name(std::string_view name);

// The entries a content update may touch: store items, not the cosmetics mod.
std::vector<InstalledMod> updatable_installed_mods(const std::vector<InstalledMod>& entries);

inline constexpr std::string_view kInstalledVersionMissing = "Installed version not found.";
// The profile with this id from installed_versions.json.
std::expected<storage::InstalledVersion, std::string> find_installed_version(
    const std::filesystem::path& data_dir, std::string_view profile_id);
// Fabric, Forge, NeoForge and Quilt profiles only.
std::expected<void, std::string> check_mod_manager_support(
    const storage::InstalledVersion& profile);

}  // namespace velmora::mods
