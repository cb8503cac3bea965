/*
 * Decides when jobs and uncut work may start, and counts both uncut work and job threads.
 * Admissions, uncut work and the restart reservation share one mutex, so a reservation and a new
 * start cannot pass each other unseen. The thread count has its own mutex and condition variable,
 * on which wait_for_job_threads() waits for zero.
 */
#include "core/job.hpp"

#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "core/app_handle.hpp"
#include "core/startup_work.hpp"
#include "util/http.hpp"

namespace velmora::core {

JobError job_error(std::string text) {
  // Cancellation can arrive as plain text; the marker turns it back into its own kind.
  if (text == kCancelledMarker) return cancelled_job_error();
  return JobError{JobError::Kind::Failed, std::move(text)};
}

JobError cancelled_job_error() {
  return JobError{JobError::Kind::Cancelled, std::string(kCancelledMarker)};
}

namespace {

// Orders job admissions and uncut work starts against a restart reservation.
std::mutex g_restart_mutex;
bool g_restart_reserved = false;
std::size_t g_uncut_work = 0;

}  // namespace

std::expected<JobTicket, std::string> JobSlot::admit(
    std::string_view busy_text, const std::function<std::expected<void, std::string>()>& first) {
  // No job runs before the start-up clean-up: it could find what that clears.
  finish_startup_work();
  // Held until running is set, so reserve_restart() cannot slip in between the check and the
  // admission. The order is this lock first, then the slot's own.
  std::lock_guard restart_lock(g_restart_mutex);
  std::lock_guard lock(mutex_);
  if (running->load()) return std::unexpected(std::string(busy_text));
  if (g_restart_reserved) return std::unexpected(std::string(kRestartPending));
  running->store(true);
  paused->store(false);
  cancelled->store(false);
  const JobTicket ticket{++generation_};
  // Runs with both locks held, so it must not call begin_uncut_work() or restart_reserved(), which
  // take the restart mutex again.
  if (first) {
    if (auto done = first(); !done) {
      // No job will run to clear the flag: give the admission back.
      running->store(false);
      return std::unexpected(done.error());
    }
  }
  return ticket;
}

void JobSlot::finish(JobTicket ticket) {
  std::lock_guard lock(mutex_);
  // A stale ticket changes nothing: a second finish with ticket 4 cannot clear the flags of job 5.
  if (generation_ != ticket.generation) return;
  paused->store(false);
  cancelled->store(false);
  running->store(false);
}

void JobSlot::advance_generation_for_tests() {
  std::lock_guard lock(mutex_);
  ++generation_;
}

// The source gives up its hold, so the count drops once however often the token is moved.
UncutWorkToken::UncutWorkToken(UncutWorkToken&& other) noexcept
    : held_(std::exchange(other.held_, false)) {}

UncutWorkToken::~UncutWorkToken() {
  if (!held_) return;
  std::lock_guard lock(g_restart_mutex);
  --g_uncut_work;
}

std::expected<UncutWorkToken, std::string> begin_uncut_work() {
  std::lock_guard lock(g_restart_mutex);
  if (g_restart_reserved) return std::unexpected(std::string(kRestartPending));
  ++g_uncut_work;
  UncutWorkToken token;
  token.held_ = true;
  return token;
}

std::size_t uncut_work_count() {
  std::lock_guard lock(g_restart_mutex);
  return g_uncut_work;
}

bool reserve_restart(const std::function<bool()>& idle) {
  std::lock_guard lock(g_restart_mutex);
  // The idle callback runs under the restart mutex, which keeps its answer true for admissions
  // until the flag is set. It must not take that mutex itself; an empty callback counts as idle.
  if (g_uncut_work != 0 || (idle && !idle())) return false;
  g_restart_reserved = true;
  return true;
}

void release_restart() {
  std::lock_guard lock(g_restart_mutex);
  g_restart_reserved = false;
}

bool restart_reserved() {
  std::lock_guard lock(g_restart_mutex);
  return g_restart_reserved;
}

namespace {

std::mutex g_threads_mutex;
std::condition_variable g_threads_changed;
std::size_t g_threads_running = 0;

}  // namespace

JobThreadToken::JobThreadToken() {
  std::lock_guard lock(g_threads_mutex);
  ++g_threads_running;
}

// A copy counts as one more, since its destructor will subtract one too.
JobThreadToken::JobThreadToken(const JobThreadToken&) : JobThreadToken() {}

JobThreadToken::~JobThreadToken() {
  std::lock_guard lock(g_threads_mutex);
  --g_threads_running;
  g_threads_changed.notify_all();
}

std::expected<void, std::string> start_job_thread(std::function<void()> body) {
  try {
    // The token is taken before the thread exists, so a wait that begins
    // right after this call already sees the job.
    auto token = std::make_shared<JobThreadToken>();
    std::thread([token, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // the body's captures go before the count drops
      util::release_thread_tls_state();
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    // When the thread cannot be created, the body never runs and unwinding has already released
    // the token, so the count is back where it was.
    return std::unexpected(std::string(e.what()));
  }
}

void run_job_task(AppHandle& app, std::function<void()> body) {
  // Taken before the task is handed over, so a task still waiting to run is counted. Copies of the
  // closure share this one token.
  auto token = std::make_shared<JobThreadToken>();
  app.spawn_task([token, body = std::move(body)]() mutable {
    body();
    body = nullptr;
  });
}

std::size_t running_job_threads() {
  std::lock_guard lock(g_threads_mutex);
  return g_threads_running;
}

bool wait_for_job_threads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_threads_mutex);
  // True at once when nothing runs; false when the timeout passes with jobs still counted.
  return g_threads_changed.wait_for(lock, timeout, [] { return g_threads_running == 0; });
}

}  // namespace velmora::core
