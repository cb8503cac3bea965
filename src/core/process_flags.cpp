#include "core/process_flags.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/app_handle.hpp"

namespace velmora::core {

std::atomic<bool> BACKGROUND_MODE{false};
std::atomic<bool> APP_EXITING{false};

namespace {

std::mutex g_exit_mutex;
std::condition_variable g_exit_announced;

}  // namespace

void announce_app_exit() {
  {
    std::lock_guard lock(g_exit_mutex);
    APP_EXITING.store(true);
  }
  g_exit_announced.notify_all();
}

bool sleep_unless_exiting(std::chrono::milliseconds duration) {
  // Woken by announce_app_exit; the short slices still catch a flag set
  // without it.
  constexpr std::chrono::milliseconds kSlice{20};
  const auto until = std::chrono::steady_clock::now() + duration;
  std::unique_lock lock(g_exit_mutex);
  for (;;) {
    if (APP_EXITING.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    g_exit_announced.wait_for(lock,
                              std::min<std::chrono::steady_clock::duration>(kSlice, until - now));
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
