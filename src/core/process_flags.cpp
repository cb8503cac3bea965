#include "core/process_flags.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/app_handle.hpp"

namespace velmora::core {

std::atomic<bool> BACKGROUND_MODE{false};
std::atomic<bool> APP_EXITING{false};

bool sleep_unless_exiting(std::chrono::milliseconds duration) {
  // Short slices: the flag is a plain atomic, set by the exit path without a
  // notification.
  constexpr std::chrono::milliseconds kSlice{20};
  const auto until = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (APP_EXITING.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, until - now));
  }
}

void close_ui_for_background_mode(AppHandle& app) {
  if (!app.has_main_window()) return;
  if (auto closed = app.close_main_window(); !closed) {
    std::fprintf(stderr, "Failed to close launcher UI for background mode: %s\n",
                 closed.error().c_str());
    BACKGROUND_MODE.store(false);
  }
}

}  // namespace velmora::core
