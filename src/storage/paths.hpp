// Fixed places inside the launcher's data folder. These helpers only compute
// paths: they create nothing and never touch the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::storage {

// data/accounts/accounts.json
std::filesystem::path accounts_file_path(const std::filesystem::path& data_dir);
// data/launcher-settings.json
std::filesystem::path launcher_settings_file_path(const std::filesystem::path& data_dir);
// data/minecraft/installed_versions.json
std::filesystem::path installed_versions_file_path(const std::filesystem::path& data_dir);
// data/minecraft/versions: the folder that holds every profile's install folder.
std::filesystem::path versions_root_dir(const std::filesystem::path& data_dir);
// data/minecraft/versions/<name>: a profile's install folder.
std::filesystem::path versions_dir(const std::filesystem::path& data_dir, std::string_view name);
// data/minecraft/assets
std::filesystem::path assets_dir(const std::filesystem::path& data_dir);
// data/minecraft/libraries
std::filesystem::path libraries_dir(const std::filesystem::path& data_dir);
// data/minecraft/runtime
std::filesystem::path java_runtimes_dir(const std::filesystem::path& data_dir);
// data/logs/launches
std::filesystem::path launch_logs_dir(const std::filesystem::path& data_dir);

// Removes the temporary files that interrupted store writes left (their
// writer's process is gone) from the folders where stores live: the data
// folder, accounts/, minecraft/, logs/launches/, and each profile folder with
// its instance/ and instance/mods/. Run once at start.
void remove_stale_store_temp_files(const std::filesystem::path& data_dir);

// The text trimmed of Unicode white space when it can serve as one path
// component: 1 to 160 bytes of UTF-8 and no NUL, '/' or '\'. Otherwise none.
std::optional<std::string> safe_path_component(std::string_view text);

}  // namespace velmora::storage
