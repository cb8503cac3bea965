/*
 * Drives the launcher as a child process through HeadlessProcess, sending one JSON request per
 * line and comparing the answer lines, mostly character for character. The fixture gives each test
 * its own home, data and work folders and an environment that points the network probe at local
 * ports, so online or offline is decided by whether a listener holds the port. Files a test needs,
 * such as a .env or crash leftovers, must be written before the child is started, because the
 * child deals with them as it starts. The last test needs no launcher child and checks a failing
 * context through a gtest death test.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/lifecycle.hpp"
#include "headless_process.hpp"

namespace fs = std::filesystem;
using velmora::testing::HeadlessProcess;

namespace {

// A listening socket on 127.0.0.1 (accepts nothing; connecting succeeds via the backlog).
struct Listener {
  int fd = -1;
  int port = 0;
  // The address is zeroed, so the port passed to bind is 0 and the kernel picks a free one. This
  // keeps parallel test runs from fighting over a fixed number.
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 16);
    socklen_t len = sizeof addr;
    // Only after bind does the socket have a real port, so it is read back here and turned from
    // network to host byte order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd); }
};

// A port nobody listens on: bind, read the number, close.
int closed_port() {
  // The port number is copied into the return value before the destructor closes the socket, so a
  // later connect to it is refused.
  Listener l;
  return l.port;
}

// Each test works below root_, which SetUp builds and TearDown deletes with everything the child
// wrote.
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests apart when several test processes run at once.
    root_ = fs::temp_directory_path() /
            ("velmora-headless-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an earlier aborted run could carry the same
    // name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "work");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Variables mapped to nullopt are meant to be absent, which is different from empty: the update
  // status test expects the updater to be unconfigured with them.
  std::map<std::string, std::optional<std::string>> env(const std::string& probe_targets) {
    return {{"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"VELMORA_PROBE_TARGETS", probe_targets},
            {"VELMORA_UPDATER_PUBLIC_KEY", std::nullopt},
            {"VELMORA_UPDATER_ENDPOINTS", std::nullopt}};
  }

  fs::path root_;
};

}  // namespace

TEST_F(Headless, AnswersLineForLine) {
  // Both probe targets are closed ports, since a single reachable one would turn the answer to
  // online.
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  HeadlessProcess p(root_ / "work",
                    env(closed + "," + "127.0.0.1:" + std::to_string(closed_port())));

  EXPECT_EQ(p.call(1, "get_launcher_meta"),
            R"({"id":1,"ok":{"product_name":"Velmora Client","version":"1.6.2"}})");
  EXPECT_EQ(
      p.call(2, "get_network_status"),
      R"({"id":2,"ok":{"online":false,"message":"Offline mode. Downloads, login, search, and updates need an internet connection."}})");
  EXPECT_EQ(
      p.call(3, "get_install_status"),
      R"({"id":3,"ok":{"active":false,"profile_id":null,"display_name":null,"phase":"idle","progress":0.0,"step":"Idle","downloaded_bytes":0,"total_bytes":null,"finished_at":null,"error":null,"job_profile_id":null}})");
  EXPECT_EQ(p.call(4, "get_microsoft_login_status"),
            R"({"id":4,"ok":{"phase":"idle","account":null,"message":null}})");
  EXPECT_EQ(
      p.call(5, "get_app_update_status"),
      R"({"id":5,"ok":{"configured":false,"active":false,"phase":"unconfigured","current_version":"1.6.2","available_version":null,"notes":null,"published_at":null,"progress":0.0,"downloaded_bytes":0,"total_bytes":null,"step":"Updater not configured","error":"Missing updater public key. Add VELMORA_UPDATER_PUBLIC_KEY to your .env or build environment."}})");
  EXPECT_EQ(p.call(6, "get_install_notifications"), R"({"id":6,"ok":[]})");
  // Command names are matched exactly: a capital letter or a trailing space makes another name,
  // and the space is echoed, which is why the next expected text has two spaces before "not".
  EXPECT_EQ(p.call(7, "get_Accounts"), R"({"id":7,"err":"Command get_Accounts not found"})");
  EXPECT_EQ(p.call(8, "get_accounts "), R"({"id":8,"err":"Command get_accounts  not found"})");
  const std::string long_name(43, 'g');
  EXPECT_EQ(p.call(9, long_name), R"({"id":9,"err":"Command )" + long_name + R"( not found"})");
  EXPECT_EQ(
      p.call(10, "remove_install_notification", "{}"),
      R"({"id":10,"err":"invalid args `notificationId` for command `remove_install_notification`: command remove_install_notification missing required key notificationId"})");

  // A malformed line is answered, not fatal.
  p.send("{not json");
  // The error answer is taken off the output here, so that call 11 below reads its own answer and
  // not this one.
  auto bad = p.read_line();
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->find(R"("err":"invalid request: )"), std::string::npos) << *bad;
  EXPECT_EQ(p.call(11, "get_launch_status").substr(0, 18), R"({"id":11,"ok":{"ac)");

  EXPECT_EQ(p.wait_exit(), 0);

  // Setup created the data folders.
  const fs::path data = root_ / "data" / "com.velmora.client";
  for (const char* folder : {"accounts", "minecraft/versions", "minecraft/assets",
                             "minecraft/libraries", "minecraft/runtime", "logs", "temp"}) {
    EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
  }
}

// What a crash left behind is cleared after the first answer and before the
// second: a half-built pack profile and a store's temporary of an ended writer.
TEST_F(Headless, TheStartUpCleanUpIsDoneBeforeTheSecondAnswer) {
  const fs::path data = root_ / "data" / "com.velmora.client";
  const pid_t ended = ::fork();
  // _exit skips the exit handlers and buffered output the child inherited from the test process.
  if (ended == 0) ::_exit(0);
  int status = 0;
  ::waitpid(ended, &status, 0);
  // The process id inside the name tells which writer made the file. The child was reaped above,
  // so that id no longer belongs to a running process.
  const fs::path temp = data / (".launcher-settings.json.tmp-" + std::to_string(ended) + "-0");
  const fs::path work = data / "tmp" / ("velmora-pack-" + std::to_string(ended) + "-abc123");
  const fs::path half_built = data / "minecraft" / "versions" / "pack";
  fs::create_directories(work);
  fs::create_directories(half_built / "instance");
  // The file holds the name of the profile being built, "pack", which ties the work folder to the
  // half-built version folder of the same name.
  std::ofstream(work / "building-profile") << "pack";
  std::ofstream(temp) << "{";
  HeadlessProcess p(root_ / "work", env("127.0.0.1:" + std::to_string(closed_port())));
  EXPECT_EQ(p.call(1, "get_launcher_meta").substr(0, 13), R"({"id":1,"ok":)");
  // This answer is the signal that the clean-up is over, so the checks below need no waiting or
  // polling.
  EXPECT_EQ(p.call(2, "get_launcher_meta").substr(0, 13), R"({"id":2,"ok":)");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(fs::exists(half_built));
  p.close_input();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(Headless, ALineOverTheCapIsRefusedAndTheShellGoesOn) {
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  HeadlessProcess p(root_ / "work", env(closed));
  const std::string head = R"({"id":1,"cmd":"get_launcher_meta","args":[)";
  // Builds a valid request of exactly total bytes. The head has 42 characters and each step adds
  // 2, so for 1048576 the loop stops at 1048572, the ending makes 1048575 and one space fills the
  // rest; for 1048577 it stops at 1048574 and needs no space.
  const auto numbers_line = [&](std::size_t total) {
    std::string line = head;
    while (line.size() + 4 < total) line += "1,";
    line += "1]}";
    line.resize(total, ' ');
    return line;
  };
  // At the cap the line is read as usual.
  p.send(numbers_line(1024 * 1024));
  EXPECT_EQ(p.read_line(), R"({"id":1,"ok":{"product_name":"Velmora Client","version":"1.6.2"}})");
  // One byte more, or many more, and it is refused without being parsed.
  for (const std::size_t size : {std::size_t{1024 * 1024 + 1}, std::size_t{10 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    p.send(numbers_line(size));
    // The id is null because the line is refused before its id could be read.
    EXPECT_EQ(p.read_line(),
              R"({"id":null,"err":"invalid request: the line is longer than 1048576 bytes"})");
  }
  // A normal answer here shows that the rest of the long lines was dropped and not taken for
  // further requests.
  EXPECT_EQ(p.call(2, "get_launcher_meta"),
            R"({"id":2,"ok":{"product_name":"Velmora Client","version":"1.6.2"}})");
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(Headless, OnlineWhenAProbeTargetListens) {
  Listener listener;
  // The closed port comes first, so the probe must not give up at the first target that fails.
  const std::string targets =
      "127.0.0.1:" + std::to_string(closed_port()) + ",127.0.0.1:" + std::to_string(listener.port);
  HeadlessProcess p(root_ / "work", env(targets));
  EXPECT_EQ(p.call(1, "get_network_status"), R"({"id":1,"ok":{"online":true,"message":"Online"}})");
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(Headless, DotEnvInParentFolderFillsOnlyMissingVariables) {
  Listener listener;
  // The parent's .env names the listening port for the probe and a bogus
  // data folder; the data folder set in the environment wins.
  {
    // The inner block closes the stream, so the whole file is on disk before the child starts.
    std::ofstream f(root_ / ".env");
    f << "VELMORA_PROBE_TARGETS=127.0.0.1:" << listener.port << "\n"
      << "XDG_DATA_HOME=" << (root_ / "elsewhere").string() << "\n";
  }
  fs::create_directories(root_ / "work" / "deeper");
  auto e = env("");
  // An empty value would still count as set, so the entry is changed to nullopt to let the .env
  // supply it.
  e["VELMORA_PROBE_TARGETS"] = std::nullopt;
  // The child starts two folders below the .env, so the search has to climb past work, which has
  // none.
  HeadlessProcess p(root_ / "work" / "deeper", e);
  EXPECT_EQ(p.call(1, "get_network_status"), R"({"id":1,"ok":{"online":true,"message":"Online"}})");
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_TRUE(fs::exists(root_ / "data" / "com.velmora.client" / "logs"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

TEST_F(Headless, UnparsableDotEnvIsIgnored) {
  {
    std::ofstream f(root_ / "work" / ".env");
    // An unclosed quote and control characters make the file unreadable as a .env; the launcher
    // must still start and answer.
    f << "THIS IS NOT=\"closed\n\x01\x02 = =\n";
  }
  HeadlessProcess p(root_ / "work", env("127.0.0.1:" + std::to_string(closed_port())));
  EXPECT_EQ(p.call(1, "get_launcher_meta"),
            R"({"id":1,"ok":{"product_name":"Velmora Client","version":"1.6.2"}})");
  EXPECT_EQ(p.wait_exit(), 0);
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run, and matches
// the text against standard error. The exception has to be caught on the thread that threw it,
// otherwise the process would abort by signal and not leave with code 101.
TEST(StartUp, ContextFailureEndsWithExitCode101) {
  EXPECT_EXIT(velmora::app::build_context_on_thread(
                  []() -> velmora::core::AppContext { throw std::runtime_error("broken"); }),
              ::testing::ExitedWithCode(101), "generated application context");
}
