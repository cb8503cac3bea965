// The version install's request and status records, its notifications, its
// managed state and setters, and its download reports.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/job.hpp"
#include "core/status_cell.hpp"
#include "transfer/download.hpp"
#include "util/json.hpp"

namespace velmora::versions {

struct InstallRequest {
  std::string game_version;
  std::string loader_id;
  std::string loader_version;
};
json::Result decode(const json::Value& v, InstallRequest& out);

struct InstallStatus {
  bool active = false;
  std::optional<std::string> profile_id;
  std::optional<std::string> display_name;
  std::string phase = "idle";
  float progress = 0.0f;
  std::string step = "Idle";
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> finished_at;
  std::optional<std::string> error;
  // The profile the job installs, the same in every status from the queued
  // one (labelled by the request) to the end: a look at the queued job and
  // one at the running job see one job.
  std::optional<std::string> job_profile_id;
  // Field-wise; progress compares as a float (0.0 == -0.0, NaN never equal).
  bool operator==(const InstallStatus&) const = default;
};

struct InstallNotification {
  std::string id;
  std::string title;
  std::string message;
  std::string level;  // "success" or "error"
  std::string created_at;
  bool read = false;
  // A failed version install keeps its request, so that Retry can start the
  // same install again; written to the page only as "retry": true.
  std::optional<InstallRequest> retry;
};

void write_json(json::Writer& w, const InstallStatus& s);
void write_json(json::Writer& w, const InstallNotification& n);

// The running form of an install status that installers report.
InstallStatus active_install_status(std::string phase, std::string profile_id,
                                    std::string display_name, std::string step, float progress);

struct InstallManager {
  core::Cell<InstallStatus> status = core::make_cell(InstallStatus{});
  std::shared_ptr<core::JobSlot> job = std::make_shared<core::JobSlot>();
  // The job's flags under the names the commands use.
  core::Flag running = job->running;
  core::Flag paused = job->paused;
  core::Flag cancelled = job->cancelled;
  core::Cell<std::vector<InstallNotification>> notifications =
      core::make_cell(std::vector<InstallNotification>{});
};

constexpr std::size_t kMaxInstallNotifications = 20;

core::SetResult set_install_status(const core::Cell<InstallStatus>& cell, InstallStatus status);
core::SetResult push_install_notification(const core::Cell<std::vector<InstallNotification>>& cell,
                                          InstallNotification notification);

// The version install's download of a client jar or loader installer: the
// reports of transfer::download_with_progress as whole InstallStatus records
// (active true, identity, finished time and error left absent for the
// caller's adapter to fill).
std::expected<void, std::string> pausable_download(
    const util::HttpClient& client, const transfer::DownloadSpec& spec,
    const transfer::TransferControl& control, std::string_view step, float start, float end,
    const std::function<void(InstallStatus)>& report);

}  // namespace velmora::versions
