#include "update/tasks.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/job.hpp"
#include "core/managed_states.hpp"
#include "core/network.hpp"
#include "core/process_flags.hpp"
#include "core/startup_work.hpp"
#include "launch/launch_status.hpp"
#include "mods/mod_install_status.hpp"
#include "update/package.hpp"
#include "update/record.hpp"
#include "versions/install_status.hpp"

namespace velmora::update {
namespace {

constexpr std::chrono::milliseconds kCheckTimeout{20'000};
constexpr std::chrono::milliseconds kInstallTimeout{180'000};
constexpr std::chrono::milliseconds kWaitPoll{500};

std::mutex g_poll_mutex;
std::optional<std::chrono::milliseconds> g_poll_for_tests;

std::chrono::milliseconds wait_poll() {
  std::lock_guard lock(g_poll_mutex);
  return g_poll_for_tests.value_or(kWaitPoll);
}

std::filesystem::path program_folder() { return current_update_target().program.parent_path(); }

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
std::expected<void, std::string> start_task(
    core::AppHandle& app, std::string_view offline_action, std::string phase, std::string step,
    std::function<void(UpdaterManager&, core::JobTicket)> task) {
  if (!core::probe_network_online())
    return std::unexpected(core::offline_action_message(offline_action));
  auto manager = app.states().updater;
  auto first = make_updater_status(std::move(phase), std::move(step));
  first.active = true;
  auto ticket = manager->job->admit(kUpdaterBusy, [&]() -> std::expected<void, std::string> {
    return set_updater_status(manager->status, first);
  });
  if (!ticket) return std::unexpected(ticket.error());
  core::run_job_task(app, [manager, ticket = *ticket, task] { task(*manager, ticket); });
  return {};
}

}  // namespace

WorkProbe work_probe(core::ManagedStates& states) {
  return [launch = states.launch, install = states.install, content = states.mod_install] {
    if ((launch && launch->active->load()) || launch::running_game_count() > 0) {
      return RunningWork::Game;
    }
    if ((install && install->running->load()) || (content && content->running->load())) {
      return RunningWork::Jobs;
    }
    return RunningWork::None;
  };
}

std::string update_waits_text(std::string_view version, RunningWork work) {
  const char* when = work == RunningWork::Game ? "when Minecraft is closed."
                     : work == RunningWork::OtherLaunchers
                         ? "when the other launcher windows are closed."
                         : "when the running installs finish.";
  return "The update to " + std::string(version) + " will be installed " + when;
}

void set_update_wait_poll_for_tests(std::optional<std::chrono::milliseconds> poll) {
  std::lock_guard lock(g_poll_mutex);
  g_poll_for_tests = poll;
}

std::expected<UpdaterStatus, std::string> check_for_update() {
  auto updater = build_updater(kCheckTimeout);
  if (!updater) return std::unexpected(updater.error());
  auto update = updater->check();
  if (!update) return std::unexpected(update.error());
  if (!*update)
    return make_updater_status("up_to_date", "You already have the latest launcher build");
  const auto& u = **update;
  return record_status(u, "available", false, "Version " + u.version + " is ready to install");
}

bool download_and_install_update(UpdaterManager& manager, const std::string& failure_step,
                                 const WorkProbe& running_work) {
  auto fail = [&](std::string text) {
    store_updater_status_quietly(manager, updater_error_status(failure_step, std::move(text)));
    return false;
  };
  auto updater = build_updater(kInstallTimeout);
  if (!updater) return fail(updater.error());
  auto found = updater->check();
  if (!found) return fail(found.error());
  if (!*found) return fail(std::string(kNoUpdateAvailable));
  const UpdateRecord update = std::move(**found);

  // Only a program folder of its own is replaced, never one that another
  // launcher has updated since this one started, and by one updater at a
  // time: the lock is held from the first write to the restart.
  const UpdateTarget target = current_update_target();
  const std::filesystem::path folder = target.program.parent_path();
  if (target.program.empty()) return fail("The launcher's program file is unknown.");
  auto folder_fits = [&]() -> std::expected<void, std::string> {
    if (auto ok = check_update_folder(folder); !ok) return ok;
    if (program_replaced_since_start(target)) {
      return std::unexpected(std::string(kNewerVersionInFolder));
    }
    return {};
  };
  if (auto ok = folder_fits(); !ok) return fail(ok.error());
  auto lock = acquire_update_lock(folder);
  if (!lock) return fail(lock.error());
  // A launcher that is ending (window closed, input ended, SIGTERM) stops
  // the update at its next step; its end waits for this task to tidy up, so
  // a swap is never cut half-way. Its status no longer matters then.
  const auto exit_hold = core::hold_exit();
  if (!exit_hold) return false;
  auto ending = [] { return core::APP_EXITING.load(); };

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
  // Past the download: progress 1, all bytes received.
  auto store = [&](std::string phase, std::string step) {
    std::lock_guard lock(status_lock);
    store_updater_status_quietly(
        manager, progress_status(std::move(phase), std::move(step), 1.0f, received, received));
  };
  const std::string downloading = "Downloading launcher " + update.version;
  const std::string installing = "Installing launcher " + update.version;
  {
    std::lock_guard lock(status_lock);
    store_updater_status_quietly(
        manager, progress_status("downloading", downloading, 0.0f, 0, std::nullopt));
  }
  auto package = updater->download(
      update,
      [&](std::size_t chunk, std::optional<std::uint64_t> size) {
        std::lock_guard lock(status_lock);
        received += chunk;
        float progress = 0.0f;
        if (size) {
          progress = *size == 0
                         ? 1.0f
                         : std::min(1.0f, static_cast<float>(received) / static_cast<float>(*size));
        }
        store_updater_status_quietly(
            manager, progress_status("downloading", downloading, progress, received, size));
      },
      [ending] { return !ending(); });
  if (!package) return ending() ? false : fail(package.error());
  auto drop_package = [&] {
    std::error_code ec;
    std::filesystem::remove(package->file, ec);
    return false;
  };
  if (ending()) return drop_package();

  // A package refused for its signature, its platform or its contents is
  // said here, once: later start-up checks pass that version by.
  auto refuse = [&](std::string text) {
    (void)write_update_state(folder, StateRecord{.state = UpdateState::Failed,
                                                 .version = update.version,
                                                 .previous_version = std::string(kLauncherVersion),
                                                 .error = text,
                                                 .said = true});
    return fail(std::move(text));
  };
  // Nothing is called "installing" before the package's signature holds.
  if (auto verified = updater->verify(update, *package); !verified) {
    return refuse(verified.error());
  }
  store("installing", installing);

  // A running game or job is never cut, nor another launcher running from
  // this folder: the verified package waits beside the folder until none
  // runs, and from then on none starts until the restart (or its failure).
  for (;;) {
    if (ending()) return drop_package();
    RunningWork work = RunningWork::None;
    if (core::reserve_restart(
            [&] { return !running_work || running_work() == RunningWork::None; })) {
      auto alone = lock_program_folder_exclusively(folder);
      if (alone && *alone) break;
      core::release_restart();
      if (!alone) {
        drop_package();
        return fail(alone.error());
      }
      work = RunningWork::OtherLaunchers;
    } else {
      work = running_work ? running_work() : RunningWork::None;
      if (work == RunningWork::None) work = RunningWork::Jobs;  // an import or export
    }
    store("waiting", update_waits_text(update.version, work));
    core::sleep_unless_exiting(wait_poll());
  }
  auto give_back = [&] {
    share_program_folder_lock(folder);
    core::release_restart();
  };
  // The wait may have lasted hours: what was true of the folder before the
  // download must still be, or a file put there meanwhile would be swapped
  // away with the old folder.
  if (auto ok = folder_fits(); !ok) {
    drop_package();
    give_back();
    return fail(ok.error());
  }
  store("installing", installing);
  auto staging = updater->unpack(*package);
  if (!staging) {
    give_back();
    if (ending()) return false;
    // A disk that fails is no fault of the package.
    return staging.error().starts_with("Could not") ? fail(staging.error())
                                                    : refuse(staging.error());
  }
  // Closed during the unpacking, or after the swap up to the exec: nothing
  // stays swapped and no new program starts.
  const auto before = read_update_state(folder);
  std::error_code ec;
  auto swapped = ending() ? std::expected<void, std::string>(std::unexpected(std::string()))
                          : swap_in_release(folder, *staging, update.version, before);
  if (!swapped) {
    std::filesystem::remove_all(*staging, ec);
    give_back();
    return ending() ? false : fail("Could not install the update: " + swapped.error());
  }
  store("restarting", restarting_step_text());
  auto restarted = ending() ? std::expected<void, std::string>(std::unexpected(std::string()))
                            : target.restart(RestartPlan{update.version, lock->fd()});
  if (restarted) {
    // Reached only where the restart is not an exec (tests).
    give_back();
    return true;
  }
  // Stopped, or the guard could not be started: the old folder goes back
  // and this launcher keeps running on it (or ends, as it was asked).
  std::string text = restarted.error();
  auto restored = restore_program_folder(folder);
  if (restored) put_back_update_state(folder, before);
  if (!restored) text += " " + restored.error();
  give_back();
  return ending() ? false : fail(std::move(text));
}

void manual_update_check_task(UpdaterManager& manager, core::JobTicket ticket) {
  auto checked = check_for_update();
  store_updater_status_quietly(
      manager,
      checked ? std::move(*checked) : updater_error_status("Update check failed", checked.error()));
  manager.job->finish(ticket);
}

void install_update_task(UpdaterManager& manager, core::JobTicket ticket,
                         const WorkProbe& running_work) {
  // After the hand-over to the restart the updater stays busy: the process
  // is already the new program.
  if (!download_and_install_update(manager, "Update install failed", running_work)) {
    manager.job->finish(ticket);
  }
}

void startup_update_task(UpdaterManager& manager, core::JobTicket ticket,
                         const WorkProbe& running_work, bool showing_failure) {
  // A release that did not start is not fetched again by itself. The start
  // that shows its words keeps its "error" status; later starts take it as
  // not offered, so their check concludes by itself.
  auto failed = read_update_state(program_folder());
  if (failed && failed->state != UpdateState::Failed) failed.reset();
  if (!showing_failure) {
    auto checking = make_updater_status("checking", "Checking for launcher updates");
    checking.active = true;
    store_updater_status_quietly(manager, std::move(checking));
  }
  auto checked = check_for_update();
  if (!checked) {
    if (!showing_failure) {
      store_updater_status_quietly(manager,
                                   updater_error_status("Startup update failed", checked.error()));
    }
    manager.job->finish(ticket);
    return;
  }
  const bool available = checked->phase == "available";
  const bool failed_release = available && failed && checked->available_version == failed->version;
  if (showing_failure && (!available || failed_release)) {
    manager.job->finish(ticket);
    return;
  }
  if (failed_release) {
    store_updater_status_quietly(
        manager, make_updater_status("up_to_date", "You already have the latest launcher build"));
    manager.job->finish(ticket);
    return;
  }
  store_updater_status_quietly(manager, std::move(*checked));
  // Admitted during the start, before the start-up clean-up was handed over:
  // an install must not find the folder an earlier update replaced.
  if (available) core::finish_startup_work();
  if (available && download_and_install_update(manager, "Startup update failed", running_work)) {
    return;
  }
  manager.job->finish(ticket);
}

void start_updater(core::AppHandle& app) {
  auto manager = app.states().updater;
  auto status = initial_updater_status();
  // The words of a release that did not start, shown by the first start
  // after it (marked as said); a record of a version not newer than this
  // one is done with.
  const std::filesystem::path folder = program_folder();
  bool showing_failure = false;
  auto failed = [&] {
    auto record = read_update_state(folder);
    return record && record->state == UpdateState::Failed ? record : std::nullopt;
  };
  // Marked under the update lock: another launcher may be updating.
  if (auto lock = failed() ? acquire_update_lock(folder) : std::unexpected(std::string())) {
    if (auto record = failed()) {
      auto order = compare_versions(record->version, kLauncherVersion);
      if (!order || *order <= 0) {
        put_back_update_state(folder, std::nullopt);
      } else if (!record->said) {
        status = updater_error_status("Startup update failed", record->error);
        showing_failure = true;
        record->said = true;
        (void)write_update_state(folder, *record);
      }
    }
  }
  (void)set_updater_status(manager->status, status);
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
  auto ticket = manager->job->admit(kUpdaterBusy);
  if (!ticket) return;
  core::run_job_task(
      app, [manager, ticket = *ticket, probe = work_probe(app.states()), showing_failure] {
        startup_update_task(*manager, ticket, probe, showing_failure);
      });
}

std::expected<void, std::string> start_app_update_check(core::AppHandle& app) {
  return start_task(app, "check for launcher updates", "checking", "Checking for launcher updates",
                    &manual_update_check_task);
}

std::expected<void, std::string> install_app_update(core::AppHandle& app) {
  // An update that waits for a game or a job answers its own words.
  auto manager = app.states().updater;
  if (manager->busy->load()) {
    if (auto status = manager->status->snapshot(); status && status->phase == "waiting") {
      return std::unexpected(status->step);
    }
  }
  return start_task(app, "download launcher updates", "installing", "Preparing update install",
                    [probe = work_probe(app.states())](UpdaterManager& m, core::JobTicket t) {
                      install_update_task(m, t, probe);
                    });
}

void cmd_start_app_update_check(core::CommandCall& call) {
  if (auto ok = start_app_update_check(*call.app); !ok)
    return core::respond_error(call, ok.error());
  core::respond_null(call);
}

void cmd_install_app_update(core::CommandCall& call) {
  if (auto ok = install_app_update(*call.app); !ok) return core::respond_error(call, ok.error());
  core::respond_null(call);
}

}  // namespace velmora::update
