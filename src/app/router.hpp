// The command router: finds a front-end command by its exact name and runs it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace velmora::app {

using core::CommandCall;
using core::CommandHandler;

struct CommandEntry {
  std::string_view name;
  CommandHandler handler;
  bool task;  // runs on the asynchronous runtime
};

// The table entry for a name, by length then bytes; no allocation.
const CommandEntry* find_command(std::string_view name);

// The shell's command handler. false: no command has this name; the call is
// left unanswered for the shell to reject.
bool dispatch_command(CommandCall& call);

}  // namespace velmora::app
