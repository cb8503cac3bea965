// Status and request records held by the managed states, with their JSON
// forms for the front end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmora::versions {
struct VersionCatalog;  // built by the catalog; the shell only holds it
}

namespace velmora::app {

// ---- sign-in ---------------------------------------------------------------
enum class LoginPhase { Idle, Pending, Success, Error, Cancelled };
std::string_view login_phase_name(LoginPhase p);

struct Account {
  std::string id;
  std::string username;
  std::string access_token;
  std::optional<std::string> refresh_token;
  bool operator==(const Account&) const = default;
};

struct LoginStatus {
  LoginPhase phase = LoginPhase::Idle;
  std::optional<Account> account;
  std::optional<std::string> message;
};

// ---- version install ---------------------------------------------------------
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
};

// The running form of an install status that installers report.
InstallStatus active_install_status(std::string phase, std::string profile_id,
                                    std::string display_name, std::string step, float progress);

// ---- content install -----------------------------------------------------------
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

// One progress report of an installer or downloader.
struct ProgressUpdate {
  std::string phase;
  std::string step;
  float progress = 0.0f;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
};
// A stage report outside downloads: progress clamped into 0..1.
ProgressUpdate stage_progress_update(std::string phase, std::string step, float progress);
// The content-install status a report gives for a request.
ModInstallStatus mod_install_status_from_progress(const InstallModRequest& request,
                                                  const ProgressUpdate& update);

// ---- launch ----------------------------------------------------------------------
struct LaunchStatus {
  bool active = false;
  std::optional<std::string> profile_id;
  std::optional<std::string> display_name;
  std::optional<std::string> log_id;
  std::string phase = "idle";
  float progress = 0.0f;
  std::string step = "Idle";
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> error;
  // Field-wise; progress compares as a float (0.0 == -0.0, NaN never equal).
  bool operator==(const LaunchStatus&) const = default;
};

// ---- self-update -------------------------------------------------------------------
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

// ---- version catalog ----------------------------------------------------------------
struct VersionCatalogState {
  std::shared_ptr<const versions::VersionCatalog> catalog;
  bool loading = false;
  std::optional<std::string> error;
};

// ---- JSON forms ------------------------------------------------------------------------
void write_json(json::Writer& w, const Account& a);
void write_json(json::Writer& w, const LoginStatus& s);
void write_json(json::Writer& w, const InstallStatus& s);
void write_json(json::Writer& w, const InstallNotification& n);
void write_json(json::Writer& w, const ModInstallStatus& s);
void write_json(json::Writer& w, const LaunchStatus& s);
void write_json(json::Writer& w, const UpdaterStatus& s);

template <class T>
std::string to_json(const T& value) {
  json::Writer w;
  write_json(w, value);
  return w.take();
}

template <class T>
std::string to_json(const std::vector<T>& values) {
  json::Writer w;
  w.begin_array();
  for (const auto& v : values) write_json(w, v);
  w.end_array();
  return w.take();
}

}  // namespace velmora::app
