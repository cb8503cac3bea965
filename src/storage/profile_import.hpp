// Import of another launcher's profile folder (or one this launcher
// exported) as a new installed profile, and the folder picker command that
// goes with it.
//
// The version install lives above this layer; it reaches the import through
// `set_profile_import_services`, which the application wiring fills in.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "storage/installed_versions.hpp"
#include "storage/profile_detect.hpp"

namespace velmora::storage {

inline constexpr const char* kChooseRealFolderText = "Choose a real profile folder path.";
inline constexpr const char* kAlreadyInstalledText = "This version is already installed.";
inline constexpr const char* kPickerTitle = "Choose old Minecraft profile folder";
// The version installer's answer for a game version the manifest lacks.
inline constexpr const char* kVersionNotFoundText = "Minecraft version not found";

struct ProfileImportServices {
  LoaderBuildLister loader_builds;
  // Downloads and installs the game and loader into the profile's install
  // folder and registers it; a failure before registration leaves no folder.
  std::function<std::expected<InstalledVersion, std::string>(
      const core::AppHandle& app, const ImportRequest& request, const std::string& profile_id,
      const std::string& display_name)>
      install;
  // Runs once the imported content is in the profile (the smart optimizer,
  // which must see the profile's own mods); its outcome does not fail the
  // import. Empty: nothing.
  std::function<void(const core::AppHandle& app, const InstalledVersion& profile)> content_placed;
};

void set_profile_import_services(ProfileImportServices services);
ProfileImportServices profile_import_services();

// The typed path with white space, then '"', then '\'' removed from both ends.
std::string trim_import_path(std::string_view text);

// The folder whose content is copied: root/.minecraft, root/minecraft,
// root/instance or the root, the first real folder holding a marker name.
std::filesystem::path choose_game_folder(const std::filesystem::path& root);

// The whole import; `now` gives UNIX seconds text for the profile id.
std::expected<InstalledVersion, std::string> import_external_profile(
    const core::AppHandle& app, std::string_view source_path, const ProfileImportServices& services,
    const std::function<std::string()>& now);

// `import_external_profile` {sourcePath}: the new InstalledVersion.
void cmd_import_external_profile(core::CommandCall& call);
// `browse_external_profile_folder`: the chosen folder's path, or null.
void cmd_browse_external_profile_folder(core::CommandCall& call);

}  // namespace velmora::storage
