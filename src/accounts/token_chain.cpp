/*
 * Exchanges a Microsoft access token for a Minecraft login in four requests: Xbox user token, XSTS
 * token, Minecraft token and player profile. Each step needs a value from an earlier answer, so
 * the order is fixed and the first failure ends the chain. exchange sends each request and sorts
 * out stops, outages and unreadable bodies; other error statuses pass through, and the missing
 * field then brings up the service's own error text. The HTTP client for sign-in is shared state,
 * kept behind a mutex and rebuilt when its timeout changes.
 */
#include "accounts/token_chain.hpp"

#include <algorithm>
#include <mutex>

#include "accounts/minecraft_services.hpp"
#include "core/network.hpp"
#include "core/settings.hpp"
#include "util/text.hpp"

namespace velmora::accounts {

namespace {

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

// One answer of a sign-in service: its status and its JSON body.
struct ServiceAnswer {
  // Kept beside the body because the XSTS step needs it to tell a refusal from an outage.
  long status = 0;
  json::Value body;
};

// An empty keep_going means the exchange cannot be stopped.
bool stopped_before_start(const SignInExchangeOptions& options) {
  return options.keep_going && !options.keep_going();
}

// Sends one request and reads its whole answer as JSON. Failures that say
// nothing about the account are Unavailable with the client's or the status's
// own text; a stop asked for meanwhile is Stopped.
std::expected<ServiceAnswer, SignInFailure> exchange(const util::HttpClient& client,
                                                     util::HttpRequest request,
                                                     std::string_view service,
                                                     const SignInExchangeOptions& options) {
  // Asked before each request, so a stop between two steps of the chain sends nothing more.
  if (stopped_before_start(options)) return std::unexpected(SignInFailure::stopped());
  request.max_body_bytes = util::kMaxDocumentBytes;
  std::string body;
  // Records that our own callback ended the transfer, which the stream's result alone would not
  // show.
  bool stopped = false;
  util::StreamHandlers handlers;
  handlers.error_for_status = false;
  handlers.on_chunk = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  if (options.keep_going) {
    handlers.keep_going = [&] {
      if (options.keep_going()) return true;
      stopped = true;
      return false;
    };
  }
  auto head = client.stream(request, handlers);
  // Checked before the stream's result, so a stop is never reported as an unavailable service.
  if (stopped) return std::unexpected(SignInFailure::stopped());
  if (!head) return std::unexpected(SignInFailure::unavailable(service, head.error()));
  const long status = head->status;
  // These statuses are treated as passing trouble. Others, such as 400 or 401, go on to the
  // parser: a 400 with {"error":"invalid_grant"} returns as an answer whose body
  // is_account_refusal can judge.
  if (status == 408 || status == 429 || status >= 500) {
    return std::unexpected(SignInFailure::unavailable(
        service, util::status_error_text(status, head->url)
                     .value_or("HTTP status " + std::to_string(status) + " for url (" +
                               util::display_url(head->url) + ")")));
  }
  auto parsed = json::parse(body);
  if (!parsed) {
    // A body that is not JSON is Unavailable whatever its status, for example an HTML page sent
    // with a 403.
    return std::unexpected(
        SignInFailure::unavailable(service, util::decode_error_text(parsed.error())));
  }
  return ServiceAnswer{status, std::move(*parsed)};
}

util::HttpRequest json_post(std::string url, std::string body) {
  util::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

// Keys of every object in ascending byte order: the services see the same
// bytes whatever the writer.
std::string user_auth_body(std::string_view ms_access_token) {
  // The order of calls sets the order of keys, so a new field belongs at its sorted place:
  // AuthMethod, RpsTicket, SiteName inside; Properties, RelyingParty, TokenType outside.
  json::Writer w;
  w.begin_object();
  w.key("Properties").begin_object();
  w.field("AuthMethod", "RPS");
  // The token is sent with a "d=" prefix: "abc" becomes "d=abc".
  w.field("RpsTicket", "d=" + std::string(ms_access_token));
  w.field("SiteName", kXboxUserAuthHost);
  w.end_object();
  w.field("RelyingParty", kXboxRelyingParty);
  w.field("TokenType", "JWT");
  w.end_object();
  return w.take();
}

std::string xsts_body(std::string_view xbl_token) {
  json::Writer w;
  w.begin_object();
  w.key("Properties").begin_object();
  w.field("SandboxId", "RETAIL");
  w.key("UserTokens").begin_array().value(xbl_token).end_array();
  w.end_object();
  // Names the party the XSTS token is issued for; it differs from the one in the user token
  // request, so the two bodies are not interchangeable.
  w.field("RelyingParty", "rp://" + std::string(kMinecraftServicesHost) + "/");
  w.field("TokenType", "JWT");
  w.end_object();
  return w.take();
}

// Reads DisplayClaims.xui[0].uhs. A missing or wrongly typed link anywhere on that path gives
// none, and entries after the first are ignored.
std::optional<std::string> user_hash(const json::Value& answer) {
  const json::Value* claims = member(answer, "DisplayClaims");
  if (!claims || !claims->is_object()) return std::nullopt;
  const json::Value* xui = claims->find("xui");
  if (!xui || xui->kind != json::Kind::Array || xui->items.empty()) return std::nullopt;
  const json::Value* uhs = member(xui->items.front(), "uhs");
  if (!uhs || uhs->kind != json::Kind::String) return std::nullopt;
  return uhs->s;
}

std::expected<std::string, std::string> profile_string(const json::Value& answer,
                                                       std::string_view key,
                                                       std::string_view fallback) {
  const json::Value* v = member(answer, key);
  if (v && v->kind == json::Kind::String) return v->s;
  // An error answer has no such key, so its own text is used: {"error":"NOT_FOUND"} gives
  // "NOT_FOUND", while {} gives the fallback.
  return std::unexpected(oauth_error_text(answer).value_or(std::string(fallback)));
}

}  // namespace

// The message is a fixed wording for the user; what the service said goes into detail.
SignInFailure SignInFailure::refused(std::string detail) {
  return {Kind::Refused, std::string(kMicrosoftSignInService), std::string(kSignInRefusedWords),
          std::move(detail)};
}

SignInFailure SignInFailure::unavailable(std::string_view service, std::string detail) {
  return {Kind::Unavailable, std::string(service), service_unavailable_words(service),
          std::move(detail)};
}

// Detail stays empty, which makes minecraft_login_chain return the message instead.
SignInFailure SignInFailure::stopped() {
  return {
      Kind::Stopped, std::string(kMicrosoftSignInService), std::string(kSignInStoppedWords), {}};
}

// The given text is itself the message, with no service or detail attached.
SignInFailure SignInFailure::store(std::string text) {
  return {Kind::Store, {}, std::move(text), {}};
}

std::string service_unavailable_words(std::string_view service) {
  return std::string(service) + std::string(unavailable_verb(service)) +
         " unavailable right now. Try again later.";
}

std::string_view unavailable_verb(std::string_view service) {
  // The verb brings its own leading space, as service_unavailable_words joins the parts without
  // one. A name ending in lower-case "services" takes "are", any other "is".
  return service.ends_with("services") ? " are" : " is";
}

namespace {

// Guards both variables below; they are read and changed only while it is held.
std::mutex g_sign_in_client_mutex;
std::optional<std::chrono::milliseconds> g_sign_in_timeout_for_tests;
std::shared_ptr<util::HttpClient> g_sign_in_client;

}  // namespace

// The client is built on first use and then reused. Callers share ownership, so one still using
// the old client keeps it alive when a changed timeout replaces it here.
std::shared_ptr<util::HttpClient> sign_in_http_client() {
  std::lock_guard lock(g_sign_in_client_mutex);
  const auto timeout = g_sign_in_timeout_for_tests.value_or(kSignInRequestTimeout);
  if (!g_sign_in_client || g_sign_in_client->options().request_timeout != timeout) {
    auto options = core::default_http_client_options();
    options.request_timeout = timeout;
    // Connecting may not outlast the whole request: with 10 s to connect and a 3 s request
    // timeout, both become 3 s.
    options.connect_timeout = std::min(options.connect_timeout, timeout);
    auto built = util::HttpClient::build(std::move(options));
    // The library could not be set up: the shared client says so (and ends
    // the process) in the one place that does.
    if (!built) return core::shared_http_client();
    g_sign_in_client = std::move(*built);
  }
  return g_sign_in_client;
}

// Leaves the current client alone; the next sign_in_http_client call sees the different timeout
// and rebuilds. An empty value restores the normal timeout.
void set_sign_in_request_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard lock(g_sign_in_client_mutex);
  g_sign_in_timeout_for_tests = timeout;
}

// OAuth expects the same redirect URI when the code is requested and when it is exchanged, so it
// is assembled in one place from the callback constants.
std::string login_redirect_uri() {
  return "http://" + std::string(kLoginCallbackAddress) + ":" + std::to_string(kLoginCallbackPort) +
         std::string(kLoginCallbackPath);
}

// Looks at the body only; judging the status is left to the caller.
std::expected<json::Value, std::string> response_json(const util::HttpResponse& response) {
  auto parsed = json::parse(response.body);
  if (!parsed) return std::unexpected(util::decode_error_text(parsed.error()));
  return std::move(*parsed);
}

std::optional<std::string> oauth_error_text(const json::Value& value) {
  // The longer description is preferred. A blank or non-string one falls through to the next key:
  // {"error_description":" ","error":"invalid_grant"} gives "invalid_grant".
  for (std::string_view key : {"error_description", "error"}) {
    const json::Value* v = member(value, key);
    if (v && v->kind == json::Kind::String) {
      std::string trimmed = util::trim_unicode(v->s);
      if (!trimmed.empty()) return trimmed;
    }
  }
  return std::nullopt;
}

// Fails only when the field is absent or not a string. The error is then the service's own text if
// it gave one, otherwise the fallback.
std::expected<std::string, std::string> required_token_field(const json::Value& value,
                                                             std::string_view field,
                                                             std::string_view fallback) {
  const json::Value* v = member(value, field);
  if (v && v->kind == json::Kind::String) return v->s;
  return std::unexpected(oauth_error_text(value).value_or(std::string(fallback)));
}

// A returned value does not mean the grant succeeded: a 400 answer with a JSON body comes back
// here too, so the caller has to look for the token or an error in it.
std::expected<json::Value, SignInFailure> post_token_grant(
    const util::HttpClient& client, const std::vector<std::pair<std::string, std::string>>& fields,
    const SignInExchangeOptions& options) {
  util::HttpRequest request;
  request.method = "POST";
  request.url = core::microsoft_login_url() + "/oauth20_token.srf";
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = util::form_urlencode(fields);
  auto answer = exchange(client, std::move(request), kMicrosoftSignInService, options);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

// True when either the error code or an AADSTS number in the description is on its list. Anything
// unrecognized is false, so an unknown error does not count as a refusal.
bool is_account_refusal(const json::Value& answer) {
  static constexpr std::string_view kRefusingErrors[] = {
      "invalid_grant",  "interaction_required", "consent_required",
      "login_required", "unauthorized_client",  "access_denied"};
  static constexpr std::string_view kRefusingCodes[] = {"70000", "70008", "700082", "65001",
                                                        "50173"};
  const json::Value* error = member(answer, "error");
  if (error && error->kind == json::Kind::String) {
    const std::string code = util::trim_unicode(error->s);
    if (std::ranges::find(kRefusingErrors, code) != std::end(kRefusingErrors)) return true;
  }
  const json::Value* description = member(answer, "error_description");
  if (!description || description->kind != json::Kind::String) return false;
  const std::string& text = description->s;
  // A description may hold several codes, so the search goes on past each one that is not listed.
  // The 6 is the length of "AADSTS".
  for (std::size_t at = text.find("AADSTS"); at != std::string::npos;
       at = text.find("AADSTS", at + 6)) {
    // Takes the whole run of digits, so codes match in full: "AADSTS70008: ..." gives "70008",
    // which is listed, while "AADSTS700081" gives "700081", which is not, despite the same
    // beginning.
    std::size_t end = at + 6;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string_view digits(text.data() + at + 6, end - at - 6);
    if (std::ranges::find(kRefusingCodes, digits) != std::end(kRefusingCodes)) return true;
  }
  return false;
}

std::expected<MinecraftLogin, SignInFailure> run_minecraft_login_chain(
    const util::HttpClient& client, std::string_view ms_access_token,
    const SignInExchangeOptions& options) {
  constexpr std::string_view ms = kMicrosoftSignInService;
  constexpr std::string_view mc = kMinecraftServicesService;
  // An answer without its expected field counts as Unavailable, not as a refusal of the account.
  const auto failed = [](std::string_view service, std::string text) {
    return std::unexpected(SignInFailure::unavailable(service, std::move(text)));
  };

  auto xbl_answer = exchange(
      client,
      json_post(core::xbox_user_auth_url() + "/user/authenticate", user_auth_body(ms_access_token)),
      ms, options);
  if (!xbl_answer) return std::unexpected(xbl_answer.error());
  auto xbl_token = required_token_field(xbl_answer->body, "Token", "No XBL token");
  if (!xbl_token) return failed(ms, xbl_token.error());
  // Taken from the first answer but not used until the Minecraft login, where it goes along with
  // the XSTS token.
  auto uhs = user_hash(xbl_answer->body);
  if (!uhs) return failed(ms, oauth_error_text(xbl_answer->body).value_or("No user hash"));

  auto xsts_answer = exchange(
      client, json_post(core::xsts_url() + "/xsts/authorize", xsts_body(*xbl_token)), ms, options);
  if (!xsts_answer) return std::unexpected(xsts_answer.error());
  auto xsts_token = required_token_field(xsts_answer->body, "Token", "No XSTS token");
  if (!xsts_token) {
    // XSTS refuses an account it cannot serve (no Xbox profile, a child
    // account without consent) with 401 and an XErr code.
    const json::Value* xerr = member(xsts_answer->body, "XErr");
    // Both signs are required; a 401 without XErr falls through to Unavailable. This is the only
    // place in the chain that yields Refused.
    if (xsts_answer->status == 401 && xerr) {
      return std::unexpected(
          SignInFailure::refused(xsts_token.error() + " (XErr " + json::to_string(*xerr) + ")"));
    }
    return failed(ms, xsts_token.error());
  }

  auto mc_answer = exchange(client, login_with_xbox_request(*uhs, *xsts_token), mc, options);
  if (!mc_answer) return std::unexpected(mc_answer.error());
  auto mc_token = required_token_field(mc_answer->body, "access_token", "No Minecraft token");
  if (!mc_token) return failed(mc, mc_token.error());

  // The profile is asked for with the token just received, which also ties the id and name to that
  // token.
  auto profile = exchange(client, minecraft_profile_request(*mc_token), mc, options);
  if (!profile) return std::unexpected(profile.error());
  auto id = profile_string(profile->body, "id", "No Minecraft UUID");
  if (!id) return failed(mc, id.error());
  auto name = profile_string(profile->body, "name", "No Minecraft username");
  if (!name) return failed(mc, name.error());
  // Built only once all three values are there, so callers never get a partial login.
  return MinecraftLogin{std::move(*mc_token), std::move(*id), std::move(*name)};
}

std::expected<MinecraftLogin, std::string> minecraft_login_chain(const util::HttpClient& client,
                                                                 std::string_view ms_access_token) {
  // Empty options leave out keep_going, so this form runs until it succeeds or fails.
  auto login = run_minecraft_login_chain(client, ms_access_token, {});
  if (!login) {
    const SignInFailure& f = login.error();
    // The detail is more specific and wins when there is one: a missing Xbox token gives "No XBL
    // token", not the general words about an unavailable service.
    return std::unexpected(f.detail.empty() ? f.message : f.detail);
  }
  return std::move(*login);
}

}  // namespace velmora::accounts
