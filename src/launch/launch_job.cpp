/*
 * Carries one admitted launch from preparation to its final status and records how games end.
 * run_launch_job calls prepare_launch, publishes a waiting status with the new process id, waits
 * for the window and then stores "running", "stopped" or "error". Statuses go through
 * LaunchPublisher, which adds the shared notice and shows a pending stop. On each way out the
 * final status is published before clear_flags, because clearing also drops the stop request. The
 * noted user stops and the test options are process-wide, each behind its own mutex.
 */
#include "launch/launch_job.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <set>

#include "core/app_context.hpp"
#include "core/app_handle.hpp"
#include "core/process_flags.hpp"
#include "launch/launch_commands.hpp"
#include "launch/launch_pipeline.hpp"
#include "launch/launch_status.hpp"
#include "storage/paths.hpp"
#include "storage/settings.hpp"
#include "util/text.hpp"

namespace velmora::launch {

// ---- publisher ----------------------------------------------------------------------------

LaunchPublisher::LaunchPublisher(launch::LaunchManager manager, core::JobTicket ticket)
    : manager_(std::move(manager)), ticket_(ticket) {}

void LaunchPublisher::publish(launch::LaunchStatus status) const {
  {
    std::lock_guard lock(shared_->mutex);
    // Filled in before the status is stored, under the lock set_notice also takes, since copies of
    // the publisher may be used on different threads.
    if (shared_->notice && !status.notice) status.notice = shared_->notice;
  }
  // A stop asked for while the launch prepares stays on show until the job
  // ends the launch.
  if (status.active && !status.pid && stop_requested()) {
    // Only an active status without a process id is rewritten. Final statuses made by ended() are
    // inactive and pass through, so "stopped" or "error" can still replace "stopping".
    status.phase = "stopping";
    status.step = std::string(kStoppingLaunchStep);
  }
  manager_.job->if_current(
      ticket_, [&] { (void)launch::set_launch_status(manager_.status, std::move(status)); });
}

launch::LaunchStatus LaunchPublisher::current() const {
  return manager_.status->snapshot().value_or(launch::LaunchStatus{});
}

void LaunchPublisher::clear_flags() const { manager_.job->finish(ticket_); }

bool LaunchPublisher::stop_requested() const { return manager_.stop_requested->load(); }

void LaunchPublisher::set_notice(std::string notice) const {
  std::lock_guard lock(shared_->mutex);
  shared_->notice = std::move(notice);
}

// ---- progress log ---------------------------------------------------------------------------

void log_launch_progress(const launch::LaunchStatus& status, LaunchProgressLogState& state,
                         const LiveLaunchLog& live, std::chrono::steady_clock::time_point now) {
  // Both comparisons are with the status seen last, whether or not that one wrote a line.
  const bool phase_changed = status.phase != state.last_phase;
  const bool step_changed = status.step != state.last_step;
  if (status.phase == "downloading") {
    if (!state.introduction_written) {
      write_launcher_line(live, kDownloadIntroduction);
      state.introduction_written = true;
    }
    float p = status.progress;
    // std::clamp lets NaN through, and converting NaN to an integer is undefined, so it counts as
    // no progress.
    if (std::isnan(p)) p = 0.0f;
    p = std::clamp(p, 0.0f, 1.0f);
    // A progress of 0.126 gives 12.6 and is logged as 13%.
    const double rounded = std::round(100.0 * static_cast<double>(p));
    const auto percent = static_cast<std::uint8_t>(std::clamp(rounded, 0.0, 255.0));
    const bool same = state.has_last_percent && state.last_percent == percent;
    if (!same && percent != 0) {
      // The first percentage and 100% skip the wait. With 40% written at 0 ms, 41% at 300 ms is
      // dropped and 42% at 800 ms is written.
      const bool due = !state.last_progress_line_time || percent >= 100 ||
                       now - *state.last_progress_line_time >= std::chrono::milliseconds(750);
      if (due) {
        std::string line = "Download progress: " + std::to_string(percent) + "% done";
        // The percent is the whole launch's; the bytes are the file being
        // fetched, and say so.
        if (status.downloaded_bytes != 0) {
          std::string sizes = "current file " + util::format_byte_size(status.downloaded_bytes);
          // With an unknown or zero total only the fetched size is shown, without a "/".
          if (status.total_bytes && *status.total_bytes != 0) {
            sizes += " / " + util::format_byte_size(*status.total_bytes);
          }
          line += " (" + sizes + ")";
        }
        write_launcher_line(live, line);
        // Updated only when a line was really written, so a percentage dropped for time can still
        // be logged if it is reported again later.
        state.has_last_percent = true;
        state.last_percent = percent;
        state.last_progress_line_time = now;
      }
    }
  } else {
    // Lets the next download phase write its first percentage at once. introduction_written stays
    // set, so the introduction appears once per state.
    state.has_last_percent = false;
    state.last_progress_line_time.reset();
    // Every retry of a download gets its own line.
    if (step_changed && (phase_changed || status.phase == "starting" ||
                         status.phase == "preparing" || status.phase == "retrying")) {
      // Reached only with a new step text: any new one while starting, preparing or retrying, in
      // other phases only one that arrives together with a new phase.
      write_launcher_line(live, status.step);
    }
  }
  state.last_phase = status.phase;
  state.last_step = status.step;
}

// An install that is half done puts the launch at 0.15, a finished one at 0.25.
float java_install_launch_progress(float p) { return std::clamp(0.05f + 0.2f * p, 0.05f, 0.25f); }

// A repair that is half done puts the launch at 0.88, a finished one at 0.94.
float java_repair_launch_progress(float p) { return std::clamp(0.82f + 0.12f * p, 0.82f, 0.94f); }

// The process id stays unset, so publish can still turn this status into "stopping" when a stop is
// pending.
launch::LaunchStatus java_progress_status(const LaunchLabels& labels,
                                          const transfer::ProgressUpdate& update, bool repair) {
  launch::LaunchStatus s;
  s.active = true;
  s.profile_id = labels.profile_id;
  s.display_name = labels.display_name;
  s.log_id = labels.log_id;
  s.phase = update.phase;
  s.step = update.step;
  s.progress = repair ? java_repair_launch_progress(update.progress)
                      : java_install_launch_progress(update.progress);
  s.downloaded_bytes = update.downloaded_bytes;
  s.total_bytes = update.total_bytes;
  return s;
}

// ---- threads ----------------------------------------------------------------------------------

namespace {

std::mutex options_mutex;
// Guarded by options_mutex; while empty, launch_job_options hands out the defaults.
std::optional<LaunchJobOptions> options_for_tests;

// Works on a copy of the current status, so the labels, log id and byte counts survive into the
// final one. The process id and error are replaced even by nothing, which clears older values.
launch::LaunchStatus ended(launch::LaunchStatus s, std::string phase, std::string step,
                           float progress, std::optional<std::uint32_t> pid,
                           std::optional<std::string> error) {
  s.active = false;
  s.phase = std::move(phase);
  s.step = std::move(step);
  s.progress = progress;
  s.pid = pid;
  s.error = std::move(error);
  return s;
}

}  // namespace

void set_launch_job_options_for_tests(std::optional<LaunchJobOptions> options) {
  std::lock_guard lock(options_mutex);
  options_for_tests = std::move(options);
}

LaunchJobOptions launch_job_options() {
  std::lock_guard lock(options_mutex);
  return options_for_tests.value_or(LaunchJobOptions{});
}

// ---- the game's end ---------------------------------------------------------------------------

namespace {

std::mutex user_stops_mutex;
std::set<std::uint32_t> user_stops;

}  // namespace

void note_user_stop(std::uint32_t pid) {
  std::lock_guard lock(user_stops_mutex);
  user_stops.insert(pid);
}

void forget_user_stop(std::uint32_t pid) {
  std::lock_guard lock(user_stops_mutex);
  user_stops.erase(pid);
}

// Looking up and erasing happen in one step under the lock, so one noted stop accounts for one
// exit and a later process with the same id does not inherit it.
bool take_user_stop(std::uint32_t pid) {
  std::lock_guard lock(user_stops_mutex);
  return user_stops.erase(pid) > 0;
}

// The user's stop outranks the code: 143 is "stopped" when the user asked for it and "crashed"
// otherwise.
GameEndRecord game_end_record(std::int32_t code, bool stopped_by_user) {
  const std::string code_text = std::to_string(code);
  if (stopped_by_user) {
    return {"stopped", "Minecraft was stopped by the user (exit code " + code_text + ")."};
  }
  return {code == 0 ? "exited" : "crashed",
          "Minecraft process exited with code " + code_text + "."};
}

std::optional<std::string> restore_launcher_window(core::AppHandle& app) {
  if (app.has_main_window()) {
    (void)app.present_main_window();
    return std::nullopt;
  }
  if (app.context().windows.empty()) {
    return std::string("Could not recreate launcher UI: no window config found.");
  }
  if (auto made = app.create_main_window(); !made) {
    return "Could not recreate launcher UI after Minecraft exit: " + made.error();
  }
  (void)app.present_main_window();
  return std::nullopt;
}

// ---- the job ----------------------------------------------------------------------------------

void run_launch_job(core::AppHandle& app, std::optional<std::string> join_server,
                    LaunchPublisher publisher, LaunchJobOptions options) {
  auto started = prepare_launch(app, join_server, publisher);
  join_server.reset();

  if (!started) {
    report_in_game(false);
    // Read before clear_flags resets it. A preparation that fails after a stop request counts as
    // stopped, and its error text is not shown.
    const bool stopped = publisher.stop_requested();
    auto s = publisher.current();
    publisher.publish(stopped ? ended(std::move(s), "stopped", "Launch stopped by user", 0.0f,
                                      std::nullopt, std::nullopt)
                              : ended(std::move(s), "error", "Launch failed", 0.0f, std::nullopt,
                                      started.error()));
    publisher.clear_flags();
    return;
  }

  const std::uint32_t pid = *started;
  if (publisher.stop_requested()) {
    // Stopped while the game was being started: it does not stay.
    note_user_stop(pid);
    // The exit watcher may see the game end at once, hence the note first. If the process could
    // not be ended, the note is withdrawn so that a later exit is not recorded as the user's stop.
    if (!stop_game_process(pid)) forget_user_stop(pid);
    report_in_game(false);
    publisher.publish(
        ended(publisher.current(), "stopped", "Launch stopped by user", 0.0f, pid, std::nullopt));
    publisher.clear_flags();
    return;
  }
  report_in_game(true);
  {
    auto s = publisher.current();
    s.active = true;
    s.phase = "starting";
    s.step = "Waiting for Minecraft";
    s.progress = 0.98f;
    // From here on the status has a process id, so publish no longer swaps in the "stopping" step.
    s.pid = pid;
    s.error.reset();
    publisher.publish(std::move(s));
  }

  auto wait = wait_for_game_window(pid, options.window_wait);
  if (wait) {
    if (publisher.stop_requested()) {
      publisher.publish(
          ended(publisher.current(), "stopped", "Launch stopped by user", 0.0f, pid, std::nullopt));
      publisher.clear_flags();
      report_in_game(false);
      return;
    }
    // "running" is stored as inactive: active describes the launch job, which is over, not the
    // game.
    publisher.publish(ended(publisher.current(), "running", "Minecraft window detected", 1.0f, pid,
                            std::nullopt));
    const auto settings =
        storage::load_launcher_settings(storage::launcher_settings_file_path(app.data_dir()));
    if (settings.window_action_on_launch == storage::WindowActionOnLaunch::BackgroundService) {
      // Set before the close is queued, so the mode is already on when the main thread runs it.
      // The lambda holds a plain pointer, so the app handle must outlive the queued call.
      core::BACKGROUND_MODE.store(true);
      core::AppHandle* handle = &app;
      app.run_on_main([handle] { core::close_ui_for_background_mode(*handle); });
    }
    publisher.clear_flags();
    return;
  }

  const bool stopped = publisher.stop_requested();
  auto s = publisher.current();
  // No window was found, but the game may still run without one. A failed query counts as not
  // alive.
  auto alive_answer = is_process_alive(pid);
  const bool alive = alive_answer && *alive_answer;
  report_in_game(alive);
  if (stopped) {
    publisher.publish(ended(std::move(s), "stopped", "Launch stopped by user", alive ? 1.0f : 0.0f,
                            pid, std::nullopt));
  } else if (alive) {
    // A live process is accepted as a running game, but the background mode setting is not
    // consulted on this path.
    publisher.publish(
        ended(std::move(s), "running", "Minecraft process detected", 1.0f, pid, std::nullopt));
  } else {
    publisher.publish(ended(std::move(s), "error", "Launch failed", 0.0f, pid, wait.error()));
  }
  publisher.clear_flags();
}

}  // namespace velmora::launch
