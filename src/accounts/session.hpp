// Stored sessions: a Minecraft services token that is about to expire is
// renewed with the stored Microsoft refresh token before use, and the renewed
// account is written back to accounts.json.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/login_status.hpp"
#include "accounts/token_chain.hpp"
#include "core/app_handle.hpp"
#include "util/json.hpp"

namespace velmora::accounts {

// Seconds before the token's "exp" at which a session counts as expired.
inline constexpr long long kRefreshMarginSeconds = 300;

// Whether the account's Minecraft token has 300 s or less left (or cannot be
// read): then refresh_account_session asks the services.
bool session_needs_refresh(const storage::Account& account);

// The account unchanged while its token has more than 300 s left (no request,
// no file access); otherwise the account renewed through the refresh grant and
// the token chain, also stored in accounts.json under `data_dir`. A refresh
// token the grant rotates is stored the moment it arrives, before the chain
// runs, so a later failure of the chain never leaves the used one stored.
// Only an account still present in the store is changed there: a refresh
// that races a logout never brings the account back. Without a refresh token
// the failure is Refused with "Stored session expired. Sign in again once
// from the launcher to refresh this account.".
std::expected<storage::Account, SignInFailure> refresh_account_session(
    const std::filesystem::path& data_dir, const storage::Account& account,
    const SignInExchangeOptions& options = {});
std::expected<storage::Account, SignInFailure> refresh_account_session(
    core::AppHandle& app, const storage::Account& account,
    const SignInExchangeOptions& options = {});

// The active account of accounts.json, refreshed as above; "No active account
// found." when there is none. A failed refresh answers the player's words
// (the service's own text goes to standard error).
std::expected<storage::Account, std::string> active_account_refreshed(
    const std::filesystem::path& data_dir);
std::expected<storage::Account, std::string> active_account_refreshed(core::AppHandle& app);

// The player's words of a failed refresh, as a command answers them; the
// service's own text is written to standard error.
std::string refresh_failure_text(const SignInFailure& failure);

// What a launch that goes on with the stored account says when `failure`
// (Unavailable) kept the session from being renewed: "Playing offline:
// {service} is (are) unavailable right now. Single player works; servers and
// Realms need a connection."
std::string offline_play_notice(const SignInFailure& failure);

// The decoded payload (second dot-separated piece, unpadded base64url, JSON)
// of a token; none when any step fails.
std::optional<json::Value> jwt_payload(std::string_view token);
// A string claim of the token's payload; none when absent or not a string.
// No signature or expiry is checked.
std::optional<std::string> jwt_string_claim(std::string_view token, std::string_view claim);

}  // namespace velmora::accounts
