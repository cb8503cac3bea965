#include "versions/install_job.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "app/app_handle.hpp"
#include "app/managed_states.hpp"
#include "app/network.hpp"
#include "app/router.hpp"
#include "transfer/transfer.hpp"
#include "util/text.hpp"
#include "versions/install_folder.hpp"
#include "versions/install_routine.hpp"

namespace velmora::versions {

namespace {

std::string replace_chars(std::string text, std::string_view from, char to) {
  for (char& c : text) {
    if (from.find(c) != std::string_view::npos) c = to;
  }
  return text;
}

bool is_vanilla(const app::InstallRequest& r) { return r.loader_id == "vanilla"; }

// The job's final statuses keep whatever identity and progress the status
// held at that moment.
void finish_with_error(app::InstallManager& manager, const std::string& error) {
  app::InstallStatus status = manager.status->snapshot().value_or(app::InstallStatus{});
  status.active = false;
  if (transfer::is_transfer_cancelled(error)) {
    status.phase = "cancelled";
    status.step = "Install cancelled";
    status.finished_at = util::unix_seconds_string();
    status.error.reset();
    (void)app::set_install_status(manager.status, std::move(status));
    return;
  }
  status.phase = "error";
  status.step = "Install failed";
  status.error = error;
  (void)app::set_install_status(manager.status, std::move(status));
  const std::string now = util::unix_seconds_string();
  (void)app::push_install_notification(
      manager.notifications,
      app::InstallNotification{"install-error-" + now, "Install failed", error, "error", now, false});
}

void finish_with_success(app::InstallManager& manager, const storage::InstalledVersion& entry) {
  app::InstallStatus status;
  status.active = false;
  status.profile_id = entry.id;
  status.display_name = entry.display_name;
  status.phase = "completed";
  status.progress = 1.0f;
  status.step = "Ready to launch";
  status.finished_at = entry.installed_at;
  (void)app::set_install_status(manager.status, std::move(status));
  (void)app::push_install_notification(
      manager.notifications,
      app::InstallNotification{"install-" + entry.id, entry.display_name + " installed",
                               entry.display_name + " is installed and ready to launch.",
                               "success", entry.installed_at, false});
}

// Pause, resume and cancel: flags first, then phase and step over a copy of
// whatever the status is now.
void control_command(app::CommandCall& call, void (*flags)(app::InstallManager&),
                     const char* phase, const char* step) {
  auto& manager = call.app->states().install;
  if (!manager.running->load()) return app::respond_error(call, "No version install is running.");
  flags(manager);
  auto copy = manager.status->snapshot();
  if (!copy) return app::respond_error(call, "Install state is unavailable");
  copy->phase = phase;
  copy->step = step;
  if (auto stored = app::set_install_status(manager.status, std::move(*copy)); !stored) {
    return app::respond_error(call, stored.error());
  }
  app::respond_null(call);
}

}  // namespace

std::string queued_profile_id(const app::InstallRequest& r) {
  if (is_vanilla(r)) return r.game_version + "-vanilla";
  return r.game_version + "-" + r.loader_id + "-" + replace_chars(r.loader_version, ".-", '_');
}

std::string queued_display_name(const app::InstallRequest& r) {
  if (is_vanilla(r)) return r.game_version + " Vanilla";
  return r.game_version + " " + loader_display_name(r.loader_id) + " " + r.loader_version;
}

std::string job_profile_id(const app::InstallRequest& r) {
  if (is_vanilla(r)) return r.game_version;
  return r.game_version + "-" + replace_chars(r.loader_version, ".", '_');
}

std::string job_display_name(const app::InstallRequest& r) {
  if (is_vanilla(r)) return r.game_version;
  return r.game_version + " " + loader_display_name(r.loader_id);
}

std::expected<void, std::string> start_version_install(app::AppHandle& app,
                                                       const app::InstallRequest& request) {
  // Refused before the probe: no request may go out for such a text.
  if (auto checked = check_install_request_segments(request); !checked) return checked;
  if (!app::probe_network_online()) {
    return std::unexpected(app::offline_action_message("download and install versions"));
  }
  auto& manager = app.states().install;
  if (manager.running->exchange(true)) {
    return std::unexpected(std::string("Another version install is already in progress."));
  }
  manager.paused->store(false);
  manager.cancelled->store(false);
  app::InstallStatus queued;
  queued.active = true;
  queued.profile_id = queued_profile_id(request);
  queued.display_name = queued_display_name(request);
  queued.phase = "preparing";
  queued.progress = 0.02f;
  queued.step = "Queued installation";
  if (auto stored = app::set_install_status(manager.status, std::move(queued)); !stored) {
    // No job will run: let the next start try again.
    manager.running->store(false);
    return std::unexpected(stored.error());
  }
  try {
    std::thread([&app, request] { run_version_install_job(app, request); }).detach();
  } catch (const std::system_error& e) {
    manager.running->store(false);
    app::InstallStatus failed = manager.status->snapshot().value_or(app::InstallStatus{});
    failed.active = false;
    failed.phase = "error";
    failed.step = "Install failed";
    failed.error = e.what();
    (void)app::set_install_status(manager.status, std::move(failed));
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void run_version_install_job(app::AppHandle& app, app::InstallRequest request) {
  auto& manager = app.states().install;
  const auto transfer = transfer::TransferControl::shared(manager.paused, manager.cancelled);
  const std::string profile_id = job_profile_id(request);
  const std::string display_name = job_display_name(request);
  const auto status_cell = manager.status;
  const InstallProgressSink progress = [status_cell](app::InstallStatus status) {
    (void)app::set_install_status(status_cell, std::move(status));
  };

  auto outcome = install_new_profile(app, request, profile_id, display_name, transfer, progress,
                                     ExistingEntryMatch::RequestThenId);
  if (outcome) finish_with_success(manager, *outcome);
  else finish_with_error(manager, outcome.error());

  manager.paused->store(false);
  manager.cancelled->store(false);
  manager.running->store(false);
}

void cmd_start_version_install(app::CommandCall& call) {
  auto request = app::required_arg<app::InstallRequest>(call, "request");
  if (!request) return app::respond_error(call, request.error());
  if (auto started = start_version_install(*call.app, *request); !started) {
    return app::respond_error(call, started.error());
  }
  app::respond_null(call);
}

void cmd_pause_version_install(app::CommandCall& call) {
  control_command(
      call, [](app::InstallManager& m) { m.paused->store(true); }, "paused", "Paused by user");
}

void cmd_resume_version_install(app::CommandCall& call) {
  control_command(
      call, [](app::InstallManager& m) { m.paused->store(false); }, "preparing",
      "Resuming installation");
}

void cmd_cancel_version_install(app::CommandCall& call) {
  control_command(
      call,
      [](app::InstallManager& m) {
        m.cancelled->store(true);
        m.paused->store(false);
      },
      "cancelled", "Cancelling installation");
}

}  // namespace velmora::versions
