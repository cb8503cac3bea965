// Self-update configuration and the status records the update tasks store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.hpp"

namespace velmora::online {

inline constexpr std::string_view kLauncherVersion = "1.6.2";

struct UpdaterConfig {
  std::string public_key;
  std::vector<std::string> endpoints;
};

// The build-time value trimmed when not blank, else the variable's value
// trimmed when set, valid UTF-8 and not blank, else nothing.
std::optional<std::string> updater_config_value(std::optional<std::string_view> build_value,
                                                const char* env_name);

std::expected<UpdaterConfig, std::string> updater_config();
std::expected<std::vector<std::string>, std::string> parse_updater_endpoints(std::string_view text);

app::UpdaterStatus make_updater_status(std::string phase, std::string step);
app::UpdaterStatus initial_updater_status();

}  // namespace velmora::online
