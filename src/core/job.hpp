// The one shape of background work: a job slot that admits one job of a kind
// at a time and carries its pause and cancel flags, generations so that a
// finished job never overwrites the status of a newer one, job threads and
// tasks that the process waits for at exit, and the failure kinds a job ends
// with.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/status_cell.hpp"

namespace velmora::core {

class AppHandle;

// ---- how a job's work ends -----------------------------------------------------------

// The text by which lower layers (downloads, installers) pass a user's cancel
// up through plain error texts; callers that must see it keep seeing it.
inline constexpr std::string_view kCancelledMarker = "__velmora_transfer_cancelled__";

struct JobError {
  enum class Kind { Failed, Cancelled };
  Kind kind = Kind::Failed;
  std::string text;  // the failure's text; the marker for a cancel

  bool cancelled() const { return kind == Kind::Cancelled; }
};

// Reads an error text from lower layers: the marker is a cancel, anything
// else a failure with that text.
JobError job_error(std::string text);
JobError cancelled_job_error();

// ---- admission, flags and generations ------------------------------------------------

// A ticket names one admitted job; the slot's generation moves on with every
// admission, so a ticket that is no longer current publishes nothing.
struct JobTicket {
  std::uint64_t generation = 0;
};

class JobSlot {
 public:
  // Shared with the commands that pause, resume, cancel or poll the job.
  const Flag running = make_flag();
  const Flag paused = make_flag();
  const Flag cancelled = make_flag();

  // Admits a job unless one is running: sets running, clears paused and
  // cancelled and starts a new generation, then runs `first` under the
  // slot's lock (typically storing the first status). A failing `first`
  // gives the admission back. Refused: `busy_text`.
  std::expected<JobTicket, std::string> admit(
      std::string_view busy_text,
      const std::function<std::expected<void, std::string>()>& first = {});

  // Runs fn under the slot's lock while `ticket` is still the newest
  // admission; false when a newer job was admitted.
  template <class F>
  bool if_current(JobTicket ticket, F&& fn) {
    std::lock_guard lock(mutex_);
    if (generation_ != ticket.generation) return false;
    fn();
    return true;
  }

  // The newest generation with fn run under the lock (for a caller that
  // concludes a job it did not start, e.g. a status poll that sees the game
  // gone).
  template <class F>
  auto with_generation(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(generation_);
  }

  // Ends the ticket's job while it is current: paused, cancelled, running
  // cleared, in that order.
  void finish(JobTicket ticket);

  // Moves the generation on without admitting (tests of stale publishers).
  void advance_generation_for_tests();

 private:
  std::mutex mutex_;
  std::uint64_t generation_ = 0;
};

// ---- work a restart of the launcher must not cut -------------------------------------------

// While the launcher's self-update has reserved its restart, no job slot
// admits a job and no uncut work begins: they answer kRestartPending.
inline constexpr std::string_view kRestartPending =
    "The launcher is restarting to install an update; try again in a moment.";

// Work without a job slot that a restart must not cut (a profile import or
// export), counted while the token lives.
class UncutWorkToken {
 public:
  UncutWorkToken(UncutWorkToken&& other) noexcept;
  UncutWorkToken& operator=(UncutWorkToken&&) = delete;
  ~UncutWorkToken();

 private:
  friend std::expected<UncutWorkToken, std::string> begin_uncut_work();
  UncutWorkToken() = default;
  bool held_ = false;
};
// Refused (kRestartPending) while a restart is reserved.
std::expected<UncutWorkToken, std::string> begin_uncut_work();
std::size_t uncut_work_count();

// Reserves the restart when `idle` (called under the same lock as every job
// admission and uncut work start) holds: from then on nothing new begins
// until release_restart(). False, and nothing reserved, when `idle` fails.
bool reserve_restart(const std::function<bool()>& idle);
void release_restart();
bool restart_reserved();

// ---- job threads and tasks -------------------------------------------------------------

// Counts a thread that belongs to a job (job bodies, their watchers and
// readers) for as long as the token lives.
class JobThreadToken {
 public:
  JobThreadToken();
  ~JobThreadToken();
  JobThreadToken(const JobThreadToken&);
  JobThreadToken& operator=(const JobThreadToken&) = delete;
};

// Runs `body` on a job thread of its own. Error: the thread could not start.
std::expected<void, std::string> start_job_thread(std::function<void()> body);

// Runs `body` on the application's asynchronous runtime, counted as a job.
void run_job_task(AppHandle& app, std::function<void()> body);

std::size_t running_job_threads();
// Waits until no job thread or task runs; false when `timeout` passed first.
bool wait_for_job_threads(std::chrono::milliseconds timeout);

}  // namespace velmora::core
