#include "launch/launch_job.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>

#include "app/lifecycle.hpp"
#include "launch/launch_pipeline.hpp"
#include "storage/paths.hpp"
#include "storage/settings.hpp"
#include "util/text.hpp"

namespace velmora::launch {

// ---- generations ---------------------------------------------------------------------------

std::shared_ptr<LaunchGate> launch_gate(const app::LaunchManager& manager) {
  static std::mutex gates_mutex;
  static std::map<const void*, std::shared_ptr<LaunchGate>> gates;
  std::lock_guard lock(gates_mutex);
  auto& gate = gates[manager.status.get()];
  if (!gate) gate = std::make_shared<LaunchGate>();
  return gate;
}

LaunchPublisher::LaunchPublisher(app::LaunchManager manager, std::uint64_t generation)
    : manager_(std::move(manager)), gate_(launch_gate(manager_)), generation_(generation) {}

void LaunchPublisher::publish(app::LaunchStatus status) const {
  std::lock_guard lock(gate_->mutex);
  if (gate_->generation != generation_) return;
  (void)app::set_launch_status(manager_.status, std::move(status));
}

app::LaunchStatus LaunchPublisher::current() const {
  return manager_.status->snapshot().value_or(app::LaunchStatus{});
}

void LaunchPublisher::clear_flags() const {
  std::lock_guard lock(gate_->mutex);
  if (gate_->generation != generation_) return;
  manager_.stop_requested->exchange(false);
  manager_.active->exchange(false);
}

bool LaunchPublisher::stop_requested() const { return manager_.stop_requested->load(); }

// ---- progress log ---------------------------------------------------------------------------

void log_launch_progress(const app::LaunchStatus& status, LaunchProgressLogState& state,
                         const LiveLaunchLog& live, std::chrono::steady_clock::time_point now) {
  const bool phase_changed = status.phase != state.last_phase;
  const bool step_changed = status.step != state.last_step;
  if (status.phase == "downloading") {
    if (!state.introduction_written) {
      write_launcher_line(live, kDownloadIntroduction);
      state.introduction_written = true;
    }
    float p = status.progress;
    if (std::isnan(p)) p = 0.0f;
    p = std::clamp(p, 0.0f, 1.0f);
    const double rounded = std::round(100.0 * static_cast<double>(p));
    const auto percent = static_cast<std::uint8_t>(std::clamp(rounded, 0.0, 255.0));
    const bool same = state.has_last_percent && state.last_percent == percent;
    if (!same && percent != 0) {
      const bool due = !state.last_progress_line_time || percent >= 100 ||
                       now - *state.last_progress_line_time >= std::chrono::milliseconds(750);
      if (due) {
        std::string line = "Download progress: " + std::to_string(percent) + "% done";
        if (status.downloaded_bytes != 0) {
          std::string sizes = util::format_byte_size(status.downloaded_bytes);
          if (status.total_bytes && *status.total_bytes != 0) {
            sizes += " / " + util::format_byte_size(*status.total_bytes);
          }
          line += " (" + sizes + ")";
        }
        write_launcher_line(live, line);
        state.has_last_percent = true;
        state.last_percent = percent;
        state.last_progress_line_time = now;
      }
    }
  } else {
    state.has_last_percent = false;
    state.last_progress_line_time.reset();
    // Every retry of a download gets its own line.
    if (step_changed && (phase_changed || status.phase == "starting" ||
                         status.phase == "preparing" || status.phase == "retrying")) {
      write_launcher_line(live, status.step);
    }
  }
  state.last_phase = status.phase;
  state.last_step = status.step;
}

float java_install_launch_progress(float p) {
  return std::clamp(0.05f + 0.2f * p, 0.05f, 0.25f);
}

float java_repair_launch_progress(float p) {
  return std::clamp(0.82f + 0.12f * p, 0.82f, 0.94f);
}

app::LaunchStatus java_progress_status(const LaunchLabels& labels,
                                       const app::ProgressUpdate& update, bool repair) {
  app::LaunchStatus s;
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

std::mutex threads_mutex;
std::condition_variable threads_changed;
std::size_t threads_running = 0;

std::mutex options_mutex;
std::optional<LaunchJobOptions> options_for_tests;

app::LaunchStatus ended(app::LaunchStatus s, std::string phase, std::string step, float progress,
                        std::optional<std::uint32_t> pid, std::optional<std::string> error) {
  s.active = false;
  s.phase = std::move(phase);
  s.step = std::move(step);
  s.progress = progress;
  s.pid = pid;
  s.error = std::move(error);
  return s;
}

}  // namespace

LaunchThreadCount::LaunchThreadCount() {
  std::lock_guard lock(threads_mutex);
  ++threads_running;
}

LaunchThreadCount::~LaunchThreadCount() {
  std::lock_guard lock(threads_mutex);
  --threads_running;
  threads_changed.notify_all();
}

std::size_t running_launch_threads() {
  std::lock_guard lock(threads_mutex);
  return threads_running;
}

bool wait_for_launch_threads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(threads_mutex);
  return threads_changed.wait_for(lock, timeout, [] { return threads_running == 0; });
}

void set_launch_job_options_for_tests(std::optional<LaunchJobOptions> options) {
  std::lock_guard lock(options_mutex);
  options_for_tests = std::move(options);
}

LaunchJobOptions launch_job_options() {
  std::lock_guard lock(options_mutex);
  return options_for_tests.value_or(LaunchJobOptions{});
}

// ---- the job ----------------------------------------------------------------------------------

void run_launch_job(app::AppHandle& app, std::optional<std::string> join_server,
                    LaunchPublisher publisher, LaunchJobOptions options) {
  LaunchThreadCount counted;
  auto started = prepare_launch(app, join_server, publisher);
  join_server.reset();

  if (!started) {
    // The presence service's in-game flag would drop here; that service is
    // not part of this build.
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
  {
    auto s = publisher.current();
    s.active = true;
    s.phase = "starting";
    s.step = "Waiting for Minecraft";
    s.progress = 0.98f;
    s.pid = pid;
    s.error.reset();
    publisher.publish(std::move(s));
  }

  auto wait = wait_for_game_window(pid, options.window_wait);
  if (wait) {
    if (publisher.stop_requested()) {
      publisher.publish(ended(publisher.current(), "stopped", "Launch stopped by user", 0.0f, pid,
                              std::nullopt));
      publisher.clear_flags();
      return;
    }
    publisher.publish(ended(publisher.current(), "running", "Minecraft window detected", 1.0f,
                            pid, std::nullopt));
    const auto settings =
        storage::load_launcher_settings(storage::launcher_settings_file_path(app.data_dir()));
    if (settings.window_action_on_launch == storage::WindowActionOnLaunch::BackgroundService) {
      app::BACKGROUND_MODE.store(true);
      app::AppHandle* handle = &app;
      app.run_on_main([handle] { app::close_ui_for_background_mode(*handle); });
    }
    publisher.clear_flags();
    return;
  }

  const bool stopped = publisher.stop_requested();
  auto s = publisher.current();
  auto alive_answer = is_process_alive(pid);
  const bool alive = alive_answer && *alive_answer;
  if (stopped) {
    publisher.publish(ended(std::move(s), "stopped", "Launch stopped by user",
                            alive ? 1.0f : 0.0f, pid, std::nullopt));
  } else if (alive) {
    publisher.publish(
        ended(std::move(s), "running", "Minecraft process detected", 1.0f, pid, std::nullopt));
  } else {
    publisher.publish(ended(std::move(s), "error", "Launch failed", 0.0f, pid, wait.error()));
  }
  publisher.clear_flags();
}

}  // namespace velmora::launch
