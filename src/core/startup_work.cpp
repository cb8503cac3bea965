/*
 * Keeps one deferred job behind a mutex and lets whichever thread asks first run it, while others
 * wait on a condition variable until that run ends.
 */
#include "core/startup_work.hpp"

#include <condition_variable>
#include <mutex>

namespace velmora::core {

namespace {

std::mutex g_mutex;
std::condition_variable g_done;
std::function<void()> g_pending;
bool g_running = false;

}  // namespace

void defer_startup_work(std::function<void()> work) {
  std::lock_guard lock(g_mutex);
  g_pending = std::move(work);
}

void finish_startup_work() {
  std::unique_lock lock(g_mutex);
  g_done.wait(lock, [] { return !g_running; });
  if (!g_pending) return;
  auto work = std::move(g_pending);
  g_pending = nullptr;
  g_running = true;
  // The job runs unlocked, so it may itself call defer_startup_work without deadlock.
  lock.unlock();
  try {
    work();
  } catch (...) {
    // A sweep that fails leaves files behind, never its waiters waiting.
  }
  lock.lock();
  g_running = false;
  g_done.notify_all();
}

}  // namespace velmora::core
