/*
 * Turns an install request and a transfer's progress into the status record, writes that record as
 * JSON and hands it to the shared cell. The request supplies what is being installed and the
 * progress update how far it has come, and both are merged into a new record each time. Building
 * and writing a status touch no shared state; the setter is the step that does.
 */
#include "mods/mod_install_status.hpp"
#include "core/status_cell.hpp"

namespace velmora::mods {

json::Result decode(const json::Value& v, InstallModRequest& out) {
  return json::StructReader("InstallModRequest")
      .required("profile_id", out.profile_id)
      .required("source", out.source)
      .required("project_id", out.project_id)
      .required("title", out.title)
      .required("description", out.description)
      .required("author", out.author)
      .required("content_type", out.content_type)
      .optional("icon_url", out.icon_url)
      .read(v);
}

ModInstallStatus mod_install_status_from_progress(const InstallModRequest& request,
                                                  const transfer::ProgressUpdate& update) {
  ModInstallStatus s;
  const auto& ph = update.phase;
  // Derived from the phase text: the four phases listed count as at rest and any other text as
  // running, so "downloading" gives true and "completed" false. A new resting phase has to be
  // added here.
  s.active = !(ph == "idle" || ph == "error" || ph == "completed" || ph == "cancelled");
  s.profile_id = request.profile_id;
  s.project_id = request.project_id;
  s.title = request.title;
  s.content_type = request.content_type;
  s.phase = update.phase;
  s.step = update.step;
  s.progress = update.progress;
  s.downloaded_bytes = update.downloaded_bytes;
  s.total_bytes = update.total_bytes;
  // finished_at and error are still empty here, even for "completed" and "error"; a caller that
  // wants them sets them on the returned record.
  return s;
}

void write_json(json::Writer& w, const ModInstallStatus& s) {
  w.begin_object();
  w.field("active", s.active);
  w.field("profile_id", s.profile_id);
  w.field("project_id", s.project_id);
  w.field("title", s.title);
  w.field("content_type", s.content_type);
  w.field("phase", s.phase);
  w.field("progress", s.progress);
  w.field("step", s.step);
  w.field("downloaded_bytes", s.downloaded_bytes);
  w.field("total_bytes", s.total_bytes);
  w.field("finished_at", s.finished_at);
  w.field("error", s.error);
  w.end_object();
}

core::SetResult set_mod_install_status(const core::Cell<ModInstallStatus>& cell,
                                       ModInstallStatus status) {
  return core::replace_status_unless_equal(cell, std::move(status),
                                           "Content install state is unavailable");
}

}  // namespace velmora::mods
