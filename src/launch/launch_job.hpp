// The launch job: from an admitted launch to a running game. Preparation
// (account, active profile, loader metadata, merged version JSON, settings,
// the launch log session), the pipeline (content checks, tuning, Java runtime,
// files and their parallel download, natives, command line, process start,
// the game's output readers and exit watcher), the window wait, background
// mode, and the launcher lines and progress mapping the launch reports with.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/managed_states.hpp"
#include "launch/game_process.hpp"
#include "launch/launch_logs.hpp"
#include "launch/launch_status.hpp"
#include "storage/accounts.hpp"
#include "storage/installed_versions.hpp"
#include "transfer/transfer.hpp"
#include "util/json.hpp"

namespace velmora::launch {

// Stores statuses of one launch generation (ignored once another was admitted).
class LaunchPublisher {
 public:
  LaunchPublisher(launch::LaunchManager manager, core::JobTicket ticket);
  // set_launch_status while the generation is current; its error is dropped.
  void publish(launch::LaunchStatus status) const;
  // The current record, or the initial one when the cell is unavailable.
  launch::LaunchStatus current() const;
  // Clears stop_requested, then active, while the generation is current.
  void clear_flags() const;
  bool stop_requested() const;
  const launch::LaunchManager& manager() const { return manager_; }
  // From now on every status this launch stores carries `notice` (one that
  // brings its own keeps it). Copies of the publisher share it.
  void set_notice(std::string notice) const;

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<std::string> notice;
  };
  launch::LaunchManager manager_;
  core::JobTicket ticket_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// ---- progress log and mapping --------------------------------------------------------------

struct LaunchProgressLogState {
  std::string last_phase;
  std::string last_step;
  std::optional<std::chrono::steady_clock::time_point> last_progress_line_time;
  bool has_last_percent = false;
  std::uint8_t last_percent = 0;
  bool introduction_written = false;
};

inline constexpr std::string_view kDownloadIntroduction =
    "Downloading required version assets and libraries so this profile becomes launchable.";

// Turns one status about to be stored into the launch log's introduction,
// "Download progress: {}% done (current file {})" lines (at most one per 750 ms unless
// 100 %) and step lines. Never fails.
void log_launch_progress(
    const launch::LaunchStatus& status, LaunchProgressLogState& state, const LiveLaunchLog& live,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// 0.05 + 0.2 p clamped to 0.05..0.25, and 0.82 + 0.12 p clamped to 0.82..0.94.
float java_install_launch_progress(float p);
float java_repair_launch_progress(float p);

// The launch's own values copied into its statuses.
struct LaunchLabels {
  std::string profile_id;
  std::string display_name;
  std::optional<std::string> log_id;
};
// The status of a Java install (or repair) report: active, the labels, the
// report's phase, step and bytes, the mapped progress.
launch::LaunchStatus java_progress_status(const LaunchLabels& labels,
                                          const transfer::ProgressUpdate& update, bool repair);

// ---- preparation and job -----------------------------------------------------------------

// The prepared profile of one launch.
struct PreparedLaunchProfile {
  storage::Account account;
  storage::InstalledVersion installed_version;
  std::filesystem::path profile_dir;
  std::vector<std::filesystem::path> library_roots;
  json::Value version_json;
};

// What tests may replace; the defaults are the real thing.
struct LaunchJobOptions {
  WindowWaitOptions window_wait;
};

// Prepares and starts the game: its process id, or the error text (after a
// pipeline failure also written to the launch log, the session "failed").
std::expected<std::uint32_t, std::string> prepare_launch(
    core::AppHandle& app, const std::optional<std::string>& join_server,
    const LaunchPublisher& publisher);

// The body of the launch job thread: preparation, the window wait, the final
// status, background mode, then the flags cleared.
void run_launch_job(core::AppHandle& app, std::optional<std::string> join_server,
                    LaunchPublisher publisher, LaunchJobOptions options = {});

// ---- the game's end -------------------------------------------------------------------------

// Stops the user asked for, by the game's process id: the stop command notes
// one before it ends the game (and forgets it when that failed); the exit
// watcher takes it. The watcher has not reaped the process yet, so its id
// cannot have been reused meanwhile.
void note_user_stop(std::uint32_t pid);
void forget_user_stop(std::uint32_t pid);
bool take_user_stop(std::uint32_t pid);

// How the launch log records a game that ended with `code`: a stop the user
// asked for is "stopped" with "Minecraft was stopped by the user (exit code
// {}).", else "exited" (code 0) or "crashed" with "Minecraft process exited
// with code {}.". The line has no "[Launcher] " prefix and no line feed.
struct GameEndRecord {
  std::string status;
  std::string line;
};
GameEndRecord game_end_record(std::int32_t code, bool stopped_by_user);

// After background mode: window "main" shown, unminimised and focused when it
// exists, else built again from the configuration (then shown and focused).
// The text for standard error when that failed: "Could not recreate launcher
// UI after Minecraft exit: {}" or "Could not recreate launcher UI: no window
// config found.".
std::optional<std::string> restore_launcher_window(core::AppHandle& app);

// Test hook: options handed to the jobs that start_launch starts.
void set_launch_job_options_for_tests(std::optional<LaunchJobOptions> options);
LaunchJobOptions launch_job_options();

}  // namespace velmora::launch
