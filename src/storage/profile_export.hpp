// Export of an installed profile to a portable folder under Downloads, and
// the folder copy and slug rules the import shares.
#pragma once

#include <cstddef>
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

// How deep folders may nest below a copied folder.
inline constexpr std::size_t kMaxCopyDepth = 256;
// "The folders in {source} are nested more than 256 levels deep; they are
// not copied."
std::string too_deep_text(const std::filesystem::path& source);

// Copies every folder and file below `source` into `target` (created with its
// parents; same-named files replaced). Symbolic links are skipped and never
// followed, the source itself included; sockets, pipes and devices are
// skipped as well. Each file is opened without following links and copied
// from that descriptor, so a file swapped for a link after the listing is
// not read through it. A link at a target name is replaced, never followed,
// and no link is created. The walk keeps a handful of descriptors open
// whatever the depth, and refuses a tree nested deeper than kMaxCopyDepth.
// `top_level`: which names directly in `source` are copied, by name and
// whether it is a folder (empty: all).
// Nothing is rolled back on failure. Errors: I/O texts, too_deep_text.
std::expected<void, std::string> copy_dir_recursive(
    const std::filesystem::path& source, const std::filesystem::path& target,
    const std::function<bool(std::string_view name, bool is_folder)>& top_level = {});

// Test hook: called with each regular file's source path after its folder
// was listed and before the file is opened; empty: none.
void set_copy_walk_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);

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
  // Where a failed opener is noted; empty: nowhere.
  std::function<void(const std::string&)> log;
};

inline constexpr const char* kInstanceLinkText =
    "This profile's instance folder is a link to another place; it is not exported.";
inline constexpr const char* kProfileFolderLinkText =
    "This profile's folder is a link to another place; it is not exported.";

// The whole export of one profile; answers the export folder, also when the
// folder could not be shown (no file manager): that failure is logged. A
// profile folder or instance folder that is a link is refused, never
// followed.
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
