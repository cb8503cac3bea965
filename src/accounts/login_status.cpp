/*
 * Turns the sign-in status into JSON, with the phase as a lower-case word, and replaces the shared
 * status value through its cell.
 */
#include "accounts/login_status.hpp"
#include "core/status_cell.hpp"

namespace velmora::accounts {

std::string_view login_phase_name(LoginPhase p) {
  switch (p) {
    case LoginPhase::Idle: return "idle";
    case LoginPhase::Pending: return "pending";
    case LoginPhase::Success: return "success";
    case LoginPhase::Error: return "error";
    case LoginPhase::Cancelled: return "cancelled";
  }
  // Covers a value outside the enumerators; the switch has no default, so compilers can warn about
  // an unhandled phase.
  return "idle";
}

void write_json(json::Writer& w, const LoginStatus& s) {
  w.begin_object();
  w.field("phase", login_phase_name(s.phase));
  w.key("account");
  // The key is written either way, with null for no account.
  if (s.account) {
    storage::write_json(w, *s.account);
  } else {
    w.null();
  }
  w.field("message", s.message);
  w.end_object();
}

core::SetResult set_login_status(const core::Cell<LoginStatus>& cell, LoginStatus status) {
  return core::replace_status(cell, std::move(status), "Login state is unavailable");
}

}  // namespace velmora::accounts
