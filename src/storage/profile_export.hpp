// Export of an installed profile to a portable folder under Downloads, and
// the folder copy and slug rules the import shares.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace velmora::storage {

inline constexpr const char* kProfileManifestName = "velmora-profile.json";
inline constexpr const char* kExportReadmeName = "README.txt";

// ASCII letters, digits, "-", "." and "_" kept; anything else one "-"; runs
// of "-" folded, ends trimmed, "profile" when empty, first 64 characters.
std::string profile_folder_slug(std::string_view text);

// Copies every folder and file below `source` into `target` (created with its
// parents; same-named files replaced). Symbolic links are skipped and never
// followed, the source's own folders included; sockets, pipes and devices are
// skipped as well. Nothing is rolled back on failure. Errors: I/O texts.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

// Moves every entry of `staging` into `target` by renaming (same file
// system), merging into folders that exist and replacing same-named files.
// What was moved stays moved on failure.
std::expected<void, std::string> move_tree_into(const std::filesystem::path& staging,
                                                const std::filesystem::path& target);

// What the portable manifest holds about a profile.
struct PortableManifest {
  std::string display_name;
  std::string exported_at;
  std::string game_version;
  std::string loader_id;
  std::string loader_version;
  std::string profile_id;
};
// The file's exact text: keys in byte order, two-space indent, no final
// line feed.
std::string portable_manifest_text(const PortableManifest& manifest);
// The README's exact 398 bytes.
std::string_view export_readme_text();

struct ExportEnvironment {
  std::filesystem::path data_dir;    // empty: no data folder
  std::function<std::string()> now;  // UNIX seconds text
  std::function<std::expected<void, std::string>(const std::string&)> open_folder;
};

// The whole export of one profile; answers the export folder.
std::expected<std::filesystem::path, std::string> export_installed_profile(
    const ExportEnvironment& env, const std::string& profile_id);

// `export_installed_profile` {profileId}: answers {"path": ...}.
void cmd_export_installed_profile(core::CommandCall& call);

// `open_profile_export_folder` {path}: shows an exported profile folder on
// the desktop. Only an existing folder directly inside one of the export
// roots ("Velmora Profiles" under Downloads or under the data folder's
// "exports") is opened, so the page cannot have any other path opened.
void cmd_open_profile_export_folder(core::CommandCall& call);

}  // namespace velmora::storage
