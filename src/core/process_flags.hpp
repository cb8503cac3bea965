// Process-wide flags that several subsystems read, and the background-mode
// close of the launcher window.
#pragma once

#include <atomic>
#include <chrono>

namespace velmora::core {

class AppHandle;

// The launcher window was closed while the game runs: the process lives on.
extern std::atomic<bool> BACKGROUND_MODE;
// Set once when the event loop ends.
extern std::atomic<bool> APP_EXITING;

// Sets APP_EXITING and wakes every sleep_unless_exiting at once.
void announce_app_exit();

// Sleeps for `duration`, cut short once APP_EXITING is set, so a thread that
// waits between attempts never holds the exit up. False when cut short.
bool sleep_unless_exiting(std::chrono::milliseconds duration);

// Closes the main window for background mode; a failed close is reported on
// standard error and leaves background mode.
void close_ui_for_background_mode(AppHandle& app);

}  // namespace velmora::core
