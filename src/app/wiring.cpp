#include "app/wiring.hpp"

#include <memory>

#include "accounts/login_status.hpp"
#include "controller/emulation.hpp"
#include "platform/platform.hpp"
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

void connect_controller_input_gate(core::ManagedStates& states) {
  std::weak_ptr<launch::LaunchManager> launch_manager = states.launch;
  controller::set_input_gate([launch_manager] {
    auto manager = launch_manager.lock();
    if (!manager) return false;
    auto status = manager->status->snapshot();
    if (!status || !status->pid) return false;
    auto focused = platform::focused_window_pid();
    // The game's window may belong to the launched process or to a child of it.
    for (int depth = 0; focused && depth < 8; ++depth) {
      if (*focused == *status->pid) return true;
      if (*focused <= 1) break;
      focused = platform::parent_process_id(*focused);
    }
    return false;
  });
}

}  // namespace velmora::app
