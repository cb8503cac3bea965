/*
 * Answers two front-end commands with the optimization summary of the active profile, or with null
 * when no profile is active. Both find the profile under the app's data directory and meet in one
 * helper that computes and serializes the summary; they differ only in whether the settings come
 * from the call or from the saved file. Nothing is written here.
 */
#include "launch/optimization_commands.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "launch/optimization.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "storage/settings.hpp"

namespace velmora::launch {
namespace {

void respond_summary(core::CommandCall& call,
                     const std::optional<storage::InstalledVersion>& profile,
                     const storage::LauncherSettings& settings) {
  if (!profile) return core::respond_null(call);
  const auto summary = compute_optimization_summary(*profile, nullptr, settings);
  core::respond_json(call, optimization_summary_json(summary));
}

}  // namespace

void cmd_preview_optimization_summary(core::CommandCall& call) {
  auto next = core::required_arg<storage::LauncherSettings>(call, "nextSettings");
  if (!next) return core::respond_error(call, next.error());
  const auto profile = storage::active_installed_version(call.app->data_dir());
  // Leaves before the settings are normalized, since without a profile there is nothing to
  // compute.
  if (!profile) return core::respond_null(call);
  respond_summary(call, profile, storage::normalize_launcher_settings(std::move(*next)));
}

void cmd_get_active_optimization_summary(core::CommandCall& call) {
  const std::filesystem::path data_dir = call.app->data_dir();
  const auto profile = storage::active_installed_version(data_dir);
  if (!profile) return core::respond_null(call);
  // The settings file is read only once a profile is known to be active.
  respond_summary(call, profile,
                  storage::load_launcher_settings(storage::launcher_settings_file_path(data_dir)));
}

}  // namespace velmora::launch
