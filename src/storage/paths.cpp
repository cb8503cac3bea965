/*
 * Derives the launcher's file and folder locations by joining constant names onto the data folder
 * it is given. The start-up sweep gets its folders from the same helpers, so a location changed
 * here moves for readers, writers and the sweep together. Name checking is separate from joining:
 * neither step calls the other.
 */
#include "storage/paths.hpp"

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::storage {

namespace fs = std::filesystem;

fs::path accounts_file_path(const fs::path& data_dir) {
  return data_dir / "accounts" / "accounts.json";
}

fs::path launcher_settings_file_path(const fs::path& data_dir) {
  return data_dir / "launcher-settings.json";
}

fs::path installed_versions_file_path(const fs::path& data_dir) {
  return data_dir / "minecraft" / "installed_versions.json";
}

fs::path versions_root_dir(const fs::path& data_dir) { return data_dir / "minecraft" / "versions"; }

// The join follows std::filesystem rules, so an absolute name would replace the root instead of
// extending it; pass a relative one.
fs::path versions_dir(const fs::path& data_dir, std::string_view name) {
  return versions_root_dir(data_dir) / fs::path(std::string(name));
}

fs::path assets_dir(const fs::path& data_dir) { return data_dir / "minecraft" / "assets"; }

fs::path libraries_dir(const fs::path& data_dir) { return data_dir / "minecraft" / "libraries"; }

fs::path java_runtimes_dir(const fs::path& data_dir) { return data_dir / "minecraft" / "runtime"; }

fs::path launch_logs_dir(const fs::path& data_dir) { return data_dir / "logs" / "launches"; }

std::optional<std::string> safe_path_component(std::string_view text) {
  std::string trimmed = util::trim_unicode(text);
  if (trimmed.empty() || trimmed.size() > 160) return std::nullopt;
  // The length of 3 is spelled out because the set starts with a NUL, which would otherwise end
  // the literal and leave an empty set.
  if (trimmed.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) return std::nullopt;
  return trimmed;
}

void remove_stale_store_temp_files(const fs::path& data_dir) {
  for (const fs::path& dir :
       {data_dir, accounts_file_path(data_dir).parent_path(),
        installed_versions_file_path(data_dir).parent_path(), launch_logs_dir(data_dir)}) {
    util::remove_stale_temp_files(dir);
  }
  std::error_code ec;
  fs::directory_iterator profiles(versions_root_dir(data_dir), ec);
  // No versions folder, or one that can't be opened, means no profiles to sweep.
  if (ec) return;
  for (const auto& entry : profiles) {
    // Profile folders only: a link could lead the sweep anywhere.
    if (!fs::is_directory(entry.symlink_status(ec))) continue;
    util::remove_stale_temp_files(entry.path());
    util::remove_stale_temp_files(entry.path() / "instance");
    util::remove_stale_temp_files(entry.path() / "instance" / "mods");
  }
}

}  // namespace velmora::storage
