/*
 * Turns request JSON into records, builds status records from progress, and writes records back
 * out as JSON. A stage's progress is first normalised into a ProgressUpdate, which is then joined
 * with the request it belongs to into a full mod install status. The writers emit their keys
 * unconditionally and in a fixed order, so the shape of an object does not depend on its phase.
 */
#include "app/records.hpp"

#include <algorithm>

namespace velmora::app {

std::string_view login_phase_name(LoginPhase p) {
  switch (p) {
    case LoginPhase::Idle: return "idle";
    case LoginPhase::Pending: return "pending";
    case LoginPhase::Success: return "success";
    case LoginPhase::Error: return "error";
    case LoginPhase::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators; a new phase without its own case would be
  // reported as "idle".
  return "idle";
}

json::Result decode(const json::Value& v, InstallRequest& out) {
  return json::StructReader("InstallRequest")
      .required("game_version", out.game_version)
      .required("loader_id", out.loader_id)
      .required("loader_version", out.loader_version)
      .read(v);
}

// `icon_url` is the one member registered as optional; the other seven are registered as required.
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

// Four of the parameters are strings, so swapped arguments still compile: the phase comes first
// and the step last. The progress is stored as passed, without the clamp of stage_progress_update,
// and fields not assigned here keep their defaults.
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

// Brings the progress into 0 to 1: 1.7 becomes 1.0, -0.2 becomes 0.0 and 0.4 stays as it is. The
// byte counts are left at their defaults, so a caller that knows them adds them afterwards.
ProgressUpdate stage_progress_update(std::string phase, std::string step, float progress) {
  ProgressUpdate u;
  u.phase = std::move(phase);
  u.step = std::move(step);
  // NaN stays NaN through clamp's comparisons; keep it out of the record.
  u.progress = progress != progress ? 0.0f : std::clamp(progress, 0.0f, 1.0f);
  return u;
}

ModInstallStatus mod_install_status_from_progress(const InstallModRequest& request,
                                                  const ProgressUpdate& update) {
  ModInstallStatus s;
  const auto& ph = update.phase;
  // Four phase texts count as ended and any other, even an empty or misspelt one, as active. A new
  // final phase has to be added here, or its status would stay active.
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
  // `finished_at` and `error` are not filled from the update, so a caller that ends an install
  // with them sets them on the returned record.
  return s;
}

void write_json(json::Writer& w, const Account& a) {
  w.begin_object();
  w.field("id", a.id);
  w.field("username", a.username);
  w.field("access_token", a.access_token);
  w.field("refresh_token", a.refresh_token);
  w.end_object();
}

void write_json(json::Writer& w, const LoginStatus& s) {
  w.begin_object();
  w.field("phase", login_phase_name(s.phase));
  w.key("account");
  // The key is already written, so exactly one value must follow: without an account that is null,
  // and the key is still present.
  if (s.account) {
    write_json(w, *s.account);
  } else {
    w.null();
  }
  w.field("message", s.message);
  w.end_object();
}

// The keys are spelled out by hand, so a field added to the record stays out of the JSON until it
// gets a line here.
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
  w.end_object();
}

// Same layout as the install status, except that `project_id`, `title` and `content_type` stand
// where that one has `display_name`.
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

// Unlike the install records this one has no `finished_at`; it carries `log_id` and `pid` instead.
void write_json(json::Writer& w, const LaunchStatus& s) {
  w.begin_object();
  w.field("active", s.active);
  w.field("profile_id", s.profile_id);
  w.field("display_name", s.display_name);
  w.field("log_id", s.log_id);
  w.field("phase", s.phase);
  w.field("progress", s.progress);
  w.field("step", s.step);
  w.field("downloaded_bytes", s.downloaded_bytes);
  w.field("total_bytes", s.total_bytes);
  w.field("pid", s.pid);
  w.field("error", s.error);
  w.end_object();
}

// Here `step` follows the byte counts, whereas the other status writers put it right after
// `progress`.
void write_json(json::Writer& w, const UpdaterStatus& s) {
  w.begin_object();
  w.field("configured", s.configured);
  w.field("active", s.active);
  w.field("phase", s.phase);
  w.field("current_version", s.current_version);
  w.field("available_version", s.available_version);
  w.field("notes", s.notes);
  w.field("published_at", s.published_at);
  w.field("progress", s.progress);
  w.field("downloaded_bytes", s.downloaded_bytes);
  w.field("total_bytes", s.total_bytes);
  w.field("step", s.step);
  w.field("error", s.error);
  w.end_object();
}

}  // namespace velmora::app
