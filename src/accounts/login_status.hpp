// The sign-in's status record, its managed state and its setter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/status_cell.hpp"
#include "storage/accounts.hpp"
#include "util/json.hpp"

namespace velmora::accounts {

enum class LoginPhase { Idle, Pending, Success, Error, Cancelled };
std::string_view login_phase_name(LoginPhase p);

struct LoginStatus {
  LoginPhase phase = LoginPhase::Idle;
  std::optional<storage::Account> account;
  std::optional<std::string> message;
};
void write_json(json::Writer& w, const LoginStatus& s);

struct LoginManager {
  core::Cell<LoginStatus> status = core::make_cell(LoginStatus{});
  // The cancel flag of the running sign-in, or nothing.
  core::Cell<core::Flag> cancel_slot = core::make_cell<core::Flag>(nullptr);
};

core::SetResult set_login_status(const core::Cell<LoginStatus>& cell, LoginStatus status);

}  // namespace velmora::accounts
