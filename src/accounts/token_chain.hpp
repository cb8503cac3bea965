// The Xbox Live / XSTS / Minecraft services token chain and the Microsoft
// identity service's token grants.
#pragma once

#include <cstdint>
#include <expected>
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

// Turns a Microsoft access token into a Minecraft services token and profile.
std::expected<MinecraftLogin, std::string> minecraft_login_chain(const util::HttpClient& client,
                                                                 std::string_view ms_access_token);

// The trimmed "error_description", else the trimmed "error", when not blank.
std::optional<std::string> oauth_error_text(const json::Value& value);
// The string field exactly, else oauth_error_text, else `fallback`.
std::expected<std::string, std::string> required_token_field(const json::Value& value,
                                                             std::string_view field,
                                                             std::string_view fallback);

// POSTs a form to the identity service's token endpoint and reads the answer
// as JSON (any status); the HTTP client's error text on failure.
std::expected<json::Value, std::string> post_token_grant(
    const util::HttpClient& client, const std::vector<std::pair<std::string, std::string>>& fields);

// Answer body as JSON, else the HTTP client's decoding error text.
std::expected<json::Value, std::string> response_json(const util::HttpResponse& response);

}  // namespace velmora::accounts
