// The whole program launching the stand-in game (a real JVM opening a real
// AWT window) through `velmora --headless` under Xvfb, against fake hosts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "headless_process.hpp"
#include "launch_fixture.hpp"
#include "storage/paths.hpp"
#include "test_sandbox.hpp"
#include "util/json.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using launch_fixture::LaunchWorld;

// Drives one launcher process through the life of a game: first launch, window detection, stop by
// the user, relaunch, normal exit and exit before the window. SetUp plants an account and a
// profile on disk and then starts the process, after which the test talks to it through call()
// with JSON lines. The two polling helpers are built on call(): watch_until follows the launch
// status, session_when follows the archived log of a session. The numbered steps share the
// process, the profile and the log folder, so they have to run in order.
class LaunchWindow : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The skip returns from SetUp with world_ and proc_ still null. TearDown runs all the same,
    // and reset() on an empty unique_ptr does nothing.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    data_ = data_home() / "com.velmora.client";
    world_ = std::make_unique<LaunchWorld>(data_);
    // The account and the profile are planted before the process is created below, so they are on
    // disk from its first moment.
    world_->plant_account();
    world_->plant_profile();
    auto env = world_->env();
    env["HOME"] = home().string();
    env["XDG_DATA_HOME"] = data_home().string();
    env["XDG_CONFIG_HOME"] = std::nullopt;
    proc_ = std::make_unique<HeadlessProcess>(root(), env);
  }

  void TearDown() override {
    // The process goes first because it still uses the world's servers and the sandbox folders
    // while it lives.
    proc_.reset();
    world_.reset();
    SandboxTest::TearDown();
  }

  // One call; event lines are skipped. The parsed answer line.
  json::Value call(const std::string& cmd, const std::string& args = "{}") {
    // Ids count up from 1 within a test, which is why the first answer below is compared with
    // "id":1.
    const int id = ++next_id_;
    // Both strings are pasted in unescaped, so args must already be valid JSON and cmd must not
    // contain quotes or backslashes.
    proc_->send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args +
                "}");
    for (;;) {
      // The 60 seconds apply to one line, not to the whole call: every skipped line starts the
      // wait again.
      auto line = proc_->read_line(std::chrono::seconds(60));
      if (!line) {
        ADD_FAILURE() << "no answer to " << cmd;
        return json::Value::null();
      }
      auto parsed = json::parse(*line);
      if (!parsed || !parsed->find("id")) continue;
      if (parsed->find("id")->u != static_cast<std::uint64_t>(id)) continue;
      return *parsed;
    }
  }

  // A missing member and a non-string both give an empty string, so a comparison fails with a
  // readable message instead of dereferencing null.
  static std::string text(const json::Value* v) {
    return v && v->kind == json::Kind::String ? v->s : std::string();
  }

  // Polls the status until its phase is one of `ends`; the phases seen.
  std::vector<std::string> watch_until(std::initializer_list<const char*> ends, json::Value& last) {
    // Only changes are recorded: polls reading preparing, preparing, downloading give two entries.
    // A phase that begins and ends between two polls is not seen.
    std::vector<std::string> phases;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (std::chrono::steady_clock::now() < deadline) {
      auto answer = call("get_launch_status");
      const json::Value* ok = answer.find("ok");
      if (!ok) {
        ADD_FAILURE() << json::to_string(answer);
        break;
      }
      // Stored before the phase is compared, so the caller gets the very status that ended the
      // wait, or the latest good one if the wait fails.
      last = *ok;
      const std::string phase = text(ok->find("phase"));
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
      for (const char* end : ends) {
        if (phase == end) return phases;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "launch did not end";
    return phases;
  }

  // The session of `id` once its status is one of `statuses`.
  json::Value session_when(const std::string& id, std::initializer_list<const char*> statuses) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    json::Value session;
    while (std::chrono::steady_clock::now() < deadline) {
      auto answer = call("read_launch_log", R"({"sessionId":")" + id + R"("})");
      // An error answer is simply retried until the deadline, whereas watch_until gives up on the
      // first one.
      if (const json::Value* ok = answer.find("ok")) {
        session = *ok;
        const std::string status = text(ok->find("session")->find("status"));
        for (const char* s : statuses) {
          if (status == s) return session;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "session " << id << " never reached the status";
    return session;
  }

  fs::path data_;
  std::unique_ptr<LaunchWorld> world_;
  std::unique_ptr<HeadlessProcess> proc_;
  int next_id_ = 0;
};

TEST_F(LaunchWindow, StartWatchStopAndRelaunchTheStandInGame) {
  // A session an earlier launcher left "running".
  const fs::path logs = storage::launch_logs_dir(data_);
  launch_fixture::write_all(logs / "1000-old.log", "earlier\n");
  // The null finish time and exit code describe a run that was not closed, and size_bytes 8 is the
  // length of "earlier" plus its newline.
  launch_fixture::write_all(
      logs / "1000-old.json",
      R"({"id":"1000-old","profile_id":"x","display_name":null,"game_version":null,"loader_id":null,)"
      R"("started_at_ms":1000,"finished_at_ms":null,"status":"running","exit_code":null,"log_path":")" +
          (logs / "1000-old.log").string() + R"(","size_bytes":8})");

  // 1. The first launch downloads everything and shows the window.
  world_->set_standin("window", 0, 600000);
  EXPECT_EQ(json::to_string(call("start_launch_active_version")), R"({"id":1,"ok":null})");
  json::Value status;
  // "error" and "stopped" are listed so that a failed launch ends the wait at once; the assertion
  // below then prints the status.
  auto phases = watch_until({"running", "error", "stopped"}, status);
  ASSERT_EQ(text(status.find("phase")), "running") << json::to_string(status);
  EXPECT_EQ(text(status.find("step")), "Minecraft window detected");
  const std::vector<std::string> order = {"preparing", "downloading", "starting", "running"};
  // Checks for an ordered subsequence, not equality. With preparing, downloading, preparing,
  // starting, running the index still reaches 4, while a missing or late phase leaves it short.
  std::size_t at = 0;
  for (const auto& p : phases) {
    if (at < order.size() && p == order[at]) ++at;
  }
  EXPECT_EQ(at, order.size()) << ::testing::PrintToString(phases);
  const std::string log_id = text(status.find("log_id"));
  ASSERT_FALSE(log_id.empty());

  // The live session runs; the old one was recovered, the live one untouched.
  const auto list_answer = call("list_launch_logs");
  const json::Value* listed = list_answer.find("ok");
  ASSERT_TRUE(listed && listed->kind == json::Kind::Array);
  ASSERT_EQ(listed->items.size(), 2u);
  EXPECT_EQ(text(listed->items[0].find("id")), log_id);
  EXPECT_EQ(text(listed->items[0].find("status")), "running");
  EXPECT_EQ(text(listed->items[1].find("status")), "interrupted");
  auto live = session_when(log_id, {"running"});
  const std::string content = text(live.find("content"));
  EXPECT_NE(content.find("STANDIN-ARG --username\nSTANDIN-ARG StandInPlayer\n"), std::string::npos);
  EXPECT_NE(content.find("[Launcher] Command line: "), std::string::npos);
  // The log does hold the command line, so this makes sure the account token was kept out of it.
  EXPECT_EQ(content.find(world_->token), std::string::npos);
  EXPECT_EQ(
      launch_fixture::read_all(logs / "1000-old.log"),
      "earlier\n[Launcher] Recovered a live launch log after the launcher closed unexpectedly.\n");

  // 2. Stop: the process tree is killed and the answer is "stopped".
  const auto stop_answer = call("stop_active_launch");
  const json::Value* stopped = stop_answer.find("ok");
  ASSERT_TRUE(stopped) << "stop failed";
  EXPECT_EQ(text(stopped->find("phase")), "stopped");
  EXPECT_EQ(text(stopped->find("step")), "Minecraft stopped");
  // The archive keeps it as the user's stop, not as a crash.
  auto killed = session_when(log_id, {"stopped", "crashed", "exited", "failed"});
  EXPECT_EQ(text(killed.find("session")->find("status")), "stopped");
  // 137 is 128 + 9, the usual exit code for a process ended by SIGKILL.
  EXPECT_EQ(killed.find("session")->find("exit_code")->u, 137u);
  EXPECT_TRUE(text(killed.find("content"))
                  .ends_with("[Launcher] Minecraft was stopped by the user (exit code 137).\n"));

  // 3. A second launch downloads nothing; the game exits by itself with 0.
  world_->server.clear_requests();
  world_->set_standin("window", 0, 3000);
  call("start_launch_active_version");
  // "stopped" is not an end here, so a poll that still reads the result of step 2 does not finish
  // the wait.
  watch_until({"running", "error"}, status);
  ASSERT_EQ(text(status.find("phase")), "running") << json::to_string(status);
  EXPECT_TRUE(world_->file_requests().empty());
  const std::string second_id = text(status.find("log_id"));
  auto exited = session_when(second_id, {"exited", "crashed", "failed"});
  EXPECT_EQ(text(exited.find("session")->find("status")), "exited");
  EXPECT_EQ(exited.find("session")->find("exit_code")->u, 0u);
  EXPECT_TRUE(
      text(exited.find("content")).ends_with("[Launcher] Minecraft process exited with code 0.\n"));
  // Asked once without polling: when the archive says "exited", the status must have moved on too.
  // The phase is "stopped" as after a user's stop, and only the step text tells them apart.
  const auto status_answer = call("get_launch_status");
  const json::Value* after = status_answer.find("ok");
  ASSERT_TRUE(after);
  EXPECT_EQ(text(after->find("phase")), "stopped");
  EXPECT_EQ(text(after->find("step")), "Minecraft exited");

  // 4. A game that exits before its window.
  world_->set_standin("exit", 3);
  call("start_launch_active_version");
  watch_until({"running", "error"}, status);
  EXPECT_EQ(text(status.find("phase")), "error");
  EXPECT_EQ(text(status.find("error")), "Minecraft exited before its window appeared.");
}

}  // namespace
}  // namespace velmora::testing
