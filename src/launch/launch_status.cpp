/*
 * Keeps what other parts ask about a launch: the last changed status, whether the player is in the
 * game, and how many games run. A changed record passes from set_launch_status through
 * tell_presence to the copy and the listener. The in-game listener has its own mutex and the game
 * count is an atomic, so neither waits on a status update.
 */
#include "launch/launch_status.hpp"

#include <atomic>
#include <mutex>

#include "core/status_cell.hpp"

namespace velmora::launch {
namespace {

std::mutex g_presence_mutex;
std::optional<LaunchStatus> g_presence_copy;
LaunchStatusListener g_listener;
std::mutex g_in_game_mutex;
InGameListener g_in_game_listener;
std::atomic<std::size_t> g_running_games{0};

// Runs under the launch status lock, so that the presence copy and the
// listener follow the same order as the records.
void tell_presence(const LaunchStatus& next) {
  LaunchStatusListener listener;
  {
    std::lock_guard lock(g_presence_mutex);
    g_presence_copy = next;
    listener = g_listener;
  }
  // Called with g_presence_mutex released, so a listener may read presence_launch_state or
  // register another listener without deadlock. The launch status lock is still held, so a slow
  // listener delays other status changes.
  if (listener) listener(next);
}

}  // namespace

void write_json(json::Writer& w, const LaunchStatus& s) {
  w.begin_object();
  w.field("active", s.active);
  w.field("profile_id", s.profile_id);
  w.field("display_name", s.display_name);
  w.field("log_id", s.log_id);
  w.field("phase", s.phase);
  w.field("progress", s.progress);
  w.field("step", s.step);
  w.field("downloaded_bytes", s.downloaded_bytes);
  w.field("total_bytes", s.total_bytes);
  w.field("pid", s.pid);
  w.field("error", s.error);
  w.field("notice", s.notice);
  w.field("error_detail", s.error_detail);
  w.field("sign_in_required", s.sign_in_required);
  w.end_object();
}

core::SetResult set_launch_status(const core::Cell<LaunchStatus>& cell, LaunchStatus status) {
  return core::replace_status_unless_equal(cell, std::move(status), "Launch state is unavailable",
                                           tell_presence);
}

std::optional<LaunchStatus> presence_launch_state() {
  std::lock_guard lock(g_presence_mutex);
  return g_presence_copy;
}

// Replaces the earlier listener and does not replay the current status. A call that has already
// copied the old listener may still reach it after this returns.
void set_launch_status_listener(LaunchStatusListener listener) {
  std::lock_guard lock(g_presence_mutex);
  g_listener = std::move(listener);
}

void set_in_game_listener(InGameListener listener) {
  std::lock_guard lock(g_in_game_mutex);
  g_in_game_listener = std::move(listener);
}

void report_in_game(bool in_game) {
  InGameListener listener;
  {
    std::lock_guard lock(g_in_game_mutex);
    listener = g_in_game_listener;
  }
  if (listener) listener(in_game);
}

RunningGameToken::RunningGameToken() { ++g_running_games; }
RunningGameToken::~RunningGameToken() { --g_running_games; }
std::size_t running_game_count() { return g_running_games.load(); }

}  // namespace velmora::launch
