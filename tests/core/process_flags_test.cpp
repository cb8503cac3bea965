// The launcher's end and the work it must not cut in half.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/process_flags.hpp"

namespace velmora::core {
namespace {

TEST(ExitHold, TheEndWaitsForHoldsAndNoneBeginsAfterIt) {
  APP_EXITING.store(false);
  auto hold = hold_exit();
  ASSERT_TRUE(hold);
  announce_app_exit();
  // Nothing of that kind begins once the end is announced.
  EXPECT_FALSE(hold_exit());

  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  std::thread end([&] {
    wait_for_exit_holds();
    saw_release.store(released.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the end start waiting
  released.store(true);
  hold.reset();
  end.join();
  EXPECT_TRUE(saw_release.load());

  APP_EXITING.store(false);
  auto again = hold_exit();
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace velmora::core
