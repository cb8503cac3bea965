// Window operations a page may ask of its own window (the title bar's
// controls and the window queries), run on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "util/json.hpp"

namespace velmora::shell {

// Every operation except "close", which the shell runs itself because it
// goes through the application's close handling. Answers the result's
// compact JSON text, or the error text.
std::expected<std::string, std::string> run_window_operation(GtkWindow* window,
                                                             const core::WindowConfig& config,
                                                             std::string_view op,
                                                             const json::Value& args);

}  // namespace velmora::shell
