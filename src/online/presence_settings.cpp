/*
 * Keeps one process-wide copy of the launcher settings behind a mutex. The first init fills it, a
 * refresh replaces it, and readers get copies. A refresh also tells a running Discord worker what
 * follows: no activity when presence is off, the launch's activity while one is in an active
 * phase, else the idle one.
 */
#include "online/presence_settings.hpp"

#include <mutex>
#include <optional>

#include "launch/launch_status.hpp"
#include "online/discord_worker.hpp"
#include "online/presence_activity.hpp"
#include "online/presence_cells.hpp"

namespace velmora::online {
namespace {

std::mutex g_mutex;
std::optional<storage::LauncherSettings> g_settings;

}  // namespace

void init_presence_settings(storage::LauncherSettings settings) {
  std::lock_guard lock(g_mutex);
  if (!g_settings) g_settings = std::move(settings);
}

void refresh_discord_presence(storage::LauncherSettings settings) {
  const bool enabled = settings.discord_rpc_enabled;
  {
    // The lock ends with this block, so code run while the activity is built can take a snapshot
    // without deadlocking.
    std::lock_guard lock(g_mutex);
    g_settings = std::move(settings);
  }
  if (!discord_worker_running()) return;
  if (!enabled) {
    send_discord_message(std::nullopt);
    return;
  }
  auto state = launch::presence_launch_state();
  if (state && is_active_launch_phase(state->phase)) {
    send_discord_message(build_presence_activity(*state));
  } else {
    send_discord_message(idle_presence_activity());
  }
}

storage::LauncherSettings presence_settings_snapshot() {
  std::lock_guard lock(g_mutex);
  if (g_settings) return *g_settings;
  return storage::LauncherSettings{};
}

void reset_presence_settings_for_tests() {
  std::lock_guard lock(g_mutex);
  g_settings.reset();
}

}  // namespace velmora::online
