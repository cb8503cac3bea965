// Requests to the Minecraft services: login with an Xbox identity, the
// profile, and the skin and cape changes. The base URL is a setting
// (VELMORA_MINECRAFT_SERVICES_URL); every request but the login carries the
// account's bearer token. JSON bodies are compact.
#pragma once

#include <string>
#include <string_view>

#include "util/http.hpp"

namespace velmora::accounts {

// The service base URL followed by `path` ("/minecraft/profile").
std::string minecraft_services_endpoint(std::string_view path);

// A request with the header Authorization "Bearer {token}".
util::HttpRequest minecraft_services_request(std::string method, std::string_view path,
                                             std::string_view access_token);
// The same with a compact JSON body and its content type.
util::HttpRequest minecraft_services_json_request(std::string method, std::string_view path,
                                                  std::string_view access_token,
                                                  std::string json_body);

// POST /authentication/login_with_xbox {"identityToken":"XBL3.0 x={uhs};{xsts}"}.
util::HttpRequest login_with_xbox_request(std::string_view user_hash, std::string_view xsts_token);
// GET /minecraft/profile with the bearer header.
util::HttpRequest minecraft_profile_request(std::string_view access_token);

}  // namespace velmora::accounts
