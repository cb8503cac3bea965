#include "storage/settings_commands.hpp"

#include <utility>

#include "app/app_handle.hpp"
#include "app/router.hpp"
#include "launch/optimization.hpp"
#include "online/presence_settings.hpp"
#include "storage/installed_versions.hpp"
#include "storage/keybindings.hpp"
#include "storage/paths.hpp"

namespace velmora::storage {

namespace {

void respond_summary(app::CommandCall& call, const std::optional<InstalledVersion>& profile,
                     const LauncherSettings& settings) {
  if (!profile) return app::respond_null(call);
  const auto summary = launch::compute_optimization_summary(*profile, nullptr, settings);
  app::respond_json(call, launch::optimization_summary_json(summary));
}

}  // namespace

void respond_launcher_settings(app::CommandCall& call,
                               const std::expected<LauncherSettings, std::string>& result) {
  if (!result) return app::respond_error(call, result.error());
  app::respond_json(call, serialize_launcher_settings(*result));
}

std::expected<void, std::string> store_launcher_settings(const std::filesystem::path& data_dir,
                                                         const LauncherSettings& settings) {
  if (auto saved = save_launcher_settings(launcher_settings_file_path(data_dir), settings); !saved) {
    return saved;
  }
  const KeybindingMap bindings = known_keybinding_overrides(settings.keybinding_overrides);
  if (!bindings.empty()) {
    const InstalledVersions store = load_installed_versions(installed_versions_file_path(data_dir));
    for (const InstalledVersion& profile : store.versions) {
      auto mode = settings.profile_keybinding_modes.find(profile.id);
      if (mode != settings.profile_keybinding_modes.end() &&
          mode->second == KeybindingMode::Profile) {
        continue;
      }
      auto written = write_profile_keybindings(data_dir, profile, bindings);
      if (!written) return written;
    }
  }
  online::refresh_discord_presence(settings);
  return {};
}

void cmd_get_launcher_settings(app::CommandCall& call) {
  respond_launcher_settings(call,
                            load_launcher_settings(launcher_settings_file_path(call.app->data_dir())));
}

void cmd_update_launcher_settings(app::CommandCall& call) {
  auto next = app::required_arg<LauncherSettings>(call, "nextSettings");
  if (!next) return app::respond_error(call, next.error());
  const LauncherSettings settings = normalize_launcher_settings(std::move(*next));
  if (auto stored = store_launcher_settings(call.app->data_dir(), settings); !stored) {
    return app::respond_error(call, stored.error());
  }
  respond_launcher_settings(call, settings);
}

void cmd_reset_launcher_settings(app::CommandCall& call) {
  const LauncherSettings defaults;
  auto saved = save_launcher_settings(launcher_settings_file_path(call.app->data_dir()), defaults);
  if (!saved) return app::respond_error(call, saved.error());
  online::refresh_discord_presence(defaults);
  respond_launcher_settings(call, defaults);
}

void cmd_preview_optimization_summary(app::CommandCall& call) {
  auto next = app::required_arg<LauncherSettings>(call, "nextSettings");
  if (!next) return app::respond_error(call, next.error());
  const auto profile = active_installed_version(call.app->data_dir());
  if (!profile) return app::respond_null(call);
  respond_summary(call, profile, normalize_launcher_settings(std::move(*next)));
}

void cmd_get_active_optimization_summary(app::CommandCall& call) {
  const std::filesystem::path data_dir = call.app->data_dir();
  const auto profile = active_installed_version(data_dir);
  if (!profile) return app::respond_null(call);
  respond_summary(call, profile, load_launcher_settings(launcher_settings_file_path(data_dir)));
}

}  // namespace velmora::storage
