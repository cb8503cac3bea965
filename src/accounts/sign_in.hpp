// Microsoft sign-in through the system browser: the authorization-code flow
// with PKCE and a loopback redirect to a one-shot server on 127.0.0.1:39651,
// then the token chain, then the account stored as the active one.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "accounts/login_status.hpp"
#include "core/command.hpp"
#include "core/managed_states.hpp"
#include "core/status_cell.hpp"

namespace velmora::accounts {

// start_microsoft_login's refusal when no application client id is set.
inline constexpr std::string_view kMissingClientIdText =
    "Microsoft sign-in is not configured: set VELMORA_MICROSOFT_CLIENT_ID to the client id of "
    "the launcher's registered Microsoft application.";

// Front-end commands.
void cmd_start_microsoft_login(core::CommandCall& call);
void cmd_cancel_microsoft_login(core::CommandCall& call);
void cmd_clear_microsoft_login_status(core::CommandCall& call);
// The status without the account's tokens (their keys stay, as null).
void cmd_get_microsoft_login_status(core::CommandCall& call);

std::string login_status_json_for_page(const accounts::LoginStatus& status);

struct CallbackPage {
  int status = 200;
  std::string content_type;
  std::string body;
};
// The page template filled with the kind, its symbol and the texts (each
// escaped as HTML).
CallbackPage login_callback_page(std::string_view kind, std::string_view title,
                                 std::string_view message, std::string_view detail, int status);

// "Login was cancelled." when the flag is set.
std::expected<void, std::string> ensure_login_not_cancelled(const std::atomic<bool>& cancel);

// The body of the sign-in thread; reports only through the status cell and
// empties the cancel slot as its last step.
void microsoft_login_thread(std::filesystem::path data_dir,
                            core::Cell<accounts::LoginStatus> status, core::Flag cancel,
                            core::Cell<core::Flag> cancel_slot);

// Test hook: how long the sign-in waits for the browser (default 180 s).
void set_login_wait_limit_for_tests(std::chrono::milliseconds limit);
void reset_login_wait_limit_for_tests();

}  // namespace velmora::accounts
