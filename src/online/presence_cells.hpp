// What rich presence does with the launch's reports: the activity for a
// stored launch status and for a change of the joined server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launch/launch_status.hpp"

namespace velmora::online {

// Feeds the Discord worker from the launch setter. Does nothing while no
// Discord worker has registered its sender (no Discord application id).
void send_launch_activity(const launch::LaunchStatus& status);

// The output watcher saw the game join or leave a server: with rich presence
// on and the game starting or running, the activity is sent again.
void on_server_address_changed(const std::optional<std::string>& address);

// The phases during which Discord shows the game as active.
bool is_active_launch_phase(std::string_view phase);

}  // namespace velmora::online
