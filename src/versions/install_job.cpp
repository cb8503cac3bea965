/*
 * Runs version installs on a job thread and reports them to the front end through a shared status
 * cell and a notification list. start_version_install checks the request and the network, gets a
 * ticket from the job, stores the first status and starts the thread; run_version_install_job does
 * the work and finishes the ticket. The job's status writes go through if_current with that
 * ticket, so an outdated job changes nothing. Pause and cancel reach the running install only
 * through flags, which it reads through its TransferControl.
 */
#include "versions/install_job.hpp"

#include <algorithm>
#include <system_error>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/job.hpp"
#include "core/managed_states.hpp"
#include "core/network.hpp"
#include "transfer/transfer.hpp"
#include "util/text.hpp"
#include "versions/install_folder.hpp"
#include "versions/install_routine.hpp"
#include "versions/install_status.hpp"

namespace velmora::versions {

namespace {

// Works on its own copy and turns each character listed in `from` into `to`: with ".-" and '_',
// "0.15.11-beta" becomes "0_15_11_beta".
std::string replace_chars(std::string text, std::string_view from, char to) {
  for (char& c : text) {
    if (from.find(c) != std::string_view::npos) c = to;
  }
  return text;
}

bool is_vanilla(const versions::InstallRequest& r) { return r.loader_id == "vanilla"; }

// The job's final statuses keep whatever identity and progress the status
// held at that moment; a job that is no longer the newest stores nothing.
// The notification names the version the player chose, so that a failure
// read later in the activity list still says what failed.
void finish_with_error(versions::InstallManager& manager, core::JobTicket ticket,
                       const versions::InstallRequest& request, const core::JobError& error) {
  manager.job->if_current(ticket, [&] {
    // With no status to read, a default one is filled in, so the failure is still recorded.
    versions::InstallStatus status = manager.status->snapshot().value_or(versions::InstallStatus{});
    status.active = false;
    // A cancel clears any earlier error text and returns before the notification is pushed, so it
    // leaves nothing in the list to retry.
    if (error.cancelled()) {
      status.phase = "cancelled";
      status.step = "Install cancelled";
      status.finished_at = util::unix_seconds_string();
      status.error.reset();
      (void)versions::set_install_status(manager.status, std::move(status));
      return;
    }
    status.phase = "error";
    status.step = "Install failed";
    status.error = error.text;
    (void)versions::set_install_status(manager.status, std::move(status));
    // One time value serves the id and the timestamp. The request goes along as the last field,
    // which cmd_retry_version_install reads back as `retry`.
    const std::string now = util::unix_seconds_string();
    (void)versions::push_install_notification(
        manager.notifications,
        versions::InstallNotification{"install-error-" + now,
                                      "Install failed",
                                      queued_display_name(request) + ": " + error.text,
                                      "error",
                                      now,
                                      false,
                                      request});
  });
}

void finish_with_success(versions::InstallManager& manager, core::JobTicket ticket,
                         const NewProfile& made) {
  const storage::InstalledVersion& entry = made.entry;
  std::string message = entry.display_name + " is installed and ready to launch.";
  if (made.kept_files) message += " " + kept_files_text(*made.kept_files);
  manager.job->if_current(ticket, [&] {
    // Starts from a fresh status instead of the last one, so byte counts or an error text from the
    // run do not linger in the final report.
    versions::InstallStatus status;
    status.active = false;
    status.profile_id = entry.id;
    status.display_name = entry.display_name;
    status.phase = "completed";
    status.progress = 1.0f;
    status.step = "Ready to launch";
    // Taken from the entry, so the status, the notification and the stored profile show the same
    // time.
    status.finished_at = entry.installed_at;
    status.job_profile_id = entry.id;
    (void)versions::set_install_status(manager.status, std::move(status));
    (void)versions::push_install_notification(
        manager.notifications,
        versions::InstallNotification{"install-" + entry.id, entry.display_name + " installed",
                                      std::move(message), "success", entry.installed_at, false,
                                      std::nullopt});
  });
}

// Pause, resume and cancel: flags first, then phase and step over a copy of
// whatever the status is now.
void control_command(core::CommandCall& call, void (*flags)(versions::InstallManager&),
                     const char* phase, const char* step) {
  auto& manager = *call.app->states().install;
  if (!manager.running->load()) return core::respond_error(call, "No version install is running.");
  flags(manager);
  auto copy = manager.status->snapshot();
  // The flags have taken effect by now; an error answered from here on concerns only the displayed
  // status.
  if (!copy) return core::respond_error(call, "Install state is unavailable");
  copy->phase = phase;
  copy->step = step;
  if (auto stored = versions::set_install_status(manager.status, std::move(*copy)); !stored) {
    return core::respond_error(call, stored.error());
  }
  core::respond_null(call);
}

}  // namespace

// For 1.20.1 with fabric 0.15.11 this gives "1.20.1-fabric-0_15_11"; the game version keeps its
// dots.
std::string queued_profile_id(const versions::InstallRequest& r) {
  if (is_vanilla(r)) return r.game_version + "-vanilla";
  return r.game_version + "-" + r.loader_id + "-" + replace_chars(r.loader_version, ".-", '_');
}

std::string queued_display_name(const versions::InstallRequest& r) {
  if (is_vanilla(r)) return r.game_version + " Vanilla";
  return r.game_version + " " + loader_display_name(r.loader_id) + " " + r.loader_version;
}

// Replaces dots only, so 1.20.1 with loader version 0.15.11-beta gives "1.20.1-0_15_11-beta". The
// text names the install folder and the stored entry, so a changed format would no longer match
// profiles installed before.
std::string job_profile_id(const versions::InstallRequest& r) {
  if (is_vanilla(r)) return r.game_version;
  return r.game_version + "-" + replace_chars(r.loader_version, ".", '_');
}

std::string job_display_name(const versions::InstallRequest& r) {
  if (is_vanilla(r)) return r.game_version;
  return r.game_version + " " + loader_display_name(r.loader_id);
}

std::expected<void, std::string> start_version_install(core::AppHandle& app,
                                                       const versions::InstallRequest& request) {
  // Refused before the probe: no request may go out for such a text.
  if (auto checked = check_install_request_segments(request); !checked) return checked;
  if (!core::probe_network_online()) {
    return std::unexpected(core::offline_action_message("download and install versions"));
  }
  auto& manager = *app.states().install;
  auto ticket = manager.job->admit(
      "Another version install is already in progress.", [&]() -> std::expected<void, std::string> {
        versions::InstallStatus queued;
        queued.active = true;
        queued.profile_id = queued_profile_id(request);
        queued.display_name = queued_display_name(request);
        // The status already carries the id the job will use, so a reader can match it with later
        // ones although the queued profile_id differs.
        queued.job_profile_id = job_profile_id(request);
        queued.phase = "preparing";
        // Below the 0.05 of the routine's first step, so the bar does not move back when the
        // thread takes over.
        queued.progress = 0.02f;
        queued.step = "Queued installation";
        return versions::set_install_status(manager.status, std::move(queued));
      });
  if (!ticket) return std::unexpected(ticket.error());
  // The thread keeps `app` by reference, so it has to outlive the job. The request and ticket are
  // copied in, because the caller's own may be gone once this returns.
  if (auto started = core::start_job_thread(
          [&app, request, t = *ticket] { run_version_install_job(app, request, t); });
      !started) {
    versions::InstallStatus failed = manager.status->snapshot().value_or(versions::InstallStatus{});
    failed.active = false;
    failed.phase = "error";
    failed.step = "Install failed";
    failed.error = started.error();
    (void)versions::set_install_status(manager.status, std::move(failed));
    // No thread will finish this ticket, so it must be done here; otherwise the job would stay
    // taken and later installs would be refused.
    manager.job->finish(*ticket);
    return std::unexpected(started.error());
  }
  return {};
}

void run_version_install_job(core::AppHandle& app, versions::InstallRequest request,
                             core::JobTicket ticket) {
  auto& manager = *app.states().install;
  // Built on the manager's own flags, so a pause or cancel command reaches a transfer that is
  // already running.
  const auto transfer = transfer::TransferControl::shared(manager.paused, manager.cancelled);
  const std::string profile_id = job_profile_id(request);
  const std::string display_name = job_display_name(request);
  const auto job = manager.job;
  const auto status_cell = manager.status;
  // Stamps the job's id on each status, so the routine and the downloads need not know about it.
  // It captures copies of the handles and goes through if_current, so a late report of an outdated
  // job is dropped.
  const InstallProgressSink progress = [job, status_cell, ticket,
                                        profile_id](versions::InstallStatus status) {
    status.job_profile_id = profile_id;
    job->if_current(ticket,
                    [&] { (void)versions::set_install_status(status_cell, std::move(status)); });
  };

  // RequestThenId also finds the same game and loader listed under another id, which a search by
  // this job's id alone would miss.
  auto outcome = install_new_profile(app, request, profile_id, display_name, transfer, progress,
                                     ExistingEntryMatch::RequestThenId);
  if (outcome)
    finish_with_success(manager, ticket, *outcome);
  else
    finish_with_error(manager, ticket, request, core::job_error(outcome.error()));
  // Has to follow the final status: from here on another install can be admitted, and its ticket
  // would make this one outdated before the result was stored.
  manager.job->finish(ticket);
}

void cmd_start_version_install(core::CommandCall& call) {
  auto request = core::required_arg<versions::InstallRequest>(call, "request");
  if (!request) return core::respond_error(call, request.error());
  if (auto started = start_version_install(*call.app, *request); !started) {
    return core::respond_error(call, started.error());
  }
  core::respond_null(call);
}

void cmd_retry_version_install(core::CommandCall& call) {
  auto id = core::required_arg<std::string>(call, "notificationId");
  if (!id) return core::respond_error(call, id.error());
  auto& manager = *call.app->states().install;
  // The failure is taken out before the install starts again, so that a
  // quick new failure of the same second (the same id) is never the one
  // removed; a refused start puts it back where it was.
  std::optional<versions::InstallNotification> taken;
  std::size_t at = 0;
  bool found = false;
  if (!manager.notifications->update([&](std::vector<versions::InstallNotification>& list) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const versions::InstallNotification& n) { return n.id == *id; });
        found = it != list.end();
        // Returning with `taken` unset lets the checks below tell an unknown id from a
        // notification without a request, such as that of a success.
        if (!found || !it->retry) return;
        at = static_cast<std::size_t>(it - list.begin());
        taken = std::move(*it);
        list.erase(it);
      })) {
    return core::respond_error(call, "Install notifications are unavailable");
  }
  if (!found) return core::respond_error(call, "Notification not found");
  if (!taken) return core::respond_error(call, "This notification has no install to retry.");
  if (auto started = start_version_install(*call.app, *taken->retry); !started) {
    (void)manager.notifications->update([&](std::vector<versions::InstallNotification>& list) {
      // The list may have become shorter while the start was tried, so the old position is capped
      // at the end: position 5 in a list of 3 inserts at 3.
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(at, list.size())),
                  std::move(*taken));
    });
    return core::respond_error(call, started.error());
  }
  core::respond_null(call);
}

void cmd_pause_version_install(core::CommandCall& call) {
  control_command(
      call, [](versions::InstallManager& m) { m.paused->store(true); }, "paused", "Paused by user");
}

// Reports "preparing" whatever step was interrupted; the next progress report of the job replaces
// it.
void cmd_resume_version_install(core::CommandCall& call) {
  control_command(
      call, [](versions::InstallManager& m) { m.paused->store(false); }, "preparing",
      "Resuming installation");
}

void cmd_cancel_version_install(core::CommandCall& call) {
  control_command(
      call,
      [](versions::InstallManager& m) {
        // Set before the pause is lifted, so a transfer that wakes up already sees the cancel and
        // does not carry on for a moment.
        m.cancelled->store(true);
        m.paused->store(false);
      },
      "cancelled", "Cancelling installation");
}

}  // namespace velmora::versions
