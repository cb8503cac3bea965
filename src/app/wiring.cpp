/*
 * Joins subsystems that do not call each other directly. make_managed_states builds the shared
 * managers, connect_subsystems hands callbacks of one subsystem to another, and
 * connect_controller_input_gate ties phone input to the launched game's window. The adapters in
 * between mostly translate one subsystem's request, result or progress type into another's. The
 * gate needs the states to be built first, as it watches their launch manager.
 */
#include "app/wiring.hpp"

#include <memory>

#include "accounts/login_status.hpp"
#include "controller/emulation.hpp"
#include "core/app_handle.hpp"
#include "core/status_cell.hpp"
#include "launch/launch_status.hpp"
#include "launch/output_watcher.hpp"
#include "mods/mod_install_status.hpp"
#include "mods/modpack_install.hpp"
#include "mods/smart_optimizer.hpp"
#include "online/presence_cells.hpp"
#include "online/presence_service.hpp"
#include "online/presence_settings.hpp"
#include "update/status.hpp"
#include "platform/platform.hpp"
#include "storage/paths.hpp"
#include "storage/profile_import.hpp"
#include "storage/settings.hpp"
#include "versions/catalog.hpp"
#include "versions/catalog_state.hpp"
#include "versions/install_routine.hpp"
#include "versions/install_status.hpp"

namespace velmora::app {

core::ManagedStates make_managed_states(update::UpdaterStatus initial_updater) {
  core::ManagedStates states;
  states.login = std::make_shared<accounts::LoginManager>();
  // Made before the notify callback below is set, because that callback copies this manager's
  // notifications handle.
  states.install = std::make_shared<versions::InstallManager>();
  states.mod_install = std::make_shared<mods::ModInstallManager>();
  // Content jobs leave their notifications in the version installer's list,
  // which the front end shows as one.
  states.mod_install->notify = [notifications =
                                    states.install->notifications](mods::ContentNotification n) {
    (void)versions::push_install_notification(
        notifications,
        versions::InstallNotification{std::move(n.id), std::move(n.title), std::move(n.message),
                                      std::move(n.level), std::move(n.created_at), false,
                                      std::nullopt});
  };
  states.launch = std::make_shared<launch::LaunchManager>();
  states.catalog = std::make_shared<versions::VersionCatalogManager>();
  states.updater = std::make_shared<update::UpdaterManager>(std::move(initial_updater));
  return states;
}

namespace {

// Narrows the catalog's answer to the id and stable flag that the import needs, in the order
// received. A failed fetch passes its error text on unchanged.
std::expected<std::vector<storage::LoaderBuild>, std::string> list_loader_builds(
    const std::string& loader_id, const std::string& game_version) {
  auto listed = versions::fetch_loader_versions(loader_id, game_version);
  if (!listed) return std::unexpected(listed.error());
  std::vector<storage::LoaderBuild> builds;
  builds.reserve(listed->size());
  for (const auto& v : *listed) builds.push_back({v.id, v.stable});
  return builds;
}

// The import installs exactly as a version install does, but with a transfer
// control of its own that nothing can pause or cancel, and no progress.
std::expected<storage::InstalledVersion, std::string> install_imported_profile(
    const core::AppHandle& app, const storage::ImportRequest& request,
    const std::string& profile_id, const std::string& display_name) {
  versions::InstallRequest install{request.game_version, request.loader_id, request.loader_version};
  // The registration argument is left at its default here, whereas the pack installer in
  // connect_subsystems passes LeaveToCaller.
  return versions::install_pack_game_version(app, std::move(install), profile_id, display_name,
                                             core::make_flag(), core::make_flag(),
                                             [](versions::InstallStatus) {});
}

// The smart optimizer of an imported profile, once its own mods are in: its
// reports go nowhere and nothing can pause or cancel it.
void optimize_imported_profile(const core::AppHandle& app,
                               const storage::InstalledVersion& profile) {
  // Read from the settings file on each import, so the switch that counts is the one saved at that
  // moment.
  const storage::LauncherSettings settings =
      storage::load_launcher_settings(storage::launcher_settings_file_path(app.data_dir()));
  (void)mods::install_smart_optimizations(profile, settings.smart_game_optimizations_enabled,
                                          transfer::TransferControl{});
}

}  // namespace

void connect_subsystems() {
  storage::set_profile_import_services(
      {&list_loader_builds, &install_imported_profile, &optimize_imported_profile});
  storage::set_settings_saved_listener(&online::refresh_discord_presence);
  launch::set_launch_status_listener(&online::send_launch_activity);
  launch::set_server_change_listener(&online::on_server_address_changed);
  launch::set_in_game_listener(&online::set_presence_in_game);
  mods::set_pack_version_installer(
      [](const core::AppHandle& app, const mods::PackGameVersion& request,
         const std::string& profile_id, const std::string& display_name,
         const transfer::TransferControl& control, const transfer::ProgressCallback& report) {
        // The sink holds report by reference, so it is good only while this lambda runs; the
        // install must not keep it after returning. An empty report is allowed and drops the
        // progress.
        const versions::InstallProgressSink sink = [&report](versions::InstallStatus s) {
          if (report) {
            report(transfer::ProgressUpdate{std::move(s.phase), std::move(s.step), s.progress,
                                            s.downloaded_bytes, s.total_bytes});
          }
        };
        // The caller's own pause and cancel flags are passed on, so its transfer control also
        // governs this install.
        return versions::install_pack_game_version(
            app,
            versions::InstallRequest{request.game_version, request.loader_id,
                                     request.loader_version},
            profile_id, display_name, control.paused, control.cancelled, sink,
            versions::Registration::LeaveToCaller);
      });
}

void connect_controller_input_gate(core::ManagedStates& states) {
  // The gate is stored for the whole process, so it holds the launch manager weakly and does not
  // keep it alive. Once the manager is gone, the gate stays shut.
  std::weak_ptr<launch::LaunchManager> launch_manager = states.launch;
  controller::set_input_gate([launch_manager] {
    auto manager = launch_manager.lock();
    if (!manager) return false;
    auto status = manager->status->snapshot();
    // No status, or a status without a process id, means there is no game to receive input.
    if (!status || !status->pid) return false;
    // Asked afresh on each call, so a change of focus takes effect at the next tick.
    auto focused = platform::focused_window_pid();
    // The game's window may belong to the launched process or to a child of it.
    for (int depth = 0; focused && depth < 8; ++depth) {
      // Climbs from the focused process towards its ancestors. If the launched process is 500 and
      // the focused window belongs to its child 620, the first round compares 620 and the second
      // matches 500. At most eight ids are compared, which bounds the walk.
      if (*focused == *status->pid) return true;
      // Process 1 is the root of the process tree, so there is no ancestor left to try.
      if (*focused <= 1) break;
      focused = platform::parent_process_id(*focused);
    }
    return false;
  });
}

}  // namespace velmora::app
