// Assembles the application context at start from the constants and the
// embedded front end.
#pragma once

#include "core/app_context.hpp"

namespace velmora::app {

using core::AppContext;
using core::WindowConfig;

// Assembles the constant context. Only allocates; reads no file or variable.
AppContext build_app_context();

}  // namespace velmora::app
