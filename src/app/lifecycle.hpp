// Start of the launcher, its setup hook and its reactions to the window
// closing and the process ending.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app/context.hpp"
#include "app/shell_api.hpp"
#include "core/app_handle.hpp"
#include "core/managed_states.hpp"

namespace velmora::app {

using ContextBuilder = std::function<AppContext()>;
using WindowShellFn = int (*)(const AppContext&, ManagedStates&, ShellHooks, WindowOptions);

// The start sequence: .env, managed states, context on its own 8 MiB thread,
// then the shell's event loop. Answers the loop's exit code; failures before
// the loop end the process with exit code 101.
int run(int argc, char** argv, WindowShellFn window_shell,
        ContextBuilder build_context = build_app_context);

// Loads the window module from beside the program file and runs its shell;
// 101 when the module cannot be loaded.
int load_and_run_window_shell(const AppContext& context, ManagedStates& states, ShellHooks hooks,
                              WindowOptions options);

// Builds the context on a thread with an 8 MiB stack and waits for it; a
// failure ends the process with exit code 101.
AppContext build_context_on_thread(const ContextBuilder& build_context);

std::expected<void, std::string> on_setup(AppHandle& app);
void on_close_requested();
// true: prevent the exit (background mode).
bool on_exit_requested();
void on_exit();

}  // namespace velmora::app
