/*
 * Runs the launcher's self-update as jobs: a check, and an install sequence of download,
 * verification, replacement and restart. start_task and start_updater probe the network, get a
 * ticket from the manager's job and hand the task to run_job_task; the task then writes its
 * progress and outcome into the manager's status record and finishes the ticket. The ticket stays
 * unfinished only after a successful restart hand-over. download_and_install_update makes its own
 * check, so it needs no result from an earlier one, and its steps must keep their order.
 */
#include "online/updater_tasks.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/job.hpp"
#include "core/managed_states.hpp"
#include "core/network.hpp"
#include "core/startup_work.hpp"
#include "online/update_facility.hpp"

namespace velmora::online {
namespace {

// A plain check gets 20 seconds; the install sequence, its own repeated check included, works with
// an updater built for 180 seconds.
constexpr std::chrono::milliseconds kCheckTimeout{20'000};
constexpr std::chrono::milliseconds kInstallTimeout{180'000};

std::optional<std::string> published_text(const UpdateRecord& update) {
  if (!update.published_at) return std::nullopt;
  return format_published_at(*update.published_at);
}

UpdaterStatus record_status(const UpdateRecord& update, std::string phase, bool active,
                            std::string step) {
  return status_from_update(update.current_version, update.version, update.notes,
                            published_text(update), std::move(phase), active, std::move(step));
}

// Starts a task: the offline guard, then admission with the first status.
std::expected<void, std::string> start_task(core::AppHandle& app, std::string_view offline_action,
                                            std::string phase, std::string step,
                                            void (*task)(UpdaterManager&, core::JobTicket)) {
  // Probed before admission, so an offline request returns its error without taking a ticket or
  // touching the stored status.
  if (!core::probe_network_online())
    return std::unexpected(core::offline_action_message(offline_action));
  auto manager = app.states().updater;
  auto first = make_updater_status(std::move(phase), std::move(step));
  first.active = true;
  // The first status is written by a callback given to admit, not before the call: written
  // earlier, it would overwrite the status of a task that is still running.
  auto ticket = manager->job->admit(kUpdaterBusy, [&]() -> std::expected<void, std::string> {
    return set_updater_status(manager->status, first);
  });
  if (!ticket) return std::unexpected(ticket.error());
  // The task may outlive this call, so the manager handle, the ticket and the function pointer are
  // captured by value.
  core::run_job_task(app, [manager, ticket = *ticket, task] { task(*manager, ticket); });
  return {};
}

}  // namespace

std::expected<UpdaterStatus, std::string> check_for_update() {
  auto updater = build_updater(kCheckTimeout);
  if (!updater) return std::unexpected(updater.error());
  auto update = updater->check();
  if (!update) return std::unexpected(update.error());
  // An empty result is a success here, while download_and_install_update treats the same answer as
  // a failure.
  if (!*update)
    return make_updater_status("up_to_date", "You already have the latest launcher build");
  const auto& u = **update;
  // startup_update_task compares the phase with "available" to decide whether to install, so both
  // spellings must change together.
  return record_status(u, "available", false, "Version " + u.version + " is ready to install");
}

bool download_and_install_update(UpdaterManager& manager, const std::string& failure_step) {
  // Stores the error status and returns false, so each failing step can end the sequence with a
  // single return; the caller still has to finish the ticket.
  auto fail = [&](std::string text) {
    store_updater_status_quietly(manager, updater_error_status(failure_step, std::move(text)));
    return false;
  };
  auto updater = build_updater(kInstallTimeout);
  if (!updater) return fail(updater.error());
  auto found = updater->check();
  if (!found) return fail(found.error());
  if (!*found) return fail(std::string(kNoUpdateAvailable));
  // One record serves both download and verify, so the signature checked belongs to the same
  // manifest answer as the package's address.
  const UpdateRecord update = std::move(**found);

  // Guards the byte counter together with the status store, so a status with a smaller count
  // cannot land after one with a larger count.
  std::mutex status_lock;
  std::uint64_t received = 0;
  auto progress_status = [&](std::string phase, std::string step, float progress,
                             std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    auto s = record_status(update, std::move(phase), true, std::move(step));
    s.progress = progress;
    s.downloaded_bytes = downloaded;
    s.total_bytes = total;
    return s;
  };
  const std::string downloading = "Downloading launcher " + update.version;
  {
    std::lock_guard lock(status_lock);
    store_updater_status_quietly(
        manager, progress_status("downloading", downloading, 0.0f, 0, std::nullopt));
  }
  auto package =
      updater->download(update, [&](std::size_t chunk, std::optional<std::uint64_t> size) {
        std::lock_guard lock(status_lock);
        // Chunk lengths are summed because the callback gets no running total: after chunks of 30
        // and 60 bytes out of 120, received is 90 and progress 0.75.
        received += chunk;
        float progress = 0.0f;
        if (size) {
          // An announced size of zero counts as complete, which avoids dividing by zero; min caps
          // the bar at 1.0 when more bytes arrive than announced. Without a size, progress stays 0
          // and only the byte count moves.
          progress = *size == 0
                         ? 1.0f
                         : std::min(1.0f, static_cast<float>(received) / static_cast<float>(*size));
        }
        store_updater_status_quietly(
            manager, progress_status("downloading", downloading, progress, received, size));
      });
  if (!package) return fail(package.error());

  // Nothing is called "installing" before the package's signature holds.
  if (auto verified = updater->verify(update, *package); !verified) return fail(verified.error());
  {
    std::lock_guard lock(status_lock);
    // The received count also stands in as the total, so the record reads as complete even when no
    // size was announced.
    store_updater_status_quietly(
        manager, progress_status("installing", "Installing launcher " + update.version, 1.0f,
                                 received, received));
  }
  if (auto installed = updater->install(*package); !installed) return fail(installed.error());
  {
    std::lock_guard lock(status_lock);
    store_updater_status_quietly(
        manager, progress_status("restarting", restarting_step_text(), 1.0f, received, received));
  }
  // The same target supplies the restart and, if that fails, the folder to restore.
  const UpdateTarget target = current_update_target();
  auto restarted = target.restart();
  if (restarted) return true;
  // The new program could not start: the old folder goes back and this
  // launcher keeps running on it.
  std::string text = restarted.error();
  // A failed restore does not replace the restart error; its text is appended after a space, so
  // the status shows both.
  if (auto restored = restore_program_folder(target.program.parent_path()); !restored) {
    text += " " + restored.error();
  }
  return fail(std::move(text));
}

void manual_update_check_task(UpdaterManager& manager, core::JobTicket ticket) {
  auto checked = check_for_update();
  // Stored before the ticket is finished; in the reverse order a newly admitted task could have
  // its first status overwritten by this result.
  store_updater_status_quietly(
      manager,
      checked ? std::move(*checked) : updater_error_status("Update check failed", checked.error()));
  manager.job->finish(ticket);
}

void install_update_task(UpdaterManager& manager, core::JobTicket ticket) {
  // After the hand-over to the restart the updater stays busy: the process
  // is already the new program.
  if (!download_and_install_update(manager, "Update install failed")) manager.job->finish(ticket);
}

void startup_update_task(UpdaterManager& manager, core::JobTicket ticket) {
  auto checking = make_updater_status("checking", "Checking for launcher updates");
  checking.active = true;
  store_updater_status_quietly(manager, std::move(checking));
  auto checked = check_for_update();
  if (!checked) {
    store_updater_status_quietly(manager,
                                 updater_error_status("Startup update failed", checked.error()));
    manager.job->finish(ticket);
    return;
  }
  // Read before the status is moved from on the next line.
  const bool available = checked->phase == "available";
  store_updater_status_quietly(manager, std::move(*checked));
  // Admitted during the start, before the start-up clean-up was handed over:
  // an install must not find the folder an earlier update replaced.
  if (available) core::finish_startup_work();
  // A true result leaves without finishing the ticket, as in install_update_task; a failure has
  // already stored its error status and falls through to finish.
  if (available && download_and_install_update(manager, "Startup update failed")) return;
  manager.job->finish(ticket);
}

void start_updater(core::AppHandle& app) {
  auto manager = app.states().updater;
  auto status = initial_updater_status();
  (void)set_updater_status(manager->status, status);
  // Without a configuration the initial status just stored remains, and neither the network probe
  // nor a job runs.
  if (!status.configured) return;
  if (!core::probe_network_online()) {
    status.configured = true;
    status.active = false;
    status.phase = "offline";
    status.step = "Offline mode";
    status.error = core::offline_action_message("check for launcher updates");
    (void)set_updater_status(manager->status, std::move(status));
    return;
  }
  // No first status is passed here, unlike in start_task: startup_update_task stores "checking"
  // itself. A refused admission ends the start-up check without an error.
  auto ticket = manager->job->admit(kUpdaterBusy);
  if (!ticket) return;
  core::run_job_task(app, [manager, ticket = *ticket] { startup_update_task(*manager, ticket); });
}

std::expected<void, std::string> start_app_update_check(core::AppHandle& app) {
  return start_task(app, "check for launcher updates", "checking", "Checking for launcher updates",
                    &manual_update_check_task);
}

std::expected<void, std::string> install_app_update(core::AppHandle& app) {
  return start_task(app, "download launcher updates", "installing", "Preparing update install",
                    &install_update_task);
}

void cmd_start_app_update_check(core::CommandCall& call) {
  if (auto ok = start_app_update_check(*call.app); !ok)
    return core::respond_error(call, ok.error());
  // The null answer means the task was started, not that the check succeeded; the outcome arrives
  // through the status record.
  core::respond_null(call);
}

void cmd_install_app_update(core::CommandCall& call) {
  if (auto ok = install_app_update(*call.app); !ok) return core::respond_error(call, ok.error());
  core::respond_null(call);
}

}  // namespace velmora::online
