// Downloads in tests try again at once instead of waiting out the real
// back-off; the downloader tests that look at the back-off set their own.
#include <gtest/gtest.h>

#include "transfer/download.hpp"

namespace {

class QuickRetries : public ::testing::Environment {
 public:
  void SetUp() override {
    velmora::transfer::DownloadTiming timing;
    timing.wait = [](std::chrono::milliseconds) {};
    velmora::transfer::set_download_timing_for_tests(timing);
  }
};

[[maybe_unused]] const auto* const kQuickRetries =
    ::testing::AddGlobalTestEnvironment(new QuickRetries);

}  // namespace
