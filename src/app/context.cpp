#include "app/context.hpp"

#include "app/assets.hpp"

namespace velmora::app {

using namespace velmora::core;

namespace {

// The shell facilities a page in window "main" may use. The window shell
// refuses every other facility; the launcher's own commands are not subject
// to this list.
std::vector<std::string> granted_permissions() {
  return {
      // file dialog
      "dialog:open",
      // events
      "event:emit",
      "event:emit-to",
      "event:listen",
      "event:unlisten",
      // window queries
      "window:available-monitors",
      "window:current-monitor",
      "window:primary-monitor",
      "window:monitor-from-point",
      "window:cursor-position",
      "window:get-all-windows",
      "window:inner-position",
      "window:outer-position",
      "window:inner-size",
      "window:outer-size",
      "window:scale-factor",
      "window:theme",
      "window:title",
      "window:is-always-on-top",
      "window:is-closable",
      "window:is-decorated",
      "window:is-enabled",
      "window:is-focused",
      "window:is-fullscreen",
      "window:is-maximizable",
      "window:is-maximized",
      "window:is-minimizable",
      "window:is-minimized",
      "window:is-resizable",
      "window:is-visible",
      // window controls
      "window:close",
      "window:maximize",
      "window:minimize",
      "window:unmaximize",
      "window:toggle-maximize",
      "window:start-dragging",
      "window:internal-toggle-maximize",
  };
}

}  // namespace

}  // namespace velmora::app

namespace velmora::core {

const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace velmora::core

namespace velmora::app {

AppContext build_app_context() {
  AppContext ctx;
  ctx.identifier = "com.velmora.client";

  ctx.package.product_name = "Velmora Client";
  ctx.package.version = "1.6.2";
  ctx.package.major = 1;
  ctx.package.minor = 6;
  ctx.package.patch = 2;
  ctx.package.authors = "Velmora";
  ctx.package.description = "Velmora Client, the desktop client of the Velmora Minecraft launcher";
  ctx.package.package_name = "Velmora-Client";

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Velmora Client";
  main.width = 1280;
  main.height = 700;
  main.min_width = 1100;
  main.min_height = 720;
  // The page draws its own title bar and window buttons.
  main.decorations = false;
  main.resizable = true;
  main.maximizable = true;
  main.minimizable = true;
  main.closable = true;
  main.center = true;
  ctx.windows.push_back(std::move(main));

  ctx.permissions = granted_permissions();

  // Endpoints and the signing key are deployment settings resolved by the
  // updater from its own settings.
  ctx.updater.active = true;

  ctx.assets = &embedded_assets();
  return ctx;
}

}  // namespace velmora::app
