// Front-end commands that show what automatic tuning will do for the active
// profile: with settings being edited (preview) or with the saved ones.
#pragma once

#include "core/command.hpp"

namespace velmora::launch {

void cmd_preview_optimization_summary(core::CommandCall& call);
void cmd_get_active_optimization_summary(core::CommandCall& call);

}  // namespace velmora::launch
