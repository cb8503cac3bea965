/*
 * Turns install requests, statuses and notifications into and out of JSON, and puts the last two
 * into shared cells. A request is decoded from three required fields. Progress becomes a whole
 * InstallStatus, built either directly from a phase and step or from each update of a running
 * download. Setters then store statuses and notifications, handing back an error text when the
 * cell cannot be updated.
 */
#include "versions/install_status.hpp"
#include "core/status_cell.hpp"

namespace velmora::versions {

json::Result decode(const json::Value& v, InstallRequest& out) {
  return json::StructReader("InstallRequest")
      .required("game_version", out.game_version)
      .required("loader_id", out.loader_id)
      .required("loader_version", out.loader_version)
      .read(v);
}

// Byte counts, finish time, error and job_profile_id keep their defaults, so a caller that needs
// them sets them on the returned record.
InstallStatus active_install_status(std::string phase, std::string profile_id,
                                    std::string display_name, std::string step, float progress) {
  InstallStatus s;
  s.active = true;
  s.profile_id = std::move(profile_id);
  s.display_name = std::move(display_name);
  s.phase = std::move(phase);
  s.step = std::move(step);
  s.progress = progress;
  return s;
}

void write_json(json::Writer& w, const InstallStatus& s) {
  w.begin_object();
  w.field("active", s.active);
  w.field("profile_id", s.profile_id);
  w.field("display_name", s.display_name);
  w.field("phase", s.phase);
  w.field("progress", s.progress);
  w.field("step", s.step);
  w.field("downloaded_bytes", s.downloaded_bytes);
  w.field("total_bytes", s.total_bytes);
  w.field("finished_at", s.finished_at);
  w.field("error", s.error);
  w.field("job_profile_id", s.job_profile_id);
  w.end_object();
}

void write_json(json::Writer& w, const InstallNotification& n) {
  w.begin_object();
  w.field("id", n.id);
  w.field("title", n.title);
  w.field("message", n.message);
  w.field("level", n.level);
  w.field("created_at", n.created_at);
  w.field("read", n.read);
  w.field("retry", n.retry.has_value());
  w.end_object();
}

core::SetResult set_install_status(const core::Cell<InstallStatus>& cell, InstallStatus status) {
  return core::replace_status_unless_equal(cell, std::move(status), "Install state is unavailable");
}

core::SetResult push_install_notification(const core::Cell<std::vector<InstallNotification>>& cell,
                                          InstallNotification notification) {
  // Insertion and trimming share one update, so the list is not left over its limit between them.
  // New entries go to the front, so the resize drops the oldest: with 20 stored, a push makes 21
  // and the last one goes.
  if (!cell->update([&](std::vector<InstallNotification>& list) {
        list.insert(list.begin(), std::move(notification));
        if (list.size() > kMaxInstallNotifications) list.resize(kMaxInstallNotifications);
      })) {
    return std::unexpected("Install notifications are unavailable");
  }
  return {};
}

std::expected<void, std::string> pausable_download(
    const util::HttpClient& client, const transfer::DownloadSpec& spec,
    const transfer::TransferControl& control, std::string_view step, float start, float end,
    const std::function<void(InstallStatus)>& report) {
  // Holds report by reference, so it must not outlive this call. With an empty report the updates
  // are dropped and the download still runs.
  const transfer::ProgressCallback forward = [&](transfer::ProgressUpdate u) {
    if (!report) return;
    InstallStatus s;
    s.active = true;
    s.phase = std::move(u.phase);
    s.step = std::move(u.step);
    s.progress = u.progress;
    s.downloaded_bytes = u.downloaded_bytes;
    s.total_bytes = u.total_bytes;
    report(std::move(s));
  };
  return transfer::download_with_progress(client, spec, control, step, start, end, forward);
}

}  // namespace velmora::versions
