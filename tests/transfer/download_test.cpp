// The transfer building blocks, the streaming downloader and its worker pool,
// against a local fake server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/status_cell.hpp"
#include "fakes/fake_server.hpp"
#include "small_disk.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "transfer/download.hpp"
#include "transfer/transfer.hpp"
#include "util/fs.hpp"
#include "versions/install_status.hpp"

namespace velmora::transfer {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::FakeServer;
using testing::RecordedRequest;
using Clock = std::chrono::steady_clock;

// The ull suffix on the first factor makes the whole product 64-bit, so values such as 6 * kGiB in
// the tables below do not overflow.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Repeats 23 consecutive characters from the seed on, so the default gives a to w over and over.
// The period does not divide the chunk sizes used here (1000 mod 23 is 11, 4096 mod 23 is 2), so a
// chunk that is lost or written twice shows up in a content comparison as well as in the length.
std::string body_of(std::size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i % 23));
  return s;
}

// Makes the missing parent folders and replaces what the file held. The stream is a temporary, so
// it is flushed and closed before the function returns and the test can read or measure the file
// at once.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::shared_ptr<util::HttpClient> client() {
  return *util::HttpClient::build(util::HttpClientOptions{"VelmoraClient/1"});
}

// One moment another thread reaches (a request arrives, a chunk is read),
// waited for with a bound so that a fault fails the test instead of holding
// it. Held by a shared pointer: the signalling thread may still be leaving
// when the waiter has gone on.
class Reached {
 public:
  // May be called many times and from several threads: the exchange lets only the first call
  // through, because a second set_value on the same promise throws.
  void mark() {
    if (!marked_.exchange(true)) promise_.set_value();
  }
  // Gives false when 30 seconds pass without mark(). Waiting does not use the future up, so a
  // moment reached before the call is seen too.
  bool wait() { return future_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

 private:
  std::atomic<bool> marked_ = false;
  // Must stay declared before future_: members are initialised in the order of declaration, and
  // future_ is taken from this promise.
  std::promise<void> promise_;
  std::future<void> future_ = promise_.get_future();
};

// ---- control and sizing -------------------------------------------------------------------

TEST(TransferControlTest, PauseCheckpointWithoutPause) {
  // A control made by default has both flags clear. The checkpoint then answers false, meaning
  // that it did not have to wait; true is kept for a wait that ended in a resume.
  TransferControl control;
  const auto none = wait_while_paused(control);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(check_transfer_cancelled(control).has_value());
  control.cancelled->store(true);
  EXPECT_EQ(wait_while_paused(control).error(), kTransferCancelled);
  EXPECT_EQ(check_transfer_cancelled(control).error(), "__velmora_transfer_cancelled__");
  EXPECT_TRUE(is_transfer_cancelled(check_transfer_cancelled(control).error()));
  // The marker is compared as a whole: one trailing space is enough to make it an ordinary error
  // text.
  EXPECT_FALSE(is_transfer_cancelled("__velmora_transfer_cancelled__ "));
}

// Nobody clears the paused flag here, so the call can only return because the cancel is looked at
// before, or during, the wait for a resume.
TEST(TransferControlTest, PausedAndCancelledReturnsAtOnce) {
  TransferControl control;
  control.paused->store(true);
  control.cancelled->store(true);
  const auto start = Clock::now();
  EXPECT_EQ(wait_while_paused(control).error(), kTransferCancelled);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST(TransferControlTest, ResumeEndsTheWaitWithTrue) {
  TransferControl control;
  control.paused->store(true);
  std::thread resumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    control.paused->store(false);
  });
  const auto start = Clock::now();
  auto waited = wait_while_paused(control);
  const auto took = Clock::now() - start;
  resumer.join();
  ASSERT_TRUE(waited.has_value());
  // True tells the caller that a pause took place, which is what lets a download report that it is
  // resuming.
  EXPECT_TRUE(*waited);
  EXPECT_GE(took, std::chrono::milliseconds(400));
}

// The order in the canceller matters: were paused cleared first, the waiter could wake in between,
// find no cancel and go on as after a resume.
TEST(TransferControlTest, CancelDuringPauseGivesMarker) {
  TransferControl control;
  control.paused->store(true);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    control.cancelled->store(true);  // cancel sets cancelled before clearing paused
    control.paused->store(false);
  });
  auto waited = wait_while_paused(control);
  canceller.join();
  EXPECT_EQ(waited.error(), kTransferCancelled);
}

// The flag is set after the control was made, so the test passes only if the control holds the
// caller's flags themselves and not a copy of their values.
TEST(TransferControlTest, SharedFlagsReachTheJob) {
  auto paused = core::make_flag();
  auto cancelled = core::make_flag();
  const auto control = TransferControl::shared(paused, cancelled);
  cancelled->store(true);
  EXPECT_FALSE(check_transfer_cancelled(control).has_value());
}

// The cap depends on both inputs. With 16 processors it falls from 8 at 12 GiB to 6 at 6 GiB and
// to 1 at 3.5 GiB; with 2 processors it is 1 even at 16 GiB. Unknown memory gives 16 processors
// the same cap as 6 GiB does, not the highest one.
TEST(TransferSizingTest, HardwareCapTable) {
  struct Case {
    unsigned processors;
    std::optional<std::uint64_t> memory;
    std::uint64_t cap;
  };
  // The entry 3584ull << 20 is 3584 MiB, that is 3.5 GiB, which kGiB cannot express as a whole
  // multiple.
  const Case cases[] = {
      {16, 6 * kGiB, 6},     {16, 12 * kGiB, 8},   {16, 3584ull << 20, 1}, {2, 16 * kGiB, 1},
      {3, 16 * kGiB, 2},     {4, 4 * kGiB, 2},     {5, 7 * kGiB, 3},       {8, 8 * kGiB, 4},
      {9, 6 * kGiB, 4},      {12, 8 * kGiB, 5},    {13, 5 * kGiB, 6},      {0, 16 * kGiB, 2},
      {16, std::nullopt, 6}, {2, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hardware_download_cap(c.processors, c.memory), c.cap)
        << c.processors << " processors, memory " << c.memory.value_or(0);
  }
}

// The speed is the 4 MiB of the probe divided by the seconds it took: 4 / 0.1 is 40 MiB/s and
// gives one download, 4 / 0.05 is 80 MiB/s and gives two, 4 / 0.02 is 200 MiB/s and gives no cap.
// Counting a time of zero as 1 ms keeps the division defined.
TEST(TransferSizingTest, DiskCapFromProbeTime) {
  EXPECT_EQ(disk_download_cap(0.1), std::optional<std::uint64_t>(1));   // ~40 MiB/s
  EXPECT_EQ(disk_download_cap(0.05), std::optional<std::uint64_t>(2));  // ~80 MiB/s
  EXPECT_EQ(disk_download_cap(0.02), std::nullopt);                     // ~200 MiB/s
  EXPECT_EQ(disk_download_cap(0.0), std::nullopt);                      // counted as 1 ms
  // The arguments are the files wanted, the hardware cap and the disk cap. The smallest one wins,
  // an absent disk cap takes no part, and the result is at least 1 even when no file is wanted.
  EXPECT_EQ(combine_download_caps(0, 8, std::nullopt), 1u);
  EXPECT_EQ(combine_download_caps(1, 8, 2), 1u);
  EXPECT_EQ(combine_download_caps(10, 8, std::nullopt), 8u);
  EXPECT_EQ(combine_download_caps(10, 8, 2), 2u);
  EXPECT_EQ(combine_download_caps(3, 8, std::nullopt), 3u);
}

class TransferProbeTest : public testing::SandboxTest {
 protected:
  // The planted machine is state outside the fixture, so it is taken away here; left in place, it
  // would decide the worker counts of later tests in the same process.
  void TearDown() override {
    plant_machine_for_tests(std::nullopt);
    testing::SandboxTest::TearDown();
  }
};

// Each row goes through the whole calculation. For 50 files on 16 processors with 16 GiB the
// hardware allows 8; the middle disk speed lowers that to 2 and the slow one to 1. With only 5
// files wanted and a fast disk the answer is 5.
TEST_F(TransferProbeTest, WorkerCountFollowsPlantedProcessorsMemoryAndDiskSpeed) {
  const auto dir = root() / "runtime" / "nested";
  constexpr double kFast = 0.01, kMiddle = 0.05, kSlow = 0.1;  // seconds for the 4 MiB probe
  struct Case {
    std::uint64_t requested;
    unsigned processors;
    std::optional<std::uint64_t> memory;
    double probe_seconds;
    std::uint64_t workers;
  };
  // Rows that test processors or memory use the fast probe time, which sets no disk cap, so the
  // expected number comes from the hardware or from the number of files alone.
  const Case cases[] = {
      {50, 16, 16 * kGiB, kFast, 8},    {50, 16, 6 * kGiB, kFast, 6},  {50, 8, 16 * kGiB, kFast, 4},
      {50, 8, 6 * kGiB, kFast, 3},      {50, 4, 16 * kGiB, kFast, 2},  {50, 2, 16 * kGiB, kFast, 1},
      {50, 0, 16 * kGiB, kFast, 2},      // unknown processors count as 4
      {50, 16, 3 * kGiB, kFast, 1},      // short of memory
      {50, 16, std::nullopt, kFast, 6},  // memory unknown
      {50, 16, 16 * kGiB, kMiddle, 2},  {50, 16, 16 * kGiB, kSlow, 1}, {5, 16, 16 * kGiB, kFast, 5},
      {1, 16, 16 * kGiB, kFast, 1},     {0, 16, 16 * kGiB, kFast, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.requested << " files, " << c.processors << " processors, "
                 << c.memory.value_or(0) << " bytes, " << c.probe_seconds << " s");
    plant_machine_for_tests(PlantedMachine{c.processors, c.memory, c.probe_seconds});
    EXPECT_EQ(parallel_download_count(c.requested, dir), c.workers);
  }
  EXPECT_TRUE(fs::is_directory(dir));  // the probe created the folder
  // The probe has to remove its own scratch file, or it would stay behind in the folder that the
  // downloads fill.
  EXPECT_FALSE(fs::exists(dir / ".velmora-disk-probe.tmp"));
  EXPECT_TRUE(run_disk_write_probe(dir).has_value());

  // A folder that cannot be made: no probe, so no disk cap, even a slow one.
  write(root() / "file", "x");
  // The parent is a regular file, so no folder can be made below it whatever rights the test runs
  // with.
  EXPECT_FALSE(run_disk_write_probe(root() / "file" / "sub").has_value());
  // With a working probe this disk speed would cap the count at 1, as in the table above. The 8
  // expected below is the plain hardware cap and so shows that the planted time was not used.
  plant_machine_for_tests(PlantedMachine{16, 16 * kGiB, kSlow});
  EXPECT_EQ(parallel_download_count(50, root() / "file" / "sub"), 8u);
}

TEST(TransferDownloadTest, TemporaryNames) {
  EXPECT_EQ(part_path("/v/1.20.1-client.jar"), fs::path("/v/1.20.1-client.part"));
  EXPECT_EQ(part_path("/v/x.tar.gz"), fs::path("/v/x.tar.part"));
  EXPECT_EQ(part_path("/v/java"), fs::path("/v/java.part"));
  EXPECT_EQ(part_path("bin/java.exe"), part_path("bin/java.dll"));
}

// The band is filled in proportion: 0.16 + (0.72 - 0.16) * 50 / 100 is 0.44. More bytes than the
// total stop at the band's end, and an unknown or zero total gives the end at once, which also
// avoids dividing by zero.
TEST(TransferDownloadTest, BandProgress) {
  EXPECT_FLOAT_EQ(band_progress(0.16f, 0.72f, 50, 100), 0.44f);
  EXPECT_FLOAT_EQ(band_progress(0.16f, 0.72f, 150, 100), 0.72f);
  EXPECT_FLOAT_EQ(band_progress(0.72f, 0.92f, 10, std::nullopt), 0.92f);
  EXPECT_FLOAT_EQ(band_progress(0.72f, 0.92f, 10, 0), 0.92f);
}

// ---- the downloader ---------------------------------------------------------------------------

class TransferDownload : public testing::SandboxTest {
 protected:
  // The fixture does not make this folder. Tests that write nothing first rely on the download to
  // create it, and the test of reading into memory checks that it stays absent.
  fs::path target() const { return root() / "versions" / "1.20.1" / "1.20.1-client.jar"; }
  // Spelled out instead of asking part_path(), so the tests check the real name on disk.
  fs::path temp() const { return root() / "versions" / "1.20.1" / "1.20.1-client.part"; }

  // The target is the client jar whatever path is asked for, so requests for other paths in these
  // tests are judged by the same target and the same part file.
  DownloadSpec spec(std::string path, std::optional<std::uint64_t> size) {
    DownloadSpec s;
    s.url = server.url() + path;
    s.target = target();
    s.expected_size = size;
    return s;
  }

  // Runs the client jar download and records its reports.
  std::expected<void, std::string> run(
      const DownloadSpec& s, TransferControl& control,
      const std::function<void(const versions::InstallStatus&)>& also = {}) {
    // The band 0.16 to 0.72 is the source of the progress values expected below. The lock covers
    // only the push: the extra callback runs after it is released, so that it can call
    // reports_copy() without blocking on a mutex its own thread holds.
    return versions::pausable_download(*http, s, control, "Downloading Minecraft client", 0.16f,
                                       0.72f, [&](versions::InstallStatus st) {
                                         {
                                           std::lock_guard lock(mutex);
                                           reports.push_back(st);
                                         }
                                         if (also) also(st);
                                       });
  }

  // For reading while a download may still be adding reports. Once run() has returned, the tests
  // read the vector directly.
  std::vector<versions::InstallStatus> reports_copy() {
    std::lock_guard lock(mutex);
    return reports;
  }

  // Declared before the client, so the server is there first and is destroyed after the fixture
  // has let go of the client.
  FakeServer server;
  std::shared_ptr<util::HttpClient> http = client();
  std::mutex mutex;
  std::vector<versions::InstallStatus> reports;
};

TEST_F(TransferDownload, StreamsIntoPlaceWithReports) {
  const auto body = body_of(700'000);
  server.on("GET", "/client.jar", FakeResponse::text(body));
  TransferControl control;
  ASSERT_TRUE(run(spec("/client.jar", body.size()), control).has_value());
  EXPECT_EQ(velmora::testing::read_all(target()), body);
  EXPECT_FALSE(fs::exists(temp()));
  ASSERT_FALSE(reports.empty());
  // Reports may repeat a value but must not go back, and the last one has to land on the band's
  // end, not merely near it.
  float last = 0.0f;
  for (const auto& r : reports) {
    EXPECT_TRUE(r.active);
    EXPECT_EQ(r.phase, "downloading");
    EXPECT_EQ(r.step, "Downloading Minecraft client");
    EXPECT_EQ(r.total_bytes, std::optional<std::uint64_t>(body.size()));
    EXPECT_FALSE(r.profile_id.has_value());
    EXPECT_GE(r.progress, last);
    last = r.progress;
  }
  EXPECT_FLOAT_EQ(reports.back().progress, 0.72f);
  EXPECT_EQ(reports.back().downloaded_bytes, body.size());
}

// The check for a complete target comes before the check for a cancel: a file that is already
// there with the right size counts as success. It still gives one report at the band's end, so the
// progress display moves on although nothing was requested.
TEST_F(TransferDownload, CompleteTargetIsKeptEvenWhenCancelled) {
  write(target(), "12345");
  TransferControl control;
  control.cancelled->store(true);
  ASSERT_TRUE(run(spec("/client.jar", 5), control).has_value());
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].phase, "downloading");
  EXPECT_FLOAT_EQ(reports[0].progress, 0.72f);
  EXPECT_EQ(reports[0].downloaded_bytes, 5u);
  EXPECT_EQ(reports[0].total_bytes, std::optional<std::uint64_t>(5));
}

TEST_F(TransferDownload, IncompleteTargetsAreReplaced) {
  server.on("GET", "/client.jar", FakeResponse::text("fresh"));
  // Both ways of being incomplete: an empty file, and one of 14 bytes where 5 are expected.
  for (std::string old : {std::string(), std::string("stale-and-long")}) {
    write(target(), old);
    TransferControl control;
    ASSERT_TRUE(run(spec("/client.jar", 5), control).has_value()) << "old: " << old;
    EXPECT_EQ(velmora::testing::read_all(target()), "fresh");
  }
  EXPECT_EQ(server.requests().size(), 2u);
  // Without an expected size any non-empty file is complete.
  TransferControl control;
  // The file left by the loop is the one found here, which is why the number of requests stays at
  // two.
  ASSERT_TRUE(run(spec("/client.jar", std::nullopt), control).has_value());
  EXPECT_EQ(server.requests().size(), 2u);
}

// The server states no length, so the total can only come from the expected size. After the first
// 1000 of 4000 bytes the progress is 0.16 + 0.56 * 0.25, that is 0.30; with no total known, the
// first report would already stand at 0.72 and fail the check.
TEST_F(TransferDownload, NoContentLengthUsesExpectedSize) {
  auto response = FakeResponse::text(body_of(4000));
  response.no_content_length = true;
  response.drip_chunk = 1000;
  response.drip_interval = std::chrono::milliseconds(30);
  server.on("GET", "/client.jar", response);
  TransferControl control;
  ASSERT_TRUE(run(spec("/client.jar", 4000), control).has_value());
  ASSERT_GE(reports.size(), 2u);
  EXPECT_LT(reports.front().progress, 0.72f);
  EXPECT_GT(reports.front().progress, 0.16f);
  EXPECT_FLOAT_EQ(reports.back().progress, 0.72f);

  // An installer (no expected size, no length) reports its end value at once.
  reports.clear();
  // Needed for a second transfer: without an expected size, the file just downloaded would count
  // as complete and nothing would be fetched.
  fs::remove(target());
  TransferControl again;
  ASSERT_TRUE(versions::pausable_download(
                  *http, spec("/client.jar", std::nullopt), again, "Downloading loader installer",
                  0.72f, 0.92f, [&](versions::InstallStatus st) { reports.push_back(st); })
                  .has_value());
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) {
    EXPECT_FLOAT_EQ(r.progress, 0.92f);
    EXPECT_FALSE(r.total_bytes.has_value());
  }
}

TEST_F(TransferDownload, PauseHoldsAndResumeContinues) {
  auto response = FakeResponse::text(body_of(1000));
  response.drip_chunk = 500;
  response.drip_interval = std::chrono::milliseconds(50);
  server.on("GET", "/client.jar", response);
  TransferControl control;
  std::atomic<bool> paused_once = false;
  std::thread resumer;
  auto result = run(spec("/client.jar", 1000), control, [&](const versions::InstallStatus& st) {
    // The report made on resuming also has the phase downloading and 500 bytes. Without the
    // exchange it would pause the transfer again and assign to a thread that is still joinable,
    // which ends the program.
    if (st.phase == "downloading" && st.downloaded_bytes == 500 && !paused_once.exchange(true)) {
      control.paused->store(true);
      resumer = std::thread([&] {
        // Long compared with the 50 ms between chunks, so the second half of the body has time to
        // arrive. A downloader that kept reading through the pause would have added a report by
        // then.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // While paused nothing more was read: the pause report is the last.
        const auto so_far = reports_copy();
        // The two reports are the first chunk and the pause itself.
        EXPECT_EQ(so_far.size(), 2u);
        EXPECT_EQ(so_far.back().phase, "paused");
        control.paused->store(false);
      });
    }
  });
  // The thread refers to locals of this test and must be joined before any assertion can leave the
  // function; destroying a joinable thread ends the program.
  resumer.join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(velmora::testing::read_all(target()).size(), 1000u);
  std::vector<std::string> steps;
  for (const auto& r : reports) steps.push_back(r.phase + "|" + r.step);
  // The whole sequence is compared, so an additional or missing report fails as well. The second
  // and third entries describe no new data: both keep the 500 bytes and the progress 0.16 + 0.56 *
  // 500 / 1000, which is 0.44.
  const std::vector<std::string> expected = {"downloading|Downloading Minecraft client",
                                             "paused|Paused by user",
                                             "downloading|Resuming Downloading Minecraft client",
                                             "downloading|Downloading Minecraft client"};
  EXPECT_EQ(steps, expected);
  EXPECT_FLOAT_EQ(reports[1].progress, 0.44f);
  EXPECT_FLOAT_EQ(reports[2].progress, 0.44f);
  EXPECT_EQ(reports[1].downloaded_bytes, 500u);
}

// The old target has 10 bytes and 1000 are expected, so the download does start. It is cancelled
// with 400 bytes read, which must cost the partial file and leave the old target as it was.
TEST_F(TransferDownload, CancelWhilePausedLeavesTargetAndNoPart) {
  write(target(), "old target");
  auto response = FakeResponse::text(body_of(1000));
  response.drip_chunk = 400;
  response.drip_interval = std::chrono::milliseconds(50);
  server.on("GET", "/client.jar", response);
  TransferControl control;
  std::thread canceller;
  const auto result =
      run(spec("/client.jar", 1000), control, [&](const versions::InstallStatus& st) {
        // joinable() stays true until the join below, so it also serves as the sign that the
        // canceller was started and keeps a later report from starting another.
        if (st.phase == "downloading" && !control.paused->load() && !canceller.joinable()) {
          control.paused->store(true);
          canceller = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Set before paused is cleared, so that the waiting transfer cannot wake and carry on
            // in between.
            control.cancelled->store(true);
            control.paused->store(false);
          });
        }
      });
  canceller.join();
  EXPECT_EQ(result.error(), kTransferCancelled);
  EXPECT_EQ(velmora::testing::read_all(target()), "old target");
  EXPECT_FALSE(fs::exists(temp()));
}

// The target does not exist here, so the cancel counts, unlike with a complete target. It has to
// be noticed before the request and before the part file is opened.
TEST_F(TransferDownload, CancelBeforeRequestMakesNoTemporaryFile) {
  TransferControl control;
  control.cancelled->store(true);
  server.on("GET", "/client.jar", FakeResponse::text("abc"));
  EXPECT_EQ(run(spec("/client.jar", 3), control).error(), kTransferCancelled);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(temp()));
}

// Whatever sits under the temporary name (a part left by an earlier run, a
// link planted to somewhere else) is replaced, never written through.
TEST_F(TransferDownload, WhatSitsUnderTheTemporaryNameIsReplacedNotWrittenThrough) {
  server.on("GET", "/client.jar", FakeResponse::text("fresh"));
  const fs::path elsewhere = root() / "elsewhere.txt";
  // The first pass leaves an ordinary file under the temporary name, the second a symbolic link to
  // a file outside the folder.
  for (const bool link : {false, true}) {
    write(elsewhere, "keep me");
    // Removes a link itself and not the file it points to; a missing name is no error.
    fs::remove(temp());
    if (link) {
      fs::create_symlink(elsewhere, temp());
    } else {
      write(temp(), "left over from an earlier run, longer than the answer");
    }
    TransferControl control;
    ASSERT_TRUE(run(spec("/client.jar", 5), control).has_value()) << link;
    EXPECT_EQ(velmora::testing::read_all(target()), "fresh") << link;
    // symlink_status looks at the name itself. A plain exists() follows links and would report a
    // link whose destination is missing as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp()))) << link;
    // Writing through the link would have changed this file, even though the target would read
    // correctly.
    EXPECT_EQ(velmora::testing::read_all(elsewhere), "keep me") << link;
    // Reading the target follows links, so the content check alone would not notice a link that
    // had been renamed into place.
    EXPECT_FALSE(fs::is_symlink(target())) << link;
    // The file has the expected 5 bytes and would otherwise be kept as complete, leaving the
    // second pass with nothing to download.
    fs::remove(target());
  }
}

TEST_F(TransferDownload, CutShortBodyFailsCleanly) {
  write(target(), "old");
  auto response = FakeResponse::text(body_of(300'000));
  // The full length is announced but the connection ends after 100,000 bytes, so the error comes
  // from reading the body and not from the size check that follows a whole answer.
  response.cut_after = 100'000;
  server.on("GET", "/client.jar", response);
  TransferControl control;
  const auto result = run(spec("/client.jar", 300'000), control);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("error decoding response body: ")) << result.error();
  EXPECT_EQ(velmora::testing::read_all(target()), "old");
  EXPECT_FALSE(fs::exists(temp()));
}

// The server states the true length of its 99 bytes, so for HTTP the answer is whole. Only the
// comparison with the expected size finds the missing byte.
TEST_F(TransferDownload, ShortBodyIsASizeMismatch) {
  server.on("GET", "/client.jar", FakeResponse::text(body_of(99)));
  TransferControl control;
  EXPECT_EQ(run(spec("/client.jar", 100), control).error(),
            "Downloaded file size mismatch for " + target().string() +
                ": expected 100 bytes, got 99 bytes.");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(temp()));

  auto runtime = spec("/client.jar", 100);
  // Replaces the word file in the message, so that a caller can say what sort of file was wrong;
  // the rest of the text stays the same.
  runtime.mismatch_kind = "Java runtime file";
  // A null control is allowed and means that this download can be neither paused nor cancelled.
  EXPECT_EQ(download_file(*http, runtime, nullptr).error(),
            "Downloaded Java runtime file size mismatch for " + target().string() +
                ": expected 100 bytes, got 99 bytes.");
}

TEST_F(TransferDownload, NotFoundGivesStatusTextAndRemovesOldPart) {
  // The leftover must go even though the request fails and no new body takes its place.
  write(temp(), "left over from an earlier run");
  TransferControl control;
  const auto s = spec("/missing.jar", 10);
  EXPECT_EQ(run(s, control).error(),
            "HTTP status client error (404 Not Found) for url (" + s.url + ")");
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_FALSE(fs::exists(target()));
}

// The expected digest is in upper case and the error text below gives the actual one in lower
// case, so the comparison has to ignore case.
TEST_F(TransferDownload, DigestsAreCheckedWhileStreaming) {
  server.on("GET", "/client.jar", FakeResponse::text("hello world"));
  // sha1("hello world"), upper case as some documents write it
  const std::string sha1 = "2AAE6C35C94FCFB415DBE95F408B9CE91EE846ED";
  const std::string sha256 = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";
  auto good = spec("/client.jar", 11);
  good.sha1 = sha1;
  good.sha256 = sha256;
  ASSERT_TRUE(download_file(*http, good, nullptr).has_value());
  EXPECT_EQ(velmora::testing::read_all(target()), "hello world");

  // Takes the good file away, so that it cannot be kept as complete and the body is fetched and
  // hashed again.
  fs::remove(target());
  auto bad = spec("/client.jar", 11);
  // The size is right, so the digest alone can refuse this body.
  bad.sha1 = "0000000000000000000000000000000000000000";
  EXPECT_EQ(download_file(*http, bad, nullptr).error(),
            "Downloaded file SHA-1 mismatch for " + target().string() +
                ": expected 0000000000000000000000000000000000000000, got "
                "2aae6c35c94fcfb415dbe95f408b9ce91ee846ed.");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(temp()));

  // A bad download never replaces a file that was there.
  write(target(), "previous!!");
  auto bad256 = spec("/client.jar", 11);
  bad256.sha256 = std::string(64, 'f');
  const auto result = download_file(*http, bad256, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Downloaded file SHA-256 mismatch for "))
      << result.error();
  EXPECT_EQ(velmora::testing::read_all(target()), "previous!!");
  EXPECT_FALSE(fs::exists(temp()));
}

// Checks the variant that reports plain progress updates instead of an install status. It uses the
// caller's band, 0.1 to 0.9, and must also finish exactly on its end.
TEST_F(TransferDownload, ContentProgressReports) {
  server.on("GET", "/mod.jar", FakeResponse::text(body_of(2000)));
  DownloadSpec s = spec("/mod.jar", std::nullopt);
  s.target = root() / "mods" / "mod.jar";
  s.keep = KeepRule::AnyNonEmpty;
  std::vector<ProgressUpdate> updates;
  TransferControl control;
  ASSERT_TRUE(download_with_progress(*http, s, control, "Downloading mod", 0.1f, 0.9f,
                                     [&](ProgressUpdate u) { updates.push_back(std::move(u)); })
                  .has_value());
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().step, "Downloading mod");
  EXPECT_FLOAT_EQ(updates.back().progress, 0.9f);
  EXPECT_EQ(updates.back().downloaded_bytes, 2000u);
  // Any existing non-empty file is kept whatever its length.
  write(s.target, "short");
  // The 5 bytes on disk now contradict the expected size. Under the default rule the file would be
  // replaced; AnyNonEmpty keeps it.
  s.expected_size = 2000;
  ASSERT_TRUE(
      download_with_progress(*http, s, control, "Downloading mod", 0.1f, 0.9f, [](ProgressUpdate) {
      }).has_value());
  EXPECT_EQ(velmora::testing::read_all(s.target), "short");
}

// ---- faults: retries, stalls and cancels while waiting ----------------------------------------

// Records the back-offs instead of waiting them out; restores the suite's
// quick timing afterwards.
class TransferFaults : public TransferDownload {
 protected:
  void SetUp() override {
    TransferDownload::SetUp();
    // Saved before the first change, because the timing is shared by all downloads in the process
    // and not held by the fixture.
    previous_ = download_timing();
    use_timing(DownloadTiming{});
  }
  void TearDown() override {
    // Has to happen before the fixture is gone: the installed wait function captures this and
    // would otherwise be called on a destroyed object.
    set_download_timing_for_tests(previous_);
    TransferDownload::TearDown();
  }
  // Takes the timing by value and replaces only its wait function, so a test can set a stall limit
  // or its own back-offs and still have the waits recorded.
  void use_timing(DownloadTiming timing) {
    timing.wait = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex);
      waits.push_back(d);
      // Runs with the mutex held, so the hook must not call waits_copy() or reports_copy(): the
      // mutex is not recursive and the thread would block on itself.
      if (on_wait) on_wait();
    };
    set_download_timing_for_tests(timing);
  }
  // Serves `fault` to the first `failures` requests, then `body`.
  void serve_after_faults(const std::string& body, FakeResponse fault, int failures) {
    server.on("GET", "/client.jar", [this, body, fault, failures](const RecordedRequest&) {
      // The count goes up before the comparison: with failures at 1, the first request gets the
      // fault and the second the body. It carries on across calls, so a test that serves several
      // faults sets served_ back to 0 itself.
      return ++served_ <= failures ? fault : FakeResponse::text(body);
    });
  }
  std::vector<std::chrono::milliseconds> waits_copy() {
    std::lock_guard lock(mutex);
    return waits;
  }

  // Guarded by the mutex inherited from the base fixture, the same one that guards the reports.
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> on_wait;
  std::atomic<int> served_ = 0;

 private:
  DownloadTiming previous_;
};

using std::chrono::milliseconds;

// Each fault is served once and then the right body, so every row must end in success after two
// requests and a single wait of 1000 ms.
TEST_F(TransferFaults, TransientFailuresAreTriedAgainAndSaidSo) {
  const std::string body = body_of(300'000);
  auto cut = FakeResponse::text(body);
  cut.cut_after = 1000;  // full length announced, connection dropped
  auto cut_chunked = FakeResponse::text(body);
  // Without a stated length, the cut shows only in the missing end of the chunked body, not in a
  // count of bytes.
  cut_chunked.no_content_length = true;
  cut_chunked.cut_after = 1000;
  auto stalled = FakeResponse::text(body);
  stalled.drip_chunk = 1000;
  // Far longer than the 300 ms stall limit set below, so the limit ends the attempt after the
  // first 1000 bytes.
  stalled.drip_interval = std::chrono::seconds(20);
  std::string altered = body;
  // Flips one bit in the middle. The length stays right, so this row also needs a SHA-1 to be
  // noticed.
  altered[150'000] ^= 1;
  struct Case {
    const char* name;
    FakeResponse fault;
    bool with_sha1;
    std::string reason_start;
  };
  const Case cases[] = {
      {"503", FakeResponse::text("busy", 503), false,
       "HTTP status server error (503 Service Unavailable) for url ("},
      {"502", FakeResponse::text("bad gateway", 502), false,
       "HTTP status server error (502 Bad Gateway)"},
      {"429", FakeResponse::text("slow down", 429), false,
       "HTTP status client error (429 Too Many Requests)"},
      {"dropped connection", cut, false, "error decoding response body: "},
      {"chunked body cut short", cut_chunked, false, "error decoding response body: "},
      {"short body", FakeResponse::text(body.substr(0, 299'999)), false,
       "Downloaded file size mismatch for "},
      {"damaged body", FakeResponse::text(altered), true, "Downloaded file SHA-1 mismatch for "},
      {"stall", stalled, false, "transfer stalled for url ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row left a complete target, which would be kept and make this row pass without
    // a request.
    fs::remove_all(root() / "versions");
    served_ = 0;
    {
      std::lock_guard lock(mutex);
      waits.clear();
      reports.clear();
    }
    DownloadTiming timing;
    timing.stall_limit = milliseconds(300);
    use_timing(timing);
    serve_after_faults(body, c.fault, 1);
    auto s = spec("/client.jar", 300'000);
    if (c.with_sha1) s.sha1 = testing::sha1_hex(body);
    TransferControl control;
    const auto result = run(s, control);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(velmora::testing::read_all(target()), body);
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_EQ(served_.load(), 2);
    EXPECT_EQ(waits_copy(), (std::vector<milliseconds>{milliseconds(1000)}));
    // The progress says which file is tried again and why.
    const auto all = reports_copy();
    // Retries are reported through the same callback as progress, with a phase of their own.
    const auto retry = std::find_if(all.begin(), all.end(), [](const versions::InstallStatus& st) {
      return st.phase == "retrying";
    });
    ASSERT_NE(retry, all.end());
    const std::string prefix = "Retrying download of 1.20.1-client.jar (attempt 2 of 3) after: ";
    ASSERT_TRUE(retry->step.starts_with(prefix)) << retry->step;
    EXPECT_TRUE(retry->step.substr(prefix.size()).starts_with(c.reason_start)) << retry->step;
    // The retry notice must not be the last word: after the second attempt the reports are back to
    // downloading and reach the band's end.
    EXPECT_EQ(all.back().phase, "downloading");
    EXPECT_FLOAT_EQ(all.back().progress, 0.72f);
  }
}

// A fault worth retrying gets three attempts in all, with waits of 1000 and 2000 ms between them.
// The result is the plain error of the last attempt, without the retry wording.
TEST_F(TransferFaults, APersistentFaultFailsAfterTwoRetriesAndLastingOnesAtOnce) {
  write(target(), "old");
  serve_after_faults("never", FakeResponse::text("busy", 503), 100);
  TransferControl control;
  const auto s = spec("/client.jar", 5);
  EXPECT_EQ(run(s, control).error(),
            "HTTP status server error (503 Service Unavailable) for url (" + s.url + ")");
  EXPECT_EQ(served_.load(), 3);
  EXPECT_EQ(waits_copy(), (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000)}));
  EXPECT_EQ(velmora::testing::read_all(target()), "old");
  std::vector<std::string> steps;
  for (const auto& st : reports_copy()) {
    // Cuts off the reason, which holds the server's URL, so that the attempt numbers can be
    // compared as fixed text.
    if (st.phase == "retrying") steps.push_back(st.step.substr(0, st.step.find(" after:")));
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"Retrying download of 1.20.1-client.jar (attempt 2 of 3)",
                                      "Retrying download of 1.20.1-client.jar (attempt 3 of 3)"}));

  // A missing file, a refused request or an unwritable folder is not tried again.
  server.clear_requests();
  {
    std::lock_guard lock(mutex);
    waits.clear();
  }
  const auto gone = spec("/gone.jar", 5);
  EXPECT_TRUE(run(gone, control).error().starts_with("HTTP status client error (404 Not Found)"));
  server.on("GET", "/forbidden.jar", FakeResponse::text("no", 403));
  EXPECT_TRUE(
      run(spec("/forbidden.jar", 5), control).error().starts_with("HTTP status client error (403"));
  // One request for each of the two files: neither the 404 nor the 403 was tried again.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(waits_copy().empty());
}

TEST_F(TransferFaults, CancelDuringTheBackOffEndsAsCancelled) {
  serve_after_faults("hello", FakeResponse::text("busy", 503), 100);
  TransferControl control;
  // Called from inside the recorded wait, that is after the first failure and before the second
  // attempt. The single request counted below shows that the cancel is looked at again after a
  // back-off.
  on_wait = [&] { control.cancelled->store(true); };
  EXPECT_EQ(run(spec("/client.jar", 5), control).error(), kTransferCancelled);
  EXPECT_EQ(served_.load(), 1);
  EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(TransferFaults, AStallEndsWithAClearText) {
  DownloadTiming timing;
  timing.stall_limit = milliseconds(300);
  // The list of back-offs also sets the number of attempts: an empty one leaves just the first, so
  // its error comes back unchanged.
  timing.backoff = {};  // one attempt: the stall text is the result
  use_timing(timing);
  auto mid_body = FakeResponse::text(body_of(50'000));
  mid_body.drip_chunk = 1000;
  mid_body.drip_interval = std::chrono::seconds(20);
  // The counterpart of the stalled body: here not even the response header arrives, and the stall
  // limit must cover that wait too.
  auto no_answer = FakeResponse::text("late");
  no_answer.delay = std::chrono::seconds(20);
  server.on("GET", "/mid.jar", mid_body);
  server.on("GET", "/silent.jar", no_answer);
  for (const char* path : {"/mid.jar", "/silent.jar"}) {
    SCOPED_TRACE(path);
    write(target(), "old");  // a wrong size, so it is fetched again
    TransferControl control;
    const auto s = spec(path, 50'000);
    // Runs on another thread so that this one can put a limit on the wait. A future from
    // std::async waits for its task when destroyed, so a failed assertion below still returns only
    // after the download has ended.
    auto pending =
        std::async(std::launch::async, [&] { return download_file(*http, s, &control); });
    // Far below the server's 20 s: only the stall limit can end it this soon.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "transfer stalled for url (" + s.url + "): no data received for 300 milliseconds");
    EXPECT_EQ(velmora::testing::read_all(target()), "old");
    EXPECT_FALSE(fs::exists(temp()));
  }
  // The limit is written in the largest fitting unit: 300 milliseconds above, whole seconds here.
  EXPECT_EQ(util::stall_error_text("http://h/x", std::chrono::seconds(30)),
            "transfer stalled for url (http://h/x): no data received for 30 seconds");
}

TEST_F(TransferFaults, CancelReachesATransferThatWaitsForData) {
  auto mid_body = FakeResponse::text(body_of(50'000));
  mid_body.drip_chunk = 1000;
  mid_body.drip_interval = std::chrono::seconds(20);
  auto no_answer = FakeResponse::text("late");
  no_answer.delay = std::chrono::seconds(20);
  server.on("GET", "/mid.jar", mid_body);
  for (const char* path : {"/mid.jar", "/silent.jar"}) {
    SCOPED_TRACE(path);
    // The count of requests is checked in each pass, so the pass before must not add to it.
    server.clear_requests();
    TransferControl control;
    // The transfer waits for data from here: the first chunk of the body, or
    // the silent host's request.
    const auto waiting = std::make_shared<Reached>();
    server.on("GET", "/silent.jar", [waiting, no_answer](const RecordedRequest&) {
      waiting->mark();
      return no_answer;
    });
    const auto s = spec(path, std::nullopt);
    // The two paths signal differently: for the body the client reports its first chunk, while the
    // silent host sends nothing to report and the server's handler signals instead.
    const bool has_body = std::string_view(path) == "/mid.jar";
    auto pending = std::async(std::launch::async, [&] {
      return download_file(*http, s, &control, [&](const DownloadEvent& e) {
        if (has_body && e.kind == DownloadEvent::Kind::Chunk) waiting->mark();
      });
    });
    const bool started = waiting->wait();
    // Set before the assertion on started. Should that assertion fail, leaving the function
    // destroys the future, which waits for the download; the cancel is what lets it end.
    control.cancelled->store(true);
    ASSERT_TRUE(started) << "the transfer never started";
    // The next data is due only after 20 seconds, so a finish within 10 means that the cancel
    // reached a blocked read.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kTransferCancelled);
    EXPECT_EQ(server.requests().size(), 1u);  // a cancel is never retried
    EXPECT_FALSE(fs::exists(temp()));
  }
}

// A document read into memory stops at its bound, whether the host states a
// longer length, streams past it or never ends; an answer of exactly the
// bound is read whole, and a published size is the bound when it is smaller.
// Past the bound nothing is kept and nothing is tried again.
TEST_F(TransferFaults, ADocumentReadIntoMemoryStopsAtItsBound) {
  // 65536 bytes, the number that the refusals below must name.
  constexpr std::uint64_t kBound = 64 * 1024;
  constexpr std::size_t kEndless = 128u << 20;  // far past the bound
  // Shared with the fake server, whose thread may still be adding to it after the client has hung
  // up.
  const auto endless_sent = std::make_shared<std::atomic<std::size_t>>(0);
  // Gives an answer without a stated length, so that the bound can be noticed only by counting the
  // bytes that arrive.
  const auto chunked = [](std::string body) {
    auto r = FakeResponse::text(std::move(body));
    r.no_content_length = true;
    r.drip_chunk = 4096;
    return r;
  };
  auto endless = FakeResponse::text(body_of(16 * 1024));
  // The 16 KiB body is sent again and again up to 128 MiB, so the test does not have to hold that
  // much in memory.
  endless.repeat_up_to = kEndless;
  endless.repeat_sent = endless_sent;
  struct Case {
    const char* name;
    FakeResponse answer;
    // The smaller of this and kBound applies: with 4000 published, a body of 5000 is refused
    // although it is far below 65536.
    std::optional<std::uint64_t> published_size;
    std::optional<std::string> read;  // the document, or nothing when refused
    std::string refused_past;         // the bound in the refusal's words
  };
  const std::vector<Case> cases = {
      {"stated length one over", FakeResponse::text(body_of(kBound + 1)), {}, {}, "65536 bytes"},
      {"streamed one over", chunked(body_of(kBound + 1)), {}, {}, "65536 bytes"},
      {"without end", endless, {}, {}, "65536 bytes"},
      {"stated length exactly at", FakeResponse::text(body_of(kBound)), {}, body_of(kBound), ""},
      {"streamed exactly at", chunked(body_of(kBound)), {}, body_of(kBound), ""},
      {"past its published size", chunked(body_of(5000)), 4000, {}, "4000 bytes"},
      {"at its published size", chunked(body_of(4000)), 4000, body_of(4000), ""},
      {"endless with a published size", endless, 4000, {}, "4000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.on("GET", "/1.20.1.json", c.answer);
    auto s = spec("/1.20.1.json", c.published_size);
    TransferControl control;
    const auto got = download_to_memory(*http, s, &control, kBound);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(waits_copy().empty());
    // Not even the target's folder may be made, although the spec names a target.
    EXPECT_FALSE(fs::exists(target().parent_path()));  // nothing goes to disk
    if (c.read) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.read);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "The answer from " + s.url + " is larger than " + c.refused_past +
                               "; it was not read.");
  }
  // The endless host was cut off: it handed over little more than what the
  // sockets hold, nowhere near what it would have sent.
  EXPECT_GT(endless_sent->load(), 0u);
  // A quarter of the 128 MiB is 32 MiB, which leaves ample room for data buffered in the sockets
  // while still showing that the transfer was broken off.
  EXPECT_LT(endless_sent->load(), kEndless / 4);
  // A bound of whole mebibytes is written in MiB, while the 64 KiB bound above appears in bytes.
  EXPECT_EQ(util::body_too_large_text("http://h/v.json", util::kMaxDocumentBytes),
            "The answer from http://h/v.json is larger than 16 MiB; it was not read.");
}

// ---- the worker pool ----------------------------------------------------------------------------

class TransferPool : public testing::SandboxTest {
 protected:
  FakeServer server;
  std::shared_ptr<util::HttpClient> http = client();
};

TEST_F(TransferPool, ConcurrencyIsBoundedAndEveryFileFinishes) {
  std::atomic<int> in_flight = 0, peak = 0;
  server.on("GET", "/f/.*", [&](const RecordedRequest& r) {
    const int now = ++in_flight;
    int seen = peak.load();
    // Raises peak to now unless another request has already stored as much. A failed exchange
    // loads the current peak into seen, so the loop ends once that value is high enough.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Holds each request open long enough for the other workers to send theirs; with instant
    // answers the peak might stay below 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Lowered before the answer goes out, so a worker's next request cannot be counted together
    // with its previous one.
    --in_flight;
    return FakeResponse::text("content of " + r.path);
  });
  std::vector<DownloadSpec> items;
  for (int i = 0; i < 8; ++i) {
    DownloadSpec s;
    s.url = server.url() + "/f/" + std::to_string(i);
    s.target = root() / "rt" / ("file" + std::to_string(i) + ".bin");
    items.push_back(s);
  }
  const auto caller = std::this_thread::get_id();
  std::vector<int> finished(items.size(), 0), progressed(items.size(), 0);
  const auto result = download_all(*http, items, 3, nullptr, [&](const DownloadMessage& m) {
    // Messages are delivered on the thread that called download_all, so the callback may fill the
    // plain vectors without a lock.
    EXPECT_EQ(std::this_thread::get_id(), caller);
    if (m.kind == DownloadMessage::Kind::Finished) {
      ++finished[m.index];
      EXPECT_FALSE(m.error.has_value());
    } else {
      ++progressed[m.index];
    }
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  // An exact match checks both sides: no more than three at once, and all three workers really
  // used.
  EXPECT_EQ(peak.load(), 3);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(finished[i], 1);
    EXPECT_GE(progressed[i], 1);  // the first chunk is always reported
    EXPECT_EQ(velmora::testing::read_all(items[i].target), "content of /f/" + std::to_string(i));
  }
}

TEST_F(TransferPool, ABatchFetchesEachItemFromWhenItIsAdded) {
  std::mutex m;
  std::condition_variable seen;
  std::set<std::string> requested;
  server.on("GET", "/f/.*", [&](const RecordedRequest& r) {
    {
      std::lock_guard lock(m);
      requested.insert(r.path);
    }
    seen.notify_all();
    return FakeResponse::text("content of " + r.path);
  });
  const auto item = [&](int i) {
    DownloadSpec s;
    s.url = server.url() + "/f/" + std::to_string(i);
    s.target = root() / "rt" / ("file" + std::to_string(i) + ".bin");
    return s;
  };
  std::vector<DownloadMessage> messages;
  DownloadBatch batch(*http, 2, nullptr,
                      [&](const DownloadMessage& msg) { messages.push_back(msg); });
  EXPECT_EQ(batch.add(item(0)), 0u);
  {
    // Requested while the list is still open (10 s is only the give-up time).
    std::unique_lock lock(m);
    // The predicate covers a request that came in before the wait began, whose notification would
    // otherwise be missed. The lock is released after this block, or the server's handler could
    // not record the next paths.
    EXPECT_TRUE(seen.wait_for(lock, std::chrono::seconds(10),
                              [&] { return requested.count("/f/0") == 1; }));
  }
  EXPECT_EQ(batch.add(item(1)), 1u);
  EXPECT_EQ(batch.add(item(2)), 2u);
  // Messages are handed over inside finish() on this thread, so the vector can be read here
  // without a lock although workers are already running.
  EXPECT_TRUE(messages.empty());  // every message waits for finish()
  ASSERT_TRUE(batch.finish().has_value());
  std::vector<int> finished(3, 0);
  for (const auto& msg : messages) {
    if (msg.kind == DownloadMessage::Kind::Finished) ++finished.at(msg.index);
  }
  EXPECT_EQ(finished, (std::vector<int>{1, 1, 1}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(velmora::testing::read_all(item(i).target), "content of /f/" + std::to_string(i));
  }
}

TEST_F(TransferPool, AnAbandonedBatchFetchesNothingMoreThanWhatRuns) {
  const auto started = std::make_shared<Reached>();
  server.on("GET", "/slow", [started](const RecordedRequest&) {
    started->mark();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return FakeResponse::text("slow");
  });
  server.on("GET", "/f/.*", FakeResponse::text("quick"));
  // With one worker, the slow item occupies it while the three quick ones stay queued.
  DownloadBatch batch(*http, 1, nullptr);
  DownloadSpec slow;
  slow.url = server.url() + "/slow";
  slow.target = root() / "rt" / "slow";
  batch.add(slow);
  for (int i = 0; i < 3; ++i) {
    DownloadSpec s;
    s.url = server.url() + "/f/" + std::to_string(i);
    s.target = root() / "rt" / ("f" + std::to_string(i));
    batch.add(s);
  }
  // Makes sure that the slow item is under way; abandoned earlier, it might be dropped along with
  // the queued ones.
  ASSERT_TRUE(started->wait()) << "the first item was never requested";
  batch.abandon();
  // Read straight after abandon(), so abandon() has to wait for the running transfer to finish and
  // put its file in place.
  EXPECT_EQ(velmora::testing::read_all(slow.target), "slow");
  for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/slow");
}

TEST_F(TransferPool, FailedFileDoesNotStopTheOthers) {
  server.on("GET", "/ok/.*", FakeResponse::text("fine"));
  std::vector<DownloadSpec> items(5);
  for (int i = 0; i < 5; ++i) {
    items[i].url = server.url() + (i == 1 ? "/gone/" : "/ok/") + std::to_string(i);
    items[i].target = root() / "rt" / ("f" + std::to_string(i));
  }
  // The batch goes on after the 404 and returns that error at the end, so the four other files
  // must be there although the call failed.
  const auto result = download_all(*http, items, 2, nullptr);
  EXPECT_EQ(result.error(),
            "HTTP status client error (404 Not Found) for url (" + items[1].url + ")");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fs::exists(items[i].target), i != 1) << i;
}

// A disk that is full (or read-only) fails every later file too: the batch
// sends no request after the first file that could not be written, and says
// why in the launcher's words; nothing half-written stays.
TEST_F(TransferPool, AFullOrReadOnlyDiskStopsTheBatchAtTheFirstFailedWrite) {
  std::atomic<std::size_t> requests = 0;
  const std::string body = body_of(16 * 1024);
  server.on("GET", "/a/.*", [&](const RecordedRequest&) {
    ++requests;
    return FakeResponse::text(body);
  });
  struct Case {
    const char* name;
    bool read_only;
    const char* words;
  };
  for (const Case c : {Case{"full", false, " is full: free some space and try again."},
                       Case{"read-only", true, " is read-only: make it writable and try again."}}) {
    SCOPED_TRACE(c.name);
    testing::SmallDisk disk(root() / c.name, 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.error();
    const fs::path objects = disk.folder() / "assets" / "objects";
    // Made while the disk can still be written, so that in the read-only case the failure comes
    // from writing a file and not from this line.
    fs::create_directories(objects);
    if (c.read_only) {
      ASSERT_TRUE(disk.set_read_only(true));
    } else {
      ASSERT_TRUE(disk.fill(64 * 1024));
    }
    // The counter and the handler serve both cases, so each starts from zero.
    requests = 0;
    // 400 files of 16 KiB are 6.25 MiB, more than the 1 MiB disk could hold even when empty.
    constexpr std::size_t kItems = 400;
    constexpr std::size_t kWorkers = 4;
    std::vector<DownloadSpec> items(kItems);
    for (std::size_t i = 0; i < kItems; ++i) {
      items[i].url = server.url() + "/a/" + std::to_string(i);
      items[i].target = objects / ("object" + std::to_string(i));
      items[i].expected_size = body.size();
    }
    std::size_t finished = 0;
    const auto result = download_all(
        *http, items, kWorkers, nullptr,
        [&](const DownloadMessage& m) { finished += m.kind == DownloadMessage::Kind::Finished; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The disk holding " + objects.string() + c.words);
    std::size_t whole = 0;
    for (const auto& e : fs::directory_iterator(objects)) {
      // The targets have no extension, so anything found with one, such as .part, is a leftover of
      // an unfinished write.
      EXPECT_EQ(e.path().extension(), "") << "no partial file: " << e.path();
      ++whole;
    }
    // The files written, the first that failed and at most the ones the other
    // workers had under way then.
    EXPECT_LE(requests.load(), whole + kWorkers);
    // Equality also shows that a failed write is not retried, since a second request for the same
    // file would bring no second Finished message.
    EXPECT_EQ(finished, requests.load()) << "a message for every file requested, none for the rest";
  }
}

TEST_F(TransferPool, SameTemporaryNameNeverRunsTwiceAtOnce) {
  std::mutex m;
  std::set<std::string> active;
  bool overlap = false;
  server.on("GET", "/bin/.*", [&](const RecordedRequest& r) {
    {
      std::lock_guard lock(m);
      // Checked before this request adds itself, so any entry found belongs to another request
      // still being answered.
      if (!active.empty()) overlap = true;
      active.insert(r.path);
    }
    // Keeps the first request open long enough for a second worker to send the other one if
    // nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
      std::lock_guard lock(m);
      active.erase(r.path);
    }
    return FakeResponse::text(r.path);
  });
  std::vector<DownloadSpec> items(2);
  items[0].url = server.url() + "/bin/java.exe";
  items[0].target = root() / "rt" / "bin" / "java.exe";
  items[1].url = server.url() + "/bin/java.dll";
  items[1].target = root() / "rt" / "bin" / "java.dll";
  // Four workers for two files: the number of workers does not keep them apart, only the rule
  // about the shared java.part does.
  ASSERT_TRUE(download_all(*http, items, 4, nullptr).has_value());
  EXPECT_FALSE(overlap);
  EXPECT_EQ(velmora::testing::read_all(items[0].target), "/bin/java.exe");
  EXPECT_EQ(velmora::testing::read_all(items[1].target), "/bin/java.dll");
}

TEST_F(TransferPool, CancelFailsQueuedFilesButKeepsCompleteOnes) {
  server.on("GET", "/f/.*", FakeResponse::text("data"));
  std::vector<DownloadSpec> items(3);
  for (int i = 0; i < 3; ++i) {
    items[i].url = server.url() + "/f/" + std::to_string(i);
    items[i].target = root() / "rt" / ("f" + std::to_string(i));
    items[i].expected_size = 4;
  }
  // Four bytes, as expected, so this file is complete and must be reported as fine despite the
  // cancel.
  write(items[0].target, "have");
  TransferControl control;
  control.cancelled->store(true);
  // An entry stays empty if its file gets no Finished message, so the checks below also require
  // one for each file, including those that were never started.
  std::vector<std::optional<std::string>> outcome(3);
  const auto result = download_all(*http, items, 2, &control, [&](const DownloadMessage& m) {
    if (m.kind == DownloadMessage::Kind::Finished) outcome[m.index] = m.error.value_or("ok");
  });
  EXPECT_EQ(result.error(), kTransferCancelled);
  EXPECT_EQ(outcome[0], std::optional<std::string>("ok"));
  EXPECT_EQ(outcome[1], std::optional<std::string>(std::string(kTransferCancelled)));
  EXPECT_EQ(outcome[2], std::optional<std::string>(std::string(kTransferCancelled)));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TransferPool, AFileThatFailsOnceIsRetriedAndTheBatchSucceeds) {
  std::atomic<int> flaky_requests = 0;
  server.on("GET", "/f/.*", [&](const RecordedRequest& r) {
    // The path is compared first, so only requests for the second file are counted, and only the
    // first of those gets the 503.
    if (r.path == "/f/1" && ++flaky_requests == 1) return FakeResponse::text("busy", 503);
    return FakeResponse::text("content of " + r.path);
  });
  std::vector<DownloadSpec> items(3);
  for (int i = 0; i < 3; ++i) {
    items[i].url = server.url() + "/f/" + std::to_string(i);
    items[i].target = root() / "rt" / ("f" + std::to_string(i));
  }
  std::vector<DownloadMessage> retries;
  std::vector<std::optional<std::string>> finished(3);
  ASSERT_TRUE(download_all(*http, items, 2, nullptr, [&](const DownloadMessage& m) {
                if (m.kind == DownloadMessage::Kind::Retrying) retries.push_back(m);
                if (m.kind == DownloadMessage::Kind::Finished)
                  finished[m.index] = m.error.value_or("ok");
              }).has_value());
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].index, 1u);
  // For a Retrying message this field holds the notice to show and does not mean that the file
  // failed; its Finished message comes later without an error.
  EXPECT_EQ(retries[0].error,
            "Retrying download of f1 (attempt 2 of 3) after: HTTP status server error "
            "(503 Service Unavailable) for url (" +
                items[1].url + ")");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(finished[i], std::optional<std::string>("ok")) << i;
    EXPECT_EQ(velmora::testing::read_all(items[i].target), "content of /f/" + std::to_string(i));
  }
}

TEST_F(TransferPool, ProgressMessagesArePaced) {
  auto response = FakeResponse::text(body_of(100'000));
  response.drip_chunk = 1000;
  response.drip_interval = std::chrono::milliseconds(5);
  server.on("GET", "/big", response);
  std::vector<DownloadSpec> items(1);
  items[0].url = server.url() + "/big";
  items[0].target = root() / "rt" / "big";
  // Gives the pool a total to divide by, which the final fraction of 1.0 relies on.
  items[0].expected_size = 100'000;
  std::vector<DownloadMessage> progress;
  ASSERT_TRUE(download_all(*http, items, 1, nullptr, [&](const DownloadMessage& m) {
                if (m.kind == DownloadMessage::Kind::Progress) progress.push_back(m);
              }).has_value());
  // ~100 chunks over ~0.5 s: the first, the last and a few paced ones.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_LT(progress.size(), 10u);
  // The pacing may drop messages in between, but not the last one, or the display would stop short
  // of the end.
  EXPECT_FLOAT_EQ(progress.back().fraction, 1.0f);
  EXPECT_EQ(progress.back().downloaded, 100'000u);
}

}  // namespace
}  // namespace velmora::transfer
