// The tunnel supervisor against a fake release host serving a fake tunnel
// program: a shell script that prints a quick-tunnel address on standard error.
#include "controller/tunnel.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/fake_server.hpp"
#include "small_disk.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::controller {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The address the fake program prints first among the real ones, and so the one the supervisor has
// to announce.
constexpr const char* kUrl = "https://quiet-river-1234.trycloudflare.com";

// A script of exactly `size` bytes: prints the address framed as cloudflared
// does, then lives on (or ends at once) with its process id noted.
std::string fake_tunnel(std::size_t size, bool stay, const fs::path& pid_file) {
  std::string script = "#!/bin/sh\n";
  // Noted before an address is printed, so a test that has seen the address can rely on the file
  // being there.
  script += "echo \"$$\" > '" + pid_file.string() + "'\n";
  // Names the service's own api host, which must not be mistaken for the tunnel's address.
  script += "echo 'INF Requesting new quick Tunnel on https://api.trycloudflare.com...' >&2\n";
  script += std::string("echo '|  ") + kUrl + "  |' >&2\n";
  script += "echo '|  https://second-one.trycloudflare.com  |' >&2\n";
  // With exec the shell becomes the sleep and keeps its process id, so the id in the file is that
  // of the process the supervisor has to kill.
  script += stay ? "exec sleep 60\n" : "exit 0\n";
  script += "#";
  // Fills a trailing shell comment up to one byte short of the size, and the line break supplies
  // the last one. The size must exceed the length of the script, or resize() would cut it off.
  script.resize(size - 1, 'x');
  script += "\n";
  return script;
}

// The digest function takes a path, so the bytes go through a scratch file that is removed again.
std::string digest_of(const std::string& bytes, const fs::path& scratch) {
  testing::write_all(scratch, bytes);
  auto d = file_sha256_hex(scratch);
  fs::remove(scratch);
  return d.value_or("");
}

class TunnelTest : public testing::SandboxTest {
 protected:
  // The tunnel state belongs to the process, so it is reset before and after each test.
  void SetUp() override {
    SandboxTest::SetUp();
    reset_tunnel_for_tests();
    bin_ = root() / "bin";
    pid_file_ = root() / "tunnel.pid";
  }
  void TearDown() override {
    // The order matters: the supervisor returns once it is told to stop, and join() would wait for
    // it otherwise. Tests that have joined already are covered by joinable(). The state is reset
    // only when the thread is gone.
    stop_controller_tunnel();
    if (thread_.joinable()) thread_.join();
    reset_tunnel_for_tests();
    SandboxTest::TearDown();
  }

  TunnelOptions options(const std::string& digest) {
    TunnelOptions o;
    o.program_dir = bin_;
    o.release_url = server_.url() + "/dl";
    o.asset_name = "cloudflared-linux-amd64";
    o.sha256 = digest;
    o.port = 3001;
    o.online = [this] { return online_.load(); };
    // Records the pause instead of taking it, so minutes of back-off pass in no time. When the
    // count set by the test is reached, it stops the supervisor from within its own thread, which
    // gives these tests a fixed end.
    o.sleep = [this](std::chrono::seconds s) {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(s);
      if (sleeps_.size() >= stop_after_sleeps_) stop_controller_tunnel();
      cv_.notify_all();
    };
    // clock_ stays at 0 in these tests, so each run of the program seems to have lasted no time
    // and counts as short.
    o.now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(clock_.load()));
    };
    return o;
  }

  // The supervisor keeps going until it is stopped, so it gets a thread of its own, and the test
  // either stops it or limits its sleeps.
  void run(TunnelOptions o) {
    thread_ = std::thread(
        [this, o = std::move(o)]() mutable { run_controller_tunnel(app_, std::move(o)); });
  }

  bool wait_for_url() {
    // Polls for up to 10 seconds.
    for (int i = 0; i < 1000; ++i) {
      if (controller_tunnel_url()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::size_t download_requests() {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == "/dl/cloudflared-linux-amd64";
    return n;
  }

  testing::FakeServer server_;
  testing::TestApp app_;
  fs::path bin_;
  fs::path pid_file_;
  std::thread thread_;
  std::atomic<bool> online_{true};
  std::atomic<std::int64_t> clock_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::chrono::seconds> sleeps_;
  // Tests that need an exact number of steps lower this before run(); for the others it is a far
  // limit.
  std::size_t stop_after_sleeps_ = 1000;
};

TEST_F(TunnelTest, DownloadsVerifiesStartsAndStops) {
  const std::string program = fake_tunnel(1'200'000, true, pid_file_);
  server_.on("GET", "/dl/cloudflared-linux-amd64", testing::FakeResponse::text(program));
  run(options(digest_of(program, root() / "scratch")));
  ASSERT_TRUE(wait_for_url());
  EXPECT_EQ(*controller_tunnel_url(), kUrl) << "the api. address and the later one are not taken";
  EXPECT_EQ(testing::read_all(bin_ / "velmora-tunnel"), program);
  EXPECT_FALSE(fs::exists(bin_ / "velmora-tunnel.part"));
  auto answer = testing::call_command(app_, "get_controller_tunnel_url");
  EXPECT_EQ(answer.text, std::string("\"") + kUrl + "\"");

  // Read before the stop, while the program is still running.
  const int pid = std::stoi(testing::read_all(pid_file_));
  stop_controller_tunnel();
  thread_.join();
  EXPECT_FALSE(controller_tunnel_url());
  EXPECT_EQ(testing::call_command(app_, "get_controller_tunnel_url").text, "null");
  // Signal 0 just asks whether the process exists. A killed child that nobody has waited for would
  // still answer, so a failure here means it was reaped as well.
  EXPECT_NE(::kill(pid, 0), 0) << "the child was killed and reaped";
  std::size_t url_events = 0;
  // Read without a lock, which is fine because the supervisor's thread has been joined.
  for (const auto& [name, payload] : app_.events) {
    if (name == "tunnel-url") {
      ++url_events;
      EXPECT_EQ(payload, std::string("\"") + kUrl + "\"");
    }
  }
  EXPECT_EQ(url_events, 1u);
}

TEST_F(TunnelTest, ChangedProgramIsReplacedBeforeItRuns) {
  const std::string program = fake_tunnel(1'100'000, true, pid_file_);
  server_.on("GET", "/dl/cloudflared-linux-amd64", testing::FakeResponse::text(program));
  fs::create_directories(bin_);
  const fs::path marker = root() / "tampered-ran";
  std::string tampered = "#!/bin/sh\ntouch '" + marker.string() + "'\n#";
  // Padded to the size of the real program and made executable below, so the digest is what has to
  // give it away. If it ran, it would leave the marker file.
  tampered.resize(1'100'000, 'y');
  testing::write_all(bin_ / "velmora-tunnel", tampered);
  fs::permissions(bin_ / "velmora-tunnel", fs::perms::owner_all);
  run(options(digest_of(program, root() / "scratch")));
  ASSERT_TRUE(wait_for_url());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(download_requests(), 1u);
  EXPECT_EQ(testing::read_all(bin_ / "velmora-tunnel"), program);
}

TEST_F(TunnelTest, DigestMismatchDeletesTheDownloadAndBacksOff) {
  const std::string program = fake_tunnel(1'100'000, true, pid_file_);
  server_.on("GET", "/dl/cloudflared-linux-amd64", testing::FakeResponse::text(program));
  // The stop comes with the sixth step, before a third attempt: download, 4 steps, download, 2
  // steps.
  stop_after_sleeps_ = 6;  // the first back-off (4 s) and two of the next
  run(options(std::string(64, '0')));
  thread_.join();
  EXPECT_FALSE(fs::exists(bin_ / "velmora-tunnel"));
  EXPECT_FALSE(fs::exists(bin_ / "velmora-tunnel.part"));
  EXPECT_FALSE(fs::exists(pid_file_)) << "an unverified program never runs";
  EXPECT_EQ(download_requests(), 2u);
  EXPECT_EQ(sleeps_.size(), 6u);
}

TEST_F(TunnelTest, NotFoundEndsTheRunBeforeAnyFile) {
  server_.on("GET", "/dl/cloudflared-linux-amd64", testing::FakeResponse::text("no", 404));
  // The stop falls on the last step of the first back-off, so a second request would mean that the
  // wait was cut short.
  stop_after_sleeps_ = 4;
  run(options(std::string(64, '0')));
  thread_.join();
  EXPECT_FALSE(fs::exists(bin_ / "velmora-tunnel.part"));
  EXPECT_EQ(download_requests(), 1u) << "4 s of back-off before the next attempt";
}

TEST_F(TunnelTest, SizeLimitsForExistingAndDownloadedPrograms) {
  // An existing program of exactly 1,000,000 bytes is not used; a download
  // of exactly 1,000,000 bytes is.
  const std::string program = fake_tunnel(1'000'000, true, pid_file_);
  server_.on("GET", "/dl/cloudflared-linux-amd64", testing::FakeResponse::text(program));
  fs::create_directories(bin_);
  testing::write_all(bin_ / "velmora-tunnel", program);
  run(options(digest_of(program, root() / "scratch")));
  ASSERT_TRUE(wait_for_url());
  // The digest was right, so it was the size that ruled out the existing file.
  EXPECT_EQ(download_requests(), 1u);
}

TEST_F(TunnelTest, AdoptsAnAuthenticCloudflaredWithoutDownloading) {
  const std::string program = fake_tunnel(1'300'000, true, pid_file_);
  fs::create_directories(bin_);
  // The server has no answer prepared for a download, so the address can appear only if this file
  // is taken over and renamed.
  testing::write_all(bin_ / "cloudflared", program);
  run(options(digest_of(program, root() / "scratch")));
  ASSERT_TRUE(wait_for_url());
  EXPECT_EQ(download_requests(), 0u);
  EXPECT_FALSE(fs::exists(bin_ / "cloudflared"));
  EXPECT_TRUE(fs::exists(bin_ / "velmora-tunnel"));
}

TEST_F(TunnelTest, ShortRunsBackOffAndEachRunAnnouncesOnce) {
  const std::string program = fake_tunnel(1'100'000, false, pid_file_);
  server_.on("GET", "/dl/cloudflared-linux-amd64", testing::FakeResponse::text(program));
  // The program exits at once each time: run, 4 steps, run, 8 steps, stop. That makes two runs and
  // two announcements.
  stop_after_sleeps_ = 4 + 8;
  run(options(digest_of(program, root() / "scratch")));
  thread_.join();
  EXPECT_EQ(download_requests(), 1u) << "the verified program is reused";
  std::size_t url_events = 0;
  for (const auto& e : app_.events) url_events += e.first == "tunnel-url";
  EXPECT_EQ(url_events, 2u);
  EXPECT_FALSE(controller_tunnel_url()) << "cleared when the run ended";
}

// A program that does not fit on the disk: the part file goes (its space
// with it), and no try follows, however long the wait, until the phone panel
// asks for the address again.
TEST_F(TunnelTest, AFullDiskGivesTheSpaceBackAndWaitsForThePanelToAskAgain) {
  testing::SmallDisk disk(root() / "disk", 2 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  const std::string program = fake_tunnel(1'200'000, true, pid_file_);
  server_.on("GET", "/dl/cloudflared-linux-amd64", testing::FakeResponse::text(program));
  TunnelOptions o = options(digest_of(program, root() / "scratch"));
  // Placed on the small disk, while the sandbox that holds the scratch and pid files is elsewhere.
  o.program_dir = disk.folder() / "bin";
  fs::create_directories(o.program_dir);
  ASSERT_TRUE(disk.fill(256 * 1024));
  // Taken after the folder and the filler exist, so a later difference can only stem from the
  // download.
  const auto free_before = disk.free_bytes();
  // Each one-second step of the supervisor takes a real millisecond here.
  o.sleep = [this](std::chrono::seconds s) {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(s);
    }
    std::this_thread::sleep_for(1ms);
  };
  const auto steps = [this] {
    std::lock_guard lock(mutex_);
    return sleeps_.size();
  };
  ::testing::internal::CaptureStderr();
  run(std::move(o));
  // 600 steps: ten times the longest back-off.
  for (int i = 0; i < 3000 && steps() < 600; ++i) std::this_thread::sleep_for(1ms);
  // Collected before the first ASSERT, which could otherwise leave the test with standard error
  // still captured.
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_GE(steps(), 600u);
  EXPECT_EQ(download_requests(), 1u) << "not tried again while the disk is full";
  EXPECT_FALSE(fs::exists(disk.folder() / "bin" / "velmora-tunnel.part"));
  EXPECT_FALSE(fs::exists(disk.folder() / "bin" / "velmora-tunnel"));
  EXPECT_EQ(disk.free_bytes(), free_before) << "the space the download took is free again";
  EXPECT_NE(said.find("Velmora tunnel download stopped: The disk holding " +
                      (disk.folder() / "bin").string() + " is full"),
            std::string::npos)
      << said;

  // Space is freed and the phone panel asks: the next try is made at once.
  disk.free_filler();
  // The answer is still null because the address is not known yet; asking is what sets off the new
  // attempt.
  EXPECT_EQ(testing::call_command(app_, "get_controller_tunnel_url").text, "null");
  ASSERT_TRUE(wait_for_url());
  EXPECT_EQ(download_requests(), 2u);
  EXPECT_EQ(testing::read_all(disk.folder() / "bin" / "velmora-tunnel"), program);
}

TEST_F(TunnelTest, OfflineProbesEveryFiveSecondsWithoutDownloading) {
  // Set before run(), so that not even the first probe finds a connection.
  online_ = false;
  stop_after_sleeps_ = 12;
  run(options(std::string(64, '0')));
  thread_.join();
  EXPECT_EQ(download_requests(), 0u);
  EXPECT_EQ(sleeps_.size(), 12u);
}

TEST(TunnelRulesTest, BackOffSequence) {
  std::vector<long> waits;
  std::chrono::seconds prev{2};
  for (int i = 0; i < 7; ++i) {
    // The arguments are the last wait and how long the program then ran. A run of up to 60 s
    // doubles the wait, with 60 as the ceiling: 32 gives 64, cut to 60.
    prev = next_tunnel_backoff(prev, 10s);
    waits.push_back(prev.count());
  }
  EXPECT_EQ(waits, (std::vector<long>{4, 8, 16, 32, 60, 60, 60}));
  // A run longer than 60 s starts over at 2, and one extra millisecond is enough. Exactly 60 s
  // still counts as short, so the last line doubles 2 to 4.
  EXPECT_EQ(next_tunnel_backoff(60s, 61s).count(), 2);
  EXPECT_EQ(next_tunnel_backoff(60s, 60s + 1ms).count(), 2);
  EXPECT_EQ(next_tunnel_backoff(2s, 60s).count(), 4);
}

TEST(TunnelRulesTest, AddressInLogLines) {
  struct Case {
    const char* line;
    std::optional<std::string> url;
  };
  // An address ends at a blank, a quotation mark or a bar. It needs a name in front of the domain,
  // so the bare domain gives nothing. In the line that starts with the api host the search gives
  // up, even though a usable address follows.
  const std::vector<Case> cases = {
      {"|  https://a-b.trycloudflare.com                                        |",
       "https://a-b.trycloudflare.com"},
      {"url=\"https://a-b.trycloudflare.com\" more", "https://a-b.trycloudflare.com"},
      {"https://a-b.trycloudflare.com|x", "https://a-b.trycloudflare.com"},
      {"see https://api.trycloudflare.com/tunnel and https://a.trycloudflare.com", std::nullopt},
      {"https://example.com/ready", std::nullopt},
      {"https://trycloudflare.com", std::nullopt},
      {"no address here", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tunnel_url_in_line(c.line, "trycloudflare.com"), c.url) << c.line;
}

}  // namespace
}  // namespace velmora::controller
