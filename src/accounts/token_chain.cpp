#include "accounts/token_chain.hpp"

#include "accounts/minecraft_services.hpp"
#include "core/settings.hpp"
#include "util/text.hpp"

namespace velmora::accounts {

namespace {

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

std::expected<json::Value, std::string> send_json(const util::HttpClient& client,
                                                  util::HttpRequest request) {
  request.max_body_bytes = util::kMaxDocumentBytes;
  auto response = client.send(request);
  if (!response) return std::unexpected(response.error());
  return response_json(*response);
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
  json::Writer w;
  w.begin_object();
  w.key("Properties").begin_object();
  w.field("AuthMethod", "RPS");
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
  w.field("RelyingParty", "rp://" + std::string(kMinecraftServicesHost) + "/");
  w.field("TokenType", "JWT");
  w.end_object();
  return w.take();
}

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
  return std::unexpected(oauth_error_text(answer).value_or(std::string(fallback)));
}

}  // namespace

std::string login_redirect_uri() {
  return "http://" + std::string(kLoginCallbackAddress) + ":" + std::to_string(kLoginCallbackPort) +
         std::string(kLoginCallbackPath);
}

std::expected<json::Value, std::string> response_json(const util::HttpResponse& response) {
  auto parsed = json::parse(response.body);
  if (!parsed) return std::unexpected(util::decode_error_text(parsed.error()));
  return std::move(*parsed);
}

std::optional<std::string> oauth_error_text(const json::Value& value) {
  for (std::string_view key : {"error_description", "error"}) {
    const json::Value* v = member(value, key);
    if (v && v->kind == json::Kind::String) {
      std::string trimmed = util::trim_unicode(v->s);
      if (!trimmed.empty()) return trimmed;
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> required_token_field(const json::Value& value,
                                                             std::string_view field,
                                                             std::string_view fallback) {
  const json::Value* v = member(value, field);
  if (v && v->kind == json::Kind::String) return v->s;
  return std::unexpected(oauth_error_text(value).value_or(std::string(fallback)));
}

std::expected<json::Value, std::string> post_token_grant(
    const util::HttpClient& client,
    const std::vector<std::pair<std::string, std::string>>& fields) {
  util::HttpRequest request;
  request.method = "POST";
  request.url = core::microsoft_login_url() + "/oauth20_token.srf";
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = util::form_urlencode(fields);
  return send_json(client, request);
}

std::expected<MinecraftLogin, std::string> minecraft_login_chain(const util::HttpClient& client,
                                                                 std::string_view ms_access_token) {
  auto xbl_answer = send_json(client, json_post(core::xbox_user_auth_url() + "/user/authenticate",
                                                user_auth_body(ms_access_token)));
  if (!xbl_answer) return std::unexpected(xbl_answer.error());
  auto xbl_token = required_token_field(*xbl_answer, "Token", "No XBL token");
  if (!xbl_token) return std::unexpected(xbl_token.error());
  auto uhs = user_hash(*xbl_answer);
  if (!uhs) return std::unexpected(oauth_error_text(*xbl_answer).value_or("No user hash"));

  auto xsts_answer =
      send_json(client, json_post(core::xsts_url() + "/xsts/authorize", xsts_body(*xbl_token)));
  if (!xsts_answer) return std::unexpected(xsts_answer.error());
  auto xsts_token = required_token_field(*xsts_answer, "Token", "No XSTS token");
  if (!xsts_token) return std::unexpected(xsts_token.error());

  auto mc_answer = send_json(client, login_with_xbox_request(*uhs, *xsts_token));
  if (!mc_answer) return std::unexpected(mc_answer.error());
  auto mc_token = required_token_field(*mc_answer, "access_token", "No Minecraft token");
  if (!mc_token) return std::unexpected(mc_token.error());

  auto profile = send_json(client, minecraft_profile_request(*mc_token));
  if (!profile) return std::unexpected(profile.error());
  auto id = profile_string(*profile, "id", "No Minecraft UUID");
  if (!id) return std::unexpected(id.error());
  auto name = profile_string(*profile, "name", "No Minecraft username");
  if (!name) return std::unexpected(name.error());
  return MinecraftLogin{std::move(*mc_token), std::move(*id), std::move(*name)};
}

}  // namespace velmora::accounts
