#include "app/wiring.hpp"

#include <memory>

#include "accounts/login_status.hpp"
#include "launch/launch_status.hpp"
#include "launch/output_watcher.hpp"
#include "mods/mod_install_status.hpp"
#include "online/presence_cells.hpp"
#include "online/presence_settings.hpp"
#include "online/updater_status.hpp"
#include "storage/settings.hpp"
#include "versions/catalog_state.hpp"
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
}

}  // namespace velmora::app
