/*
 * Runs browser sign-ins one at a time on a background thread and lets the front end start, cancel,
 * clear and poll them. The start command fills the cancel slot and launches the thread, which
 * listens for the redirect, opens the browser, trades the returned code for tokens and stores the
 * account. Thread and commands share two cells: the status, which polling reads, and the slot,
 * whose flag both marks a running login and carries the cancel request. The flag is rechecked
 * between the network steps, so a cancel takes effect at the next check. The callback server must
 * be listening before the browser opens, since the redirect can come back at once.
 */
#include "accounts/sign_in.hpp"

#include <sodium.h>

#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/callback_server.hpp"
#include "accounts/login_status.hpp"
#include "accounts/token_chain.hpp"
#include "accounts/token_vault.hpp"
#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/job.hpp"
#include "core/network.hpp"
#include "core/settings.hpp"
#include "core/status_cell.hpp"
#include "platform/platform.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace velmora::accounts {

namespace {

constexpr auto kDefaultWaitLimit = std::chrono::milliseconds(180'000);
// The longest single receive in wait_for_code. With no requests coming in, the cancel flag and the
// deadline are therefore looked at about four times a second.
constexpr auto kSingleWait = std::chrono::milliseconds(250);

// Guards g_wait_limit, which the test hooks write while a sign-in thread may be reading it.
std::mutex g_wait_mutex;
std::chrono::milliseconds g_wait_limit = kDefaultWaitLimit;

std::chrono::milliseconds wait_limit() {
  std::lock_guard lock(g_wait_mutex);
  return g_wait_limit;
}

// The argument counts random bytes, not characters: 32 bytes need 43 base64url characters before
// any padding.
std::string random_url_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return util::base64url_encode(raw);
}

// PKCE (RFC 7636, S256): the verifier stays here, its hash goes to the
// authorize request, so an intercepted code is useless on its own.
struct Pkce {
  std::string verifier;
  std::string challenge;
};

Pkce make_pkce() {
  Pkce p;
  p.verifier = random_url_token(32);
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The hash covers the encoded verifier text, not the raw random bytes behind it, because the
  // token endpoint hashes the code_verifier string exactly as it receives it.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(p.verifier.data()),
                     p.verifier.size());
  p.challenge = util::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return p;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pluses become spaces before percent-decoding, so an escaped plus survives: "a+b%2Bc" gives "a
// b+c". In the other order it would give "a b c".
std::string form_decode(std::string_view text) {
  std::string plus(text);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return util::lossy_utf8(util::percent_decode(plus));
}

// The query of a request target as form pairs; the parser's text when the
// target cannot be read as a URL on the callback origin.
std::expected<Pairs, std::string> target_query_pairs(std::string_view target) {
  if (target.empty() || (target.front() != '/' && target.front() != '?')) {
    return std::unexpected("invalid request target: " + std::string(target));
  }
  for (const char c : target) {
    // The cast keeps bytes above 0x7f from comparing as negative numbers where char is signed;
    // they pass, while spaces and control characters are refused.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return std::unexpected("invalid request target: " + std::string(target));
    }
  }
  Pairs pairs;
  const auto q = target.find('?');
  // A target without a query, such as "/favicon.ico", is valid and yields no pairs, so the wait
  // goes on.
  if (q == std::string_view::npos) return pairs;
  std::string_view query = target.substr(q + 1);
  // Without a '#', find returns npos and substr keeps the whole query.
  query = query.substr(0, query.find('#'));
  // "code=a%20b&&state" gives {"code", "a b"} and {"state", ""}: the empty piece is skipped and a
  // key without '=' gets an empty value. The first '=' splits, so "a=b=c" has the value "b=c".
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)), eq == std::string_view::npos
                                                             ? std::string()
                                                             : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

// The first of several equal keys wins. The pointer refers into the vector and is valid only while
// that lives unchanged; null means the key is absent, whereas a present but empty value still
// gives a pointer.
const std::string* first_value(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

void answer(CallbackRequest& request, const CallbackPage& page) {
  request.respond(page.status, page.content_type, page.body);
}

CallbackPage waiting_page() {
  return login_callback_page(
      "waiting", "Waiting for login",
      "The launcher is still waiting for Microsoft to finish authentication.",
      "Keep this tab open until the Microsoft sign-in page redirects back here.", 202);
}
CallbackPage success_page() {
  return login_callback_page(
      "success", "You're signed in", "Velmora Client has received your Microsoft login.",
      "Return to the launcher to continue. This browser tab is no longer needed.", 200);
}
CallbackPage error_page() {
  return login_callback_page(
      "error", "Login failed", "Microsoft did not complete the sign-in request.",
      "You can close this tab and try signing in again from the launcher.", 400);
}

std::string bind_failure_text() {
  return "Could not bind auth callback server on " + std::string(kLoginCallbackAddress) + ":" +
         std::to_string(kLoginCallbackPort) + "; make sure no other app is using that port.";
}

// Waits for the browser to come back; the authorization code, or the failure
// text. Only a request carrying this sign-in's state may end the wait: other
// pages or sites cannot inject a code or abort the sign-in.
std::expected<std::string, std::string> wait_for_code(CallbackServer& server,
                                                      const std::atomic<bool>& cancel,
                                                      const std::string& state) {
  // A steady clock, so adjusting the system time neither shortens nor stretches the wait.
  const auto opened = std::chrono::steady_clock::now();
  // Read once, so a limit changed during the wait applies to the next sign-in.
  const auto limit = wait_limit();
  for (;;) {
    // Checked ahead of the deadline, so a cancelled login reports the cancel even when the time
    // has also run out.
    if (auto ok = ensure_login_not_cancelled(cancel); !ok) return std::unexpected(ok.error());
    if (std::chrono::steady_clock::now() - opened >= limit) {
      return std::unexpected("Login was cancelled or timed out.");
    }
    auto received = server.receive(kSingleWait);
    // Two layers of result: an error here means the server failed and ends the wait, while an
    // empty value on the next line means that no request arrived in this slice.
    if (!received) return std::unexpected(received.error());
    if (!*received) continue;
    CallbackRequest& request = **received;
    auto pairs = target_query_pairs(request.target());
    if (!pairs) {
      request.respond(500, "", "");
      return std::unexpected(pairs.error());
    }
    const std::string* returned_state = first_value(*pairs, "state");
    const bool state_ok = returned_state != nullptr && util::same_secret(*returned_state, state);
    // An error reply is handled before any code. The browser gets its page first, since returning
    // leads run_sign_in to give up the server.
    if (state_ok && first_value(*pairs, "error") != nullptr) {
      answer(request, error_page());
      // The longer description is preferred; the bare error value is known to exist here because
      // the condition above found it.
      if (const std::string* d = first_value(*pairs, "error_description")) {
        return std::unexpected(*d);
      }
      return std::unexpected(*first_value(*pairs, "error"));
    }
    if (state_ok) {
      if (const std::string* code = first_value(*pairs, "code")) {
        answer(request, success_page());
        return *code;
      }
    }
    // Reached by requests with a missing or different state, and by those with the right state but
    // neither code nor error. They get a page and the loop continues.
    answer(request, waiting_page());
  }
}

// Returns the stored account or a text for the user. The account store is touched only in the last
// step, so an earlier failure or cancel leaves the saved accounts as they were.
std::expected<storage::Account, std::string> run_sign_in(const std::filesystem::path& data_dir,
                                                         const std::atomic<bool>& cancel) {
  if (auto ok = ensure_login_not_cancelled(cancel); !ok) return std::unexpected(ok.error());
  auto server = CallbackServer::bind(kLoginCallbackAddress, kLoginCallbackPort);
  if (!server) return std::unexpected(bind_failure_text());
  // The same value goes into the authorize URL and the token grant, because OAuth requires the two
  // to match.
  const std::string redirect_uri = login_redirect_uri();
  if (auto started = (*server)->start(); !started) return std::unexpected(started.error());

  const std::string client_id = core::microsoft_client_id();
  // Verifier and state are made anew for each sign-in, so a redirect left over from an earlier
  // attempt does not match.
  const Pkce pkce = make_pkce();
  const std::string state = random_url_token(32);
  const std::string authorize_url = core::microsoft_login_url() + "/oauth20_authorize.srf?" +
                                    util::form_urlencode({{"client_id", client_id},
                                                          {"response_type", "code"},
                                                          {"redirect_uri", redirect_uri},
                                                          {"scope", std::string(kOAuthScope)},
                                                          {"prompt", "select_account"},
                                                          {"state", state},
                                                          {"code_challenge", pkce.challenge},
                                                          {"code_challenge_method", "S256"}});
  if (auto opened = platform::open_path(authorize_url); !opened) {
    return std::unexpected("Could not open the browser for Microsoft sign-in: " + opened.error());
  }

  auto code = wait_for_code(**server, cancel, state);
  if (!code) return std::unexpected(code.error());
  // The code may arrive just as the user cancels; this check stops before it is spent on a token
  // request.
  if (auto ok = ensure_login_not_cancelled(cancel); !ok) return std::unexpected(ok.error());

  // Interactive time-outs, and a cancel ends a request that waits.
  const auto client = sign_in_http_client();
  // The callback answers whether to go on, hence the negation of the cancel flag.
  const SignInExchangeOptions options{[&cancel] { return !cancel.load(); }};
  // A stopped request gets the cancel text whatever else it carries. Otherwise the detail is
  // shown, or the message when the detail is empty.
  const auto failure_text = [&](const SignInFailure& f) {
    if (f.kind == SignInFailure::Kind::Stopped) return std::string("Login was cancelled.");
    return f.detail.empty() ? f.message : f.detail;
  };
  auto grant = post_token_grant(*client,
                                {{"client_id", client_id},
                                 {"code", *code},
                                 {"grant_type", "authorization_code"},
                                 {"redirect_uri", redirect_uri},
                                 {"scope", std::string(kOAuthScope)},
                                 {"code_verifier", pkce.verifier}},
                                options);
  if (!grant) return std::unexpected(failure_text(grant.error()));
  auto ms_token = required_token_field(*grant, "access_token", "No Microsoft access token");
  if (!ms_token) return std::unexpected(ms_token.error());
  // Optional: if the reply has no refresh token, or one that is not a string, the login still
  // succeeds and the account is stored without it.
  std::optional<std::string> refresh_token;
  if (const json::Value* r = grant->find("refresh_token"); r && r->kind == json::Kind::String) {
    refresh_token = r->s;
  }
  if (auto ok = ensure_login_not_cancelled(cancel); !ok) return std::unexpected(ok.error());

  auto login = run_minecraft_login_chain(*client, *ms_token, options);
  if (!login) return std::unexpected(failure_text(login.error()));
  (*server)->stop();

  storage::Account account{login->id, login->name, login->access_token, std::move(refresh_token)};
  auto stored = update_account_store(
      data_dir, [&](storage::Accounts& store) -> std::expected<bool, std::string> {
        // Signing in again replaces the entry with the same id instead of adding a duplicate. With
        // accounts A and B stored, a new login as A leaves B, A with A active.
        std::erase_if(store.accounts,
                      [&](const storage::Account& a) { return a.id == account.id; });
        store.accounts.push_back(account);
        store.active = account.id;
        return true;
      });
  if (!stored) return std::unexpected(stored.error());
  return account;
}

}  // namespace

std::expected<void, std::string> ensure_login_not_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected("Login was cancelled.");
  return {};
}

void microsoft_login_thread(std::filesystem::path data_dir,
                            core::Cell<accounts::LoginStatus> status, core::Flag cancel,
                            core::Cell<core::Flag> cancel_slot) {
  // The thread holds its own reference to the flag, so the flag outlives the emptying of the slot.
  auto outcome = run_sign_in(data_dir, *cancel);
  accounts::LoginStatus final_status;
  if (outcome) {
    final_status.phase = accounts::LoginPhase::Success;
    final_status.account = std::move(*outcome);
    final_status.message = "Login completed.";
  } else {
    // The phase follows the flag, not the error text: a request that fails because of a cancel is
    // reported as Cancelled, with its message kept.
    final_status.phase =
        cancel->load() ? accounts::LoginPhase::Cancelled : accounts::LoginPhase::Error;
    final_status.message = std::move(outcome.error());
  }
  (void)accounts::set_login_status(status, std::move(final_status));
  // The slot is emptied after the final status is written. In the reverse order a new login could
  // start in between and have its Pending status overwritten by this one. The catch keeps an
  // exception from leaving the thread body.
  try {
    cancel_slot->update([](core::Flag& slot) { slot.reset(); });
  } catch (...) {
  }
}

void cmd_start_microsoft_login(core::CommandCall& call) {
  // Without it the sign-in page could only answer with an error.
  if (util::trim_unicode(core::microsoft_client_id()).empty()) {
    return core::respond_error(call, std::string(kMissingClientIdText));
  }
  // Probed before the slot is taken, so a slow network check does not hold up a cancel. A refusal
  // up to this point leaves status and slot untouched.
  if (!core::probe_network_online()) {
    return core::respond_error(call, core::offline_action_message("sign in with Microsoft"));
  }
  auto& login = *call.app->states().login;
  std::optional<std::string> refusal;
  // Testing and filling the slot happen in one update, so two start calls cannot both find it
  // empty.
  const bool locked = login.cancel_slot->update([&](core::Flag& slot) {
    if (slot) {
      refusal = "A login is already in progress.";
      return;
    }
    core::Flag flag = core::make_flag();
    accounts::LoginStatus pending;
    pending.phase = accounts::LoginPhase::Pending;
    pending.message = "Waiting for Microsoft sign-in...";
    // Pending is stored before the thread starts; afterwards it could overwrite the result of a
    // thread that finished quickly.
    if (auto stored = accounts::set_login_status(login.status, std::move(pending)); !stored) {
      refusal = stored.error();
      return;
    }
    // The slot is filled only once the thread really runs, so a failed start
    // never blocks later ones.
    if (auto started = core::start_job_thread(
            [data_dir = call.app->data_dir(), status = login.status, flag,
             slot = login.cancel_slot] { microsoft_login_thread(data_dir, status, flag, slot); });
        !started) {
      // Replaces the Pending status just written, so the page does not keep waiting for a thread
      // that never ran.
      refusal = started.error();
      accounts::LoginStatus failed;
      failed.phase = accounts::LoginPhase::Error;
      failed.message = started.error();
      (void)accounts::set_login_status(login.status, std::move(failed));
      return;
    }
    // A thread that ends at once has to wait for this update before it can empty the slot, so its
    // reset comes after this fill.
    slot = std::move(flag);
  });
  if (!locked) return core::respond_error(call, "Login state is unavailable");
  if (refusal) return core::respond_error(call, *refusal);
  core::respond_null(call);
}

void cmd_cancel_microsoft_login(core::CommandCall& call) {
  auto& login = *call.app->states().login;
  core::Flag flag;
  // Copies the flag and leaves the slot filled. The thread empties it when it ends, and until then
  // a new start is refused.
  if (!login.cancel_slot->update([&](core::Flag& slot) { flag = slot; })) {
    return core::respond_error(call, "Login state is unavailable");
  }
  // No login is running, which counts as success and leaves the status alone.
  if (!flag) return core::respond_null(call);
  // Set before the status write, so the login is told to stop even if that write fails and the
  // command answers with an error.
  flag->store(true);
  accounts::LoginStatus cancelling;
  cancelling.phase = accounts::LoginPhase::Cancelled;
  cancelling.message = "Cancelling login...";
  if (auto stored = accounts::set_login_status(login.status, std::move(cancelling)); !stored) {
    return core::respond_error(call, stored.error());
  }
  core::respond_null(call);
}

// Resets the status alone. A running login keeps its slot, goes on and still reports its result.
void cmd_clear_microsoft_login_status(core::CommandCall& call) {
  if (auto stored =
          accounts::set_login_status(call.app->states().login->status, accounts::LoginStatus{});
      !stored) {
    return core::respond_error(call, stored.error());
  }
  core::respond_null(call);
}

std::string login_status_json_for_page(const accounts::LoginStatus& status) {
  json::Writer w;
  w.begin_object();
  w.field("phase", accounts::login_phase_name(status.phase));
  w.key("account");
  if (status.account) {
    // The page never sees tokens; the keys stay so the record keeps its shape.
    w.begin_object();
    w.field("id", status.account->id);
    w.field("username", status.account->username);
    w.key("access_token").null();
    w.key("refresh_token").null();
    w.end_object();
  } else {
    w.null();
  }
  w.field("message", status.message);
  w.end_object();
  return w.take();
}

void cmd_get_microsoft_login_status(core::CommandCall& call) {
  auto copy = call.app->states().login->status->snapshot();
  if (!copy) return core::respond_error(call, "Login state is unavailable");
  core::respond_json(call, login_status_json_for_page(*copy));
}

// Affects sign-ins whose wait begins after this call.
void set_login_wait_limit_for_tests(std::chrono::milliseconds limit) {
  std::lock_guard lock(g_wait_mutex);
  g_wait_limit = limit;
}

void reset_login_wait_limit_for_tests() { set_login_wait_limit_for_tests(kDefaultWaitLimit); }

}  // namespace velmora::accounts
