/*
 * Turns the phone controller's latest input into keyboard and mouse events. store_controller_state
 * keeps the newest input, and each tick, apply_controller_state or the buttons-only
 * apply_controller_buttons, reads it, asks the gate whether the game may receive it, and sends
 * just the changes since the tick before. The held keys, held mouse buttons, smoothed gyro and
 * leftover mouse movement live in one process-wide state. Each part has its own lock, and no
 * function here holds two of them at once.
 */
#include "controller/emulation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/command.hpp"
#include "core/process_flags.hpp"
#include "platform/platform.hpp"

namespace velmora::controller {

namespace {

using platform::InputEvent;

// A value under its own mutex, with the mark a failed holder leaves.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
  // Read and written under the mutex. For the input, keys and mouse buttons a tick then fails with
  // an error; for the gyro and the remainder it carries on without the stored value.
  bool broken = false;
};

struct Motion {
  double x = 0;
  double y = 0;
};

struct EmulationState {
  // The pointer is never null: it starts with a default input and each write installs a new
  // object, so readers dereference it unchecked.
  Guarded<std::shared_ptr<const ControllerInput>> state{
      {}, std::make_shared<const ControllerInput>(), false};
  // The actions last sent as down and not yet as up. Each tick is compared with this set, so it
  // must match what was really sent.
  Guarded<std::set<ControllerAction>> keys;
  Guarded<std::set<ControllerMouseButton>> mouse;
  Guarded<Motion> gyro;
  Guarded<Motion> remainder;
  std::mutex gate_mutex;
  InputGate gate;
};

// Allocated once and never deleted, so no destructor runs at exit under a thread that still uses
// it.
EmulationState& emulation() {
  static EmulationState* s = new EmulationState();  // used by threads until the process ends
  return *s;
}

constexpr double kStickThreshold = 0.28;
constexpr double kGyroSmoothing = 0.62;
constexpr double kGyroDeadZone = 0.018;
// This is 1 minus kGyroDeadZone, so a full reading still comes out as 1; change the two together.
constexpr double kGyroRescale = 0.982;
constexpr double kRightStickGain = 45;
constexpr double kGyroGain = 30;

struct ButtonRow {
  std::string_view name;
  ControllerAction action;
};

// B and START share Escape, so pressing one while the other is held sends nothing new. The
// triggers are absent because press_and_release treats them as mouse buttons. The size is fixed:
// dropping a row without lowering it leaves a row with an empty name at the end.
constexpr std::array<ButtonRow, 20> kButtonActions = {{
    {"A", ControllerAction::Space},
    {"B", ControllerAction::Escape},
    {"X", ControllerAction::KeyE},
    {"LB", ControllerAction::ShiftLeft},
    {"RB", ControllerAction::KeyR},
    {"SELECT", ControllerAction::Tab},
    {"START", ControllerAction::Escape},
    {"HOME", ControllerAction::KeyM},
    {"SPRINT", ControllerAction::ControlLeft},
    {"CHAT", ControllerAction::KeyT},
    {"CMD", ControllerAction::Slash},
    {"HOTBAR_1", ControllerAction::Digit1},
    {"HOTBAR_2", ControllerAction::Digit2},
    {"HOTBAR_3", ControllerAction::Digit3},
    {"HOTBAR_4", ControllerAction::Digit4},
    {"HOTBAR_5", ControllerAction::Digit5},
    {"HOTBAR_6", ControllerAction::Digit6},
    {"HOTBAR_7", ControllerAction::Digit7},
    {"HOTBAR_8", ControllerAction::Digit8},
    {"HOTBAR_9", ControllerAction::Digit9},
}};

void send_key(ControllerAction action, bool down) {
  platform::inject_input(
      InputEvent{InputEvent::Type::Keyboard, scan_code(action),
                 down ? platform::kKeyScanCode : platform::kKeyScanCode | platform::kKeyUp});
}

void send_button(ControllerMouseButton button, bool down) {
  std::uint32_t flag = 0;
  if (button == ControllerMouseButton::Left) {
    flag = down ? platform::kMouseLeftDown : platform::kMouseLeftUp;
  } else {
    flag = down ? platform::kMouseRightDown : platform::kMouseRightUp;
  }
  platform::inject_input(InputEvent{InputEvent::Type::Mouse, 0, flag});
}

bool pressed(const ButtonMap& buttons, std::string_view name) {
  auto it = buttons.find(std::string(name));
  return it != buttons.end() && it->second;
}

// std::clamp would let a NaN through, and the smoothing would then carry it from tick to tick.
double clamp_gyro(double g) { return std::isfinite(g) ? std::clamp(g, -1.0, 1.0) : 0.0; }

// Moves 62% of the way to the new reading: from 0, a steady 0.5 gives 0.31 and then 0.4278. A
// reading of exactly 0 stops at once, with no drift while the average decays.
double smooth(double reading, double previous) {
  if (reading == 0.0) return 0.0;
  return previous + (reading - previous) * kGyroSmoothing;
}

// The zone's width is subtracted before rescaling, so output grows from 0 at the edge instead of
// jumping: 0.018 gives 0, 0.509 gives 0.5 and 1 gives 1.
double dead_zone(double s) {
  if (std::fabs(s) <= kGyroDeadZone) return 0.0;
  return std::copysign((std::fabs(s) - kGyroDeadZone) / kGyroRescale, s);
}

// Converting an out-of-range double to an integer is undefined in C++, so the limits are tested
// first. NaN would fail both comparisons and needs its own test.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(v);
}

// Steps of a tick that hold and let go of keys and mouse buttons.
std::expected<void, std::string> press_and_release(EmulationState& e, const ControllerInput& in) {
  std::set<ControllerAction> desired;
  const double lx = in.left_stick.x;
  const double ly = in.left_stick.y;
  // Negative y is forward. The axes are tested separately, so x 0.5 with y -0.5 holds KeyW and
  // KeyD together; a deflection of exactly 0.28 presses nothing.
  if (ly < -kStickThreshold) desired.insert(ControllerAction::KeyW);
  if (ly > kStickThreshold) desired.insert(ControllerAction::KeyS);
  if (lx < -kStickThreshold) desired.insert(ControllerAction::KeyA);
  if (lx > kStickThreshold) desired.insert(ControllerAction::KeyD);
  for (const auto& row : kButtonActions) {
    if (pressed(in.buttons, row.name)) desired.insert(row.action);
  }

  {
    std::lock_guard lock(e.keys.mutex);
    if (e.keys.broken) return std::unexpected(std::string("Failed to lock pressed key state"));
    // Only differences are sent. With KeyW and Space held and KeyW and KeyD wanted, KeyD goes
    // down, then Space goes up, and KeyW gets no event. The lock stays held throughout, so another
    // tick can't act on a half-updated set.
    for (auto action : desired) {
      if (!e.keys.value.contains(action)) send_key(action, true);
    }
    for (auto action : e.keys.value) {
      if (!desired.contains(action)) send_key(action, false);
    }
    e.keys.value = std::move(desired);
  }

  std::set<ControllerMouseButton> buttons;
  if (pressed(in.buttons, "RT")) buttons.insert(ControllerMouseButton::Left);
  if (pressed(in.buttons, "LT")) buttons.insert(ControllerMouseButton::Right);
  {
    std::lock_guard lock(e.mouse.mutex);
    // The key changes have already been sent and recorded when this error returns.
    if (e.mouse.broken) return std::unexpected(std::string("Failed to lock pressed mouse state"));
    for (auto b : buttons) {
      if (!e.mouse.value.contains(b)) send_button(b, true);
    }
    for (auto b : e.mouse.value) {
      if (!buttons.contains(b)) send_button(b, false);
    }
    e.mouse.value = std::move(buttons);
  }

  return {};
}

}  // namespace

std::uint16_t scan_code(ControllerAction action) {
  static constexpr std::array<std::uint16_t, 15> kCodes = {
      0x11, 0x1E, 0x1F, 0x20, 0x39, 0x01, 0x12, 0x2A, 0x13, 0x1D, 0x0F, 0x32, 0x14, 0x35, 0x1C};
  // The table is indexed by the enum's numeric value, so its order must follow the enum. Values
  // past its end are taken as digits, numbered in a row: Digit1 gives 2 and Digit9 gives 10.
  const auto index = static_cast<std::size_t>(action);
  if (index < kCodes.size()) return kCodes[index];
  return static_cast<std::uint16_t>(2 +
                                    (index - static_cast<std::size_t>(ControllerAction::Digit1)));
}

void store_controller_state(ControllerInput input) {
  auto& cell = emulation().state;
  // Built before locking, so the lock covers little more than a pointer swap. A tick that already
  // took the old input finishes with it.
  auto fresh = std::make_shared<const ControllerInput>(std::move(input));
  std::lock_guard lock(cell.mutex);
  if (cell.broken) return;
  cell.value = std::move(fresh);
}

ControllerInput stored_controller_state() {
  auto& cell = emulation().state;
  std::lock_guard lock(cell.mutex);
  return *cell.value;
}

void set_input_gate(InputGate gate) {
  auto& e = emulation();
  std::lock_guard lock(e.gate_mutex);
  e.gate = std::move(gate);
}

bool input_allowed() {
  InputGate gate;
  {
    auto& e = emulation();
    std::lock_guard lock(e.gate_mutex);
    gate = e.gate;
  }
  // Called on a copy after the lock is released, so a slow gate does not block set_input_gate.
  // With no gate set, input is refused.
  return gate && gate();
}

namespace {

// The stored input a tick acts on. Away from the game the controller counts
// as at rest: held keys are let go and nothing new is pressed or moved.
std::expected<std::shared_ptr<const ControllerInput>, std::string> input_to_apply(
    EmulationState& e) {
  std::shared_ptr<const ControllerInput> input;
  {
    std::lock_guard lock(e.state.mutex);
    if (e.state.broken) return std::unexpected(std::string("Failed to lock controller state"));
    input = e.state.value;
  }
  static const auto kAtRest = std::make_shared<const ControllerInput>();
  // The resting input takes the same path as a real one, so the comparison with the held sets
  // produces the releases.
  return input_allowed() ? input : kAtRest;
}

}  // namespace

// A tick without pointer movement: it leaves the smoothed gyro and the carried remainder as they
// are.
std::expected<void, std::string> apply_controller_buttons() {
  if (core::APP_EXITING.load()) return {};
  auto& e = emulation();
  auto input = input_to_apply(e);
  if (!input) return std::unexpected(input.error());
  return press_and_release(e, **input);
}

std::expected<void, std::string> apply_controller_state() {
  if (core::APP_EXITING.load()) return {};
  auto& e = emulation();
  auto input = input_to_apply(e);
  if (!input) return std::unexpected(input.error());
  const ControllerInput& in = **input;

  // A failure here ends the tick before any mouse movement.
  if (auto held = press_and_release(e, in); !held) return held;

  const double gx = clamp_gyro(in.gyro.x);
  const double gy = clamp_gyro(in.gyro.y);
  double fx = 0;
  double fy = 0;
  {
    std::lock_guard lock(e.gyro.mutex);
    if (!e.gyro.broken) {
      const double sx = smooth(gx, e.gyro.value.x);
      const double sy = smooth(gy, e.gyro.value.y);
      e.gyro.value = {sx, sy};
      fx = dead_zone(sx);
      fy = dead_zone(sy);
    }
  }

  // Stick and gyro add up, in mouse units per tick: a full stick gives 45 and a full gyro reading
  // 30.
  const double mx = in.right_stick.x * kRightStickGain + fx * kGyroGain;
  const double my = in.right_stick.y * kRightStickGain + fy * kGyroGain;
  double dx = 0;
  double dy = 0;
  {
    std::lock_guard lock(e.remainder.mutex);
    if (e.remainder.broken) {
      dx = std::trunc(mx);
      dy = std::trunc(my);
    } else if (mx == 0.0 && my == 0.0) {
      // At rest the carried fraction is dropped, so it can't nudge the next movement.
      e.remainder.value = {};
      return {};
    } else {
      // Mouse events take whole units, so the fraction waits for later ticks. At 0.45 a tick the
      // sums are 0.45, 0.90 and 1.35: the third tick moves 1 and carries 0.35.
      const double ax = mx + e.remainder.value.x;
      const double ay = my + e.remainder.value.y;
      dx = std::trunc(ax);
      dy = std::trunc(ay);
      // A value that is not a number must not stick in the carry for good.
      e.remainder.value = {std::isfinite(ax) ? ax - dx : 0.0, std::isfinite(ay) ? ay - dy : 0.0};
    }
  }
  // The stick values are not cleaned as the gyro's are, so a NaN can get this far; it becomes 0.
  const std::int32_t move_x = saturate(dx);
  const std::int32_t move_y = saturate(dy);
  if (move_x != 0 || move_y != 0) {
    platform::inject_input(InputEvent{InputEvent::Type::Mouse, 0,
                                      platform::kMouseMove | platform::kMouseMoveNoCoalesce, move_x,
                                      move_y});
  }
  return {};
}

// Checks neither the exit flag nor the gate, so it also works during shutdown. The sets are
// emptied, so a second call sends nothing, but the stored input remains and a later tick may press
// its keys again.
void release_held_inputs() {
  auto& e = emulation();
  {
    std::lock_guard lock(e.keys.mutex);
    if (!e.keys.broken) {
      for (auto action : e.keys.value) send_key(action, false);
      e.keys.value.clear();
    }
  }
  {
    std::lock_guard lock(e.mouse.mutex);
    if (!e.mouse.broken) {
      for (auto b : e.mouse.value) send_button(b, false);
      e.mouse.value.clear();
    }
  }
  {
    std::lock_guard lock(e.remainder.mutex);
    if (!e.remainder.broken) e.remainder.value = {};
  }
  {
    std::lock_guard lock(e.gyro.mutex);
    if (!e.gyro.broken) e.gyro.value = {};
  }
}

void break_emulation_lock_for_tests(int which) {
  auto& e = emulation();
  switch (which) {
    case 0: {
      std::lock_guard l(e.state.mutex);
      e.state.broken = true;
      break;
    }
    case 1: {
      std::lock_guard l(e.keys.mutex);
      e.keys.broken = true;
      break;
    }
    case 2: {
      std::lock_guard l(e.mouse.mutex);
      e.mouse.broken = true;
      break;
    }
    case 3: {
      std::lock_guard l(e.gyro.mutex);
      e.gyro.broken = true;
      break;
    }
    // Any number other than 0 to 3 marks the remainder.
    default: {
      std::lock_guard l(e.remainder.mutex);
      e.remainder.broken = true;
      break;
    }
  }
}

// Forgets held keys and buttons without sending their releases, and leaves the input gate in
// place.
void reset_emulation_for_tests() {
  auto& e = emulation();
  {
    std::lock_guard l(e.state.mutex);
    e.state.broken = false;
    e.state.value = std::make_shared<const ControllerInput>();
  }
  {
    std::lock_guard l(e.keys.mutex);
    e.keys.broken = false;
    e.keys.value.clear();
  }
  {
    std::lock_guard l(e.mouse.mutex);
    e.mouse.broken = false;
    e.mouse.value.clear();
  }
  {
    std::lock_guard l(e.gyro.mutex);
    e.gyro.broken = false;
    e.gyro.value = {};
  }
  {
    std::lock_guard l(e.remainder.mutex);
    e.remainder.broken = false;
    e.remainder.value = {};
  }
}

void cmd_set_controller_state(core::CommandCall& call) {
  auto input = core::required_arg<ControllerInput>(call, "input");
  if (!input) return core::respond_error(call, input.error());
  // Only stores the input; events are sent when a tick next runs.
  store_controller_state(std::move(*input));
  core::respond_null(call);
}

void cmd_inject_controller_input(core::CommandCall& call) {
  if (auto done = apply_controller_state(); !done) return core::respond_error(call, done.error());
  core::respond_null(call);
}

void cmd_get_local_ip(core::CommandCall& call) { core::respond_null(call); }

}  // namespace velmora::controller
