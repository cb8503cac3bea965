// Command handlers served by the application shell itself.
#pragma once

#include "core/command.hpp"

namespace velmora::app {

using namespace velmora::core;

// Handlers share one signature: each takes the call, reads its arguments and state through it, and
// answers on it instead of returning a value, so errors travel the same way.
void cmd_get_launcher_meta(CommandCall& call);
void cmd_get_network_status(CommandCall& call);
void cmd_remove_install_notification(CommandCall& call);
void cmd_get_install_status(CommandCall& call);
void cmd_get_install_notifications(CommandCall& call);
void cmd_mark_install_notification_read(CommandCall& call);
void cmd_clear_install_notifications(CommandCall& call);
void cmd_get_app_update_status(CommandCall& call);

}  // namespace velmora::app
