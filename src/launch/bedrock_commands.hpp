// Front-end commands of the Bedrock edition. All four run as tasks on the
// asynchronous runtime: the package query, the process lookup and the wait
// after a start block their caller.
#pragma once

#include "core/command.hpp"

namespace velmora::launch {

void cmd_check_bedrock_status(core::CommandCall& call);
void cmd_install_bedrock(core::CommandCall& call);
void cmd_launch_bedrock(core::CommandCall& call);
void cmd_get_bedrock_process_status(core::CommandCall& call);

}  // namespace velmora::launch
