// The Xbox Live / XSTS / Minecraft services token chain and the Microsoft
// identity service's token grants.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::accounts {

// Host names the services check inside request bodies, whatever base URL the
// requests go to.
inline constexpr std::string_view kXboxUserAuthHost = "user.auth.xboxlive.com";
inline constexpr std::string_view kXboxRelyingParty = "http://auth.xboxlive.com";
inline constexpr std::string_view kMinecraftServicesHost = "api.minecraftservices.com";

inline constexpr std::string_view kOAuthScope = "XboxLive.signin offline_access";
inline constexpr std::string_view kLoginCallbackAddress = "127.0.0.1";
inline constexpr std::uint16_t kLoginCallbackPort = 39651;
inline constexpr std::string_view kLoginCallbackPath = "/callback";

// "http://127.0.0.1:39651/callback".
std::string login_redirect_uri();

struct MinecraftLogin {
  std::string access_token;
  std::string id;
  std::string name;
};

// The services of the sign-in as the player knows them: the identity service,
// Xbox Live and XSTS are "Microsoft sign-in"; the login with Xbox and the
// profile are "Minecraft services".
inline constexpr std::string_view kMicrosoftSignInService = "Microsoft sign-in";
inline constexpr std::string_view kMinecraftServicesService = "Minecraft services";

// Why a sign-in exchange did not give what it asked for.
struct SignInFailure {
  enum class Kind {
    // The account's own sign-in was refused (refresh token used up or
    // withdrawn, consent gone, no Xbox profile): only signing in again helps.
    Refused,
    // A service could not be reached, timed out, failed (5xx), was busy
    // (429) or answered what cannot be read: trying later may help.
    Unavailable,
    // The caller stopped it.
    Stopped,
    // accounts.json could not be read or written.
    Store,
  };
  Kind kind = Kind::Unavailable;
  std::string service;  // kMicrosoftSignInService or kMinecraftServicesService
  std::string message;  // the player's words
  std::string detail;   // the service's own text; empty when there is none

  static SignInFailure refused(std::string detail);
  static SignInFailure unavailable(std::string_view service, std::string detail);
  static SignInFailure stopped();
  static SignInFailure store(std::string text);
};

inline constexpr std::string_view kSignInRefusedWords =
    "Microsoft no longer accepts the saved sign-in for this account. Sign in again to continue.";
inline constexpr std::string_view kSignInStoppedWords = "Signing in was stopped.";
// "{service} is unavailable right now. Try again later." ("are" for the
// Minecraft services).
std::string service_unavailable_words(std::string_view service);
// " is", or " are" for a service named in the plural.
std::string_view unavailable_verb(std::string_view service);

// What the exchanges of one sign-in may be asked to honour.
struct SignInExchangeOptions {
  // Asked while a request waits (about once a second while nothing moves);
  // false stops the request: SignInFailure::Kind::Stopped.
  std::function<bool()> keep_going{};
};

// Each sign-in request waits at most this long for its whole answer: the
// player is waiting on it (downloads keep their own, longer limit).
inline constexpr std::chrono::milliseconds kSignInRequestTimeout{20'000};
// The client of the sign-in exchanges and the skin and cape services: the
// shared client's settings with kSignInRequestTimeout.
std::shared_ptr<util::HttpClient> sign_in_http_client();
// Test hook: another request time-out for sign_in_http_client (none: the real one).
void set_sign_in_request_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout);

// Turns a Microsoft access token into a Minecraft services token and profile.
std::expected<MinecraftLogin, SignInFailure> run_minecraft_login_chain(
    const util::HttpClient& client, std::string_view ms_access_token,
    const SignInExchangeOptions& options);
// The same; the failure as the service's own text.
std::expected<MinecraftLogin, std::string> minecraft_login_chain(const util::HttpClient& client,
                                                                 std::string_view ms_access_token);

// The trimmed "error_description", else the trimmed "error", when not blank.
std::optional<std::string> oauth_error_text(const json::Value& value);
// The string field exactly, else oauth_error_text, else `fallback`.
std::expected<std::string, std::string> required_token_field(const json::Value& value,
                                                             std::string_view field,
                                                             std::string_view fallback);

// POSTs a form to the identity service's token endpoint and reads the answer
// as JSON. A transport failure, a 408, 429 or 5xx status or a body that is no
// JSON is Unavailable; any other answer is handed back for its fields.
std::expected<json::Value, SignInFailure> post_token_grant(
    const util::HttpClient& client, const std::vector<std::pair<std::string, std::string>>& fields,
    const SignInExchangeOptions& options = {});

// Whether a token endpoint's error answer refuses the account itself:
// invalid_grant, interaction_required, consent_required, login_required,
// unauthorized_client or access_denied, or an AADSTS code among 70000,
// 70008, 700082, 65001 and 50173.
bool is_account_refusal(const json::Value& answer);

// Answer body as JSON, else the HTTP client's decoding error text.
std::expected<json::Value, std::string> response_json(const util::HttpResponse& response);

}  // namespace velmora::accounts
