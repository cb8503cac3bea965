// XTest injection end to end: a window of this test holds the focus, the
// emulation and the typing inject through the real X server, and the
// window's own event queue shows what arrived.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/emulation.hpp"
#include "controller/typing.hpp"
#include "core/process_flags.hpp"
#include "platform/platform.hpp"

// Last: Xlib's macros (Bool, None, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmora::controller {
namespace {

// Needs a real X server. A failed connection skips the test, but TearDown still runs after a skip,
// which is why it checks display_ before using it.
class XWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) GTEST_SKIP() << "no X display";
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 400, 300, 0,
                                  BlackPixel(display_, screen), WhitePixel(display_, screen));
    // Xlib takes 32-bit property data as an array of long, even where long has 64 bits, so the pid
    // must be widened before its address is passed.
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    // StructureNotifyMask is what brings the MapNotify awaited below. Without it that loop would
    // never end.
    XSelectInput(display_, window_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask | StructureNotifyMask | FocusChangeMask);
    XMapWindow(display_, window_);
    XEvent e;
    // Setting the focus on a window that is not yet viewable is an X error, so the map has to be
    // confirmed first.
    do XNextEvent(display_, &e);
    while (e.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    // A known starting point makes the later motion checkable as an absolute position.
    XWarpPointer(display_, None, window_, 0, 0, 0, 0, 200, 150);
    XSync(display_, True);  // drop what came before the test

    reset_emulation_for_tests();
    core::APP_EXITING.store(false);
    // The launcher's gate in miniature: input only for our own window.
    set_input_gate(
        [] { return platform::focused_window_pid() == static_cast<std::uint32_t>(::getpid()); });
  }
  void TearDown() override {
    set_input_gate(nullptr);
    set_typing_sleeper_for_tests(nullptr);
    if (display_ != nullptr) {
      // Keys pressed through XTest stay down in the server until they are released, and would
      // reach whatever has the focus next. They are let go while the window still exists.
      release_held_inputs();
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }

  // Events of the window until `done` says so or two seconds pass.
  std::vector<XEvent> collect(const std::function<bool(const std::vector<XEvent>&)>& done) {
    // Running out of time is not a failure here: the events so far are returned and the caller's
    // checks decide. The queue is drained before done is asked again, so more events than needed
    // may come back.
    std::vector<XEvent> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done(out) && std::chrono::steady_clock::now() < until) {
      // XPending does not block, whereas XNextEvent on an empty queue would wait past the
      // deadline.
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        // A changed keyboard layout is announced by this event. Xlib's cached map must be
        // refreshed, or later key events would be translated with the old layout. It is not input,
        // so callers do not see it.
        if (e.type == MappingNotify) {
          XRefreshKeyboardMapping(&e.xmapping);
          continue;
        }
        out.push_back(e);
      }
      if (!done(out)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
  }

  static std::size_t count(const std::vector<XEvent>& v, int type) {
    return std::count_if(v.begin(), v.end(), [type](const XEvent& e) { return e.type == type; });
  }

  Display* display_ = nullptr;
  Window window_ = 0;
};

TEST_F(XWindowTest, StickTriggersAndRightStickReachTheWindow) {
  ControllerInput in;
  in.left_stick = {0, -1};
  in.buttons = {{"RT", true}};
  in.right_stick = {1, 0};
  store_controller_state(in);
  ASSERT_TRUE(apply_controller_state());
  auto events = collect([](auto& v) {
    return count(v, KeyPress) >= 1 && count(v, ButtonPress) >= 1 && count(v, MotionNotify) >= 1;
  });
  std::optional<unsigned> key;
  std::optional<unsigned> button;
  std::optional<int> x;
  for (const auto& e : events) {
    if (e.type == KeyPress) key = e.xkey.keycode;
    if (e.type == ButtonPress) button = e.xbutton.button;
    if (e.type == MotionNotify) x = e.xmotion.x;
  }
  // X keycodes are the scan code plus 8, so 0x11 arrives as 25.
  EXPECT_EQ(key, 0x11u + 8) << "W by its scan code";
  EXPECT_EQ(button, 1u) << "the right trigger is the left button";
  // The pointer was placed at x = 200, and full deflection moves it 45, so the last motion event
  // reports 245.
  EXPECT_EQ(x, 200 + 45);

  // A default input has everything at rest, which turns the held key and button into one release
  // each.
  store_controller_state(ControllerInput{});
  ASSERT_TRUE(apply_controller_state());
  auto released =
      collect([](auto& v) { return count(v, KeyRelease) >= 1 && count(v, ButtonRelease) >= 1; });
  EXPECT_EQ(count(released, KeyRelease), 1u);
  EXPECT_EQ(count(released, ButtonRelease), 1u);
}

TEST_F(XWindowTest, TypedTextArrivesAsCharacters) {
  // Replaces the waits between keystrokes with nothing, so the test does not depend on typing
  // speed.
  set_typing_sleeper_for_tests([](std::chrono::milliseconds) {});
  type_controller_text("hé€!", true);
  // Four characters and the final Return need at least five key presses.
  auto events = collect([](auto& v) { return count(v, KeyPress) >= 5; });
  std::string typed;
  bool enter = false;
  for (auto& e : events) {
    if (e.type != KeyPress) continue;
    char buf[16] = {};
    KeySym sym = NoSymbol;
    // XLookupString returns Latin-1 text, not UTF-8, so é and € are recognised by their key
    // symbols and added by hand. The symbol for € is 0x1000000 plus its code point 0x20AC. A
    // modifier key gives n = 0 and adds nothing.
    const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
    if (sym == XK_Return) {
      enter = true;
    } else if (sym == 0x10020ac) {
      typed += "€";
    } else if (sym == 0xe9) {
      typed += "é";
    } else {
      typed.append(buf, n);
    }
  }
  EXPECT_EQ(typed, "hé€!");
  EXPECT_TRUE(enter);
}

TEST_F(XWindowTest, NothingArrivesWhenAnotherProgramHasTheFocus) {
  set_input_gate([] { return platform::focused_window_pid() == 1u; });  // not us
  ControllerInput in;
  in.left_stick = {0, -1};
  store_controller_state(in);
  ASSERT_TRUE(apply_controller_state());
  set_typing_sleeper_for_tests([](std::chrono::milliseconds) {});
  type_controller_text("abc", true);
  // The argument False keeps the queued events. True would throw away the very events this test
  // looks for.
  XSync(display_, False);
  // The condition is never met, so this waits the full two seconds and gives a late event time to
  // show up.
  auto events = collect([](auto&) { return false; });
  EXPECT_EQ(count(events, KeyPress), 0u);
  // Our window still has the focus, so the missing key presses are due to the gate and not to
  // input going elsewhere.
  EXPECT_EQ(platform::focused_window_pid(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace velmora::controller
