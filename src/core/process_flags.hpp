// Process-wide flags that several subsystems read, and the background-mode
// close of the launcher window.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace velmora::core {

class AppHandle;

// The launcher window was closed while the game runs: the process lives on.
extern std::atomic<bool> BACKGROUND_MODE;
// Set once when the event loop ends.
extern std::atomic<bool> APP_EXITING;

// Sets APP_EXITING and wakes every sleep_unless_exiting at once; the first
// call first runs the exit listener.
void announce_app_exit();
// Told once that the launcher ends on request (its window closed, its input
// ended, SIGTERM or SIGINT), before anything else sees the exit.
void set_exit_listener(void (*listener)());

// Descriptors 0, 1 and 2 opened on /dev/null where they are closed, first
// thing: no descriptor the launcher opens may take their place.
void open_standard_descriptors();

// Work that the launcher's end must not cut in half (the swap of its own
// program folder): while a hold lives, the process does not end. None once
// the exit was announced, so nothing new of that kind begins after it.
class ExitHold {
 public:
  ExitHold(ExitHold&& other) noexcept;
  ExitHold& operator=(ExitHold&&) = delete;
  ~ExitHold();

 private:
  friend std::optional<ExitHold> hold_exit();
  ExitHold() = default;
  bool held_ = false;
};
std::optional<ExitHold> hold_exit();
// Waits until no hold lives (the end of the process waits here).
void wait_for_exit_holds();

// SIGTERM and SIGINT end the launcher as closing it does: the exit is
// announced, the holds are waited for, then the signal ends the process.
void end_on_signals();
// The restart's exec: from here SIGTERM and SIGINT go to the calling thread
// (which blocks them) and stay pending there through the exec. False when
// the exit came first. take_end_signals_back() after a failed exec.
bool hand_end_signals_to_exec();
void take_end_signals_back();

// Sleeps for `duration`, cut short once APP_EXITING is set, so a thread that
// waits between attempts never holds the exit up. False when cut short.
bool sleep_unless_exiting(std::chrono::milliseconds duration);

// Closes the main window for background mode; a failed close is reported on
// standard error and leaves background mode.
void close_ui_for_background_mode(AppHandle& app);

}  // namespace velmora::core
