#include "core/job.hpp"

#include <condition_variable>
#include <system_error>
#include <thread>

#include "core/app_handle.hpp"
#include "core/startup_work.hpp"
#include "util/http.hpp"

namespace velmora::core {

JobError job_error(std::string text) {
  if (text == kCancelledMarker) return cancelled_job_error();
  return JobError{JobError::Kind::Failed, std::move(text)};
}

JobError cancelled_job_error() {
  return JobError{JobError::Kind::Cancelled, std::string(kCancelledMarker)};
}

std::expected<JobTicket, std::string> JobSlot::admit(
    std::string_view busy_text, const std::function<std::expected<void, std::string>()>& first) {
  // No job runs before the start-up clean-up: it could find what that clears.
  finish_startup_work();
  std::lock_guard lock(mutex_);
  if (running->exchange(true)) return std::unexpected(std::string(busy_text));
  paused->store(false);
  cancelled->store(false);
  const JobTicket ticket{++generation_};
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
  if (generation_ != ticket.generation) return;
  paused->store(false);
  cancelled->store(false);
  running->store(false);
}

void JobSlot::advance_generation_for_tests() {
  std::lock_guard lock(mutex_);
  ++generation_;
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
    return std::unexpected(std::string(e.what()));
  }
}

void run_job_task(AppHandle& app, std::function<void()> body) {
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
  return g_threads_changed.wait_for(lock, timeout, [] { return g_threads_running == 0; });
}

}  // namespace velmora::core
