// The controller's input gate as the launcher wires it: open only while the
// focused X window belongs to the launched game's process.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/wiring.hpp"
#include "controller/emulation.hpp"
#include "core/app_handle.hpp"
#include "launch/launch_status.hpp"
#include "test_app.hpp"

// Last: Xlib's macros (Bool, None, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmora::app {
namespace {

TEST(ControllerGateWindowTest, OpenOnlyForTheGamesFocusedWindow) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) GTEST_SKIP() << "no X display";
  const int screen = DefaultScreen(display);
  Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 100, 100, 0, 0, 0);
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  XEvent e;
  do XNextEvent(display, &e);
  while (e.type != MapNotify);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);

  testing::TestApp app;
  connect_controller_input_gate(app.states());
  auto& status = app.states().launch->status;

  EXPECT_FALSE(controller::input_allowed()) << "no game launched";
  launch::LaunchStatus game;
  game.pid = static_cast<std::uint32_t>(::getppid());  // our parent "launched" us
  ASSERT_TRUE(launch::set_launch_status(status, game));
  EXPECT_TRUE(controller::input_allowed()) << "the focused window's process is a child of the game";
  game.pid = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(launch::set_launch_status(status, game));
  EXPECT_TRUE(controller::input_allowed());
  game.pid = 999'999'999u;
  ASSERT_TRUE(launch::set_launch_status(status, game));
  EXPECT_FALSE(controller::input_allowed()) << "another program's window has the focus";

  controller::set_input_gate(nullptr);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace velmora::app
