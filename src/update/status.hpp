// Self-update configuration, the status record the update tasks store, its
// managed state and its setter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/job.hpp"
#include "core/status_cell.hpp"
#include "util/json.hpp"

namespace velmora::update {

inline constexpr std::string_view kLauncherVersion = "1.6.2";

struct UpdaterStatus {
  bool configured = false;
  bool active = false;
  std::string phase;
  std::string current_version;
  std::optional<std::string> available_version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;
  float progress = 0.0f;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::string step;
  std::optional<std::string> error;
  // Field-wise; progress compares as a float (0.0 == -0.0, NaN never equal).
  bool operator==(const UpdaterStatus&) const = default;
};
void write_json(json::Writer& w, const UpdaterStatus& s);

struct UpdaterManager {
  core::Cell<UpdaterStatus> status;
  // One update task at a time; `busy` is the slot's running flag.
  std::shared_ptr<core::JobSlot> job = std::make_shared<core::JobSlot>();
  core::Flag busy = job->running;
  explicit UpdaterManager(UpdaterStatus initial) : status(core::make_cell(std::move(initial))) {}
};

core::SetResult set_updater_status(const core::Cell<UpdaterStatus>& cell, UpdaterStatus status);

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

UpdaterStatus make_updater_status(std::string phase, std::string step);
UpdaterStatus initial_updater_status();

// The status of a found update (configured true, no progress).
UpdaterStatus status_from_update(std::string current_version, std::string available_version,
                                 std::optional<std::string> notes,
                                 std::optional<std::string> published_at, std::string phase,
                                 bool active, std::string step);
inline UpdaterStatus update_progress_status(std::string current_version,
                                            std::string available_version,
                                            std::optional<std::string> notes,
                                            std::optional<std::string> published_at,
                                            std::string phase, bool active, std::string step) {
  return status_from_update(std::move(current_version), std::move(available_version),
                            std::move(notes), std::move(published_at), std::move(phase), active,
                            std::move(step));
}
// The initial status with phase "error", the step and the failure text.
UpdaterStatus updater_error_status(std::string step, std::string error);
void store_updater_status_quietly(UpdaterManager& manager, UpdaterStatus status);
inline std::string restarting_step_text() { return "Restarting launcher"; }

}  // namespace velmora::update
