/*
 * Places the embedded cosmetics jar in a Fabric profile, or removes it, and makes the content
 * record agree. ensure_cosmetics_mod changes the files first, then has sync_profile_content match
 * the record to the folders, and finally stores a corrected mod list through
 * replace_profile_content. The order matters, because a sync drops entries whose file is not
 * there.
 */
#include "mods/cosmetics_mod.hpp"

#include <filesystem>
#include <system_error>

#include "util/fs.hpp"

// The archive is generated at build time from resources/cosmetics-mod (see
// tools/embed_file.cpp). Without the generated file the program still builds,
// but carries no archive and refuses to place the mod.
#if __has_include("cosmetics_mod_archive.inc")
#include "cosmetics_mod_archive.inc"
#define VELMORA_HAS_COSMETICS_ARCHIVE 1
#else
#define VELMORA_HAS_COSMETICS_ARCHIVE 0
#endif

namespace velmora::mods {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotInstalled =
    "Velmora Cosmetics could not be installed for this profile.";

bool file_found(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Deletes the file when it is there; whether it was deleted, or the error.
std::expected<bool, std::string> delete_if_present(const fs::path& path) {
  if (!file_found(path)) return false;
  std::error_code ec;
  // remove acts on a link itself and leaves its target alone.
  if (!fs::remove(path, ec) && ec) return std::unexpected(util::io_error_text(ec));
  if (ec) return std::unexpected(util::io_error_text(ec));
  return true;
}

}  // namespace

std::string_view cosmetics_mod_archive() {
#if VELMORA_HAS_COSMETICS_ARCHIVE
  // The length comes from the generated constant because a jar is binary data and can contain zero
  // bytes, which rules out measuring it as a C string.
  return {reinterpret_cast<const char*>(kCosmeticsModArchive), kCosmeticsModArchive_size};
#else
  return {};
#endif
}

// The character after the prefix must be a dot: "26.1.2" applies, "26.10" does not. The size test
// comes first and keeps the index in range.
bool cosmetics_mod_applies(std::string_view game_version) {
  if (game_version == kCosmeticsGameVersion) return true;
  return game_version.size() > kCosmeticsGameVersion.size() &&
         game_version.starts_with(kCosmeticsGameVersion) &&
         game_version[kCosmeticsGameVersion.size()] == '.';
}

mods::InstalledMod cosmetics_content_entry(const storage::InstalledVersion& profile) {
  mods::InstalledMod m;
  m.id = std::string(kCosmeticsEntryId);
  m.project_id = std::string(kCosmeticsProjectId);
  m.version_id = std::string(kCosmeticsVersionLabel);
  m.title = std::string(kCosmeticsTitle);
  m.description = "Launcher-managed cosmetics runtime required for Velmora cape rendering.";
  m.author = "Velmora Client";
  m.icon_url = std::nullopt;
  m.version_number = std::string(kCosmeticsVersionLabel);
  m.file_name = std::string(kCosmeticsFileName);
  m.source = "launcher";
  m.enabled = true;
  // Taken from the profile, not the clock, so that rebuilding the entry gives the same value each
  // time.
  m.installed_at = profile.installed_at;
  m.loaders = {"fabric"};
  m.game_versions = {profile.game_version};
  m.content_type = "mod";
  return m;
}

// One matching mark is enough. An entry made by a scan has the id
// "local:mod:velmora-cosmetics-fabric.jar" and is recognised by its file name.
bool is_cosmetics_mod(const mods::InstalledMod& mod) {
  return mod.project_id == kCosmeticsProjectId || mod.file_name == kCosmeticsFileName ||
         mod.id == kCosmeticsEntryId;
}

bool remove_cosmetics_entries(std::vector<mods::InstalledMod>& mods) {
  const auto removed = std::erase_if(mods, [](const mods::InstalledMod& m) {
    return m.project_id == kCosmeticsProjectId || m.file_name == kCosmeticsFileName;
  });
  return removed > 0;
}

std::expected<bool, std::string> ensure_cosmetics_mod(const storage::InstalledVersion& profile) {
  // Other loaders leave here, before a folder is created or a file touched.
  if (profile.loader_id != "fabric") return false;
  const bool applies = cosmetics_mod_applies(profile.game_version);
  const fs::path profile_dir = profile.install_dir;

  if (auto r = mods::ensure_content_folders(profile_dir); !r) return std::unexpected(r.error());
  const auto folders = mods::content_folders(profile_dir, "mod");
  if (!folders) {
    if (applies) return std::unexpected(std::string(kNotInstalled));
    return false;
  }
  if (auto r = util::create_dir_all(folders->first); !r) return std::unexpected(r.error());
  if (auto r = util::create_dir_all(folders->second); !r) return std::unexpected(r.error());
  const fs::path enabled_file = folders->first / kCosmeticsFileName;
  const fs::path disabled_file = folders->second / kCosmeticsFileName;

  bool changed = false;
  if (applies) {
    // Checked before the first deletion, so a failure here leaves both jars as they were.
    const std::string_view archive = cosmetics_mod_archive();
    // A build without the archive must not leave an empty jar in the profile.
    if (archive.empty()) return std::unexpected(std::string(kNotInstalled));

    // A disabled copy is deleted and the enabled one put in place, so switching the mod off in
    // such a profile lasts only until the next call.
    auto deleted = delete_if_present(disabled_file);
    if (!deleted) return std::unexpected(deleted.error());
    changed |= *deleted;

    bool write = true;
    if (file_found(enabled_file)) {
      auto current = util::read_file(enabled_file);
      if (!current) return std::unexpected(current.error());
      // Compares the full contents, so a jar that differs in any byte is replaced and an identical
      // one is not rewritten.
      write = *current != archive;
    }
    if (write) {
      if (auto r = util::write_file_atomic(enabled_file, archive); !r)
        return std::unexpected(r.error());
      changed = true;
    }

    // With the jar in place, the sync returns an entry for it, either the recorded one or a new
    // local one. That entry is removed and the launcher's own added, which fixes title, source and
    // id whatever was recorded before.
    auto entries = mods::sync_profile_content(profile_dir, "mod");
    if (!entries) return std::unexpected(entries.error());
    changed |= remove_cosmetics_entries(*entries);
    entries->push_back(cosmetics_content_entry(profile));
    mods::sort_installed_mods(*entries);
    if (auto r = mods::replace_profile_content(profile_dir, "mod", *entries); !r) {
      return std::unexpected(r.error());
    }
    return changed;
  }

  // Both copies go before the sync, which then drops the entries naming that file by itself.
  for (const auto& file : {enabled_file, disabled_file}) {
    auto deleted = delete_if_present(file);
    if (!deleted) return std::unexpected(deleted.error());
    changed |= *deleted;
  }
  auto entries = mods::sync_profile_content(profile_dir, "mod");
  if (!entries) return std::unexpected(entries.error());
  // What can remain after the sync is an entry with the mod's project id but another file name. If
  // there is none, the record just saved by the sync needs no second write.
  if (!remove_cosmetics_entries(*entries)) return changed;
  mods::sort_installed_mods(*entries);
  if (auto r = mods::replace_profile_content(profile_dir, "mod", *entries); !r) {
    return std::unexpected(r.error());
  }
  return true;
}

}  // namespace velmora::mods
