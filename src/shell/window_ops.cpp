/*
 * Carries out a named window operation on a GTK window and answers with JSON text or an error.
 * run_window_operation compares the name with one branch after another: controls act and answer
 * "null", flags answer true or false, and queries build their JSON through the helpers above it.
 * GTK and GDK work in logical pixels here, so sizes and positions are multiplied by a scale factor
 * on the way out, and a point coming in is divided by it. It keeps no state of its own between
 * calls.
 */
#include "shell/window_ops.hpp"

#include <cmath>

namespace velmora::shell {

namespace {

using Result = std::expected<std::string, std::string>;

std::string boolean(bool b) { return b ? "true" : "false"; }

std::string size_json(int w, int h) {
  json::Writer out;
  out.begin_object().field("width", std::int64_t{w}).field("height", std::int64_t{h}).end_object();
  return out.take();
}

std::string position_json(int x, int y) {
  json::Writer out;
  out.begin_object().field("x", std::int64_t{x}).field("y", std::int64_t{y}).end_object();
  return out.take();
}

// A window that is not realized has no GdkWindow yet; it gets an empty state, so the flags read
// from it come out false.
GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

// Sizes and positions are answered in physical pixels.
int scale(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

// Uses the monitor's own scale factor, not the window's: a geometry of 1920x1080 at x 1920 with
// factor 2 becomes 3840x2160 at x 3840. No monitor gives JSON null, and a monitor without a model
// name gets a null name.
std::string monitor_json(GdkMonitor* monitor) {
  if (!monitor) return "null";
  GdkRectangle geo;
  gdk_monitor_get_geometry(monitor, &geo);
  int s = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  json::Writer out;
  out.begin_object();
  out.key("name");
  if (model) {
    out.value(std::string_view(model));
  } else {
    out.null();
  }
  out.key("size");
  out.raw(size_json(geo.width * s, geo.height * s));
  out.key("position");
  out.raw(position_json(geo.x * s, geo.y * s));
  out.field("scaleFactor", static_cast<double>(s));
  out.end_object();
  return out.take();
}

GdkDevice* pointer_device(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// Arguments that are not an object count as a missing field. Fractions are rounded to the nearest
// whole number with halves away from zero, so 2.5 gives 3 and -2.5 gives -3; a value of another
// kind is an error.
std::expected<int, std::string> int_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v) return std::unexpected("missing field `" + std::string(key) + "`");
  switch (v->kind) {
    case json::Kind::Int: return static_cast<int>(v->i);
    case json::Kind::UInt: return static_cast<int>(v->u);
    case json::Kind::Float: return static_cast<int>(std::lround(v->f));
    default: return std::unexpected(json::invalid_type(*v, "a number").text());
  }
}

// Restoring a maximized window is not restricted; maximizing needs both the configured permission
// and a window that is resizable at the moment, the same test "is-maximizable" answers with.
void toggle_maximize(GtkWindow* window, const core::WindowConfig& config) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else if (config.maximizable && gtk_window_get_resizable(window)) {
    gtk_window_maximize(window);
  }
}

}  // namespace

Result run_window_operation(GtkWindow* window, const core::WindowConfig& config,
                            std::string_view op, const json::Value& args) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkDisplay* display = gtk_widget_get_display(widget);

  // Controls.
  if (op == "minimize") {
    gtk_window_iconify(window);
    return "null";
  }
  if (op == "maximize") {
    gtk_window_maximize(window);
    return "null";
  }
  if (op == "unmaximize") {
    gtk_window_unmaximize(window);
    return "null";
  }
  if (op == "toggle-maximize" || op == "internal-toggle-maximize") {
    toggle_maximize(window, config);
    return "null";
  }
  if (op == "start-dragging") {
    GdkDevice* pointer = pointer_device(display);
    if (!pointer) return std::unexpected("no pointer device");
    gint x = 0, y = 0;
    // These root coordinates stay in logical pixels because gtk_window_begin_move_drag expects
    // them so; "cursor-position" scales the same reading. The 1 below is the primary mouse button,
    // which holds the drag.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    guint32 time = gtk_get_current_event_time();
    gtk_window_begin_move_drag(window, 1, x, y, time ? time : GDK_CURRENT_TIME);
    return "null";
  }

  // Flags.
  GdkWindowState state = window_state(window);
  if (op == "is-maximized") return boolean(gtk_window_is_maximized(window));
  if (op == "is-minimized") return boolean(state & GDK_WINDOW_STATE_ICONIFIED);
  if (op == "is-fullscreen") return boolean(state & GDK_WINDOW_STATE_FULLSCREEN);
  if (op == "is-always-on-top") return boolean(state & GDK_WINDOW_STATE_ABOVE);
  if (op == "is-focused") return boolean(gtk_window_is_active(window));
  if (op == "is-visible") return boolean(gtk_widget_get_visible(widget));
  if (op == "is-decorated") return boolean(gtk_window_get_decorated(window));
  if (op == "is-resizable") return boolean(gtk_window_get_resizable(window));
  if (op == "is-enabled") return boolean(gtk_widget_get_sensitive(widget));
  if (op == "is-maximizable")
    return boolean(config.maximizable && gtk_window_get_resizable(window));
  if (op == "is-minimizable") return boolean(config.minimizable);
  if (op == "is-closable") return boolean(config.closable);

  // Queries.
  if (op == "title") {
    // GTK returns null for a window that never had a title; the page then gets an empty string.
    const char* title = gtk_window_get_title(window);
    return json::quote(title ? title : "");
  }
  if (op == "scale-factor") return json::Writer().value(static_cast<double>(scale(window))).take();
  if (op == "inner-size") {
    int w = 0, h = 0;
    // Asks GTK rather than the GdkWindow, so it also answers before the window is realized. A size
    // of 1200x800 at factor 2 is answered as 2400x1600.
    gtk_window_get_size(window, &w, &h);
    return size_json(w * scale(window), h * scale(window));
  }
  if (op == "outer-size" || op == "outer-position" || op == "inner-position") {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return std::unexpected("the window is not shown");
    GdkRectangle frame;
    // The frame extents include the window manager's title bar and borders, if any, so they serve
    // the two outer queries. The inner position comes from the origin of the GdkWindow itself.
    gdk_window_get_frame_extents(gdk, &frame);
    int s = scale(window);
    if (op == "outer-size") return size_json(frame.width * s, frame.height * s);
    if (op == "outer-position") return position_json(frame.x * s, frame.y * s);
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    return position_json(x * s, y * s);
  }
  if (op == "theme") {
    gboolean dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                 "gtk-theme-name", &theme_name, nullptr);
    // Either sign is enough: the dark preference, or a theme name ending in "-dark" such as
    // "Adwaita-dark". The name is a copy made by g_object_get, so it is freed only after this
    // test.
    bool is_dark = dark || (theme_name && g_str_has_suffix(theme_name, "-dark"));
    g_free(theme_name);
    return json::quote(is_dark ? "dark" : "light");
  }
  if (op == "current-monitor") {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // A window that is not realized answers JSON null here, not an error as the outer and inner
    // position queries do.
    return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
  }
  // GDK may know no primary monitor; monitor_json then answers null.
  if (op == "primary-monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (op == "available-monitors") {
    std::string out = "[";
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      if (i) out += ",";
      out += monitor_json(gdk_display_get_monitor(display, i));
    }
    return out + "]";
  }
  if (op == "monitor-from-point") {
    auto x = int_arg(args, "x");
    if (!x) return std::unexpected(x.error());
    auto y = int_arg(args, "y");
    if (!y) return std::unexpected(y.error());
    int s = scale(window);
    // Turns physical pixels back into GDK's logical ones with the window's scale factor. The
    // integer division drops the remainder: x 2501 at factor 2 becomes 1250.
    return monitor_json(gdk_display_get_monitor_at_point(display, *x / s, *y / s));
  }
  if (op == "cursor-position") {
    GdkDevice* pointer = pointer_device(display);
    if (!pointer) return std::unexpected("no pointer device");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x * scale(window), y * scale(window));
  }
  // The answer is a list holding the one configured label.
  if (op == "get-all-windows") return "[" + json::quote(config.label) + "]";

  // Reached by a name no branch knows, "close" included. The wording matches the shell's own
  // refusal of an operation that was not granted.
  return std::unexpected("window." + std::string(op) + " not allowed");
}

}  // namespace velmora::shell
