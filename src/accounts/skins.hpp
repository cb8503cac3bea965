// The skin and cape profile of an account: its skin and Minecraft capes from
// the Minecraft services, merged with the launcher capes that the launcher's
// capes service (VELMORA_CAPES_URL) reports for the same player.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/login_status.hpp"
#include "core/command.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::accounts {

struct ProfileSkin {
  std::string id;
  std::string state;  // "UNKNOWN" when the service gave none
  std::string url;
  std::string variant;  // "classic" or "slim"
  bool operator==(const ProfileSkin&) const = default;
};

struct ProfileCape {
  std::string id;
  std::string state;  // "UNKNOWN" when the service gave none
  std::string url;
  std::string alias;  // "UNNAMED" when the service gave none
  bool operator==(const ProfileCape&) const = default;
};

// Texts stored trimmed; id, name and texture_url never empty.
struct LauncherCape {
  std::string id;
  std::string name;
  std::string texture_url;
  std::optional<std::string> preview_hex;
  std::vector<std::string> tags;
  bool operator==(const LauncherCape&) const = default;
};

struct SkinProfile {
  std::string id;
  std::string username;
  std::optional<ProfileSkin> skin;
  std::optional<ProfileCape> active_cape;  // a copy of the active entry of capes
  std::vector<ProfileCape> capes;
  std::optional<LauncherCape> active_velmora_cape;
  std::vector<LauncherCape> velmora_capes;
  bool operator==(const SkinProfile&) const = default;
};

// The front end's form: compact, camelCase keys, every key written.
void write_json(json::Writer& w, const SkinProfile& profile);
std::string to_json(const SkinProfile& profile);

// Readers of single answer elements; none when the element does not qualify.
std::optional<ProfileSkin> read_profile_skin(const json::Value& v);
std::optional<ProfileCape> read_profile_cape(const json::Value& v);
std::optional<LauncherCape> read_launcher_cape(const json::Value& v);

// Sends a request to either service and reads its answer: the parsed JSON
// (null for an empty or blank success body) or the error text, built with
// `action` ("load the current skin profile"): "Could not {action}: ...",
// "Could not read the {action} response: ...", "Could not parse the {action}
// response: ...", the service's own error text, or "{action} failed with
// HTTP {status}.".
std::expected<json::Value, std::string> read_api_response(const util::HttpClient& client,
                                                          const util::HttpRequest& request,
                                                          std::string_view action);

// A Minecraft services profile answer; the launcher-cape fields stay empty.
std::expected<SkinProfile, std::string> parse_minecraft_profile(const json::Value& value);

// The configured capes service base, trimmed and without trailing "/";
// empty when none is configured.
std::string capes_api_base();

// Replaces the launcher capes of `profile` with what the capes service
// reports. Never fails: a failure is written to standard error and the
// profile comes back with no launcher capes. Without a configured capes
// service no request is made.
SkinProfile add_launcher_capes(const util::HttpClient& client, const storage::Account& account,
                               SkinProfile profile);

// The Minecraft profile, then the launcher capes. Never fails: a profile
// that cannot be loaded is reported on standard error and replaced by the
// account's id and name alone.
SkinProfile fetch_skin_profile(const util::HttpClient& client, const storage::Account& account);

// Sends a skin or Minecraft cape change and turns its answer into the new
// profile; an empty success answer reloads the whole profile.
std::expected<SkinProfile, std::string> skin_profile_from_response(const util::HttpClient& client,
                                                                   const util::HttpRequest& request,
                                                                   const storage::Account& account,
                                                                   std::string_view action);

// "classic" or "slim" (trimmed, ASCII case-insensitive), or
// "Skin model must be either classic or slim.".
std::expected<std::string, std::string> normalize_skin_variant(std::string_view text);

// Resolves the call with the profile's JSON or rejects it with the text.
void respond_skin_profile(core::CommandCall& call,
                          const std::expected<SkinProfile, std::string>& result);

}  // namespace velmora::accounts
