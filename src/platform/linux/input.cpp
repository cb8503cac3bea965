// Keyboard and mouse injection through the XTest extension, and the process
// behind the focused window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace velmora::platform {

namespace {

// One connection for every injection: opening a display per event would cost
// more than a pump tick.
struct InputDisplay {
  std::mutex mutex;
  Display* display = nullptr;
  bool tried = false;
  bool have_xtest = false;
  // Key codes with no keysym of their own, remapped to the characters typed.
  // Several in turn: a client reads the mapping when it handles the event,
  // so a code must not be remapped while its last event may still wait.
  std::vector<KeyCode> spare;
  std::vector<KeySym> spare_sym;
  std::size_t next_spare = 0;
  InputSink sink;
};

InputDisplay& input_display() {
  static InputDisplay* d = new InputDisplay();  // lives for the process
  return *d;
}

std::vector<KeyCode> find_spare_keycodes(Display* display) {
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                    max_code - min_code + 1, &per_code);
  std::vector<KeyCode> found;
  if (map == nullptr) return found;
  // From the top: low codes are the physical keyboard's.
  for (int code = max_code; code >= min_code && found.size() < 16; --code) {
    bool empty = true;
    for (int j = 0; j < per_code; ++j) {
      if (map[(code - min_code) * per_code + j] != NoSymbol) empty = false;
    }
    if (empty) found.push_back(static_cast<KeyCode>(code));
  }
  XFree(map);
  return found;
}

// Opens the display on first use; false when there is none or it lacks XTest.
bool ready(InputDisplay& d) {
  if (!d.tried) {
    d.tried = true;
    d.display = XOpenDisplay(nullptr);
    if (d.display != nullptr) {
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      d.have_xtest = XTestQueryExtension(d.display, &event_base, &error_base, &major, &minor);
      if (d.have_xtest) {
        d.spare = find_spare_keycodes(d.display);
        d.spare_sym.assign(d.spare.size(), NoSymbol);
      }
    }
  }
  return d.display != nullptr && d.have_xtest;
}

KeySym keysym_for(std::uint32_t code_point) {
  // Latin-1 characters are their own keysyms; the rest use the Unicode range.
  if ((code_point >= 0x20 && code_point <= 0x7e) || (code_point >= 0xa0 && code_point <= 0xff)) {
    return static_cast<KeySym>(code_point);
  }
  return static_cast<KeySym>(0x01000000u | code_point);
}

// The spare code that carries `sym`, remapping the least recently used one
// when none does yet.
KeyCode code_for(InputDisplay& d, KeySym sym) {
  for (std::size_t i = 0; i < d.spare.size(); ++i) {
    if (d.spare_sym[i] == sym) return d.spare[i];
  }
  const std::size_t i = d.next_spare;
  d.next_spare = (d.next_spare + 1) % d.spare.size();
  KeySym syms[2] = {sym, sym};
  XChangeKeyboardMapping(d.display, d.spare[i], 2, syms, 1);
  // The receiving client must see the new mapping before the key event.
  XSync(d.display, False);
  d.spare_sym[i] = sym;
  return d.spare[i];
}

void inject_unicode(InputDisplay& d, std::uint32_t code_point, bool down) {
  if (d.spare.empty()) return;
  const KeyCode code = code_for(d, keysym_for(code_point));
  XTestFakeKeyEvent(d.display, code, down ? True : False, CurrentTime);
  XSync(d.display, False);
}

// A focused window may vanish while it is looked at; Xlib's default handler
// would end the process. Errors of other connections go to the handler this
// one replaced.
Display* g_quiet_display = nullptr;
XErrorHandler g_outer_handler = nullptr;

int quiet_errors(Display* display, XErrorEvent* event) {
  if (display == g_quiet_display) return 0;
  return g_outer_handler ? g_outer_handler(display, event) : 0;
}

struct QuietErrors {
  explicit QuietErrors(Display* display) {
    g_quiet_display = display;
    g_outer_handler = XSetErrorHandler(quiet_errors);
  }
  ~QuietErrors() {
    XSync(g_quiet_display, False);
    XSetErrorHandler(g_outer_handler);
    g_quiet_display = nullptr;
    g_outer_handler = nullptr;
  }
};

}  // namespace

void set_input_sink_for_tests(InputSink sink) {
  auto& d = input_display();
  std::lock_guard lock(d.mutex);
  d.sink = std::move(sink);
}

void inject_input(const InputEvent& event) {
  auto& d = input_display();
  std::lock_guard lock(d.mutex);
  if (d.sink) {
    d.sink(event);
    return;
  }
  if (!ready(d)) return;
  if (event.type == InputEvent::Type::Keyboard) {
    const bool down = (event.flags & kKeyUp) == 0;
    if (event.flags & kKeyUnicode) {
      inject_unicode(d, event.scan, down);
      return;
    }
    if (event.scan == 0 || event.scan > 247) return;
    XTestFakeKeyEvent(d.display, event.scan + 8, down ? True : False, CurrentTime);
  } else {
    if (event.flags & kMouseMove) {
      XTestFakeRelativeMotionEvent(d.display, event.dx, event.dy, CurrentTime);
    }
    if (event.flags & kMouseLeftDown) XTestFakeButtonEvent(d.display, 1, True, CurrentTime);
    if (event.flags & kMouseLeftUp) XTestFakeButtonEvent(d.display, 1, False, CurrentTime);
    if (event.flags & kMouseRightDown) XTestFakeButtonEvent(d.display, 3, True, CurrentTime);
    if (event.flags & kMouseRightUp) XTestFakeButtonEvent(d.display, 3, False, CurrentTime);
  }
  XFlush(d.display);
}

std::optional<std::uint32_t> focused_window_pid() {
  auto& d = input_display();
  std::lock_guard lock(d.mutex);
  if (d.display == nullptr && !d.tried) (void)ready(d);
  if (d.display == nullptr) return std::nullopt;
  QuietErrors quiet(d.display);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d.display, &focus, &revert);
  const Atom pid_atom = XInternAtom(d.display, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  // The focus may sit on a child of the client window: walk up to the root.
  for (int depth = 0; depth < 16 && focus != None && focus != PointerRoot; ++depth) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d.display, focus, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
      std::optional<std::uint32_t> pid;
      if (type == XA_CARDINAL && format == 32 && items == 1) {
        pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
      }
      XFree(data);
      if (pid) return pid;
    } else if (data != nullptr) {
      XFree(data);
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d.display, focus, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  std::uint32_t ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

std::expected<std::string, std::string> show_firewall_rule(const std::string& name) {
  return "Rule Name: " + name + "\n";
}

std::expected<void, std::string> add_firewall_rule(const std::string&, std::uint16_t) { return {}; }

}  // namespace velmora::platform
