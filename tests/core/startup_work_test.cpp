// Start-up work handed over by the setup hook runs once: when first asked
// for, by whoever asks first, and every other asker waits for its end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/job.hpp"
#include "core/startup_work.hpp"

namespace velmora::core {
namespace {

TEST(StartupWork, RunsOnceWhenFirstAskedForAndNotBefore) {
  int runs = 0;
  defer_startup_work([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  finish_startup_work();
  finish_startup_work();
  EXPECT_EQ(runs, 1);
  // Nothing handed over: nothing to run or wait for.
  finish_startup_work();
  EXPECT_EQ(runs, 1);
}

TEST(StartupWork, AnAskerWhileItRunsReturnsOnlyAfterItsEnd) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<bool> done{false};
  defer_startup_work([&] {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    done = true;
  });
  std::thread runner([] { finish_startup_work(); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  }
  bool seen_done = false;
  std::thread asker([&] {
    finish_startup_work();
    seen_done = done.load();
  });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  runner.join();
  asker.join();
  EXPECT_TRUE(seen_done);
}

TEST(StartupWork, AJobIsAdmittedOnlyAfterIt) {
  bool ran = false;
  defer_startup_work([&] { ran = true; });
  JobSlot slot;
  ASSERT_TRUE(slot.admit("busy"));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace velmora::core
