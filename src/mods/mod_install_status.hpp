// The content install's request and status records, its managed state and
// its setter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/job.hpp"
#include "core/status_cell.hpp"
#include "transfer/transfer.hpp"
#include "util/json.hpp"

namespace velmora::mods {

struct InstallModRequest {
  std::string profile_id;
  std::string source;
  std::string project_id;
  std::string title;
  std::string description;
  std::string author;
  std::string content_type;
  std::optional<std::string> icon_url;
};
json::Result decode(const json::Value& v, InstallModRequest& out);

struct ModInstallStatus {
  bool active = false;
  std::optional<std::string> profile_id;
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::optional<std::string> content_type;
  std::string phase = "idle";
  float progress = 0.0f;
  std::string step = "Idle";
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> finished_at;
  std::optional<std::string> error;
  // Field-wise; progress compares as a float (0.0 == -0.0, NaN never equal).
  bool operator==(const ModInstallStatus&) const = default;
};
void write_json(json::Writer& w, const ModInstallStatus& s);

// The content-install status a report gives for a request.
ModInstallStatus mod_install_status_from_progress(const InstallModRequest& request,
                                                  const transfer::ProgressUpdate& update);

// An entry for the launcher's shared install notification list, which the
// version installer owns; the application wires `notify` to it.
struct ContentNotification {
  std::string id;
  std::string title;
  std::string message;
  std::string level;  // "success" or "error"
  std::string created_at;
};
using ContentNotifier = std::function<void(ContentNotification)>;

struct ModInstallManager {
  core::Cell<ModInstallStatus> status = core::make_cell(ModInstallStatus{});
  // One content install or content update at a time.
  std::shared_ptr<core::JobSlot> job = std::make_shared<core::JobSlot>();
  core::Flag running = job->running;
  core::Flag paused = job->paused;
  core::Flag cancelled = job->cancelled;
  ContentNotifier notify;
};

core::SetResult set_mod_install_status(const core::Cell<ModInstallStatus>& cell,
                                       ModInstallStatus status);

}  // namespace velmora::mods
