#include "online/presence_cells.hpp"

#include "launch/launch_status.hpp"
#include "online/presence_settings.hpp"

namespace velmora::online {

bool is_active_launch_phase(std::string_view phase) {
  return phase == "preparing" || phase == "downloading" || phase == "starting" ||
         phase == "running" || phase == "stopping";
}

void send_launch_activity(const launch::LaunchStatus&) {
  // The Discord worker's sender is registered by rich presence at setup; until
  // that worker exists in this build there is nobody to tell.
}

void on_server_address_changed(const std::optional<std::string>&) {
  if (!presence_settings_snapshot().discord_rpc_enabled) return;
  const auto state = launch::presence_launch_state();
  if (state && (state->phase == "running" || state->phase == "starting")) {
    send_launch_activity(*state);
  }
}

}  // namespace velmora::online
