// The launch's status record, its managed state and its setter, with the
// copy of the last launch status that rich presence reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/job.hpp"
#include "core/status_cell.hpp"
#include "util/json.hpp"

namespace velmora::launch {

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
  // How this launch goes beside its phase, for the player to read ("Playing
  // offline: ..."); kept from the moment it is known to the launch's end.
  std::optional<std::string> notice;
  // The service's own text behind an error that is in the launcher's words.
  std::optional<std::string> error_detail;
  // The error asks the player to sign in again.
  bool sign_in_required = false;
  // Field-wise; progress compares as a float (0.0 == -0.0, NaN never equal).
  bool operator==(const LaunchStatus&) const = default;
};
void write_json(json::Writer& w, const LaunchStatus& s);

struct LaunchManager {
  core::Cell<LaunchStatus> status = core::make_cell(LaunchStatus{});
  // One launch at a time; its generations keep a finished launch, the stop
  // command and the status poll from concluding a newer launch.
  std::shared_ptr<core::JobSlot> job = std::make_shared<core::JobSlot>();
  core::Flag active = job->running;
  core::Flag stop_requested = job->cancelled;
};

// Stores a changed status; while the cell's lock is held it also updates the
// presence copy and tells the launch-status listener, so both see the
// records in the order they were stored.
core::SetResult set_launch_status(const core::Cell<LaunchStatus>& cell, LaunchStatus status);

// The last launch status stored, as rich presence reads it (none before the
// first changed launch status).
std::optional<LaunchStatus> presence_launch_state();

// Rich presence registers here (at wiring) to hear every stored launch status.
using LaunchStatusListener = std::function<void(const LaunchStatus&)>;
void set_launch_status_listener(LaunchStatusListener listener);

// Whether the player is in the game, for the presence service: true when the
// game has started, false when a launch fails or is stopped and when the game
// exits. The presence service registers at wiring.
using InGameListener = std::function<void(bool in_game)>;
void set_in_game_listener(InGameListener listener);
void report_in_game(bool in_game);

// The games this launcher started that still run (from the start of their
// output readers to the end of their exit watcher): the self-update waits
// for none to run before it restarts the launcher.
class RunningGameToken {
 public:
  RunningGameToken();
  ~RunningGameToken();
  RunningGameToken(const RunningGameToken&) = delete;
  RunningGameToken& operator=(const RunningGameToken&) = delete;
};
std::size_t running_game_count();

}  // namespace velmora::launch
