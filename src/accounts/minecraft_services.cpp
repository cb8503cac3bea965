/*
 * Builds requests for the Minecraft services without sending them; the caller passes them to an
 * HTTP client. The endpoint function joins the configured base URL and a path, the general builder
 * adds the bearer header, and the JSON variant extends that.
 */
#include "accounts/minecraft_services.hpp"

#include "core/settings.hpp"
#include "util/json.hpp"

namespace velmora::accounts {

std::string minecraft_services_endpoint(std::string_view path) {
  // Joined as they are, with no slash added, so callers pass a path that starts with one.
  return core::minecraft_services_url() + std::string(path);
}

util::HttpRequest minecraft_services_request(std::string method, std::string_view path,
                                             std::string_view access_token) {
  util::HttpRequest request;
  request.method = std::move(method);
  request.url = minecraft_services_endpoint(path);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  return request;
}

util::HttpRequest minecraft_services_json_request(std::string method, std::string_view path,
                                                  std::string_view access_token,
                                                  std::string json_body) {
  util::HttpRequest request = minecraft_services_request(std::move(method), path, access_token);
  // The caller's text becomes the body unchecked, so it must already be valid JSON.
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json_body);
  return request;
}

util::HttpRequest login_with_xbox_request(std::string_view user_hash, std::string_view xsts_token) {
  json::Writer w;
  w.begin_object();
  // User hash "12" and token "ab" give "XBL3.0 x=12;ab".
  w.field("identityToken", "XBL3.0 x=" + std::string(user_hash) + ";" + std::string(xsts_token));
  w.end_object();
  util::HttpRequest request;
  request.method = "POST";
  // Built without the bearer builder, because this login is what yields the access token.
  request.url = minecraft_services_endpoint("/authentication/login_with_xbox");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = w.take();
  return request;
}

util::HttpRequest minecraft_profile_request(std::string_view access_token) {
  return minecraft_services_request("GET", "/minecraft/profile", access_token);
}

}  // namespace velmora::accounts
