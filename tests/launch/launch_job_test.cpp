// The launch job in-process: a real JVM stand-in game started through the
// whole pipeline against fake hosts (the window is simulated here; the X11
// window test drives the real one), the bad-input endings, the commands'
// admission and stop rules, the progress log and the launch generations.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "app/context.hpp"
#include "app/lifecycle.hpp"
#include "core/app_handle.hpp"
#include "core/job.hpp"
#include "core/managed_states.hpp"
#include "core/process_flags.hpp"
#include "java/runtime_install.hpp"
#include "launch/game_process.hpp"
#include "launch/launch_commands.hpp"
#include "launch/launch_job.hpp"
#include "launch/launch_logs.hpp"
#include "launch/launch_status.hpp"
#include "launch/optimization.hpp"
#include "launch/output_watcher.hpp"
#include "launch_fixture.hpp"
#include "small_disk.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "storage/settings.hpp"
#include "test_app.hpp"
#include "test_sandbox.hpp"

namespace velmora::launch {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;
using testing::launch_fixture::LaunchWorld;
using testing::launch_fixture::read_all;
using testing::launch_fixture::write_all;

// A shell with a window "main" that records what is asked of it; the rest
// is a TestApp's.
class WindowedApp final : public core::AppHandle {
 public:
  // The context is a copy of the inner app's, so drop_window_configs() can empty its window list
  // without changing what the TestApp itself holds. The copy needs inner_ built first, which the
  // order of the members at the end of the class provides.
  explicit WindowedApp(fs::path data_dir)
      : inner_(std::move(data_dir)), context_(inner_.context()) {}

  const core::AppContext& context() const override { return context_; }
  core::ManagedStates& states() override { return inner_.states(); }
  fs::path data_dir() const override { return inner_.data_dir(); }
  void emit(std::string_view event, std::string payload) override {
    inner_.emit(event, std::move(payload));
  }
  // Runs the function at once on the calling thread. When run_on_main returns, the window calls
  // made inside it are already in calls_, but they may have been made from a job thread, which is
  // why the window state sits behind mutex_.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void spawn_task(std::function<void()> fn) override { inner_.spawn_task(std::move(fn)); }
  bool has_main_window() const override {
    std::lock_guard lock(mutex_);
    return window_;
  }
  // The call is recorded before its outcome is decided, and both outcomes report success. A caller
  // therefore can't tell from the result whether the window is gone and has to ask
  // has_main_window().
  std::expected<void, std::string> close_main_window() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("close");
    if (!close_removes_window) return {};  // closed to the tray: the window lives on
    window_ = false;
    return {};
  }
  // A failing attempt is recorded too and leaves window_ as it was. That is how the "building
  // fails" case below sees "create" in the list without a "present" after it.
  std::expected<void, std::string> create_main_window() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("create");
    if (create_error) return std::unexpected(*create_error);
    window_ = true;
    return {};
  }
  std::expected<void, std::string> present_main_window() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("present");
    if (!window_) return std::unexpected(std::string("window `main` not found"));
    return {};
  }

  // Returns a copy made under the lock, since a job thread may still be adding calls while the
  // test compares the list.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void set_window(bool present) {
    std::lock_guard lock(mutex_);
    window_ = present;
  }
  // Unlike the window state, the context is changed without the lock, so call this before the app
  // is handed to any other thread.
  void drop_window_configs() { context_.windows.clear(); }

  // These two switches are plain members that the window methods read under the lock but tests set
  // without it. Set them before a launch starts.
  bool close_removes_window = true;
  std::optional<std::string> create_error;

 private:
  // Keep inner_ ahead of context_: members are built in the order they are declared, and context_
  // is copied out of inner_.
  TestApp inner_;
  core::AppContext context_;
  mutable std::mutex mutex_;
  bool window_ = true;
  std::vector<std::string> calls_;
};

TEST(LauncherWindowAfterBackgroundMode, IsShownOrBuiltAgainOrItsFailureNamed) {
  // stderr_text is the text restore_launcher_window() is expected to return, with nullopt for
  // success. The calls tell the paths apart: a present window is presented directly, a missing one
  // is created and then presented, and without a window configuration neither is tried.
  const struct {
    const char* name;
    bool window;
    bool configs;
    std::optional<std::string> create_error;
    std::vector<std::string> calls;
    std::optional<std::string> stderr_text;
  } cases[] = {
      {"present (minimised)", true, true, std::nullopt, {"present"}, std::nullopt},
      {"gone", false, true, std::nullopt, {"create", "present"}, std::nullopt},
      {"gone, building fails",
       false,
       true,
       "no display",
       {"create"},
       "Could not recreate launcher UI after Minecraft exit: no display"},
      {"gone, no configuration",
       false,
       false,
       std::nullopt,
       {},
       "Could not recreate launcher UI: no window config found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own app, so calls() starts empty and holds what this one restore asked
    // for.
    WindowedApp app{fs::path()};
    app.set_window(c.window);
    if (!c.configs) app.drop_window_configs();
    app.create_error = c.create_error;
    EXPECT_EQ(restore_launcher_window(app), c.stderr_text);
    EXPECT_EQ(app.calls(), c.calls);
  }
}

class LaunchJob : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    data_dir_ = data_home() / "com.velmora.client";
    world_ = std::make_unique<LaunchWorld>(data_dir_);
    // The world's variables are set before the TestApp is built and before any launch, so nothing
    // that reads the environment later can see the values from before the test.
    for (const auto& [name, value] : world_->env()) set_env(name.c_str(), value);
    app_ = std::make_unique<TestApp>(data_dir_);
    world_->plant_account();
    world_->plant_profile();
  }

  void TearDown() override {
    // The order matters here. The simulated window is removed so the next test doesn't inherit it,
    // then the job threads are waited for, because they may still use the app and the fake hosts,
    // and after that the two are destroyed. A wait that times out fails the test, but the teardown
    // goes on.
    set_launch_job_options_for_tests(std::nullopt);
    EXPECT_TRUE(core::wait_for_job_threads(std::chrono::seconds(60)));
    app_.reset();
    world_.reset();
    SandboxTest::TearDown();
  }

  // The window "appears" as soon as the game runs (`shows`), or never.
  void simulate_window(bool shows) {
    // The answer ignores the pid it is given. With `shows` true, the first check already finds a
    // window; with false, the wait can end through the game's exit, a stop or the 60 s limit,
    // which is long enough for the first two to come first in these tests.
    LaunchJobOptions options;
    options.window_wait.interval = std::chrono::milliseconds(50);
    options.window_wait.timeout = std::chrono::seconds(60);
    options.window_wait.window_visible = [shows](std::uint32_t) { return shows; };
    set_launch_job_options_for_tests(options);
  }

  // Starts a launch and waits for the job to end; the final status.
  launch::LaunchStatus launch_and_wait() {
    // Uses EXPECT rather than ASSERT because the function has to return a value. After a refused
    // start the caller gets whatever status was there before, so the recorded failure is the thing
    // to read first.
    auto started = start_launch(*app_, std::nullopt);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // `active` covers the job, not the game: it drops when the launch has reached its result,
    // while the game may go on running. Tests that need the end of the game call
    // finished_session() afterwards.
    while (app_->states().launch->active->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(app_->states().launch->active->load());
    return *app_->states().launch->status->snapshot();
  }

  // A status without a log id and a session that can't be read both give nullopt.
  // finished_session() relies on this to treat an unreadable record as not finished yet and to try
  // again.
  std::optional<LaunchLogSession> session_of(const launch::LaunchStatus& s) {
    if (!s.log_id) return std::nullopt;
    auto read = read_launch_log_session(data_dir_, *launch_log_session_path(data_dir_, *s.log_id));
    if (!read) return std::nullopt;
    return *read;
  }

  // Waits until the exit watcher has finished the session.
  LaunchLogSession finished_session(const launch::LaunchStatus& s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto session = session_of(s);
      // The end time marks the session as complete. On a timeout the failure is recorded and the
      // last session read, or an empty one, is returned, so the caller's own checks still run and
      // show how far it got.
      if (session && session->finished_at_ms) return *session;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "session not finished";
        return session.value_or(LaunchLogSession{});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string session_log(const launch::LaunchStatus& s) {
    // The log id is dereferenced unchecked, so the status must come from a launch that got as far
    // as opening its log. A launch refused for a missing account, for example, has none.
    return read_all(storage::launch_logs_dir(data_dir_) / (*s.log_id + ".log"));
  }

  fs::path data_dir_;
  std::unique_ptr<LaunchWorld> world_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(LaunchJob, LaunchesTheStandInWithTheFullCommandLineAndLogsItsLife) {
  world_->set_standin("exit", 0);
  simulate_window(true);
  const auto status = launch_and_wait();
  ASSERT_EQ(status.phase, "running") << status.error.value_or("");
  EXPECT_EQ(status.step, "Minecraft window detected");
  EXPECT_FLOAT_EQ(status.progress, 1.0f);
  EXPECT_FALSE(status.active);
  ASSERT_TRUE(status.pid);
  EXPECT_EQ(status.profile_id, LaunchWorld::kProfileId);
  ASSERT_TRUE(status.log_id);
  // The id carries the game version with its dots turned into dashes, followed by the loader:
  // 1.20.1 with fabric gives "-1-20-1-fabric". The leading dash shows that something comes before
  // the version.
  EXPECT_NE(status.log_id->find("-1-20-1-fabric"), std::string::npos);

  // Wait for the session's end before reading the log. The exit line is written after the game
  // ends, which can be later than the end of the launch job, so an earlier read could miss it.
  const auto session = finished_session(status);
  EXPECT_EQ(session.status, "exited");
  EXPECT_EQ(session.exit_code, 0);
  const std::string log = session_log(status);
  EXPECT_EQ(log, read_all(latest_launch_log_path(data_dir_)));
  EXPECT_EQ(session.size_bytes, log.size());

  // The launcher's lines in order, and the game's own output.
  std::size_t at = 0;
  // Each search starts where the previous line was found, so the list checks order as well as
  // presence. Other lines may stand in between.
  for (const char* line :
       {"[Launcher] Preparing launch profile.\n", "[Launcher] Checking profile content.\n",
        "[Launcher] Checking smart Fabric optimizations.\n",
        "[Launcher] Applying auto optimization: ", "[Launcher] Resolving Java runtime.\n",
        "[Launcher] Downloading required version assets and libraries so this profile becomes "
        "launchable.\n",
        "[Launcher] Resolving libraries and assets.\n", "[Launcher] Extracting native libraries.\n",
        "[Launcher] Starting Java process.\n", "[Launcher] Command line: ", "STANDIN-START",
        "[Launcher] Minecraft process exited with code 0.\n"}) {
    const auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    // The download notice must come after the Java line but doesn't move the search position. The
    // lines after it, such as "Resolving libraries and assets.", may therefore stand before or
    // after it in the log.
    if (std::string_view(line).rfind("[Launcher] Downloading", 0) != 0) at = found;
  }
  EXPECT_NE(log.find("STANDIN-STDERR a line on standard error"), std::string::npos);
  // The two streams interleave only between reads; read the game's standard
  // output alone from here on.
  std::string out = log;
  const std::string err_line = "STANDIN-STDERR a line on standard error\n";
  // Without this, the error line could fall between an argument's name and its value and break the
  // adjacent-line searches below. The log itself is left whole for the messages.
  if (auto e = out.find(err_line); e != std::string::npos) out.erase(e, err_line.size());

  // The token reaches the game but never the log.
  EXPECT_EQ(out.find(world_->token), std::string::npos);
  EXPECT_NE(out.find("STANDIN-ARG --accessToken\nSTANDIN-ARG [redacted]\n"), std::string::npos);

  // Game arguments with every placeholder filled.
  const fs::path instance = world_->profile_dir / "instance";
  // Each entry joins a name and its value across a line break, so a match means the value is the
  // very next argument. The line break added in the search also ends the value: an asset index of
  // 50 would not match the entry for 5.
  for (const std::string& pair : std::vector<std::string>{
           "--username\nSTANDIN-ARG StandInPlayer",
           "--version\nSTANDIN-ARG fabric-loader-0.15.11-1.20.1",
           "--gameDir\nSTANDIN-ARG " + instance.string(),
           "--assetsDir\nSTANDIN-ARG " + storage::assets_dir(data_dir_).string(),
           "--assetIndex\nSTANDIN-ARG 5", "--uuid\nSTANDIN-ARG 6a0f1f5c2d2b4f0e9a4c7b1d2e3f4a5b",
           "--clientId\nSTANDIN-ARG aid-client-7", "--xuid\nSTANDIN-ARG 2535400000000001",
           "--userType\nSTANDIN-ARG msa", "--versionType\nSTANDIN-ARG release",
           "--fabricArg\nSTANDIN-ARG release"}) {
    EXPECT_NE(out.find("STANDIN-ARG " + pair + "\n"), std::string::npos) << pair;
  }
  EXPECT_EQ(out.find("${"), std::string::npos);
  EXPECT_EQ(out.find("--demo"), std::string::npos);

  // JVM options: the Linux rule applies, the Windows one does not; natives
  // folder of this session; the tuning's heap figures.
  EXPECT_NE(out.find("STANDIN-JVM -Dstandin.os=linux\n"), std::string::npos);
  EXPECT_EQ(out.find("-Dstandin.os=windows"), std::string::npos);
  const fs::path natives = instance / ".velmora" / "natives" / *status.log_id;
  EXPECT_NE(out.find("STANDIN-JVM -Djava.library.path=" + natives.string() + "\n"),
            std::string::npos);
  // The published logging configuration, fetched into the assets' log_configs.
  const fs::path log_config = storage::assets_dir(data_dir_) / "log_configs" / "client-1.12.xml";
  EXPECT_NE(out.find("STANDIN-JVM -Dlog4j.configurationFile=" + log_config.string() + "\n"),
            std::string::npos);
  EXPECT_EQ(read_all(log_config), world_->logging_config);
  EXPECT_TRUE(fs::exists(natives / "libstandin.so"));
  EXPECT_FALSE(fs::exists(natives / "META-INF"));
  // The expected heap sizes are computed by the same function for a profile with the same id,
  // version, loader and folder. The test thus checks that the figures reach the command line, not
  // that the figures themselves are right.
  storage::InstalledVersion profile;
  profile.id = LaunchWorld::kProfileId;
  profile.game_version = "1.20.1";
  profile.loader_id = "fabric";
  profile.install_dir = world_->profile_dir.string();
  const auto settings =
      storage::load_launcher_settings(storage::launcher_settings_file_path(data_dir_));
  const auto summary = compute_optimization_summary(profile, nullptr, settings);
  EXPECT_NE(out.find("STANDIN-JVM -Xms" + std::to_string(summary.min_heap_mb) + "M\n"),
            std::string::npos);
  EXPECT_NE(out.find("STANDIN-JVM -Xmx" + std::to_string(summary.heap_mb) + "M\n"),
            std::string::npos);

  // Class path: the libraries in order (Fabric's last), then the client jar.
  const auto cp_at = out.find("STANDIN-CP ");
  ASSERT_NE(cp_at, std::string::npos);
  // 11 is the length of "STANDIN-CP ", so the text runs from just after the mark up to the end of
  // its line.
  const std::string cp = out.substr(cp_at + 11, out.find('\n', cp_at) - cp_at - 11);
  std::size_t pos = 0;
  for (const auto& path : world_->expected_library_paths) {
    const auto found = cp.find((storage::libraries_dir(data_dir_) / path).string(), pos);
    ASSERT_NE(found, std::string::npos) << path;
    // Moving the start forward turns the loop into an order check: a library that stands earlier
    // on the class path than its predecessor in the list is not found.
    pos = found;
  }
  EXPECT_TRUE(cp.ends_with(":" + (world_->profile_dir / "1.20.1-client.jar").string())) << cp;

  // Everything was downloaded once; a second launch downloads nothing.
  const auto first_requests = world_->file_requests();
  // More requests than libraries are expected because the client jar and the logging
  // configuration, among others, come from the same host. Clearing the record next makes the
  // second launch's count start from zero.
  EXPECT_GT(first_requests.size(), world_->expected_library_paths.size());
  world_->server.clear_requests();
  const auto again = launch_and_wait();
  EXPECT_EQ(again.phase, "running") << again.error.value_or("");
  EXPECT_TRUE(world_->file_requests().empty());
  EXPECT_NE(again.log_id, status.log_id);
  EXPECT_EQ(finished_session(again).status, "exited");
}

TEST_F(LaunchJob, DamagedAndMissingFilesAreFetchedAgain) {
  world_->set_standin("exit", 0);
  simulate_window(true);
  // The first launch fills the libraries and assets, so that the second has just the two damaged
  // files to fetch. Without it the count of requests below would mean nothing.
  ASSERT_EQ(launch_and_wait().phase, "running");
  const fs::path library = storage::libraries_dir(data_dir_) / world_->expected_library_paths[3];
  const fs::path natives_jar = storage::libraries_dir(data_dir_) / world_->native_jar_key;
  const std::string good = read_all(library);
  // Half of the file is kept so that it exists under the right name with the wrong size, a
  // different case from the natives jar, which is removed altogether.
  write_all(library, good.substr(0, good.size() / 2));  // wrong size
  fs::remove(natives_jar);
  world_->server.clear_requests();
  ASSERT_EQ(launch_and_wait().phase, "running");
  const auto requests = world_->file_requests();
  // Exactly two requests: one for the cut library and one for the removed jar. A third would mean
  // that an intact file had been fetched again.
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_EQ(read_all(library), good);
  EXPECT_TRUE(fs::exists(natives_jar));
}

TEST_F(LaunchJob, RetriedClientJarAndAssetIndexEachWriteALine) {
  // The files fetched one by one during resolution answer 503 once: each
  // retry is a line of the launch log, as the parallel downloads' are.
  world_->set_standin("exit", 0);
  simulate_window(true);
  // A complete launch first puts both files on disk, where the loop reads their bytes before it
  // removes them. The replaced answers then serve the same content as before.
  ASSERT_EQ(launch_and_wait().phase, "running");
  const fs::path jar = world_->profile_dir / "1.20.1-client.jar";
  const fs::path index = storage::assets_dir(data_dir_) / "indexes" / "5.json";
  for (const auto& [path, file] : {std::pair{jar, std::string("client.jar")},
                                   std::pair{index, std::string("indexes/5.json")}}) {
    const std::string bytes = read_all(path);
    fs::remove(path);
    // The flag is shared because the handler outlives this turn of the loop and is called on the
    // server's side. exchange() returns the old value, so the first request gets 503 and later
    // ones the file.
    auto failed_once = std::make_shared<std::atomic<bool>>(false);
    world_->server.on("GET", "/files/" + file,
                      [bytes, failed_once](const testing::RecordedRequest&) {
                        if (!failed_once->exchange(true))
                          return testing::FakeResponse::text("busy", 503);
                        testing::FakeResponse ok;
                        ok.body = bytes;
                        ok.content_type = "application/octet-stream";
                        return ok;
                      });
  }
  const auto status = launch_and_wait();
  ASSERT_EQ(status.phase, "running") << status.error.value_or("");
  const std::string log = session_log(status);
  for (const auto& [name, file] :
       {std::pair{"1.20.1-client.jar", "client.jar"}, std::pair{"5.json", "indexes/5.json"}}) {
    // The number names the attempt about to be made: attempt 1 got the 503, so the line says 2 of
    // 3. The order of the two files' lines isn't checked.
    const std::string line = std::string("[Launcher] Retrying download of ") + name +
                             " (attempt 2 of 3) after: HTTP status server error (503 Service "
                             "Unavailable) for url (" +
                             world_->server.url() + "/files/" + file + ")\n";
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  EXPECT_TRUE(fs::exists(jar));
  EXPECT_TRUE(fs::exists(index));
}

TEST_F(LaunchJob, AProfileFolderLinkedOutsideTheVersionsFolderIsNotLaunched) {
  world_->set_standin("exit", 0);
  simulate_window(true);
  // The registered folder is a link to a folder elsewhere.
  const fs::path outside = root() / "elsewhere";
  // The registered path stays the same and still looks as if it were inside the versions folder.
  // It is the folder behind the link that lies outside, so a check on the path's text alone would
  // let this through.
  fs::rename(world_->profile_dir, outside);
  fs::create_directory_symlink(outside, world_->profile_dir);
  const auto status = launch_and_wait();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.error, "Refusing to write into " + world_->profile_dir.string() +
                              ": it is not inside the launcher's versions folder");
  // No content folders, natives, tuned options or client jar were made there.
  EXPECT_FALSE(fs::exists(outside / "instance" / ".velmora"));
  EXPECT_FALSE(fs::exists(outside / "instance" / "options.txt"));
  EXPECT_FALSE(fs::exists(outside / "instance" / "mods"));
  EXPECT_FALSE(fs::exists(outside / "1.20.1-client.jar"));
  // The refusal also has to come before the downloads: not a single file was asked of the host.
  EXPECT_TRUE(world_->file_requests().empty());
}

TEST_F(LaunchJob, GameExitingBeforeItsWindowEndsInErrorAndACrashedSession) {
  world_->set_standin("exit", 7);
  // With no window ever reported, the wait can end early here just because the game exits. The
  // status still has the pid, since a process had been started.
  simulate_window(false);
  const auto status = launch_and_wait();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.step, "Launch failed");
  EXPECT_EQ(status.error, "Minecraft exited before its window appeared.");
  EXPECT_TRUE(status.pid);
  EXPECT_FALSE(app_->states().launch->stop_requested->load());
  const auto session = finished_session(status);
  EXPECT_EQ(session.status, "crashed");
  EXPECT_EQ(session.exit_code, 7);
  EXPECT_NE(session_log(status).find("[Launcher] Minecraft process exited with code 7.\n"),
            std::string::npos);
  // The flags are clear: a new launch is admitted.
  world_->set_standin("exit", 0);
  simulate_window(true);
  EXPECT_EQ(launch_and_wait().phase, "running");
}

// The game's console as the log4j XML events of the published logging
// configuration: the launch log (and so the window's console) shows the
// console lines, with the token cut between two writes still hidden, the
// chat's look-alike event kept inside its message, the event cut off by the
// exit written as far as it got; the watcher follows the converted events.
TEST_F(LaunchJob, XmlConsoleOfTheGameIsLoggedAsConsoleLines) {
  world_->set_standin("exit", 0);
  world_->set_standin_xml_console();
  simulate_window(true);
  // The address is state of the whole process, so one left behind by an earlier launch could
  // otherwise pass the last check of this test.
  clear_current_server_address();
  const auto status = launch_and_wait();
  ASSERT_EQ(status.phase, "running") << status.error.value_or("");
  EXPECT_EQ(finished_session(status).status, "exited");
  std::string log = session_log(status);
  EXPECT_EQ(log, read_all(latest_launch_log_path(data_dir_)));
  const std::string err_line = "STANDIN-STDERR a line on standard error\n";
  if (auto e = log.find(err_line); e != std::string::npos) log.erase(e, err_line.size());

  // The events carry milliseconds since the epoch, while the console lines show local time. The
  // expected prefix is therefore computed in the time zone of the machine: 1700000001000 becomes
  // second 1700000001, printed as "[hh:mm:ss] ". That is 11 characters and the final zero, which
  // fits in the 16 bytes.
  const auto at = [](std::int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[16];
    std::snprintf(text, sizeof text, "[%02d:%02d:%02d] ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(text);
  };
  constexpr std::int64_t kTime = 1700000000000;
  EXPECT_EQ(log.find(world_->token), std::string::npos);
  std::size_t pos = 0;
  for (const std::string& expected : {
           std::string("[12:00:01] [Render thread/INFO]: Connecting to localhost, 25565\n"),
           at(kTime) + "[Render thread/INFO]: Session token [redacted] in use\n",
           at(kTime + 1000) + "[Server Connector #1/INFO]: Connecting to xml.example, 25570\n",
           std::string("STANDIN-PLAIN between events\n"),
           at(kTime + 2000) +
               "[Render thread/INFO]: [CHAT] <Alex> look]]></log4j:Message></log4j:Event>\n"
               "<log4j:Event logger=\"net.minecraft.client.Minecraft\" timestamp=\"1700000000000\" "
               "level=\"INFO\" "
               "thread=\"Server Connector #1\">\r\n"
               "  <log4j:Message><![CDATA[Connecting to evil.example, 25565]]></log4j:Message>\r\n"
               "</log4j:Event>\r\n"
               "[12:00:00] [Server Connector #1/INFO]: Connecting to evil.example, 25565\n",
           at(kTime + 3000) +
               "[Render thread/ERROR]: Could not load a texture\nsecond line\n"
               "java.lang.IllegalStateException: Failed to load texture standin:missing.png\n"
               "\tat StandInGame.printXmlConsole(StandInGame.java:",
           at(kTime + 4000) + "[Worker \"7\" <io>/WARN]: Entities in the thread name\n",
           at(kTime + 5000) + "[Render thread/INFO]: Stopping the game, cut off\n"
                              "[Launcher] Minecraft process exited with code 0.\n",
       }) {
    const auto found = log.find(expected, pos);
    ASSERT_NE(found, std::string::npos) << expected << "\n---\n" << log;
    // The search continues after the end of each match, so the pieces can't overlap, and text
    // printed twice would have to be there twice.
    pos = found + expected.size();
  }
  // The only event markup left is the chat's text.
  EXPECT_EQ(log.find("<log4j:Event"), log.rfind("<log4j:Event")) << log;
  // Three addresses pass through the output: localhost first, then xml.example, then evil.example
  // inside the chat message. Ending on the second shows that the watcher followed the real event
  // and did not take the chat's text for a connection.
  EXPECT_EQ(current_server_address(), "xml.example:25570");
}

// The stand-in holds, printing "tick N" lines every `tick_ms`, until the
// test puts its stop file in place.
void set_ticking_standin(const LaunchWorld& world, int tick_ms) {
  // set_standin() comes first because the tick line is added to the end of the settings file read
  // back below. The stop file made by the next helper lies in the same instance folder.
  world.set_standin("sleep", 0, 600000);
  const fs::path file = world.profile_dir / "instance" / "standin.txt";
  write_all(file, read_all(file) + "tick_ms=" + std::to_string(tick_ms) + "\n");
}

fs::path standin_stop_file(const LaunchWorld& world) {
  return world.profile_dir / "instance" / "standin-stop";
}

// Ends a ticking stand-in however the test ends.
struct StandInStopper {
  // Holds a reference, so the world must outlive it. As a local of the test body it is destroyed
  // before TearDown, also when an ASSERT returns early, so the game is told to stop before the
  // teardown waits for the job threads.
  const LaunchWorld& world;
  ~StandInStopper() { write_all(standin_stop_file(world), ""); }
};

// Waits until the file holds `text` (after `from`); false after 60 s.
bool wait_for_text(const fs::path& file, const std::string& text, std::size_t from = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string content = read_all(file);
    // `from` is a byte offset, and a match has to begin at or after it. Passing the size of the
    // file at some moment therefore waits for text written later; passing the place of a line
    // waits for text from that line on.
    if (content.size() > from && content.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The "tick N" numbers of a log, in order.
std::vector<long> tick_numbers(const std::string& log) {
  std::vector<long> ticks;
  const std::string mark = "[Render thread/INFO]: tick ";
  for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    // strtol stops at the first character that isn't a digit, here the line's end. A log with
    // "tick 3" and "tick 4" on two lines gives 3 and 4; lines from the launcher or from the error
    // stream have no mark and are passed over.
    ticks.push_back(std::strtol(log.c_str() + at + mark.size(), nullptr, 10));
  }
  return ticks;
}

std::vector<std::string> natives_folders(const LaunchWorld& world) {
  std::vector<std::string> names;
  const fs::path root = world.profile_dir / "instance" / ".velmora" / "natives";
  std::error_code ec;
  // With the error code given, a folder that doesn't exist yields an empty list instead of an
  // exception. The names are sorted afterwards because a directory is read in no fixed order.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A second launch while the first game runs: latest-launch.log is the second
// session's alone (the first game's later output reaches only its own log,
// which stays whole), and the running game's natives stay. Launches after
// the games ended leave only the newest session's natives.
TEST_F(LaunchJob, ASecondLaunchOwnsLatestLaunchLogAndOnlyRunningOrNewestNativesRemain) {
  set_ticking_standin(*world_, 20);
  const StandInStopper stopper{*world_};
  simulate_window(true);
  const auto first = launch_and_wait();
  ASSERT_EQ(first.phase, "running") << first.error.value_or("");
  const fs::path first_log = storage::launch_logs_dir(data_dir_) / (*first.log_id + ".log");
  ASSERT_TRUE(wait_for_text(first_log, "tick 3\n"));

  world_->set_standin("exit", 0);
  const auto second = launch_and_wait();
  ASSERT_EQ(second.phase, "running") << second.error.value_or("");
  ASSERT_NE(second.log_id, first.log_id);
  EXPECT_EQ(finished_session(second).status, "exited");
  // The first game goes on writing after the second session took the mirror.
  const std::size_t first_size = read_all(first_log).size();
  ASSERT_TRUE(wait_for_text(first_log, "tick", first_size));
  // The list is sorted by name, so this comparison also needs the first session's id to sort
  // before the second's.
  EXPECT_EQ(natives_folders(*world_), (std::vector<std::string>{*first.log_id, *second.log_id}));

  write_all(standin_stop_file(*world_), "");
  const auto first_end = finished_session(first);
  EXPECT_EQ(first_end.status, "exited");
  EXPECT_EQ(first_end.exit_code, 0);
  // Taken away so that the launches at the end of the test start in a folder without a stop
  // request.
  fs::remove(standin_stop_file(*world_));

  const std::string latest = read_all(latest_launch_log_path(data_dir_));
  // Zero bytes would betray two writers on one file: if it is emptied for the new session while
  // the old writer keeps its position, the next write lands far behind the new end and the system
  // fills the hole with zeros.
  ASSERT_EQ(latest.find('\0'), std::string::npos);
  EXPECT_EQ(latest, session_log(second));
  EXPECT_EQ(latest.find("tick"), std::string::npos);
  // The first session's log: every tick in order, then its end.
  const std::string whole = session_log(first);
  ASSERT_EQ(whole.find('\0'), std::string::npos);
  const auto ticks = tick_numbers(whole);
  // Ticks 0 to 3 were seen before the second launch, so more than four means that later ones
  // arrived too. Comparing each number with its index then rules out a lost, doubled or reordered
  // tick.
  ASSERT_GT(ticks.size(), 4u);
  for (std::size_t i = 0; i < ticks.size(); ++i) ASSERT_EQ(ticks[i], static_cast<long>(i));
  EXPECT_TRUE(whole.ends_with("[Launcher] Minecraft process exited with code 0.\n"));

  // Two rounds, because they clear different leftovers: the first has the folders of both earlier
  // games to remove, the second has just the one from the round before.
  for (int n = 0; n < 2; ++n) {
    const auto next = launch_and_wait();
    ASSERT_EQ(next.phase, "running") << next.error.value_or("");
    EXPECT_EQ(finished_session(next).status, "exited");
    EXPECT_EQ(natives_folders(*world_), (std::vector<std::string>{*next.log_id}));
  }
}

// The log's disk fills while the game runs and is freed 3 s later: the game
// never notices (its output is read throughout), the log notes the gap and
// holds what the game printed after the space came back, and the session
// ends as any game's does.
TEST_F(LaunchJob, ALogDiskFullForAWhileLeavesANotedGapAndTheGameUntouched) {
  // The small disk holds 4 << 20 bytes, 4 MiB, and is put in place before the launch so that the
  // log files are created on it. The profile and the game's folder stay outside, so filling it
  // affects the logs alone. Where it can't be mounted the test is skipped.
  testing::SmallDisk disk(data_dir_ / "logs", 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  set_ticking_standin(*world_, 20);
  const StandInStopper stopper{*world_};
  simulate_window(true);
  const auto status = launch_and_wait();
  ASSERT_EQ(status.phase, "running") << status.error.value_or("");
  const fs::path log_file = storage::launch_logs_dir(data_dir_) / (*status.log_id + ".log");
  ASSERT_TRUE(wait_for_text(log_file, "tick 3\n"));

  ASSERT_TRUE(disk.fill(0));
  // At one tick every 20 ms, 3 seconds are about 150 lines. That is meant to be enough output for
  // some of it to be lost while the disk is full.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  disk.free_filler();
  ASSERT_TRUE(wait_for_text(log_file, "[Launcher] Lines were lost here: "));
  // The position stays valid for the later, longer log, because text is added at the end. Waiting
  // for a tick behind it before the game is stopped makes sure there is output to compare after
  // the gap.
  const std::size_t noted = read_all(log_file).find("[Launcher] Lines were lost here: ");
  ASSERT_TRUE(wait_for_text(log_file, "tick", noted));
  write_all(standin_stop_file(*world_), "");

  const auto session = finished_session(status);
  EXPECT_EQ(session.status, "exited");
  EXPECT_EQ(session.exit_code, 0);
  const std::string log = session_log(status);
  // The recorded size has to match the file as it is, so bytes lost in the gap must not be counted
  // as written.
  EXPECT_EQ(session.size_bytes, log.size());
  // Cuts out the one line of the note without its line break. The number of lost bytes varies from
  // run to run, so the beginning and the end of the line are checked and the count is left open.
  const std::string note = log.substr(noted, log.find('\n', noted) - noted);
  EXPECT_TRUE(note.ends_with(
      " bytes of output could not be written to this log. The disk holding " +
      storage::launch_logs_dir(data_dir_).string() + " is full: free some space and try again."))
      << note;
  // Ticks before the gap, some lost in it, and more after the space came back.
  const auto before = tick_numbers(log.substr(0, noted));
  const auto after = tick_numbers(log.substr(noted));
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  // At least one tick must be missing: if the last one before the note is 40, 41 as the next would
  // mean nothing was lost, while 42 passes. The loop below then demands an unbroken row, so there
  // is one gap and not several.
  EXPECT_GT(after.front(), before.back() + 1);
  for (std::size_t i = 1; i < after.size(); ++i) ASSERT_EQ(after[i], after[i - 1] + 1);
  EXPECT_TRUE(log.ends_with("[Launcher] Minecraft process exited with code 0.\n")) << log;
}

// Bad input: each ends "error" with its text; pipeline failures also end the
// session "failed" with the text as the log's last line.
TEST_F(LaunchJob, BadInputEndsWithItsTextInStatusAndLog) {
  simulate_window(true);
  world_->set_standin("exit", 0);
  // `logged` tells whether the failure comes after the session's log was opened. The two failed
  // downloads do; the bad JSON, the missing account and the inheritance loop end the launch before
  // a session exists.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string expected;  // prefix of the error
    bool logged;
  };
  const std::string fabric_json = world_->profile_dir.string() + "/fabric-profile.json";
  std::vector<Case> cases = {
      {"damaged version JSON", [&] { write_all(fabric_json, "{\"id\": \"x\",,}"); }, "", false},
      {"missing account",
       [&] {
         write_all(data_dir_ / "accounts" / "accounts.json", R"({"accounts":[],"active":null})");
       },
       "No active account found", false},
      {"library 404",
       [&] { world_->make_missing("libraries/" + world_->expected_library_paths[5]); },
       "HTTP status client error (404 Not Found) for url (" + world_->server.url() +
           "/files/libraries/" + world_->expected_library_paths[5] + ")",
       true},
      {"inheritsFrom cycle",
       [&] {
         auto vanilla = world_->vanilla_json;
         // Makes the base version name the Fabric profile as its own parent, so following the
         // parents comes back to where it started.
         vanilla["inheritsFrom"] = "fabric-profile";
         write_all(world_->profile_dir / "1.20.1.json", vanilla.dump());
       },
       "Version metadata for ", false},
      {"client jar missing and not served",
       [&] {
         // The jar on disk has to go as well: a launch doesn't ask the host for a file it already
         // has, so the missing download would go unnoticed.
         fs::remove(world_->profile_dir / "1.20.1-client.jar");
         world_->make_missing("client.jar");
       },
       "HTTP status client error (404 Not Found) for url (" + world_->server.url() +
           "/files/client.jar)",
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Account and profile are planted again before each case, so the damage done to these files by
    // the one before doesn't decide the next result.
    world_->plant_account();
    world_->plant_profile();
    c.damage();
    // All cases share one data folder, and the failed sessions of earlier cases stay in it. The
    // count is therefore compared with the one taken just before the launch.
    const auto before = list_launch_log_sessions(data_dir_, std::nullopt, std::nullopt)->size();
    const auto status = launch_and_wait();
    EXPECT_EQ(status.phase, "error");
    EXPECT_EQ(status.step, "Launch failed");
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->rfind(c.expected, 0), 0u) << *status.error;
    EXPECT_FALSE(status.pid);
    if (c.expected.empty()) {
      EXPECT_NE(status.error->find(" at line 1 column "), std::string::npos);
    }
    const auto sessions = list_launch_log_sessions(data_dir_, std::nullopt, std::nullopt);
    if (c.logged) {
      ASSERT_EQ(sessions->size(), before + 1);
      // The first entry of the list is taken to be the newest session. It has an end time but no
      // exit code, because the launch failed without a game having run.
      const auto& session = sessions->front();
      EXPECT_EQ(session.status, "failed");
      EXPECT_TRUE(session.finished_at_ms);
      EXPECT_FALSE(session.exit_code);
      const std::string log = read_all(session.log_path);
      EXPECT_TRUE(log.ends_with("[Launcher] Launch failed: " + *status.error + "\n")) << log;
    } else {
      EXPECT_EQ(sessions->size(), before);
    }
  }
}

TEST_F(LaunchJob, JavaRuntimeThatDoesNotStartEndsTheLaunch) {
  simulate_window(true);
  world_->serve_unusable_runtime();
  const fs::path fake_home = root() / "broken-jdk";
  // The file exists but has no permission to execute, so the system refuses the start with error
  // 13, permission denied. This differs from a missing path, error 2, which the vanished-runtime
  // test below produces.
  write_all(fake_home / "bin" / "java", "not a program");  // not executable
  set_env("JAVA_HOME", fake_home.string());
  const auto status = launch_and_wait();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.error, "Permission denied (os error 13)");
  const auto sessions = list_launch_log_sessions(data_dir_, std::nullopt, std::nullopt);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().status, "failed");
  const std::string log = read_all(sessions->front().log_path);
  EXPECT_NE(log.find("[Launcher] Repairing Java runtime\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("[Launcher] Launch failed: Permission denied (os error 13)\n"));
}

// The managed runtime vanishes after it was chosen (while the launch fetches
// its libraries): the first start finds no Java, the runtime is repaired once
// and the start retried with the repaired path.
TEST_F(LaunchJob, RuntimeThatVanishedBeforeTheStartIsRepairedAndTheStartRetried) {
  world_->set_standin("exit", 0);
  simulate_window(true);
  const fs::path runtime = world_->runtime_component_dir();
  std::atomic<bool> removed{false};
  // The hook is called from the fake host while the launch is waiting for its files, so the flag
  // is atomic. It refers to locals of the test, which is fine as long as the launch that makes the
  // requests ends inside the test.
  world_->on_file_request([&](const std::string& key) {
    // Library requests come after the runtime was chosen and before the game is started, which is
    // exactly the gap wanted. remove_all() returns how many entries it deleted, so the flag is set
    // when there really was something to remove.
    if (!removed && key.rfind("libraries/", 0) == 0) removed = fs::remove_all(runtime) > 0;
  });
  const auto status = launch_and_wait();
  ASSERT_EQ(status.phase, "running") << status.error.value_or("");
  ASSERT_TRUE(removed);
  const auto session = finished_session(status);
  EXPECT_EQ(session.status, "exited");
  const std::string log = session_log(status);
  const fs::path java = runtime / "17.0.15" / "bin" / "java";
  std::size_t at = 0;
  // The same Java path appears in the failed command line and in the repair line, so the retry
  // uses a runtime put back at its old place. STANDIN-START after them shows that the second start
  // worked.
  for (const std::string& line :
       {std::string("[Launcher] Starting Java process.\n"),
        "[Launcher] Command line: " + java.string(),
        std::string("[Launcher] Java start failed because the runtime path was missing. Repairing "
                    "managed Java and retrying once. Previous error: No such file or directory "
                    "(os error 2)\n"),
        std::string("[Launcher] Repairing Java runtime\n"),
        "[Launcher] Managed Java repaired at " + java.string() + ". Retrying launch.\n",
        std::string("STANDIN-START")}) {
    const auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  std::size_t runtime_downloads = 0;
  // Adds each comparison as 0 or 1, which counts the requests for the Java program: one for the
  // first installation and one for the repair. More would mean more than one repair.
  for (const auto& r : world_->server.requests()) runtime_downloads += r.path == "/runtime/java";
  EXPECT_EQ(runtime_downloads, 2u);
  // The ten characters are the script's first line with its line break, so the file on disk was
  // written again with its content and isn't just an empty name.
  EXPECT_EQ(read_all(java).substr(0, 10), "#!/bin/sh\n");
}

// Stop while the launch's libraries are still arriving (their host holds every
// answer): the download batch is cancelled, the launch ends stopped at once
// and no game starts.
TEST_F(LaunchJob, StopWhileLibrariesArriveEndsTheLaunchWithoutAGame) {
  world_->set_standin("exit", 0);
  simulate_window(true);
  // Shared with the server's threads, which may still be in the hook when
  // the test ends.
  struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> asked{false};
    std::atomic<int> inside{0};
    // Lets the held answers go and waits until no server thread is in the
    // hook, which ends with the world.
    void open() {
      {
        // The flag is changed under the lock, so a thread between checking it and going to sleep
        // can't miss the wake-up.
        std::lock_guard lock(mutex);
        release = true;
        released.notify_all();
      }
      // Waits for at most 1000 times 10 ms, about 10 s, so a thread stuck in the hook delays the
      // end of the test but can't block it for good.
      for (int i = 0; i < 1000 && inside.load() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  };
  auto gate = std::make_shared<Gate>();
  world_->on_file_request([gate](const std::string& key) {
    if (key.rfind("libraries/", 0) != 0) return;
    // The thread is counted before `asked` is set. Once the test sees `asked`, a later open()
    // therefore knows about this thread and waits for it to leave.
    ++gate->inside;
    gate->asked = true;
    {
      std::unique_lock lock(gate->mutex);
      // The condition is tested before sleeping and after each wake-up, so a request that arrives
      // when the gate is already open passes straight through. The 60 s limit lets the answer go
      // even if nobody opens the gate.
      gate->released.wait_for(lock, std::chrono::seconds(60), [&] { return gate->release; });
    }
    --gate->inside;
  });
  // Opens the gate when the test body ends, also after a failed ASSERT. This happens before
  // TearDown, which waits for the job threads and then destroys the world with its server.
  struct Open {
    std::shared_ptr<Gate> gate;
    ~Open() { gate->open(); }
  } opener{gate};
  // Starts the launch without waiting for its end, since the test has to act in the middle of it,
  // once a library has been asked for.
  ASSERT_TRUE(start_launch(*app_, std::nullopt));
  auto& launch = *app_->states().launch;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!gate->asked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(gate->asked);
  ASSERT_TRUE(stop_active_launch(*app_));
  const auto stop_at = std::chrono::steady_clock::now();
  while (launch.active->load() &&
         std::chrono::steady_clock::now() - stop_at < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The held answers would take up to 60 s, so ending in under 5 s proves that the stop did not
  // wait for them. The loop above allows 20 s so that a slow stop fails here with a measured time.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(5));
  const auto status = *launch.status->snapshot();
  EXPECT_EQ(status.phase, "stopped");
  EXPECT_FALSE(status.pid);
}

// The repair after such a start fails: the launch ends with the repair's text
// and no second start is tried.
TEST_F(LaunchJob, FailedRepairAfterAVanishedRuntimeEndsTheLaunchWithItsText) {
  simulate_window(true);
  const fs::path runtime = world_->runtime_component_dir();
  std::atomic<bool> removed{false};
  world_->on_file_request([&](const std::string& key) {
    if (removed || key.rfind("libraries/", 0) != 0) return;
    removed = fs::remove_all(runtime) > 0;
    // The runtime index is replaced by a 404 at this point and not earlier, because the launch
    // needs a working index for the runtime it chooses first. The next one to ask for it is the
    // repair.
    world_->server.on("GET", std::string(java::kJavaRuntimeIndexPath),
                      testing::FakeResponse::text("gone", 404));
  });
  const auto status = launch_and_wait();
  ASSERT_TRUE(removed);
  EXPECT_EQ(status.phase, "error");
  const std::string repair_error = "HTTP status client error (404 Not Found) for url (" +
                                   world_->server.url() + std::string(java::kJavaRuntimeIndexPath) +
                                   ")";
  EXPECT_EQ(status.error, repair_error);
  EXPECT_FALSE(status.pid);
  const auto sessions = list_launch_log_sessions(data_dir_, std::nullopt, std::nullopt);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().status, "failed");
  const std::string log = read_all(sessions->front().log_path);
  EXPECT_NE(log.find("[Launcher] Java start failed because the runtime path was missing."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Managed Java repaired at"), std::string::npos) << log;
  EXPECT_EQ(log.find("STANDIN-START"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("[Launcher] Launch failed: " + repair_error + "\n")) << log;
}

// The game runs but shows no window within the wait: the job ends "running"
// with the process, not with an error.
TEST_F(LaunchJob, GameWithoutAWindowInTimeButAliveIsReportedAsProcessDetected) {
  world_->set_standin("sleep", 0, 600000);
  LaunchJobOptions options;
  // 300 ms with a check every 20 ms leaves room for about 15 checks, all answered with no window.
  // The wait therefore runs out while the game is still alive, which is the case under test.
  options.window_wait.interval = std::chrono::milliseconds(20);
  options.window_wait.timeout = std::chrono::milliseconds(300);
  options.window_wait.window_visible = [](std::uint32_t) { return false; };
  set_launch_job_options_for_tests(options);
  const auto status = launch_and_wait();
  EXPECT_EQ(status.phase, "running") << status.error.value_or("");
  EXPECT_EQ(status.step, "Minecraft process detected");
  EXPECT_FLOAT_EQ(status.progress, 1.0f);
  EXPECT_FALSE(status.active);
  EXPECT_FALSE(status.error);
  EXPECT_EQ(status.profile_id, LaunchWorld::kProfileId);
  ASSERT_TRUE(status.pid);
  const auto alive = is_process_alive(*status.pid);
  ASSERT_TRUE(alive);
  EXPECT_TRUE(*alive);
  EXPECT_FALSE(app_->states().launch->stop_requested->load());
  // The game keeps running after the job; end it so its watcher finishes.
  ASSERT_EQ(::kill(static_cast<pid_t>(*status.pid), SIGKILL), 0);
  const auto session = finished_session(status);
  EXPECT_EQ(session.status, "crashed");
  // A process ended by a signal is recorded as 128 plus the signal's number, here 128 + 9 = 137.
  // The kill came from outside the launcher's stop command, so the session counts as crashed; a
  // stop by the user gives the same code but the word "stopped".
  EXPECT_EQ(session.exit_code, 128 + SIGKILL);
}

TEST_F(LaunchJob, StopDuringTheWindowWaitEndsStoppedByUser) {
  world_->set_standin("sleep", 0, 600000);
  simulate_window(false);
  ASSERT_TRUE(start_launch(*app_, std::nullopt));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  launch::LaunchStatus s;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The status is polled until the job says that it waits for the window. By then the game has
    // been started, so the stop below hits a launch with a process. An error or the time limit
    // also ends the loop, and the next check reports it.
    s = *app_->states().launch->status->snapshot();
  } while (s.step != "Waiting for Minecraft" && s.phase != "error" &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(s.step, "Waiting for Minecraft") << s.error.value_or("");
  const auto stopping = stop_active_launch(*app_);
  ASSERT_TRUE(stopping) << stopping.error();
  // The job is still active at this moment, so the command answers "stopping", and the final
  // "stopped" appears once the job has wound up. Compare the next test, where the job is over and
  // the command itself answers "stopped".
  EXPECT_EQ(stopping->phase, "stopping");
  while (app_->states().launch->active->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto final_status = *app_->states().launch->status->snapshot();
  EXPECT_EQ(final_status.phase, "stopped");
  EXPECT_EQ(final_status.step, "Launch stopped by user");
  EXPECT_FLOAT_EQ(final_status.progress, 0.0f);
  EXPECT_EQ(final_status.pid, s.pid);
  // The request has to be cleared again with the launch; left set, it could be taken for a stop of
  // the next one.
  EXPECT_FALSE(app_->states().launch->stop_requested->load());
  // The archive records the user's stop, not a crash.
  const auto session = finished_session(final_status);
  EXPECT_EQ(session.status, "stopped");
  const std::string log = session_log(final_status);
  EXPECT_NE(log.find("[Launcher] Minecraft was stopped by the user (exit code 137).\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("exited with code"), std::string::npos) << log;
}

TEST_F(LaunchJob, BackgroundModeBringsThePresentWindowBackAndAStopIsArchivedAsStopped) {
  world_->set_standin("sleep", 0, 600000);
  simulate_window(true);
  storage::LauncherSettings settings;
  settings.window_action_on_launch = storage::WindowActionOnLaunch::BackgroundService;
  ASSERT_TRUE(
      storage::save_launcher_settings(storage::launcher_settings_file_path(data_dir_), settings));
  // This app has its own states, separate from the fixture's app_, though both use the same data
  // folder. launch_and_wait() watches app_, so the test starts the launch and polls for its end
  // itself.
  WindowedApp app(data_dir_);
  app.close_removes_window = false;  // minimised to the tray, still there

  ASSERT_TRUE(start_launch(app, std::nullopt));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (app.states().launch->active->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto running = *app.states().launch->status->snapshot();
  ASSERT_EQ(running.phase, "running") << running.error.value_or("");
  EXPECT_TRUE(core::BACKGROUND_MODE.load());
  EXPECT_EQ(app.calls(), std::vector<std::string>{"close"});

  const auto stopped = stop_active_launch(app);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->phase, "stopped");
  // The window is restored on a job thread after the game has ended, so the calls are complete
  // once these threads are done. The local app must also not be destroyed while they still use it.
  ASSERT_TRUE(core::wait_for_job_threads(std::chrono::seconds(60)));

  // The exit watcher brought the window back and ended background mode.
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"close", "present"}));
  EXPECT_FALSE(core::BACKGROUND_MODE.load());
  const auto session = finished_session(running);
  EXPECT_EQ(session.status, "stopped");
  EXPECT_EQ(session.exit_code, 137);
  // Background mode is a flag of the whole process. It is set back here so that a failed check
  // above doesn't carry over into the tests that follow.
  core::BACKGROUND_MODE.store(false);
}

// ---- commands without a game -------------------------------------------------------------

class LaunchCommands : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // No account or profile is planted, so a start that is admitted fails at the account and never
    // gets to a game.
    app_ = std::make_unique<TestApp>(data_home() / "com.velmora.client");
  }
  void TearDown() override {
    EXPECT_TRUE(core::wait_for_job_threads(std::chrono::seconds(30)));
    app_.reset();
    SandboxTest::TearDown();
  }
  std::unique_ptr<TestApp> app_;
};

TEST_F(LaunchCommands, AdmissionRules) {
  auto& states = app_->states();
  // The flags are set by hand to stand for an installation in progress. The start must be refused
  // without setting `active`, which would otherwise lock out later launches with no job left to
  // clear it.
  states.install->running->store(true);
  auto refused = start_launch(*app_, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kInstallInProgress);
  EXPECT_FALSE(states.launch->active->load());
  states.install->running->store(false);

  states.launch->active->store(true);  // a launch in progress
  const auto before = *states.launch->status->snapshot();
  auto busy = start_launch(*app_, std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), kLaunchInProgress);
  // A refused start must not touch the status, because it belongs to the launch that is already
  // running and would be shown in its place.
  EXPECT_EQ(*states.launch->status->snapshot(), before);
  states.launch->active->store(false);

  // Nothing to stop without a pid.
  auto stop = stop_active_launch(*app_);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), kNothingToStop);

  // A failed launch (no account) clears both flags.
  ASSERT_TRUE(start_launch(*app_, std::nullopt));
  while (states.launch->active->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto failed = *states.launch->status->snapshot();
  EXPECT_EQ(failed.error, "No active account found");
  // The account is looked up before the session's log is opened, so this failure leaves no log id
  // behind.
  EXPECT_FALSE(failed.log_id);
}

TEST_F(LaunchCommands, GoneGameTurnsRunningIntoStoppedAndStaleConclusionsAreIgnored) {
  auto& manager = *app_->states().launch;
  // A pid that exited: a finished child of this process.
  platform::ProcessSpec spec;
  spec.program = "true";
  auto child = platform::ChildProcess::spawn(spec);
  ASSERT_TRUE(child);
  const std::uint32_t dead = child->pid();
  // Waiting for the child does more than let it finish: an exited process keeps its pid until its
  // parent has collected it. After this the pid belongs to no process of ours.
  ASSERT_TRUE(child->wait());

  launch::LaunchStatus running;
  running.phase = "running";
  running.step = "Minecraft window detected";
  running.progress = 1.0f;
  running.pid = dead;
  running.log_id = "1-x";
  ASSERT_TRUE(launch::set_launch_status(manager.status, running));
  // Sets the flag as a job that never finished would leave it. Asking for the status finds the
  // dead pid, stores the stopped status with the log id kept, and clears the flag.
  manager.active->store(true);
  auto answered = get_launch_status(*app_);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->phase, "stopped");
  EXPECT_EQ(answered->step, "Minecraft exited");
  EXPECT_EQ(answered->log_id, "1-x");
  EXPECT_FALSE(manager.active->load());

  // A job of an older generation neither stores nor clears anything.
  const core::JobTicket old_generation{
      manager.job->with_generation([](std::uint64_t g) { return g; })};
  manager.job->advance_generation_for_tests();  // a newer launch was admitted
  manager.active->store(true);
  manager.stop_requested->store(true);
  LaunchPublisher stale(manager, old_generation);
  const auto before = *manager.status->snapshot();
  // An empty status differs from the stopped one stored above, so the comparison below would
  // notice if it got through.
  stale.publish(launch::LaunchStatus{});
  stale.clear_flags();
  EXPECT_EQ(*manager.status->snapshot(), before);
  EXPECT_TRUE(manager.active->load());
  EXPECT_TRUE(manager.stop_requested->load());
}

// ---- progress log --------------------------------------------------------------------------

class LaunchProgressLog : public testing::SandboxTest {};

TEST_F(LaunchProgressLog, WritesIntroductionThrottledPercentagesAndStepChanges) {
  const fs::path dir = root() / "logs";
  fs::create_directories(dir);
  LiveLaunchLog live;
  live.log_path = dir / "a.log";
  live.writer = *LaunchLogWriter::open(live.log_path, dir / "latest.log");
  LaunchProgressLogState state;
  // The time is passed in with each call, so the throttling is tested with fixed distances from t0
  // and without sleeping.
  const auto t0 = std::chrono::steady_clock::now();
  auto status = [](const char* phase, const char* step, float p, std::uint64_t done,
                   std::optional<std::uint64_t> total) {
    launch::LaunchStatus s;
    s.phase = phase;
    s.step = step;
    s.progress = p;
    s.downloaded_bytes = done;
    s.total_bytes = total;
    return s;
  };
  using std::chrono::milliseconds;
  log_launch_progress(status("downloading", "Downloading required files", 0.0f, 0, {}), state, live,
                      t0);
  // 5242880 bytes are 5 times 1048576, shown as 5.0 MB, and the total is twice that. The line is
  // written although the introduction came at the same moment, so the introduction doesn't start
  // the throttling.
  log_launch_progress(status("downloading", "d", 0.5f, 5242880, 10485760), state, live, t0);
  // Just 100 ms after the 50% line, so this one is dropped and 60% is missing from the expected
  // log.
  log_launch_progress(status("downloading", "d", 0.6f, 5242880, {}), state, live,
                      t0 + milliseconds(100));
  // 800 ms after the last written line is enough for a new one. A total of 0 is treated like an
  // unknown total: the current file's size is shown without a second figure.
  log_launch_progress(status("downloading", "d", 0.7f, 5242880, 0), state, live,
                      t0 + milliseconds(800));
  // Reaching 100% is written although the 70% line is 10 ms old. With no bytes to show, the
  // bracket is left out. The same 100% again at 2000 ms adds nothing, although enough time has
  // passed.
  log_launch_progress(status("downloading", "d", 1.0f, 0, {}), state, live, t0 + milliseconds(810));
  log_launch_progress(status("downloading", "d", 1.0f, 0, {}), state, live,
                      t0 + milliseconds(2000));
  log_launch_progress(status("repairing", "Repairing Java runtime", 0.05f, 0, {}), state, live, t0);
  // A further step of the same repair writes no line, while a change of step during "preparing"
  // does, as Step A and Step B show.
  log_launch_progress(status("repairing", "Another repair step", 0.05f, 0, {}), state, live, t0);
  log_launch_progress(status("preparing", "Step A", 0.1f, 0, {}), state, live, t0);
  log_launch_progress(status("preparing", "Step B", 0.1f, 0, {}), state, live, t0);
  // The last percentage was written at 810 ms, so 1191 ms have passed. Progress may also fall back
  // from 100% to 30%: a lower figure is written like any other, here with 1024 bytes as 1.0 KB.
  log_launch_progress(status("downloading", "d", 0.3f, 1024, {}), state, live,
                      t0 + milliseconds(2001));
  // Each retry is a line of its own, even two in a row.
  log_launch_progress(
      status("retrying", "Retrying download of a.jar (attempt 2 of 3) after: x", 0.3f, 0, {}),
      state, live, t0 + milliseconds(2002));
  log_launch_progress(
      status("retrying", "Retrying download of b.jar (attempt 2 of 3) after: y", 0.3f, 0, {}),
      state, live, t0 + milliseconds(2003));
  // The writer is let go before the file is read back, so the comparison sees the finished log.
  live.writer.reset();
  EXPECT_EQ(read_all(dir / "a.log"),
            "[Launcher] Downloading required version assets and libraries so this profile becomes "
            "launchable.\n"
            "[Launcher] Download progress: 50% done (current file 5.0 MB / 10.0 MB)\n"
            "[Launcher] Download progress: 70% done (current file 5.0 MB)\n"
            "[Launcher] Download progress: 100% done\n"
            "[Launcher] Repairing Java runtime\n"
            "[Launcher] Step A\n"
            "[Launcher] Step B\n"
            "[Launcher] Download progress: 30% done (current file 1.0 KB)\n"
            "[Launcher] Retrying download of a.jar (attempt 2 of 3) after: x\n"
            "[Launcher] Retrying download of b.jar (attempt 2 of 3) after: y\n");
}

TEST(LaunchProgressMapping, JavaBands) {
  // Java's own progress from 0 to 1 is fitted into a part of the launch's bar: installing runs
  // from 0.05 to 0.25, repairing from 0.82 to 0.94. Half way gives 0.05 + 0.5 * 0.20 = 0.15 and
  // 0.82 + 0.5 * 0.12 = 0.88. Input above 1, such as 1.5, stays at the upper end.
  struct Case {
    float p, install, repair;
  } cases[] = {
      {0.0f, 0.05f, 0.82f}, {0.5f, 0.15f, 0.88f}, {1.0f, 0.25f, 0.94f}, {1.5f, 0.25f, 0.94f}};
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(java_install_launch_progress(c.p), c.install) << c.p;
    EXPECT_FLOAT_EQ(java_repair_launch_progress(c.p), c.repair) << c.p;
  }
  // The log id and the byte counts of the Java download are carried into the launch status. The
  // pid stays empty because no game has been started at this stage.
  const auto s = java_progress_status(
      {"id", "Name", "log"},
      transfer::ProgressUpdate{"downloading", "Installing Java runtime", 0.5f, 7, 9}, false);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.log_id, "log");
  EXPECT_EQ(s.downloaded_bytes, 7u);
  EXPECT_EQ(s.total_bytes, 9u);
  EXPECT_FALSE(s.pid);
}

}  // namespace
}  // namespace velmora::launch
