// The guard of a restart after a self-update, played against the real
// program and a stand-in new program: what it keeps, what it rolls back, and
// what a start finds after the guard itself was killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "headless_process.hpp"
#include "self_update_fixture.hpp"
#include "test_files.hpp"
#include "update/package.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// The process state letter from /proc/<pid>/stat ('Z' once it has ended and
// waits to be reaped), or 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

class UpdateGuardTest : public SelfUpdateHeadlessTest {
 protected:
  // A stand-in that reports "healthy" and exits with code 7 once it gets a
  // line; with `held`, the guard is stopped while it does so and for 2 s.
  // Offers a release whose program is the stand-in, run in `mode`; answers
  // the launcher's environment.
  std::map<std::string, std::optional<std::string>> offer_standin(const char* mode) {
    const std::string package = new_folder_package(read_all(VELMORA_UPDATE_STANDIN));
    offer(package, package, /*always=*/true);
    auto env = update_env();
    env["VELMORA_STANDIN_MODE"] = mode;
    return env;
  }
  // The guard's children once the stand-in says that it runs.
  std::vector<pid_t> standin_started(HeadlessProcess& app) {
    std::optional<std::string> line;
    EXPECT_TRUE(eventually([&] {
      line = app.read_line(std::chrono::milliseconds(50));
      return line && line->starts_with("standin ");
    }));
    return children_of(app.pid());
  }

  void run_quick_release(bool held) {
    auto env = offer_standin("quick");
    env["VELMORA_STANDIN_EXIT_CODE"] = "7";
    HeadlessProcess app(data_home(), env, {}, program_);
    const auto children = standin_started(app);
    ASSERT_EQ(children.size(), 1u);
    if (held) {
      ASSERT_EQ(kill(app.pid(), SIGSTOP), 0);
    }
    app.send("go");
    if (held) {
      // The report and the end both reach the guard while it is stopped.
      const auto stopped_at = std::chrono::steady_clock::now();
      ASSERT_TRUE(eventually([&] { return process_state(children[0]) == 'Z'; }));
      std::this_thread::sleep_until(stopped_at + std::chrono::seconds(2));
      ASSERT_EQ(kill(app.pid(), SIGCONT), 0);
    }
    EXPECT_EQ(app.wait_exit(), 7);
    EXPECT_FALSE(fs::exists(folder_.string() + ".old"));
    EXPECT_FALSE(fs::exists(update::update_state_path(folder_)));
    EXPECT_EQ(read_all(folder_ / "controller-ui" / "index.html"), "new page");
    EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
  }
};

TEST_F(UpdateGuardTest, ANewProgramThatReportsAndEndsAtOnceIsKept) { run_quick_release(false); }

TEST_F(UpdateGuardTest, ANewProgramThatReportsAndEndsWhileTheGuardIsHeldUpIsKept) {
  run_quick_release(true);
}

// The guard killed during the trial: its new program ends with it, and the
// next start of the program folder (the real build as the new program) puts
// the old folder back first, says so, and runs the old program.
TEST_F(UpdateGuardTest, AStartAfterTheGuardWasKilledDuringTheTrialPutsTheOldFolderBack) {
  const auto before = folder_snapshot(folder_);
  const auto env = offer_standin("silent");
  {
    HeadlessProcess app(data_home(), env, {}, program_);
    const auto children = standin_started(app);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(update::read_update_state(folder_)->state, update::UpdateState::Trial);
    ASSERT_EQ(kill(app.pid(), SIGKILL), 0);
    EXPECT_EQ(app.wait_exit(), 128 + SIGKILL);
    ASSERT_TRUE(eventually([&] {
      const char state = process_state(children[0]);
      return state == 0 || state == 'Z';
    }));
  }
  ASSERT_TRUE(fs::exists(folder_.string() + ".old"));
  // The new release's program is the real build.
  fs::copy_file(VELMORA_BINARY, program_, fs::copy_options::overwrite_existing);

  HeadlessProcess again(data_home(), update_env(), {}, program_);
  const std::string words =
      "The update to 9.0.0 did not start (the launcher ended before it reported that it "
      "started); the launcher went back to 1.6.2.";
  ASSERT_TRUE(eventually([&] { return phase(again) == "error"; })) << last_status_.dump();
  EXPECT_EQ(last_status_["error"], words);
  EXPECT_EQ(last_status_["step"], "Startup update failed");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(again.pid()) + "/exe"), program_);
  EXPECT_EQ(folder_snapshot(folder_), before);
  ASSERT_TRUE(startup_check_ended(again));
  EXPECT_EQ(package_fetches(), 1u);
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{".install.update-state", "install"}));
  EXPECT_EQ(failure_record(folder_)->error, words);
  again.close_input();
  EXPECT_EQ(again.wait_exit(), 0);
}

// Calls written without pause while the launcher restarts onto the new
// release (the real build): each is answered once, by the old program or
// the new one, and every line of output is whole.
TEST_F(UpdateGuardTest, PipelinedCallsAcrossARestartAreEachAnsweredOnce) {
  constexpr int kCalls = 5000;
  service_.on("GET", "/updater.json", [](const RecordedRequest&) {
    return FakeResponse::json(R"({"version":"1.6.2","platforms":{}})");
  });
  HeadlessProcess app(data_home(), update_env(), {}, program_);
  ASSERT_TRUE(eventually([&] { return phase(app) == "up_to_date"; })) << last_status_.dump();
  const std::string package = new_folder_package();
  offer(package, package);
  const int first = calls_ + 1;
  app.send(R"({"id":)" + std::to_string(first) + R"(,"cmd":"install_app_update","args":{}})");

  std::atomic<bool> installing{false};
  std::thread writer([&] {
    // Slowly while the package downloads; from the moment it is being
    // installed in bursts until the new program runs (the restart falls
    // among them), keeping the last 500 for after it.
    const auto restarted = [&] { return !children_of(app.pid()).empty(); };
    int id = first + 1;
    const auto send = [&] {
      app.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_app_update_status","args":{}})");
      ++id;
    };
    while (id <= first + kCalls - 500 && !restarted()) {
      if (!installing) {
        send();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      for (int i = 0; i < 5 && id <= first + kCalls - 500; ++i) send();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    eventually(restarted);
    while (id <= first + kCalls) send();
  });
  std::map<int, int> answers;
  std::vector<std::string> broken;
  std::set<std::string> phases;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool held_back = false;
  while (static_cast<int>(answers.size()) < kCalls + 1 &&
         std::chrono::steady_clock::now() < deadline) {
    if (installing && !held_back) {
      // Answers are not read while the package is unpacked and swapped in:
      // the launcher's output stalls and calls pile up unanswered, as they
      // do behind a slow reader, right up to the restart.
      held_back = true;
      eventually([&] { return read_all(folder_ / "controller-ui" / "index.html") == "new page"; });
    }
    auto line = app.read_line(std::chrono::seconds(20));
    if (!line) break;
    auto answer = nlohmann::json::parse(*line, nullptr, false);
    if (!answer.is_object()) {
      broken.push_back(*line);
      continue;
    }
    if (!answer.contains("id") || !answer["id"].is_number_integer()) continue;
    const int id = answer["id"].get<int>();
    if (id < first) continue;
    ++answers[id];
    if (answer.contains("ok") && answer["ok"].is_object() && answer["ok"].contains("phase")) {
      const std::string p = answer["ok"]["phase"].get<std::string>();
      const std::string step = answer["ok"]["step"].get<std::string>();
      // Past "Preparing update install" and the download.
      if (step.starts_with("Installing launcher") || p == "restarting") {
        installing = true;
        phases.insert("installing");
      } else {
        phases.insert(p);
      }
    }
  }
  installing = true;
  writer.join();
  EXPECT_TRUE(broken.empty()) << broken.size() << " broken lines, first: " << broken.front();
  int missing = 0, repeated = 0;
  for (int id = first; id <= first + kCalls; ++id) {
    missing += answers.count(id) == 0;
    repeated += answers.count(id) != 0 && answers[id] > 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  // The calls did span the restart: the old program answered while it
  // installed, the new one found nothing newer.
  EXPECT_TRUE(phases.count("installing"));
  EXPECT_TRUE(phases.count("up_to_date"));
  EXPECT_EQ(read_all(folder_ / "controller-ui" / "index.html"), "new page");
  EXPECT_EQ(children_of(app.pid()).size(), 1u);
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

// The guard killed while it removes the old folder after a healthy report
// (held there after its first removal below it): the next start keeps the
// release and finishes the removal; the folder is the release byte for byte.
TEST_F(UpdateGuardTest, AKillWhileTheOldFolderIsRemovedKeepsTheRelease) {
  const std::string package = new_folder_package();
  offer(package, package);
  const fs::path build = fs::path(VELMORA_BINARY).parent_path();
  const std::map<std::string, std::string> release = {
      {"velmora", read_all(build / "velmora") + " mode 493"},
      {"libvelmora_window.so", read_all(build / "libvelmora_window.so") + " mode 493"},
      {"controller-ui", "<dir> mode 493"},
      {"controller-ui/index.html", "new page mode 420"}};
  const fs::path held = root() / "held";
  auto env = update_env();
  env["LD_PRELOAD"] = VELMORA_HOLD_REMOVAL_LIBRARY;
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  env["VELMORA_HOLD_REMOVAL_UNDER"] = folder_.string() + ".old";
  env["VELMORA_HOLD_REMOVAL_MARK"] = held.string();
  {
    HeadlessProcess app(data_home(), env, {}, program_);
    ASSERT_TRUE(eventually([&] { return fs::exists(held); }));
    const auto children = children_of(app.pid());
    ASSERT_EQ(kill(app.pid(), SIGKILL), 0);
    EXPECT_EQ(app.wait_exit(), 128 + SIGKILL);
    for (pid_t child : children) {
      ASSERT_TRUE(eventually([&] {
        const char state = process_state(child);
        return state == 0 || state == 'Z';
      }));
    }
  }
  ASSERT_TRUE(fs::exists(folder_.string() + ".old"));
  HeadlessProcess again(data_home(), update_env(), {}, program_);
  ASSERT_TRUE(eventually([&] { return phase(again) == "up_to_date"; })) << last_status_.dump();
  EXPECT_EQ(folder_snapshot(folder_), release);
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
  again.close_input();
  EXPECT_EQ(again.wait_exit(), 0);
}

}  // namespace
}  // namespace velmora::testing
