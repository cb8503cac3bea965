// What the setup hook prepares for the presence service: the endpoint, the
// token and this client's id file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::online {

inline constexpr std::string_view kPresencePath = "/api/velmora/presence";

// Trims, removes trailing "/" and appends the presence path unless present.
// Nothing when the result is empty or not an absolute http(s) URL.
std::optional<std::string> normalize_presence_endpoint(std::string_view raw);

// The endpoint setting: VELMORA_PRESENCE_ENDPOINT when set and not blank,
// else the build's default (a deployment setting, empty here).
std::string presence_endpoint_setting();
// The token setting: the build's value when not blank, else
// VELMORA_PRESENCE_TOKEN when set and not blank.
std::optional<std::string> presence_token_setting();

// 3 to 128 characters of ASCII letters, digits, "-", ".", ":" and "_".
bool valid_presence_client_id(std::string_view id);
// "velmora-{nanoseconds since 1970, hex}-{pid, hex}".
std::string new_presence_client_id();
// The trimmed stored id when valid; otherwise a new id, written to the file
// (write failures ignored: the new id still serves this run).
std::string load_or_create_presence_client_id(const std::filesystem::path& data_dir);

struct PresenceConfig {
  std::string endpoint;
  std::optional<std::string> token;
  std::string client_id;
};

// Setup step for the presence service: nothing when the endpoint is empty or
// unusable (the service stays off).
std::optional<PresenceConfig> prepare_presence(const std::filesystem::path& data_dir);

}  // namespace velmora::online
