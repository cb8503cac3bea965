/*
 * Decides from a token's own expiry claim whether a stored session still holds, and if not renews
 * it. A renewal waits for its turn on a process-wide mutex, looks in the store for a newer result,
 * exchanges the refresh token for a Microsoft token, runs the Minecraft login chain and writes the
 * account back. The store's lock is taken for single changes and not held across the network
 * calls, so entries are looked up again by id each time.
 */
#include "accounts/session.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>

#include "accounts/token_chain.hpp"
#include "accounts/token_vault.hpp"
#include "core/app_handle.hpp"
#include "core/network.hpp"
#include "core/settings.hpp"
#include "util/text.hpp"

namespace velmora::accounts {

namespace {

// Whether the token's "exp" lies more than the margin ahead of now.
bool session_still_fresh(const storage::Account& account) {
  const auto payload = jwt_payload(account.access_token);
  // A token that cannot be read counts as expired, which leads to a renewal instead of a failure
  // here.
  if (!payload || !payload->is_object()) return false;
  const json::Value* exp = payload->find("exp");
  // A negative, fractional or quoted "exp" is not of this kind and also counts as expired.
  if (!exp || exp->kind != json::Kind::UInt) return false;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would wrap to a huge number in the unsigned cast below.
  if (since_epoch.count() < 0) return false;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // With now at 1000, an "exp" of 1300 is stale and 1301 is fresh. Adding the margin to now avoids
  // the unsigned underflow that subtracting it from a small "exp" would cause.
  return now + static_cast<std::uint64_t>(kRefreshMarginSeconds) < exp->u;
}

// Shared by all callers in the process and created on first use. It is a timed mutex so that a
// waiting renewal can wake up and check for a stop.
std::timed_mutex& renewal_mutex() {
  static std::timed_mutex m;
  return m;
}

constexpr std::string_view kStoredSessionExpired =
    "Stored session expired. Sign in again once from the launcher to refresh this account.";

// Changes the stored entry of `id` (if it is still there) under the store's lock.
std::expected<void, SignInFailure> change_stored_account(
    const std::filesystem::path& data_dir, const std::string& id,
    const std::function<void(storage::Accounts&, storage::Account&)>& change) {
  // The callback answers true after changing an entry and false when no entry has the id, for
  // example after a logout; this function adds no error of its own for that.
  auto stored = update_account_store(
      data_dir, [&](storage::Accounts& store) -> std::expected<bool, std::string> {
        for (auto& a : store.accounts) {
          if (a.id != id) continue;
          change(store, a);
          // Returns right away, since change may have given the entry another id.
          return true;
        }
        return false;
      });
  if (!stored) return std::unexpected(SignInFailure::store(stored.error()));
  return {};
}

}  // namespace

bool session_needs_refresh(const storage::Account& account) {
  return !session_still_fresh(account);
}

std::optional<json::Value> jwt_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view piece = token.substr(first + 1);
  // For "aaa.bbb.ccc" the piece is now "bbb". Without a second dot, find gives npos and the whole
  // rest is kept.
  piece = piece.substr(0, piece.find('.'));
  // Unpadded base64url only: the helper also takes padding, the token form
  // does not.
  if (piece.find('=') != std::string_view::npos) return std::nullopt;
  auto bytes = util::base64url_decode(piece);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> jwt_string_claim(std::string_view token, std::string_view claim) {
  const auto payload = jwt_payload(token);
  // A payload can be valid JSON without being an object, such as a number, and then has no claims
  // to look up.
  if (!payload || !payload->is_object()) return std::nullopt;
  const json::Value* v = payload->find(claim);
  if (!v || v->kind != json::Kind::String) return std::nullopt;
  return v->s;
}

std::expected<storage::Account, SignInFailure> refresh_account_session(
    const std::filesystem::path& data_dir, const storage::Account& account,
    const SignInExchangeOptions& options) {
  // Checked before the mutex, so a caller with a fresh session does not wait behind a running
  // renewal.
  if (session_still_fresh(account)) return account;
  if (!account.refresh_token) {
    // The message is replaced with the request to sign in again, as no service was asked.
    SignInFailure refused = SignInFailure::refused({});
    refused.message = kStoredSessionExpired;
    return std::unexpected(std::move(refused));
  }

  // One renewal at a time: a refresh token that one renewal spends is never
  // sent again by another (the skin preview and a launch may both find the
  // session expiring). A waiting renewal still honours a stop.
  std::unique_lock turn(renewal_mutex(), std::defer_lock);
  // Waits in steps of 100 ms and asks keep_going between them; without that callback it waits
  // until its turn comes.
  while (!turn.try_lock_for(std::chrono::milliseconds(100))) {
    if (options.keep_going && !options.keep_going()) {
      return std::unexpected(SignInFailure::stopped());
    }
  }
  // A renewal that ran meanwhile left its result in the store.
  std::optional<std::string> used_refresh_token = account.refresh_token;
  // A store that cannot be read is no failure at this point: the renewal goes on with the caller's
  // refresh token.
  if (auto store = load_account_store(data_dir)) {
    for (const auto& stored : store->accounts) {
      if (stored.id != account.id) continue;
      if (session_still_fresh(stored)) return stored;
      // The caller's copy may be outdated. If two callers hold R1 and the first stored R2 before
      // its login chain failed, the second must send R2, because R1 may be spent.
      if (stored.refresh_token) used_refresh_token = stored.refresh_token;
      break;
    }
  }

  const auto client = sign_in_http_client();
  auto grant = post_token_grant(*client,
                                {{"client_id", core::microsoft_client_id()},
                                 {"refresh_token", *used_refresh_token},
                                 {"grant_type", "refresh_token"},
                                 {"redirect_uri", login_redirect_uri()},
                                 {"scope", std::string(kOAuthScope)}},
                                options);
  if (!grant) return std::unexpected(grant.error());
  auto ms_token =
      required_token_field(*grant, "access_token", "Could not refresh Microsoft access token");
  // The grant can be an answer without an access token. A refusal of the account calls for a new
  // sign-in, while other cases count as the service being unavailable, which a launch can answer
  // with offline play.
  if (!ms_token) {
    return std::unexpected(
        is_account_refusal(*grant)
            ? SignInFailure::refused(ms_token.error())
            : SignInFailure::unavailable(kMicrosoftSignInService, ms_token.error()));
  }
  // Stays the token just used when the answer brings no new one.
  std::optional<std::string> refresh_token = used_refresh_token;
  if (const json::Value* r = grant->find("refresh_token"); r && r->kind == json::Kind::String) {
    refresh_token = r->s;
  }
  // The identity service may have spent the old refresh token: the new one
  // is kept before anything else can fail.
  if (refresh_token != used_refresh_token) {
    // Changes the refresh token alone; the access token follows after the login chain has
    // succeeded.
    auto kept = change_stored_account(data_dir, account.id,
                                      [&](storage::Accounts&, storage::Account& stored) {
                                        stored.refresh_token = refresh_token;
                                      });
    if (!kept) return std::unexpected(kept.error());
  }

  auto login = run_minecraft_login_chain(*client, *ms_token, options);
  if (!login) return std::unexpected(login.error());
  // Id and name come from the fresh login, so a changed username reaches the store too.
  storage::Account renewed{login->id, login->name, login->access_token, std::move(refresh_token)};

  // Re-read and change under the store's lock; an account that was logged
  // out meanwhile stays out.
  auto stored = change_stored_account(data_dir, account.id,
                                      [&](storage::Accounts& store, storage::Account& a) {
                                        a = renewed;
                                        // Compares with the id the caller knew, as the entry
                                        // itself already carries the new one; the active mark
                                        // follows if the id changed.
                                        if (store.active == account.id) store.active = renewed.id;
                                      });
  if (!stored) return std::unexpected(stored.error());
  return renewed;
}

std::expected<storage::Account, SignInFailure> refresh_account_session(
    core::AppHandle& app, const storage::Account& account, const SignInExchangeOptions& options) {
  return refresh_account_session(app.data_dir(), account, options);
}

std::string offline_play_notice(const SignInFailure& failure) {
  // No space is added between service and verb, so the text from unavailable_verb has to begin
  // with one.
  return "Playing offline: " + failure.service + std::string(unavailable_verb(failure.service)) +
         " unavailable right now. Single player works; servers and Realms need a connection.";
}

std::string refresh_failure_text(const SignInFailure& failure) {
  // The detail goes to standard error only, and the returned message leaves it out.
  if (!failure.detail.empty()) {
    std::fprintf(stderr, "Velmora session refresh failed: %s\n", failure.detail.c_str());
  }
  return failure.message;
}

std::expected<storage::Account, std::string> active_account_refreshed(
    const std::filesystem::path& data_dir) {
  auto store = load_account_store(data_dir);
  if (!store) return std::unexpected(store.error());
  auto active = storage::active_account(*store);
  if (!active) return std::unexpected("No active account found.");
  // May block on network requests and on another renewal, so callers should not expect a quick
  // answer.
  auto refreshed = refresh_account_session(data_dir, *active);
  if (!refreshed) return std::unexpected(refresh_failure_text(refreshed.error()));
  return std::move(*refreshed);
}

std::expected<storage::Account, std::string> active_account_refreshed(core::AppHandle& app) {
  return active_account_refreshed(app.data_dir());
}

}  // namespace velmora::accounts
