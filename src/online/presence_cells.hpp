// Process-wide cells that rich presence reads beside the launch status.
#pragma once

#include <functional>
#include <optional>

#include "app/records.hpp"

namespace velmora::online {

// Copy of every launch status the launch setter stores.
void store_presence_launch_state(const app::LaunchStatus& status);
std::optional<app::LaunchStatus> presence_launch_state();

// Feeds the Discord worker from the launch setter. Does nothing while no
// Discord worker has registered its sender (no Discord application id).
void send_launch_activity(const app::LaunchStatus& status);

// The phases during which Discord shows the game as active.
bool is_active_launch_phase(std::string_view phase);

}  // namespace velmora::online
