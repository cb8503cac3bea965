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
#include "core/app_handle.hpp"
#include "util/json.hpp"

namespace velmora::accounts {

// Seconds before the token's "exp" at which a session counts as expired.
inline constexpr long long kRefreshMarginSeconds = 300;

// The account unchanged while its token has more than 300 s left (no request,
// no file access); otherwise the account renewed through the refresh grant and
// the token chain, also stored in accounts.json under `data_dir`. Only an
// account still present in the store is replaced there: a refresh that races
// a logout never brings the account back. Error texts: "Stored session
// expired. Sign in again once from the launcher to refresh this account.",
// the services' texts, the store's error text.
std::expected<storage::Account, std::string> refresh_account_session(
    const std::filesystem::path& data_dir, const storage::Account& account);
std::expected<storage::Account, std::string> refresh_account_session(
    core::AppHandle& app, const storage::Account& account);

// The active account of accounts.json, refreshed as above; "No active account
// found." when there is none.
std::expected<storage::Account, std::string> active_account_refreshed(
    const std::filesystem::path& data_dir);
std::expected<storage::Account, std::string> active_account_refreshed(core::AppHandle& app);

// The decoded payload (second dot-separated piece, unpadded base64url, JSON)
// of a token; none when any step fails.
std::optional<json::Value> jwt_payload(std::string_view token);
// A string claim of the token's payload; none when absent or not a string.
// No signature or expiry is checked.
std::optional<std::string> jwt_string_claim(std::string_view token, std::string_view claim);

}  // namespace velmora::accounts
