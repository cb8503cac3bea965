#include "app/wiring.hpp"

#include <memory>

#include "accounts/login_status.hpp"
#include "launch/launch_status.hpp"
#include "launch/output_watcher.hpp"
#include "mods/mod_install_status.hpp"
#include "mods/modpack_install.hpp"
#include "online/presence_cells.hpp"
#include "online/presence_settings.hpp"
#include "online/updater_status.hpp"
#include "storage/settings.hpp"
#include "versions/catalog_state.hpp"
#include "versions/install_routine.hpp"
#include "versions/install_status.hpp"

namespace velmora::app {

core::ManagedStates make_managed_states(online::UpdaterStatus initial_updater) {
  core::ManagedStates states;
  states.login = std::make_shared<accounts::LoginManager>();
  states.install = std::make_shared<versions::InstallManager>();
  states.mod_install = std::make_shared<mods::ModInstallManager>();
  // Content jobs leave their notifications in the version installer's list,
  // which the front end shows as one.
  states.mod_install->notify = [notifications = states.install->notifications](
                                   mods::ContentNotification n) {
    (void)versions::push_install_notification(
        notifications, versions::InstallNotification{std::move(n.id), std::move(n.title),
                                                     std::move(n.message), std::move(n.level),
                                                     std::move(n.created_at), false});
  };
  states.launch = std::make_shared<launch::LaunchManager>();
  states.catalog = std::make_shared<versions::VersionCatalogManager>();
  states.updater = std::make_shared<online::UpdaterManager>(std::move(initial_updater));
  return states;
}

void connect_subsystems() {
  storage::set_settings_saved_listener(&online::refresh_discord_presence);
  launch::set_launch_status_listener(&online::send_launch_activity);
  launch::set_server_change_listener(&online::on_server_address_changed);
  mods::set_pack_version_installer(
      [](const core::AppHandle& app, const mods::PackGameVersion& request,
         const std::string& profile_id, const std::string& display_name,
         const transfer::TransferControl& control, const transfer::ProgressCallback& report) {
        const versions::InstallProgressSink sink = [&report](versions::InstallStatus s) {
          if (report) {
            report(transfer::ProgressUpdate{std::move(s.phase), std::move(s.step), s.progress,
                                            s.downloaded_bytes, s.total_bytes});
          }
        };
        return versions::install_pack_game_version(
            app, versions::InstallRequest{request.game_version, request.loader_id, request.loader_version},
            profile_id, display_name, control.paused, control.cancelled, sink);
      });
}

}  // namespace velmora::app
