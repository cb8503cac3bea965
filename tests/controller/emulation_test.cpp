/*
 * Drives the controller emulation and compares the input events it sends with exact expected
 * values. A test stores a controller state, applies it in a tick, and the fixture's sink collects
 * the events that tick sent. Held keys, held mouse buttons, smoothing and fractions of motion live
 * in state shared by the whole process and carry over from tick to tick, so tests reset it between
 * independent cases. A gate decides whether input may be sent, and the fixture answers it from a
 * plain bool.
 */
#include "controller/emulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "core/process_flags.hpp"
#include "platform/platform.hpp"
#include "test_app.hpp"

namespace velmora::controller {
namespace {

using platform::InputEvent;

// The meaning of a flag depends on the event type. For a key, 0x0002 added to 0x0008 makes it a
// release, while a mouse event with 0x0002 alone is a press.
InputEvent key(std::uint32_t scan, bool down) {
  return {InputEvent::Type::Keyboard, scan, down ? 0x0008u : 0x000Au};
}
InputEvent mouse(std::uint32_t flag) { return {InputEvent::Type::Mouse, 0, flag}; }
InputEvent move(int dx, int dy) { return {InputEvent::Type::Mouse, 0, 0x2001u, dx, dy}; }

class EmulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_emulation_for_tests();
    core::APP_EXITING.store(false);
    // The sink records events instead of sending them to the system. It locks because events and
    // readers need not be on the same thread.
    platform::set_input_sink_for_tests([this](const InputEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
    set_input_gate([this] { return game_focused_; });
  }
  // Sink and gate both capture this fixture and would dangle once it is destroyed, so they are
  // removed here. The exit flag is shared by the process and would stop the ticks of later tests.
  void TearDown() override {
    platform::set_input_sink_for_tests(nullptr);
    set_input_gate(nullptr);
    core::APP_EXITING.store(false);
  }

  // Stores first and then applies, since a tick reads only the stored state. The overload without
  // an argument applies the same state once more, which shows what is repeated and what is not.
  std::vector<InputEvent> tick(const ControllerInput& in) {
    store_controller_state(in);
    return tick();
  }
  std::vector<InputEvent> tick() {
    EXPECT_TRUE(apply_controller_state());
    return take();
  }
  // Empties the list while handing it over, so each call returns only the events sent since the
  // previous one.
  std::vector<InputEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // Sorting makes the comparison independent of the order in which keys are sent within a tick.
  static std::vector<std::uint32_t> sorted_scans(const std::vector<InputEvent>& events) {
    std::vector<std::uint32_t> out;
    for (const auto& e : events) out.push_back(e.scan);
    std::sort(out.begin(), out.end());
    return out;
  }

  bool game_focused_ = true;
  std::mutex mutex_;
  std::vector<InputEvent> events_;
};

bool has_no_move(const std::vector<InputEvent>& events) {
  return std::none_of(events.begin(), events.end(),
                      [](const InputEvent& e) { return (e.flags & 0x2001u) == 0x2001u; });
}

ControllerInput stick(double x, double y) {
  ControllerInput in;
  in.left_stick = {x, y};
  return in;
}

TEST_F(EmulationTest, LeftStickHoldsMovementKeysBeyondTheThreshold) {
  struct Case {
    double x, y;
    std::vector<std::uint32_t> held;
  };
  // The threshold lies between 0.28 and 0.29. Each axis is judged on its own: (1, -1) holds two
  // keys, and a NaN on x holds nothing for x while y = -1 still gives 0x11.
  const std::vector<Case> cases = {
      {0.28, 0, {}},    {0.29, 0, {0x20}},     {-0.29, 0, {0x1E}},         {0, -0.5, {0x11}},
      {0, 0.5, {0x1F}}, {1, -1, {0x11, 0x20}}, {std::nan(""), -1, {0x11}},
  };
  for (const auto& c : cases) {
    // Without the reset a key held by the previous case would not be sent again, and the case
    // would see too few events.
    reset_emulation_for_tests();
    const auto events = tick(stick(c.x, c.y));
    EXPECT_EQ(sorted_scans(events), c.held) << c.x << "," << c.y;
    for (const auto& e : events) EXPECT_EQ(e.flags, 0x0008u);
    EXPECT_TRUE(tick().empty()) << "held keys are not sent again";
  }
}

TEST_F(EmulationTest, ButtonsMapToKeysAndReleaseOnChange) {
  ControllerInput in;
  // B and START share the key 0x01, so five pressed buttons give only two key events. Y and the
  // lower-case "a" give none, as button names are case-sensitive.
  in.buttons = {{"B", true}, {"START", true}, {"Y", true}, {"a", true}, {"HOTBAR_9", true}};
  EXPECT_EQ(sorted_scans(tick(in)), (std::vector<std::uint32_t>{0x01, 0x0A}));
  in.buttons["B"] = false;
  EXPECT_TRUE(tick(in).empty()) << "START still holds Escape";
  in.buttons["START"] = false;
  // A button missing from the map counts as released, the same as one set to false.
  in.buttons.erase("HOTBAR_9");
  auto released = tick(in);
  std::sort(released.begin(), released.end(),
            [](const InputEvent& a, const InputEvent& b) { return a.scan < b.scan; });
  EXPECT_EQ(released, (std::vector<InputEvent>{key(0x01, false), key(0x0A, false)}));
}

TEST_F(EmulationTest, TriggersHoldMouseButtons) {
  ControllerInput in;
  in.buttons = {{"RT", true}, {"LT", true}};
  auto down = tick(in);
  EXPECT_EQ(down.size(), 2u);
  EXPECT_NE(std::find(down.begin(), down.end(), mouse(0x0002)), down.end());
  EXPECT_NE(std::find(down.begin(), down.end(), mouse(0x0008)), down.end());
  in.buttons["RT"] = false;
  // Only the button that changed gives an event. LT is still held and stays silent.
  EXPECT_EQ(tick(in), std::vector<InputEvent>{mouse(0x0004)});
}

TEST_F(EmulationTest, ButtonStepAloneMovesNothing) {
  ControllerInput in = stick(0, -1);
  in.right_stick = {1, 1};
  in.buttons = {{"RT", true}};
  store_controller_state(in);
  // Buttons and held keys can be applied apart from motion: the stick's key and the trigger make
  // two events, and the right stick waits for the full tick.
  ASSERT_TRUE(apply_controller_buttons());
  auto events = take();
  EXPECT_EQ(events.size(), 2u);
  EXPECT_TRUE(has_no_move(events));
  // The tick that follows sends only the motion: the keys are already held.
  EXPECT_EQ(tick(), std::vector<InputEvent>{move(45, 45)});
}

TEST_F(EmulationTest, RightStickCarriesTheRemainder) {
  ControllerInput in;
  in.right_stick = {-0.5, 0};
  std::vector<int> moves;
  for (int i = 0; i < 4; ++i) {
    auto events = tick(in);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].flags, 0x2001u);
    EXPECT_EQ(events[0].dy, 0);
    moves.push_back(events[0].dx);
  }
  // Full deflection is 45 per tick, so -0.5 asks for -22.5. The first tick sends -22 and carries
  // -0.5, the second has exactly -23 and carries nothing, and then it repeats. Dropping the carry
  // would slow the motion.
  EXPECT_EQ(moves, (std::vector<int>{-22, -23, -22, -23}));
}

TEST_F(EmulationTest, GyroIsSmoothedClampedAndStopsAtOnce) {
  ControllerInput in;
  in.gyro = {0.5, 0, 0};
  std::vector<int> moves;
  for (int i = 0; i < 6; ++i) {
    auto events = tick(in);
    ASSERT_EQ(events.size(), 1u);
    moves.push_back(events[0].dx);
  }
  // A constant reading climbs from 8 to 15 instead of starting at full speed, because each tick
  // blends the new reading with the earlier ones.
  EXPECT_EQ(moves, (std::vector<int>{8, 13, 14, 14, 15, 15}));

  // A reading of exactly 0 stops the motion at once and clears the carry.
  in.gyro = {0, 0, 0};
  // Smoothing alone would let the motion fade out over several ticks, so a zero reading is a case
  // of its own.
  EXPECT_TRUE(tick(in).empty());

  // Out of range readings act as full deflection: 0.62 smoothed → 29 + carry.
  reset_emulation_for_tests();
  ControllerInput strong;
  strong.gyro = {5, -5, 99};
  ControllerInput full;
  full.gyro = {1, -1, 0};
  auto a = tick(strong);
  // Both readings must start from the same smoothing and carry, otherwise the second would begin
  // faster and the comparison would mean nothing.
  reset_emulation_for_tests();
  auto b = tick(full);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], move(18, -18));
}

TEST_F(EmulationTest, HugeMotionSaturatesAndNanMovesNothing) {
  ControllerInput in;
  in.right_stick = {1e300, -1e300};
  // The product is far outside the int range and is held at its limits. The lower limit is written
  // as a subtraction because 2147483648 does not fit an int literal.
  EXPECT_EQ(tick(in), std::vector<InputEvent>{move(2147483647, -2147483647 - 1)});
  reset_emulation_for_tests();
  in.right_stick = {std::nan(""), 0};
  EXPECT_TRUE(tick(in).empty());
  // NaN added to any number stays NaN, so one that got into the carry would spoil every later
  // tick. The full 45 shows that it did not.
  in.right_stick = {1, 0};
  EXPECT_EQ(tick(in), std::vector<InputEvent>{move(45, 0)}) << "no NaN left in the carry";
}

TEST_F(EmulationTest, NothingReachesAWindowOtherThanTheGame) {
  ControllerInput in = stick(0, -1);
  in.buttons = {{"RT", true}};
  in.right_stick = {1, 0};
  EXPECT_EQ(tick(in).size(), 3u);
  game_focused_ = false;
  // The stored input has not changed, yet losing the focus sends releases for what was held and no
  // motion. Otherwise the key and button would stay down in the other window.
  auto away = tick(in);
  EXPECT_EQ(away.size(), 2u) << "held key and button are let go";
  for (const auto& e : away) {
    EXPECT_TRUE(e == key(0x11, false) || e == mouse(0x0004));
  }
  EXPECT_TRUE(tick(in).empty());
  game_focused_ = true;
  EXPECT_EQ(tick(in).size(), 3u) << "pressed again when the game has the focus";
}

TEST_F(EmulationTest, ReleaseLetsGoOfEverythingAndExitStopsTicks) {
  ControllerInput in = stick(0.9, 0);
  in.buttons = {{"LT", true}};
  (void)tick(in);
  release_held_inputs();
  auto released = take();
  EXPECT_EQ(released.size(), 2u);
  EXPECT_NE(std::find(released.begin(), released.end(), key(0x20, false)), released.end());
  EXPECT_NE(std::find(released.begin(), released.end(), mouse(0x0010)), released.end());
  // The first release also empties the record of held inputs, so a second call has nothing to let
  // go of and no release is sent twice.
  release_held_inputs();
  EXPECT_TRUE(take().empty());

  testing::TestApp app;
  core::APP_EXITING.store(true);
  // During exit the command still answers with success, so the caller sees no error, but no event
  // is sent.
  auto out = testing::call_command(app, "inject_controller_input_command");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "null");
  EXPECT_TRUE(take().empty());
}

TEST_F(EmulationTest, CommandsStoreAndApplyState) {
  testing::TestApp app;
  auto stored = testing::call_command(
      app, "set_controller_state",
      R"({"input":{"left_stick":{"x":0,"y":-1},"right_stick":{"x":0,"y":0},"buttons":{"A":true},"gyro":{"x":0,"y":0,"z":0}}})");
  EXPECT_TRUE(stored.ok) << stored.text;
  EXPECT_TRUE(take().empty()) << "storing applies nothing";
  // Storing and applying are separate commands. The stick at y = -1 gives 0x11 and button A gives
  // 0x39.
  auto applied = testing::call_command(app, "inject_controller_input_command");
  EXPECT_TRUE(applied.ok) << applied.text;
  EXPECT_EQ(sorted_scans(take()), (std::vector<std::uint32_t>{0x11, 0x39}));

  auto bad = testing::call_command(app, "set_controller_state",
                                   R"({"input":{"left_stick":{"x":0,"y":-1}}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("missing field `right_stick`"), std::string::npos) << bad.text;
  EXPECT_EQ(stored_controller_state().left_stick.y, -1.0);

  auto ip = testing::call_command(app, "get_local_ip");
  EXPECT_TRUE(ip.ok);
  EXPECT_EQ(ip.text, "null");
}

TEST_F(EmulationTest, BrokenLocksEndTheTickWithTheirTexts) {
  struct Case {
    int lock;
    const char* text;
  };
  for (const auto& c :
       {Case{0, "Failed to lock controller state"}, Case{1, "Failed to lock pressed key state"},
        Case{2, "Failed to lock pressed mouse state"}}) {
    reset_emulation_for_tests();
    // The state is stored before the lock is broken, because lock 0 guards the stored state
    // itself. The reset at the top of the loop makes the locks usable again for the next case.
    store_controller_state(stick(0, -1));
    break_emulation_lock_for_tests(c.lock);
    auto out = apply_controller_state();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.text);
  }
  // A broken carry still moves, without fractions.
  reset_emulation_for_tests();
  (void)take();
  break_emulation_lock_for_tests(4);
  ControllerInput in;
  in.right_stick = {-0.5, 0};
  // Each tick asks for -22.5 and sends -22. With no usable carry the half is lost every time,
  // where a working one would make the second tick -23.
  EXPECT_EQ(tick(in), std::vector<InputEvent>{move(-22, 0)});
  EXPECT_EQ(tick(in), std::vector<InputEvent>{move(-22, 0)});
}

}  // namespace
}  // namespace velmora::controller
