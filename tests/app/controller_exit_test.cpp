// The launcher's exit lets go of what the phone controller holds and stops
// the tunnel's address.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/lifecycle.hpp"
#include "controller/emulation.hpp"
#include "controller/tunnel.hpp"
#include "core/process_flags.hpp"
#include "platform/platform.hpp"

namespace velmora::app {
namespace {

TEST(ControllerExitTest, ExitReleasesHeldInputAndStopsTheTunnel) {
  std::mutex m;
  std::vector<platform::InputEvent> events;
  platform::set_input_sink_for_tests([&](const platform::InputEvent& e) {
    std::lock_guard lock(m);
    events.push_back(e);
  });
  controller::set_input_gate([] { return true; });
  controller::reset_tunnel_for_tests();
  controller::ControllerInput in;
  in.left_stick = {0, -1};
  in.buttons = {{"LT", true}};
  controller::store_controller_state(in);
  ASSERT_TRUE(controller::apply_controller_state());
  ASSERT_EQ(events.size(), 2u);

  on_exit();
  EXPECT_TRUE(core::APP_EXITING.load());
  const std::vector<platform::InputEvent> released(events.begin() + 2, events.end());
  EXPECT_EQ(released.size(), 2u);
  for (const auto& e : released) {
    EXPECT_TRUE((e == platform::InputEvent{platform::InputEvent::Type::Keyboard, 0x11, 0x000A}) ||
                (e == platform::InputEvent{platform::InputEvent::Type::Mouse, 0, 0x0010}));
  }
  // Ticks after the exit send nothing, and the tunnel has no address.
  ASSERT_TRUE(controller::apply_controller_state());
  EXPECT_EQ(events.size(), 4u);
  EXPECT_FALSE(controller::controller_tunnel_url());

  platform::set_input_sink_for_tests(nullptr);
  controller::set_input_gate(nullptr);
  core::APP_EXITING.store(false);
}

}  // namespace
}  // namespace velmora::app
