// Where the subsystems are put together: the managed states with every
// subsystem's manager, and the listeners by which a lower subsystem tells a
// higher one (settings saved → rich presence, launch status and joined server
// → rich presence).
#pragma once

#include "accounts/login_status.hpp"
#include "core/managed_states.hpp"
#include "launch/launch_status.hpp"
#include "mods/mod_install_status.hpp"
#include "update/status.hpp"
#include "versions/catalog_state.hpp"
#include "versions/install_status.hpp"

namespace velmora::app {

core::ManagedStates make_managed_states(update::UpdaterStatus initial_updater);

// Registers the cross-subsystem listeners; called once at start (and by tests
// that run commands without the start sequence). Calling it again is harmless.
void connect_subsystems();

// Lets the phone controller's input through only while the launched game's
// window (its process or one it started) has the keyboard focus.
void connect_controller_input_gate(core::ManagedStates& states);

}  // namespace velmora::app
