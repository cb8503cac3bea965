#include "core/process_flags.hpp"

#include <cstdio>

#include "core/app_handle.hpp"

namespace velmora::core {

std::atomic<bool> BACKGROUND_MODE{false};
std::atomic<bool> APP_EXITING{false};

void close_ui_for_background_mode(AppHandle& app) {
  if (!app.has_main_window()) return;
  if (auto closed = app.close_main_window(); !closed) {
    std::fprintf(stderr, "Failed to close launcher UI for background mode: %s\n",
                 closed.error().c_str());
    BACKGROUND_MODE.store(false);
  }
}

}  // namespace velmora::core
