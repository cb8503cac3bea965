/*
 * Serves the front-end calls that read, replace or reset the launcher settings record. A change is
 * normalised, saved to the settings file, pushed into the profiles that share the global key
 * bindings and then announced through notify_settings_saved. Each command ends by answering its
 * call once, with the resulting record or an error text.
 */
#include "storage/settings_commands.hpp"

#include <utility>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "storage/installed_versions.hpp"
#include "storage/keybindings.hpp"
#include "storage/paths.hpp"

namespace velmora::storage {

void respond_launcher_settings(core::CommandCall& call,
                               const std::expected<LauncherSettings, std::string>& result) {
  if (!result) return core::respond_error(call, result.error());
  core::respond_json(call, serialize_launcher_settings(*result));
}

std::expected<void, std::string> store_launcher_settings(const std::filesystem::path& data_dir,
                                                         const LauncherSettings& settings) {
  if (auto saved = save_launcher_settings(launcher_settings_file_path(data_dir), settings);
      !saved) {
    return saved;
  }
  // With no known override left, the installed versions are not even loaded and the profiles'
  // files stay as they are.
  const KeybindingMap bindings = known_keybinding_overrides(settings.keybinding_overrides);
  if (!bindings.empty()) {
    const InstalledVersions store = load_installed_versions(installed_versions_file_path(data_dir));
    for (const InstalledVersion& profile : store.versions) {
      // A profile without an entry in the map counts as following the global bindings; an explicit
      // Profile mode opts it out.
      auto mode = settings.profile_keybinding_modes.find(profile.id);
      if (mode != settings.profile_keybinding_modes.end() &&
          mode->second == KeybindingMode::Profile) {
        continue;
      }
      auto written = write_profile_keybindings(data_dir, profile, bindings);
      if (!written) return written;
    }
  }
  storage::notify_settings_saved(settings);
  return {};
}

void cmd_get_launcher_settings(core::CommandCall& call) {
  respond_launcher_settings(
      call, load_launcher_settings(launcher_settings_file_path(call.app->data_dir())));
}

void cmd_update_launcher_settings(core::CommandCall& call) {
  auto next = core::required_arg<LauncherSettings>(call, "nextSettings");
  if (!next) return core::respond_error(call, next.error());
  // Normalised before storing because store_launcher_settings expects cleaned input. The reply
  // carries this cleaned record, which may differ from what the caller sent.
  const LauncherSettings settings = normalize_launcher_settings(std::move(*next));
  if (auto stored = store_launcher_settings(call.app->data_dir(), settings); !stored) {
    return core::respond_error(call, stored.error());
  }
  respond_launcher_settings(call, settings);
}

void cmd_reset_launcher_settings(core::CommandCall& call) {
  const LauncherSettings defaults;
  // Saves directly instead of through store_launcher_settings, so a reset writes no key bindings
  // into profiles.
  auto saved = save_launcher_settings(launcher_settings_file_path(call.app->data_dir()), defaults);
  if (!saved) return core::respond_error(call, saved.error());
  storage::notify_settings_saved(defaults);
  respond_launcher_settings(call, defaults);
}

}  // namespace velmora::storage
