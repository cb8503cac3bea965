/*
 * Turns launch status reports and server changes into messages for the Discord worker. Both paths
 * build an activity only when the worker runs and rich presence is enabled, and the end of a
 * launch resets the per-game state before the idle activity goes out.
 */
#include "online/presence_cells.hpp"

#include "launch/launch_status.hpp"
#include "launch/output_watcher.hpp"
#include "online/discord_worker.hpp"
#include "online/presence_activity.hpp"
#include "online/presence_settings.hpp"
#include "online/server_ping.hpp"

namespace velmora::online {

bool is_active_launch_phase(std::string_view phase) {
  return phase == "preparing" || phase == "downloading" || phase == "starting" ||
         phase == "running" || phase == "stopping";
}

void send_launch_activity(const launch::LaunchStatus& status) {
  if (!discord_worker_running()) return;
  if (!presence_settings_snapshot().discord_rpc_enabled) {
    send_discord_message(std::nullopt);
    return;
  }
  if (is_active_launch_phase(status.phase)) {
    send_discord_message(build_presence_activity(status));
    return;
  }
  // The launch is over: the next one starts without the old server, counts
  // or elapsed time.
  launch::clear_current_server_address();
  clear_player_counts();
  clear_presence_session_start();
  send_discord_message(idle_presence_activity());
}

void on_server_address_changed(const std::optional<std::string>& address) {
  // Counts belong to the server just left, so they go before the new one is pinged. This happens
  // even when no Discord worker runs.
  clear_player_counts();
  if (address) start_server_status_ping(*address);
  if (!discord_worker_running() || !presence_settings_snapshot().discord_rpc_enabled) return;
  const auto state = launch::presence_launch_state();
  if (state && (state->phase == "running" || state->phase == "starting")) {
    send_discord_message(build_presence_activity(*state));
  }
}

}  // namespace velmora::online
