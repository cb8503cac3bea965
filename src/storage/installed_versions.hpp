// The installed-versions store (minecraft/installed_versions.json) and the
// library of operations over it.
//
// Every changing operation here is one load-change-save cycle run under a
// per-file lock, so overlapping changes from different threads are not lost.
// Code elsewhere that needs its own change should use
// `update_installed_versions` rather than a separate load and save.
//
// A file that exists but cannot be read or parsed reads as the empty store,
// yet is never overwritten: a save moves a file that is not a valid store
// aside as installed_versions.json.bak (.bak-2, ... beside earlier backups,
// which are never replaced) and refuses to replace one it cannot
// read at all (see `save_installed_versions`), so a damaged store is never
// silently emptied.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora::storage {

struct InstalledVersion {
  std::string id;
  std::string game_version;
  std::string loader_id;
  std::string loader_version;
  std::string display_name;
  std::string installed_at;  // UNIX seconds as decimal text
  std::string install_dir;   // full path of the profile's folder
  bool operator==(const InstalledVersion&) const = default;
};

struct InstalledVersions {
  std::vector<InstalledVersion> versions;
  std::optional<std::string> active;
  bool operator==(const InstalledVersions&) const = default;
};

inline constexpr const char* kInstalledVersionNotFound = "Installed version not found";

// ---- records -----------------------------------------------------------------------

// Reads one entry (all seven keys required texts; other keys skipped).
json::Result decode(const json::Value& v, InstalledVersion& out);
json::Result decode(const json::Value& v, InstalledVersions& out);
// The compact JSON object of one entry, keys in record order.
void write_json(json::Writer& w, const InstalledVersion& v);
// The file's text: pretty, two-space indent, no final line feed.
std::string installed_versions_file_text(const InstalledVersions& store);

// Newest first: installed_at compared as bytes, greater first; stable.
void sort_installed_versions(std::vector<InstalledVersion>& versions);

// The first entry in stored order whose id is `id`, or store.versions.end().
std::vector<InstalledVersion>::iterator find_installed_version(InstalledVersions& store,
                                                               std::string_view id);
std::vector<InstalledVersion>::const_iterator find_installed_version(const InstalledVersions& store,
                                                                     std::string_view id);

// ---- file --------------------------------------------------------------------------

// Never fails: a missing, unreadable, empty or invalid file reads as the
// empty store. An entry whose stored folder lies outside the versions folder
// beside the file (minecraft/versions) while a folder named by its id lies
// inside it reads with that folder: the data folder was moved, restored or
// copied under another home. Every reader and the next save use it.
InstalledVersions load_installed_versions(const std::filesystem::path& file);

// Creates the parent folder, then writes the whole file atomically. An
// existing file that holds text that is not a valid store (not UTF-8, not
// JSON, or JSON of another shape) is first kept aside under a name of its
// own (installed_versions.json.bak, .bak-2, ...); one that cannot be read is
// refused (with an error text, file untouched).
std::expected<void, std::string> save_installed_versions(const std::filesystem::path& file,
                                                         const InstalledVersions& store);

// One locked load-change-save cycle on the store of `data_dir`. `change`
// edits the store (loaded as `load_installed_versions` does) in place and
// answers Save, Skip (nothing written) or an error text (nothing written, the
// text is returned). Save goes through `save_installed_versions`, so a damaged
// file is refused then. The store is saved exactly as `change` leaves it (no
// sorting here).
enum class UpdateOutcome { Save, Skip };
std::expected<void, std::string> update_installed_versions(
    const std::filesystem::path& data_dir,
    const std::function<std::expected<UpdateOutcome, std::string>(InstalledVersions&)>& change);

// ---- library (each takes the data folder) -------------------------------------------

// The entries newest first; the file is not rewritten.
std::vector<InstalledVersion> list_installed_versions(const std::filesystem::path& data_dir);

// The entry whose id equals the active id (first in stored order), or none.
std::optional<InstalledVersion> active_installed_version(const std::filesystem::path& data_dir);

// Makes `id` active; the entry, "Installed version not found" or a save error.
std::expected<InstalledVersion, std::string> activate_installed_version(
    const std::filesystem::path& data_dir, const std::string& id);

// Removes the entry and deletes its folder when that exists. The folder must
// lie inside data/minecraft/versions: an existing folder elsewhere is refused
// before anything is changed or deleted.
std::expected<void, std::string> remove_installed_version(const std::filesystem::path& data_dir,
                                                          const std::string& id);

// Every write into a profile (options.txt, content folders, natives, tuning)
// asks this first: the profile's folder and its game folder (instance/) must
// lie inside data/minecraft/versions with every link resolved, the same rule
// as the delete's. Else "Refusing to write into {install_dir}: it is not
// inside the launcher's versions folder".
std::expected<void, std::string> check_profile_dir_for_writing(
    const std::filesystem::path& data_dir, const InstalledVersion& profile);

// Whether a profile folder holds anything an install does not write before
// the profile is listed: any file in its game folder (instance/: worlds,
// servers.dat, options.txt, screenshots, mods, packs), a link in it or beside
// it, or an entry beside instance/ other than the game files an install
// places (versions/, libraries/, *.json, *.jar, their download temporaries
// and installer logs). A path that is not a plain folder, or one that cannot
// be read, counts as holding them. Such a folder is never removed as a
// leftover of an install.
bool profile_folder_holds_player_files(const std::filesystem::path& dir);

// Clears the way for a new profile in a folder the list does not hold: the
// launcher's own leftovers are removed; a folder with the player's files is
// moved aside beside it under a name of its own (answered), never removed.
std::expected<std::optional<std::filesystem::path>, std::string> clear_unlisted_profile_folder(
    const std::filesystem::path& dir);

// Replaces every entry with the same id, sorts newest first, makes it active.
std::expected<void, std::string> upsert_installed_version(const std::filesystem::path& data_dir,
                                                          const InstalledVersion& entry);

// Removes the entry without touching any folder; the removed entry, none when
// no entry has that id (nothing written), or a save error.
std::expected<std::optional<InstalledVersion>, std::string> forget_installed_version(
    const std::filesystem::path& data_dir, const std::string& id);

}  // namespace velmora::storage
