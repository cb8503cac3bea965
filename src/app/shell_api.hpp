// The contract between the backend and the shell that hosts it (the WebKitGTK
// window or the headless JSON-lines shell).
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "core/app_context.hpp"
#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/managed_states.hpp"

namespace velmora::app {

using core::AppContext;
using core::AppHandle;
using core::CommandCall;
using core::ManagedStates;

struct ShellHooks {
  // Runs once on the main thread when the loop is ready (after the main
  // window exists). An error ends the process: "Failed to setup app: {}".
  std::function<std::expected<void, std::string>(AppHandle&)> on_setup;
  // Start-up has finished: after on_setup, and in a window once the main
  // window's page has loaded too. Runs once, on the main thread.
  std::function<void()> on_ready;
  // The main window was asked to close; returns when the close may go on.
  std::function<void()> on_close_requested;
  // The last window closed and the shell wants to exit: true = prevent it.
  std::function<bool()> on_exit_requested;
  // The event loop is ending.
  std::function<void()> on_exit;
  // Command handler: false = no command has this name (the shell rejects
  // with command_not_found_text).
  std::function<bool(CommandCall&)> dispatch;
};

struct WindowOptions {
  bool automation = false;  // allow WebKit automation (WebDriver tests)
};

// Both run the event loop on the calling thread and return the exit code.
int run_headless_shell(const AppContext& context, ManagedStates& states, ShellHooks hooks);
int run_window_shell(const AppContext& context, ManagedStates& states, ShellHooks hooks,
                     WindowOptions options);

}  // namespace velmora::app
