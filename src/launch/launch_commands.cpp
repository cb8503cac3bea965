/*
 * Carries out the launch commands: starting and stopping the game, reporting its status, and
 * reading, listing and deleting launch logs. A start is admitted by the launch manager's job,
 * which gives it a generation, and then runs on its own thread. Stop and status requests work on a
 * copy of the shared status taken with its generation, and write back only while that generation
 * is current, so a late answer cannot overwrite a newer launch. The log functions use the status's
 * log id to tell the live log from finished ones. The handlers at the end turn arguments and
 * results into command responses.
 */
#include "launch/launch_commands.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/job.hpp"
#include "core/json_form.hpp"
#include "core/managed_states.hpp"
#include "launch/launch_job.hpp"
#include "launch/launch_logs.hpp"
#include "launch/launch_status.hpp"
#include "mods/mod_install_status.hpp"
#include "util/fs.hpp"
#include "versions/install_status.hpp"

namespace velmora::launch {

namespace {

// A copy of the status with the generation it belongs to.
struct StatusCopy {
  launch::LaunchStatus status;
  // Must be passed on with any later write based on this copy; it is what shows that another
  // launch has been admitted since.
  std::uint64_t generation = 0;
};

std::expected<StatusCopy, std::string> copy_status(launch::LaunchManager& manager) {
  // The snapshot is taken inside the callback so that it is paired with the generation handed in,
  // not with one read separately before or after.
  return manager.job->with_generation(
      [&](std::uint64_t generation) -> std::expected<StatusCopy, std::string> {
        auto status = manager.status->snapshot();
        if (!status) return std::unexpected(std::string(kLaunchStateUnavailable));
        return StatusCopy{std::move(*status), generation};
      });
}

// Stores `status` (and clears the flags when asked) only while no other
// launch was admitted since `generation`. False when one was.
bool conclude(launch::LaunchManager& manager, std::uint64_t generation,
              const launch::LaunchStatus& status, bool clear_stop, bool clear_active) {
  return manager.job->if_current(core::JobTicket{generation}, [&] {
    // Both flags change inside the generation check, because a newer launch uses the same flags
    // and would otherwise lose its own stop request or active mark.
    if (clear_stop) manager.stop_requested->exchange(false);
    if (clear_active) manager.active->exchange(false);
    (void)launch::set_launch_status(manager.status, status);
  });
}

// pid -> parent pid of every process in /proc.
std::map<pid_t, pid_t> parent_map() {
  std::map<pid_t, pid_t> parents;
  DIR* dir = ::opendir("/proc");
  // Without /proc the map is empty, and descendants then returns just the root.
  if (!dir) return parents;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps only names that are numbers throughout: "self" parses as 0, and "12ab" leaves end on
    // 'a'.
    if (pid <= 0 || *end != '\0') continue;
    // A process may end while it is read: its read fails, it is skipped.
    const auto read = util::read_file("/proc/" + std::string(entry->d_name) + "/stat");
    if (!read) continue;
    const std::string& text = *read;
    // The name in parentheses may hold blanks: the fields follow its last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // For "1234 (Web Content) S 1200 ..." the text after the last ')' is " S 1200 ...", which
    // gives state "S" and parent 1200. The state is read only to get past it.
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid) parents[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
  }
  ::closedir(dir);
  return parents;
}

std::vector<pid_t> descendants(pid_t root) {
  const auto parents = parent_map();
  std::vector<pid_t> found{root};
  // The list is also the work queue: children added at the back are visited later in the same
  // loop. With 200 a child of 100 and 300 a child of 200, {100} grows to {100, 200} and then {100,
  // 200, 300}. Access is by index because push_back may move the elements and would invalidate
  // iterators.
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, ppid] : parents) {
      if (ppid == found[i]) found.push_back(pid);
    }
  }
  return found;
}

}  // namespace

// ---- start -------------------------------------------------------------------------------

std::expected<void, std::string> start_launch(core::AppHandle& app,
                                              std::optional<std::string> join_server) {
  auto& states = app.states();
  // Refused before admission, so the status of the previous launch stays as it was.
  if (states.install->running->load() || states.mod_install->running->load()) {
    return std::unexpected(std::string(kInstallInProgress));
  }
  auto& manager = *states.launch;
  // The first status is stored as part of the admission. If storing it fails, the error comes back
  // through the ticket and no job thread is started.
  auto ticket = manager.job->admit(kLaunchInProgress, [&]() -> std::expected<void, std::string> {
    launch::LaunchStatus admitted;
    admitted.active = true;
    admitted.phase = "preparing";
    admitted.step = "Preparing launch";
    admitted.progress = 0.02f;
    return launch::set_launch_status(manager.status, std::move(admitted));
  });
  if (!ticket) return std::unexpected(ticket.error());
  LaunchPublisher publisher(manager, *ticket);
  // This function returns while the job runs, so the thread owns its copies of the address,
  // publisher and options. The app is held by reference and has to outlive the job.
  if (auto started = core::start_job_thread(
          [&app, join_server = std::move(join_server), publisher, options = launch_job_options()] {
            run_launch_job(app, join_server, publisher, options);
          });
      !started) {
    // No job thread exists to conclude the admitted launch, so it is concluded here; otherwise the
    // status would stay at "preparing" and later starts could be refused.
    publisher.publish(stopped_launch_status(publisher.current(), "Launch failed"));
    publisher.clear_flags();
    return std::unexpected(started.error());
  }
  return {};
}

// ---- stop ----------------------------------------------------------------------------------

launch::LaunchStatus stopped_launch_status(launch::LaunchStatus status, std::string step) {
  // Fields not reset here, log_id among them, carry over from the given status. Clearing the pid
  // matters: with it gone, a later status or stop request does not test the finished process
  // again, whose number the system may have reused.
  status.active = false;
  status.phase = "stopped";
  status.progress = 0.0f;
  status.step = std::move(step);
  status.pid.reset();
  status.error.reset();
  status.error_detail.reset();
  status.sign_in_required = false;
  return status;
}

std::expected<void, std::string> stop_game_process(std::uint32_t pid) {
  // A value above the signed range turns negative here, for example 4294967295 becomes -1, and is
  // caught by the test below. That test matters because kill gives 0 and -1 special meanings: the
  // caller's own group, and every process it may signal.
  const auto target = static_cast<pid_t>(pid);
  // Never signal this process, its group (0) or init.
  if (target <= 1 || target == ::getpid()) return std::unexpected(std::string(kStopFailed));
  // A negative pid addresses the process group of that number, which exists only if the target
  // leads one. If it does not, this call fails and the loop still signals the target itself, the
  // first entry of descendants. One delivered signal counts as success; it does not mean that the
  // processes have already ended.
  bool any = ::kill(-target, SIGKILL) == 0;
  for (pid_t p : descendants(target)) {
    if (p != ::getpid() && ::kill(p, SIGKILL) == 0) any = true;
  }
  if (!any) return std::unexpected(std::string(kStopFailed));
  return {};
}

std::expected<launch::LaunchStatus, std::string> stop_active_launch(core::AppHandle& app) {
  auto& manager = *app.states().launch;
  auto copy = copy_status(manager);
  if (!copy) return std::unexpected(copy.error());
  const launch::LaunchStatus& status = copy->status;
  // No pid means that there is no process to kill: either a launch is still being prepared, or
  // nothing is running.
  if (!status.pid) {
    if (!status.active) return std::unexpected(std::string(kNothingToStop));
    // Still preparing: the job ends a sign-in or download that waits, starts
    // no game and concludes the launch as stopped.
    launch::LaunchStatus stopping = status;
    stopping.phase = "stopping";
    stopping.step = std::string(kStoppingLaunchStep);
    stopping.error.reset();
    // The flag is raised only if the copied launch is still the current one. Otherwise the request
    // would stop a launch that was admitted after the caller asked, so the newer launch's status
    // is returned instead.
    const bool current = manager.job->if_current(core::JobTicket{copy->generation}, [&] {
      manager.stop_requested->store(true);
      (void)launch::set_launch_status(manager.status, stopping);
    });
    if (!current) return get_launch_status(app);
    return stopping;
  }
  const std::uint32_t pid = *status.pid;

  auto alive = is_process_alive(pid);
  if (!alive) return std::unexpected(alive.error());
  // The game ended by itself before the stop, so this is recorded as an exit and no signal is sent
  // to a pid that no longer belongs to it.
  if (!*alive) {
    auto stopped = stopped_launch_status(status, "Minecraft exited");
    conclude(manager, copy->generation, stopped, true, true);
    report_in_game(false);
    return stopped;
  }

  manager.stop_requested->store(true);
  launch::LaunchStatus stopping = status;
  stopping.phase = "stopping";
  stopping.step = "Stopping Minecraft";
  stopping.error.reset();
  if (auto stored = launch::set_launch_status(manager.status, stopping); !stored) {
    return std::unexpected(stored.error());
  }

  // The exit watcher records this end as a stop, not as a crash.
  note_user_stop(pid);
  // The stop has to be noted before the signal, since the watcher may see the process end at once.
  // If no signal could be delivered the note is withdrawn, so that a later end is not taken for a
  // stop.
  auto killed = stop_game_process(pid);
  if (!killed) forget_user_stop(pid);
  if (killed) {
    // While the job still waits for the window it concludes the launch itself.
    if (status.active) return stopping;
    auto stopped = stopped_launch_status(status, "Minecraft stopped");
    // Reached only when the copied status was already inactive, so just the stop flag is reset.
    conclude(manager, copy->generation, stopped, true, false);
    return stopped;
  }
  // The signal also fails when the game ended between the first liveness test and the kill. That
  // is the outcome the user wanted, so it is reported as stopped; the kill error is returned only
  // if the process is still there or cannot be tested.
  auto again = is_process_alive(pid);
  if (again && !*again) {
    auto stopped = stopped_launch_status(status, "Minecraft stopped");
    conclude(manager, copy->generation, stopped, true, true);
    return stopped;
  }
  return std::unexpected(killed.error());
}

// ---- status ----------------------------------------------------------------------------------

std::expected<launch::LaunchStatus, std::string> get_launch_status(core::AppHandle& app) {
  auto& manager = *app.states().launch;
  auto copy = copy_status(manager);
  if (!copy) return std::unexpected(copy.error());
  const launch::LaunchStatus& status = copy->status;
  // A status request can also change the state: if the process is gone in one of these two phases,
  // the launch is concluded here. In other phases the copy is returned without a liveness test.
  if (status.pid && (status.phase == "running" || status.phase == "stopping")) {
    auto alive = is_process_alive(*status.pid);
    if (!alive) return std::unexpected(alive.error());
    if (!*alive) {
      auto stopped = stopped_launch_status(
          status, status.phase == "stopping" ? "Minecraft stopped" : "Minecraft exited");
      if (conclude(manager, copy->generation, stopped, true, true)) return stopped;
      // Another launch was admitted meanwhile: report that one.
      auto now = manager.status->snapshot();
      if (!now) return std::unexpected(std::string(kLaunchStateUnavailable));
      return *now;
    }
  }
  return status;
}

// ---- launch logs -------------------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> live_launch_log_id(core::AppHandle& app) {
  auto status = app.states().launch->status->snapshot();
  if (!status) return std::unexpected(std::string(kLaunchStateUnavailable));
  // Empty when the status names no log. The id is read as stored, without testing whether the game
  // still runs.
  return status->log_id;
}

std::expected<void, std::string> clear_launch_logs(core::AppHandle& app,
                                                   const std::optional<std::string>& profile_id) {
  auto live = live_launch_log_id(app);
  if (!live) return std::unexpected(live.error());
  auto listed = list_launch_log_files(app.data_dir(), profile_id, *live);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& entry : *listed) {
    // Live sessions are passed over without an error. A failed deletion, by contrast, ends the
    // loop, and the logs deleted before it stay deleted.
    if (entry.session.status == "running" || entry.session.status == "launching") continue;
    if (auto deleted = delete_launch_log_at(app.data_dir(), entry.json_path); !deleted) {
      return deleted;
    }
  }
  return {};
}

std::expected<void, std::string> delete_launch_log(core::AppHandle& app, std::string_view id) {
  auto status = app.states().launch->status->snapshot();
  if (!status) return std::unexpected(std::string(kLaunchStateUnavailable));
  // A status without a log id compares unequal to any id, so it blocks nothing here.
  if (status->active && status->log_id == id) {
    return std::unexpected(
        std::string("The active launch log cannot be deleted while Minecraft is still launching."));
  }
  const std::filesystem::path data_dir = app.data_dir();
  auto json_path = launch_log_session_path(data_dir, id);
  if (!json_path) return delete_launch_log_files(data_dir, id);  // the not-found text
  auto session = read_launch_log_session(data_dir, *json_path);
  if (!session) return std::unexpected(session.error());
  // Runs before the status test below, so that the test judges the session as recovery leaves it
  // and not as it was first read from disk.
  recover_launch_log_session(data_dir, *json_path, *session, status->log_id);
  if (session->status == "launching" || session->status == "running") {
    return std::unexpected(
        std::string("Wait for Minecraft to exit before deleting its live launch log."));
  }
  return delete_launch_log_at(data_dir, *json_path);
}

// ---- handlers -----------------------------------------------------------------------------------

void respond_launch_status(core::CommandCall& call,
                           const std::expected<launch::LaunchStatus, std::string>& result) {
  if (!result) return core::respond_error(call, result.error());
  core::respond_json(call, core::to_json(*result));
}

void cmd_start_launch_active_version(core::CommandCall& call) {
  // Success means that the job thread has started, not that the game runs; later progress and
  // failures are seen through the launch status. No server is joined from here.
  if (auto started = start_launch(*call.app, std::nullopt); !started) {
    return core::respond_error(call, started.error());
  }
  core::respond_null(call);
}

void cmd_stop_active_launch(core::CommandCall& call) {
  respond_launch_status(call, stop_active_launch(*call.app));
}

void cmd_get_launch_status(core::CommandCall& call) {
  respond_launch_status(call, get_launch_status(*call.app));
}

void cmd_clear_launch_logs(core::CommandCall& call) {
  // Two layers: the outer result fails when the argument cannot be read, while the inner optional
  // is empty when none was given. Only the first is an error.
  auto profile_id = core::optional_arg<std::string>(call, "profileId");
  if (!profile_id) return core::respond_error(call, profile_id.error());
  if (auto cleared = clear_launch_logs(*call.app, *profile_id); !cleared) {
    return core::respond_error(call, cleared.error());
  }
  core::respond_null(call);
}

void cmd_delete_launch_log(core::CommandCall& call) {
  auto id = core::required_arg<std::string>(call, "sessionId");
  if (!id) return core::respond_error(call, id.error());
  if (auto deleted = delete_launch_log(*call.app, *id); !deleted) {
    return core::respond_error(call, deleted.error());
  }
  core::respond_null(call);
}

void cmd_read_launch_log(core::CommandCall& call) {
  auto id = core::required_arg<std::string>(call, "sessionId");
  if (!id) return core::respond_error(call, id.error());
  auto max_bytes = core::optional_arg<std::uint64_t>(call, "maxBytes");
  if (!max_bytes) return core::respond_error(call, max_bytes.error());
  // The live id is fetched for each request, because another launch may have replaced it since the
  // last one.
  auto live = live_launch_log_id(*call.app);
  if (!live) return core::respond_error(call, live.error());
  auto read = read_launch_log(call.app->data_dir(), *id, *max_bytes, *live);
  if (!read) return core::respond_error(call, read.error());
  core::respond_json(call, launch_log_content_json(*read));
}

void cmd_read_launch_log_from(core::CommandCall& call) {
  auto id = core::required_arg<std::string>(call, "sessionId");
  if (!id) return core::respond_error(call, id.error());
  // Unlike the size limit, the offset has no default: a call without it is answered with an error.
  auto offset = core::required_arg<std::uint64_t>(call, "offset");
  if (!offset) return core::respond_error(call, offset.error());
  auto max_bytes = core::optional_arg<std::uint64_t>(call, "maxBytes");
  if (!max_bytes) return core::respond_error(call, max_bytes.error());
  auto live = live_launch_log_id(*call.app);
  if (!live) return core::respond_error(call, live.error());
  auto read = read_launch_log_from(call.app->data_dir(), *id, *offset, *max_bytes, *live);
  if (!read) return core::respond_error(call, read.error());
  core::respond_json(call, launch_log_chunk_json(*read));
}

void cmd_list_launch_logs(core::CommandCall& call) {
  auto profile_id = core::optional_arg<std::string>(call, "profileId");
  if (!profile_id) return core::respond_error(call, profile_id.error());
  auto live = live_launch_log_id(*call.app);
  if (!live) return core::respond_error(call, live.error());
  auto sessions = list_launch_log_sessions(call.app->data_dir(), *profile_id, *live);
  if (!sessions) return core::respond_error(call, sessions.error());
  json::Writer w;
  // The array is opened before the loop, so a result without sessions is still answered with an
  // array and not with null.
  w.begin_array();
  for (const auto& session : *sessions) write_json(w, session);
  w.end_array();
  core::respond_json(call, w.take());
}

}  // namespace velmora::launch
