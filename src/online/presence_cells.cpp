#include "online/presence_cells.hpp"

#include <mutex>

namespace velmora::online {
namespace {

std::mutex g_launch_state_mutex;
std::optional<app::LaunchStatus> g_launch_state;

}  // namespace

void store_presence_launch_state(const app::LaunchStatus& status) {
  std::lock_guard lock(g_launch_state_mutex);
  g_launch_state = status;
}

std::optional<app::LaunchStatus> presence_launch_state() {
  std::lock_guard lock(g_launch_state_mutex);
  return g_launch_state;
}

bool is_active_launch_phase(std::string_view phase) {
  return phase == "preparing" || phase == "downloading" || phase == "starting" ||
         phase == "running" || phase == "stopping";
}

void send_launch_activity(const app::LaunchStatus&) {
  // The Discord worker's sender is registered by rich presence at setup; until
  // that worker exists in this build there is nobody to tell.
}

}  // namespace velmora::online
