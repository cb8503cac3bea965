// Keyboard and mouse emulation: the stored controller state, turned tick by
// tick into held keys, held mouse buttons and relative pointer motion.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "controller/protocol.hpp"
#include "core/command.hpp"

namespace velmora::controller {

enum class ControllerAction : std::uint8_t {
  KeyW,
  KeyA,
  KeyS,
  KeyD,
  Space,
  Escape,
  KeyE,
  ShiftLeft,
  KeyR,
  ControlLeft,
  Tab,
  KeyM,
  KeyT,
  Slash,
  Enter,
  Digit1,
  Digit2,
  Digit3,
  Digit4,
  Digit5,
  Digit6,
  Digit7,
  Digit8,
  Digit9,
};

enum class ControllerMouseButton : std::uint8_t { Left, Right };

// Set-1 make code of the action's key.
std::uint16_t scan_code(ControllerAction action);

inline constexpr std::uint16_t kEnterScanCode = 0x1C;

// Replaces the stored state whole (kept as it was when its lock is broken).
void store_controller_state(ControllerInput input);
ControllerInput stored_controller_state();

// One tick: keys and buttons sent on change, pointer moved by the right stick
// and the filtered gyro. Errors: "Failed to lock controller state", "Failed to
// lock pressed key state", "Failed to lock pressed mouse state".
std::expected<void, std::string> apply_controller_state();

// The key and button steps of a tick alone: a state message applies them at
// once rather than waiting for the next pump tick; motion stays on the tick.
std::expected<void, std::string> apply_controller_buttons();

// Lets go of every held key and button and clears the motion state.
void release_held_inputs();

// Whether injected input may reach the focused window now. Input goes only to
// the launched game: the phone, or anyone holding the tunnel link, must not
// type into a terminal. Until a gate is set nothing passes.
using InputGate = std::function<bool()>;
void set_input_gate(InputGate gate);
bool input_allowed();

// Tests: marks one of the emulation's locks broken (0 state, 1 keys, 2 mouse,
// 3 gyro, 4 remainder) or mends them all.
void break_emulation_lock_for_tests(int which);
void reset_emulation_for_tests();

// Commands.
void cmd_set_controller_state(core::CommandCall& call);
void cmd_inject_controller_input(core::CommandCall& call);
void cmd_get_local_ip(core::CommandCall& call);

}  // namespace velmora::controller
