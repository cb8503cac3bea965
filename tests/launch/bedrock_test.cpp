#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/job.hpp"
#include "headless_process.hpp"
#include "launch/bedrock.hpp"
#include "platform/platform.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::call_command;
using testing::TestApp;

// Linux runs no store apps: every status says so.
constexpr const char* kNotInstalled =
    R"({"installed":false,"package_name":null,"version":null,"supported":false})";

// Only the exit code and the output are set; the signal keeps its default, which separates these
// answers from that of a killed query.
platform::PackageQueryAnswer answer(int code, std::string output) {
  platform::PackageQueryAnswer a;
  a.status.code = code;
  a.output = std::move(output);
  return a;
}

// Polls every 5 ms for results that another thread produces. The predicate may run many times, so
// it should only look and not change anything. The steady clock keeps the limit independent of
// changes to the system time.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit, in case the condition came true during the final sleep or this
  // thread was held up.
  return pred();
}

// A package counts as installed only if the query exited with 0 and printed exactly one JSON
// object with both PackageFullName and Version as strings. Unknown members and surrounding white
// space are fine; an array, a repeated member or text after the object is not.
TEST(BedrockPackageAnswer, ReadsOnlyASuccessfulPackageRecord) {
  struct Case {
    const char* name;
    int exit_code;
    std::string output;
    bool installed;
  };
  const Case cases[] = {
      {"record", 0,
       R"({"PackageFullName":"Microsoft.MinecraftUWP_1.21.5_x64","Version":"1.21.5.0"})", true},
      {"record among white space and unknown members", 0,
       "\r\n  {\"PackageFullName\":\"P\",\"Version\":\"1\",\"Publisher\":\"CN=x\"}\r\n", true},
      {"failing query with a record", 1, R"({"PackageFullName":"P","Version":"1"})", false},
      {"nothing printed", 0, "", false},
      {"only white space", 0, " \n\t", false},
      {"null", 0, "null\r\n", false},
      {"not JSON", 0, "Get-AppxPackage : The term is not recognized", false},
      {"two packages as an array", 0, R"([{"PackageFullName":"P","Version":"1"}])", false},
      {"version missing", 0, R"({"PackageFullName":"P"})", false},
      {"version of the wrong type", 0, R"({"PackageFullName":"P","Version":1})", false},
      {"duplicate member", 0, R"({"PackageFullName":"P","PackageFullName":"Q","Version":"1"})",
       false},
      {"trailing text", 0, R"({"PackageFullName":"P","Version":"1"} x)", false},
  };
  for (const auto& c : cases) {
    const auto package = read_bedrock_package(answer(c.exit_code, c.output));
    EXPECT_EQ(package.has_value(), c.installed) << c.name;
  }

  // Bytes that are not UTF-8 are replaced, not refused.
  const auto odd =
      read_bedrock_package(answer(0, "{\"PackageFullName\":\"P\xff\",\"Version\":\"1\"}"));
  // The assertion guards the dereference on the next line.
  ASSERT_TRUE(odd);
  // The byte FF cannot occur in UTF-8; EF BF BD is the encoding of U+FFFD, the replacement
  // character.
  EXPECT_EQ(odd->package_full_name, "P\xEF\xBF\xBD");

  // A query ended by a signal has no exit code: not installed.
  platform::PackageQueryAnswer killed;
  // The output is a complete record that would pass with exit code 0, so the status alone decides
  // here.
  killed.status.signal = 9;
  killed.output = R"({"PackageFullName":"P","Version":"1"})";
  EXPECT_FALSE(read_bedrock_package(killed));
}

TEST(BedrockPackageAnswer, ExecutableOnlyFromAnAbsoluteInstallLocation) {
  // The location is pasted in as raw JSON, so callers bring their own quotes, and null can be
  // passed as well as a string.
  auto with_location = [](std::string location) {
    return read_bedrock_package(
        answer(0, R"({"PackageFullName":"P","Version":"1","InstallLocation":)" + location + "}"));
  };
  const auto full = with_location(R"("/opt/store/Minecraft")");
  ASSERT_TRUE(full);
  EXPECT_EQ(bedrock_executable(*full), fs::path("/opt/store/Minecraft/Minecraft.Windows.exe"));

  // Installed all the same, but without a place to compare processes with.
  for (const char* location : {"null", R"("")", R"("relative/Minecraft")"}) {
    const auto package = with_location(location);
    ASSERT_TRUE(package) << location;
    EXPECT_EQ(bedrock_executable(*package), std::nullopt) << location;
    // A missing, empty or relative location costs only the executable path; the package itself
    // still counts as installed.
    EXPECT_TRUE(bedrock_status_of(package).installed);
  }
}

// Doubles for the platform: a stand-in package whose program is a copy of
// sleep, an opener that records what it was asked to open (and starts the
// stand-in for the game's address), and waits that only record themselves.
class BedrockCommandsTest : public testing::SandboxTest {
 protected:
  // The sandbox has to be set up first, because the paths below hang from its root. No command may
  // run before the end of this function, when the opener knows which program to start.
  void SetUp() override {
    SandboxTest::SetUp();
    install_dir_ = root() / "Minecraft for Windows";
    fs::create_directories(install_dir_);
    // A real copy is needed, since a running process is told apart by the path of its program, and
    // that path must lie in the install folder.
    fs::copy_file("/bin/sleep", stand_in());
    fs::permissions(stand_in(), fs::perms::owner_all);
    shared_ = std::make_shared<Shared>();

    // The replacements hold their own reference to the record, not a pointer to the fixture, so it
    // stays alive for as long as one of them does.
    auto shared = shared_;
    platform::set_opener_for_tests(
        [shared](const std::string& target) -> std::expected<void, std::string> {
          std::lock_guard lock(shared->mutex);
          // Recorded before the error check, so an attempt that fails is listed as well.
          shared->opened.push_back(target);
          if (shared->open_error) return std::unexpected(*shared->open_error);
          // Only the game's address starts a process; store pages go through the same opener and
          // are just recorded.
          if (target == "minecraft://" && shared->start_game) {
            platform::ProcessSpec spec;
            spec.program = shared->program;
            spec.args = {"60"};
            auto child = platform::ChildProcess::spawn(spec);
            if (!child) return std::unexpected(child.error());
            // Keeping the child gives the tests its pid and lets them end it.
            shared->games.push_back(std::move(*child));
          }
          return {};
        });
    platform::set_package_query_for_tests(
        [shared](
            std::string_view name) -> std::expected<platform::PackageQueryAnswer, std::string> {
          std::lock_guard lock(shared->mutex);
          shared->queried.emplace_back(name);
          // This models a query that could not be run at all; one that ran and found nothing is an
          // answer in the package field instead.
          if (shared->query_error) return std::unexpected(*shared->query_error);
          return shared->package;
        });
    set_bedrock_sleep_for_tests([shared](std::chrono::milliseconds d) {
      {
        // The lock covers only the recording and is released before the sleep, so a waiting thread
        // does not hold up the opener or the reading helpers.
        std::lock_guard lock(shared->mutex);
        shared->sleeps.push_back(d);
      }
      // The short real sleep keeps a polling watcher from spinning, yet a recorded wait of 2000 ms
      // costs the test about 1 ms.
      std::this_thread::sleep_for(1ms);
    });
    shared_->program = stand_in();
  }

  // The order matters: a watcher ends only when its game is gone, so the games are killed first,
  // then the threads awaited, then the replacements removed. Removed earlier, they would leave a
  // running thread to the real opener, query and sleep.
  void TearDown() override {
    // Results are ignored because end_game may already have ended some of these processes.
    for (auto& game : shared_->games) {
      (void)game.kill_tree();
      (void)game.wait();
    }
    EXPECT_TRUE(core::wait_for_job_threads(30s));
    platform::set_opener_for_tests(nullptr);
    platform::set_package_query_for_tests(nullptr);
    set_bedrock_sleep_for_tests(nullptr);
    SandboxTest::TearDown();
  }

  fs::path stand_in() const { return install_dir_ / "Minecraft.Windows.exe"; }

  void install_stand_in() {
    std::lock_guard lock(shared_->mutex);
    shared_->package =
        answer(0, R"({"PackageFullName":"Microsoft.MinecraftUWP_1.21.5.0_x64__8wekyb3d8bbwe",)"
                  R"("Version":"1.21.5.0","InstallLocation":)" +
                      json::quote(install_dir_.string()) + "}");
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(shared_->mutex);
    return shared_->opened;
  }
  // Durations tell the waits apart: 800 ms is the pause of a launch, 2000 ms the interval of a
  // watcher.
  std::size_t sleeps_of(std::chrono::milliseconds d) {
    std::lock_guard lock(shared_->mutex);
    return static_cast<std::size_t>(std::count(shared_->sleeps.begin(), shared_->sleeps.end(), d));
  }
  std::uint32_t game_pid(std::size_t i) {
    std::lock_guard lock(shared_->mutex);
    // at() throws when no such game was started, which fails the test instead of reading past the
    // end.
    return shared_->games.at(i).pid();
  }
  void end_game(std::size_t i) {
    std::lock_guard lock(shared_->mutex);
    auto& game = shared_->games.at(i);
    ASSERT_TRUE(game.kill_tree());
    // Waiting reaps the child. Until then a killed process keeps its pid in the process table and
    // could still be found there.
    ASSERT_TRUE(game.wait());
  }
  // Other events are skipped; each exit event must carry a null payload, and the caller checks how
  // many there were.
  std::size_t exit_events(TestApp& app) {
    std::size_t n = 0;
    for (const auto& [name, payload] : app.events) {
      if (name == "bedrock-exited") {
        EXPECT_EQ(payload, "null");
        ++n;
      }
    }
    return n;
  }

  // Commands and watchers reach this from their own threads, so the replacements and the reading
  // helpers take the mutex.
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<std::string> queried;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<platform::ChildProcess> games;
    std::optional<std::string> open_error;
    std::optional<std::string> query_error;
    // A query that succeeds and prints nothing, the starting state of each test: not installed.
    platform::PackageQueryAnswer package = answer(0, "");
    fs::path program;
    // Set to false, opening the address succeeds but starts no process, as when nothing comes up
    // or the game is already running.
    bool start_game = true;
  };
  std::shared_ptr<Shared> shared_;
  fs::path install_dir_;
};

TEST_F(BedrockCommandsTest, StatusFollowsThePackageQuery) {
  TestApp app;
  auto out = call_command(app, "check_bedrock_status");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, kNotInstalled);
  // One status call makes exactly one query, by the package's family name without version.
  EXPECT_EQ(shared_->queried, std::vector<std::string>{"Microsoft.MinecraftUWP"});

  // The answer changes with the next call, so the status must not be remembered from the first
  // one.
  install_stand_in();
  out = call_command(app, "check_bedrock_status");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(
      out.text,
      R"({"installed":true,"package_name":"Microsoft.MinecraftUWP_1.21.5.0_x64__8wekyb3d8bbwe","version":"1.21.5.0","supported":false})");

  // The query itself fails here, and that is an error of the command, not a status of not
  // installed.
  shared_->query_error = "No such file or directory (os error 2)";
  out = call_command(app, "check_bedrock_status");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text,
            "Failed to check Bedrock installation: No such file or directory (os error 2)");
}

// The part from "." or "@" on is dropped, then language and region are split at "_":
// pt_BR.utf8@euro becomes pt_BR, which gives hl=pt-br and gl=BR. A region that is not plain
// letters is left out and the language kept; a language that is not plain letters drops both. The
// ocid part is there in each case.
TEST(BedrockStoreQuery, TheUsersLanguageAndRegionOrNone) {
  struct Case {
    const char* locale;
    const char* query;
  };
  const Case cases[] = {
      {"en_GB.UTF-8", "hl=en-gb&gl=GB&ocid=pdpshare"},
      {"de_DE", "hl=de-de&gl=DE&ocid=pdpshare"},
      {"pt_BR.utf8@euro", "hl=pt-br&gl=BR&ocid=pdpshare"},
      {"fil_PH.UTF-8", "hl=fil-ph&gl=PH&ocid=pdpshare"},
      {"de", "hl=de&ocid=pdpshare"},
      {"sr_RS@latin", "hl=sr-rs&gl=RS&ocid=pdpshare"},
      // No language or region to tell: the Store chooses.
      {"", "ocid=pdpshare"},
      {"C", "ocid=pdpshare"},
      {"C.UTF-8", "ocid=pdpshare"},
      {"POSIX", "ocid=pdpshare"},
      // Nothing but letters reaches the address.
      {"en_US&gl=IN", "hl=en&ocid=pdpshare"},
      {"e#_US", "ocid=pdpshare"},
      {"en_U1", "hl=en&ocid=pdpshare"},
  };
  for (const auto& c : cases) EXPECT_EQ(bedrock_store_query(c.locale), c.query) << c.locale;
}

TEST_F(BedrockCommandsTest, InstallOpensTheStorePage) {
  TestApp app;
  // The machine running the test may set these two, and they would take precedence over LANG.
  set_env("LC_ALL", std::nullopt);
  set_env("LC_MESSAGES", std::nullopt);
  set_env("LANG", "en_GB.UTF-8");
  auto out = call_command(app, "install_bedrock");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");

  // LC_ALL wins over LANG; none at all leaves the region to the Store.
  set_env("VELMORA_MICROSOFT_STORE_URL", "http://127.0.0.1:9/store/");
  // The base address now comes from the environment and ends in a slash; the expected addresses
  // show that it is joined to "detail" without a second one.
  set_env("LC_ALL", "fr_CA.UTF-8");
  out = call_command(app, "install_bedrock");
  ASSERT_TRUE(out.ok) << out.text;
  set_env("LC_ALL", std::nullopt);
  set_env("LANG", std::nullopt);
  out = call_command(app, "install_bedrock");
  ASSERT_TRUE(out.ok) << out.text;
  // One address for each successful call so far, in order: LANG alone, then LC_ALL, then no locale
  // at all.
  EXPECT_EQ(opened(),
            (std::vector<std::string>{
                "https://apps.microsoft.com/detail/9NBLGGH2JHXJ?hl=en-gb&gl=GB&ocid=pdpshare",
                "http://127.0.0.1:9/store/detail/9NBLGGH2JHXJ?hl=fr-ca&gl=CA&ocid=pdpshare",
                "http://127.0.0.1:9/store/detail/9NBLGGH2JHXJ?ocid=pdpshare"}));

  shared_->open_error = "no handler";
  out = call_command(app, "install_bedrock");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "Failed to open Minecraft in Microsoft Store: no handler");
}

TEST_F(BedrockCommandsTest, InstallWithoutADesktopOpenerSaysSo) {
  // The real opener with no xdg-open on the search path.
  platform::set_opener_for_tests(nullptr);
  // An existing but empty folder as the whole search path makes the lookup fail whatever the
  // machine has installed.
  fs::create_directories(root() / "empty-bin");
  set_env("PATH", (root() / "empty-bin").string());
  TestApp app;
  const auto out = call_command(app, "install_bedrock");
  EXPECT_FALSE(out.ok);
  // The message is built from three parts: the command's own prefix, the program that could not be
  // started, and the system's reason.
  EXPECT_EQ(out.text,
            "Failed to open Minecraft in Microsoft Store: xdg-open could not be started: No such "
            "file or directory (os error 2)");
}

TEST_F(BedrockCommandsTest, LaunchRefusedWithoutThePackageAndOpensNothing) {
  TestApp app;
  auto out = call_command(app, "launch_bedrock");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "Failed to launch Bedrock: Minecraft for Windows is not installed.");

  // A failing query is reported with its own reason and not as a missing game, though both share
  // the prefix.
  shared_->query_error = "Permission denied (os error 13)";
  out = call_command(app, "launch_bedrock");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "Failed to launch Bedrock: Permission denied (os error 13)");
  // The package check comes before the opener, so neither attempt may leave an address behind, nor
  // reach the pause that follows the opening.
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(sleeps_of(800ms), 0u);
}

TEST_F(BedrockCommandsTest, LaunchWhoseAddressCannotBeOpened) {
  install_stand_in();
  shared_->open_error = "no handler for minecraft://";
  TestApp app;
  const auto out = call_command(app, "launch_bedrock");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "Failed to launch Bedrock: no handler for minecraft://");
  // The pause gives an opened game time to appear; with nothing opened there is nothing to wait
  // for.
  EXPECT_EQ(sleeps_of(800ms), 0u);
  // No watcher: once the command's own task is gone nothing runs or reports.
  EXPECT_TRUE(core::wait_for_job_threads(20s));
  EXPECT_EQ(exit_events(app), 0u);
}

TEST_F(BedrockCommandsTest, LaunchThatFindsNoProcessAnswersNoPidAndWatchesNothing) {
  install_stand_in();
  shared_->start_game = false;
  // The same program running from elsewhere is not the game.
  platform::ProcessSpec other;
  other.program = "/bin/sleep";
  other.args = {"60"};
  auto unrelated = platform::ChildProcess::spawn(other);
  ASSERT_TRUE(unrelated);

  TestApp app;
  const auto out = call_command(app, "launch_bedrock");
  (void)unrelated->kill_tree();
  (void)unrelated->wait();
  ASSERT_TRUE(out.ok) << out.text;
  // Finding no process is not a failure: the address was opened, so success is true and only the
  // pid is null.
  EXPECT_EQ(out.text, R"({"success":true,"pid":null,"error":null})");
  EXPECT_EQ(opened(), std::vector<std::string>{"minecraft://"});
  EXPECT_EQ(sleeps_of(800ms), 1u);
  // No watcher: a watcher of a game that is not running would report its exit.
  EXPECT_TRUE(core::wait_for_job_threads(20s));
  EXPECT_EQ(exit_events(app), 0u);
}

TEST_F(BedrockCommandsTest, LaunchedGameIsFollowedUntilItExitsThenOneEvent) {
  install_stand_in();
  TestApp app;
  const auto out = call_command(app, "launch_bedrock");
  ASSERT_TRUE(out.ok) << out.text;
  // The pid of the child that the opener started; the command has to find the same one by looking
  // through processes, since the opener does not return it.
  const std::uint32_t pid = game_pid(0);
  EXPECT_EQ(out.text, R"({"success":true,"pid":)" + std::to_string(pid) + R"(,"error":null})");
  EXPECT_EQ(sleeps_of(800ms), 1u);

  auto status = [&](std::uint32_t id) {
    return call_command(app, "get_bedrock_process_status", R"({"pid":)" + std::to_string(id) + "}");
  };
  auto running = status(pid);
  ASSERT_TRUE(running.ok) << running.text;
  EXPECT_EQ(running.text, "true");
  // Another process of this user, not the game's program.
  EXPECT_EQ(status(static_cast<std::uint32_t>(::getpid())).text, "false");

  // The watcher keeps checking while the game runs and says nothing.
  ASSERT_TRUE(eventually([&] { return sleeps_of(2000ms) >= 3; }));
  // At least three checks have passed by now, so an event sent while the game still runs would
  // show here.
  EXPECT_EQ(exit_events(app), 0u);
  // The watcher alone (the launch command's own task ends just after it answered).
  EXPECT_TRUE(eventually([&] { return core::running_job_threads() == 1; }));

  end_game(0);
  // No waiting is needed, since end_game has already reaped the process.
  EXPECT_EQ(status(pid).text, "false");
  // The event is counted only after the watcher's thread has ended; counted earlier, it might not
  // have been sent yet.
  ASSERT_TRUE(core::wait_for_job_threads(20s));
  EXPECT_EQ(exit_events(app), 1u);
}

TEST_F(BedrockCommandsTest, TwoStartsOfOneGameRunTwoWatchers) {
  install_stand_in();
  TestApp app;
  const auto first = call_command(app, "launch_bedrock");
  shared_->start_game = false;  // the second start finds the game already running
  const auto second = call_command(app, "launch_bedrock");
  ASSERT_TRUE(first.ok && second.ok) << first.text << second.text;
  // The texts contain the pid, so equal answers mean that both launches found the same process.
  EXPECT_EQ(first.text, second.text);
  // Waits until the two launch tasks have ended and only the two watchers are left, so both are
  // following the game before it is ended.
  ASSERT_TRUE(eventually([&] { return core::running_job_threads() == 2; }));
  end_game(0);
  ASSERT_TRUE(core::wait_for_job_threads(20s));
  // Watchers are not merged: each reports the exit for itself, so one game that ends gives two
  // events.
  EXPECT_EQ(exit_events(app), 2u);
}

// The pid must fit an unsigned 32-bit integer: 4294967296 is 2^32, one too many, while 4294967295
// is still accepted further down. A fraction is refused for its type, an integer out of range for
// its value, and the messages differ accordingly.
TEST_F(BedrockCommandsTest, ProcessStatusArgumentErrors) {
  TestApp app;
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"{}",
       "invalid args `pid` for command `get_bedrock_process_status`: command "
       "get_bedrock_process_status missing required key pid"},
      {R"({"pid":-1})",
       "invalid args `pid` for command `get_bedrock_process_status`: invalid value: "
       "integer `-1`, expected u32"},
      {R"({"pid":1.5})",
       "invalid args `pid` for command `get_bedrock_process_status`: invalid type: "
       "floating point `1.5`, expected u32"},
      {R"({"pid":4294967296})",
       "invalid args `pid` for command `get_bedrock_process_status`: invalid "
       "value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    const auto out = call_command(app, "get_bedrock_process_status", c.args);
    EXPECT_FALSE(out.ok) << c.args;
    EXPECT_EQ(out.text, c.error) << c.args;
  }
  // A pid nobody has, and any pid while the game is not installed.
  EXPECT_EQ(call_command(app, "get_bedrock_process_status", R"({"pid":4294967295})").text, "false");
  EXPECT_EQ(call_command(app, "get_bedrock_process_status", R"({"pid":1})").text, "false");
}

// The whole program on this machine: no store apps, so the not-installed
// record, a refused start, and the Store page through the desktop opener.
class BedrockHeadlessTest : public testing::SandboxTest {};

TEST_F(BedrockHeadlessTest, LinuxAnswersNotInstalledAndOpensTheStorePage) {
  // This folder goes first on the program's PATH, so the script below is found before an xdg-open
  // of the machine.
  const fs::path bin = root() / "bin";
  fs::create_directories(bin);
  const fs::path log = root() / "opened.txt";
  // The script appends each address it is given as one line, so the log shows how often it was
  // called as well as with what.
  testing::write_all(bin / "xdg-open",
                     "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  fs::create_directories(root() / "work");

  // The program gets the sandbox as its home and data folders. The overrides for the store address
  // and the locale are passed as nullopt, so LANG alone decides the language and the default store
  // address is used.
  testing::HeadlessProcess p(root() / "work", {{"HOME", home().string()},
                                               {"XDG_DATA_HOME", data_home().string()},
                                               {"PATH", bin.string() + ":/usr/bin:/bin"},
                                               {"VELMORA_MICROSOFT_STORE_URL", std::nullopt},
                                               {"LC_ALL", std::nullopt},
                                               {"LC_MESSAGES", std::nullopt},
                                               {"LANG", "de_AT.UTF-8"},
                                               {"VELMORA_UPDATER_ENDPOINTS", std::nullopt}});
  EXPECT_EQ(p.call(1, "check_bedrock_status"),
            std::string(R"({"id":1,"ok":)") + kNotInstalled + "}");
  EXPECT_EQ(
      p.call(2, "launch_bedrock"),
      R"({"id":2,"err":"Failed to launch Bedrock: Minecraft for Windows is not installed."})");
  // Process 1 exists on a running system, yet the answer is false, because without a package there
  // is no program to compare it with.
  EXPECT_EQ(p.call(3, "get_bedrock_process_status", R"({"pid":1})"), R"({"id":3,"ok":false})");
  EXPECT_EQ(p.call(4, "install_bedrock"), R"({"id":4,"ok":null})");
  EXPECT_EQ(p.wait_exit(), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(log); }));
  // de_AT gives hl=de-at and gl=AT. Comparing the whole log also proves a single opening: the
  // refused launch before it must not have called the opener.
  EXPECT_EQ(testing::read_all(log),
            "https://apps.microsoft.com/detail/9NBLGGH2JHXJ?hl=de-at&gl=AT&ocid=pdpshare\n");
}

}  // namespace
}  // namespace velmora::launch
