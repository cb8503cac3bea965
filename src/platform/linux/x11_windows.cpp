// Top-level windows through Xlib: the root window's children, each taken to
// its client window (the one holding WM_STATE under a reparenting window
// manager, else the child itself), with the owning process from _NET_WM_PID.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.hpp"

namespace velmora::platform {

namespace {

// Xlib's default error handler ends the process; a window that disappears
// while it is being looked at is normal here. The handler is process-wide, so
// it is installed only around one enumeration and passes errors of other
// connections (the window shell's) on to the handler it replaced.
std::mutex g_enum_mutex;
Display* g_display = nullptr;
XErrorHandler g_previous_handler = nullptr;

int ignore_own_errors(Display* display, XErrorEvent* event) {
  if (display == g_display) return 0;
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

struct ScopedErrorHandler {
  explicit ScopedErrorHandler(Display* display) {
    g_display = display;
    g_previous_handler = XSetErrorHandler(ignore_own_errors);
  }
  ~ScopedErrorHandler() {
    XSetErrorHandler(g_previous_handler);
    g_previous_handler = nullptr;
    g_display = nullptr;
  }
};

std::vector<Window> children_of(Display* display, Window window) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(display, window, &root, &parent, &children, &count) && children) {
    out.assign(children, children + count);
  }
  if (children) XFree(children);
  return out;
}

bool has_property(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type,
                                    &format, &items, &after, &data);
  if (data) XFree(data);
  return rc == Success && type != None;
}

// The client window inside a window manager's frame (breadth first).
Window client_window(Display* display, Window top, Atom wm_state) {
  if (has_property(display, top, wm_state)) return top;
  std::vector<Window> level = children_of(display, top);
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      if (has_property(display, w, wm_state)) return w;
      for (Window c : children_of(display, w)) next.push_back(c);
    }
    level = std::move(next);
  }
  return top;
}

std::optional<std::uint32_t> net_wm_pid(Display* display, Window window, Atom net_wm_pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<std::uint32_t> pid;
  if (XGetWindowProperty(display, window, net_wm_pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && items == 1 && data) {
    // Format-32 properties come back as longs.
    pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

// For clients that do not set _NET_WM_PID: the process behind the window's X
// connection, as the X server knows it (local connections only).
std::optional<std::uint32_t> xres_pid(Display* display, Window window, bool xres_available) {
  if (!xres_available) return std::nullopt;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<std::uint32_t> pid;
  for (long i = 0; i < count; ++i) {
    if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
      const pid_t p = XResGetClientPid(&values[i]);
      if (p > 0) pid = static_cast<std::uint32_t>(p);
    }
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

}  // namespace

std::expected<void, std::string> enum_top_level_windows(
    const std::function<bool(const TopLevelWindow&)>& visit) {
  std::lock_guard lock(g_enum_mutex);
  const char* name = std::getenv("DISPLAY");
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return std::unexpected("cannot open display " + std::string(name ? name : ""));
  Display* d = display.get();
  ScopedErrorHandler errors(d);

  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  int event_base = 0;
  int error_base = 0;
  const bool xres = XResQueryExtension(d, &event_base, &error_base);

  for (Window top : children_of(d, DefaultRootWindow(d))) {
    const Window client = client_window(d, top, wm_state);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, client, &attributes)) continue;  // gone meanwhile
    TopLevelWindow window;
    window.id = client;
    window.visible = attributes.map_state == IsViewable;
    window.pid = net_wm_pid(d, client, pid_atom);
    if (!window.pid) window.pid = xres_pid(d, client, xres);
    // The hint marks a dialog even when it names no window (AWT writes None
    // while the owner frame is unmapped).
    Window owner = None;
    window.owned = XGetTransientForHint(d, client, &owner) != 0;
    if (!visit(window)) break;
  }
  XSync(d, True);
  return {};
}

}  // namespace velmora::platform
