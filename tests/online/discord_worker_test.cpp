/*
 * Runs the Discord worker's loop on the test's own thread, fed from a script of messages and
 * timeouts, and reads the outcome from the frames a fake client received. When the script is used
 * up it reports a closed queue, which ends the loop. Settings are process-wide, so a test can
 * switch them from the hook that runs while the worker asks for its next step, and they are reset
 * around each test that changes them. The remaining tests cover the status text, the check of join
 * addresses and the reasons printed when a join is refused.
 */
#include "online/discord_worker.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "fakes/fake_discord.hpp"
#include "launch/launch_commands.hpp"
#include "online/presence_settings.hpp"
#include "test_app.hpp"
#include "test_sandbox.hpp"

namespace velmora::online {
namespace {

using Received = Channel<DiscordMessage>::Received;

// What the worker is handed, step by step, instead of a real wait.
struct Script {
  struct Step {
    Received kind;
    DiscordMessage message;
  };
  std::deque<Step> steps;
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> before_each;

  // The returned function points back at this script, so the script must stay in place until the
  // worker has returned.
  DiscordReceive receive() {
    return [this](std::chrono::milliseconds wait, DiscordMessage& out) {
      // The wait is recorded before the hook runs, so inside before_each the size of waits is the
      // number of the current call, counted from 1.
      waits.push_back(wait);
      if (before_each) before_each();
      // Without this answer the worker would keep asking for steps and the test would not end.
      if (steps.empty()) return Received::Closed;
      auto step = std::move(steps.front());
      steps.pop_front();
      // A timeout step overwrites the message too, with an empty one. The worker has to go by the
      // returned kind, or it would take each timeout for a request to clear.
      out = std::move(step.message);
      return step.kind;
    };
  }
};

class DiscordWorkerTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    auto run = data_home() / "run";
    std::filesystem::create_directories(run);
    set_env("XDG_RUNTIME_DIR", run.string());
    set_env("TMPDIR", run.string());
    socket_ = run / "discord-ipc-0";
    runtime_.pause = [this](std::chrono::milliseconds) { ++pauses_; };
    runtime_.now_unix = [] { return std::uint64_t{1700000000}; };
    // Reset here as well as in TearDown, because tests outside this fixture share the same
    // settings.
    reset_presence_settings_for_tests();
  }
  void TearDown() override {
    reset_presence_settings_for_tests();
    SandboxTest::TearDown();
  }
  // Takes the path of a settings save, so the worker sees the change the way it would in the
  // program. The other settings keep their defaults.
  static void enable(bool on) {
    storage::LauncherSettings s;
    s.discord_rpc_enabled = on;
    refresh_discord_presence(s);
  }
  static PresenceActivity game_activity() {
    PresenceActivity a;
    a.details = "Playing Minecraft";
    a.state = "In game";
    a.large_image = "minecraft";
    a.large_text = "Minecraft";
    return a;
  }
  std::filesystem::path socket_;
  DiscordRuntime runtime_;
  int pauses_ = 0;
};

TEST_F(DiscordWorkerTest, ShowsIdleAtStartResendsEveryFifteenSecondsAndClearsOnRequest) {
  testing::FakeDiscord discord(socket_);
  Script script;
  // The idle activity goes out before the first step. The timeout repeats it, the message replaces
  // it, the next timeout repeats the new one, and the empty message clears: five frames from four
  // steps.
  script.steps.push_back({Received::Timeout, {}});
  script.steps.push_back({Received::Message, game_activity()});
  script.steps.push_back({Received::Timeout, {}});
  script.steps.push_back({Received::Message, std::nullopt});
  run_discord_worker("42", script.receive(), runtime_);

  // The wait stays at 15 seconds throughout, also after the clear, when there is nothing left to
  // resend.
  for (auto wait : script.waits) EXPECT_EQ(wait, std::chrono::milliseconds(15'000));
  std::vector<std::string> shown;
  for (const auto& f : discord.frames_containing("SET_ACTIVITY")) {
    auto activity = nlohmann::json::parse(f.json)["args"]["activity"];
    shown.push_back(activity.is_null() ? "clear" : activity["details"].get<std::string>());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"In the launcher", "In the launcher",
                                             "Playing Minecraft", "Playing Minecraft", "clear"}));
  EXPECT_FALSE(DISCORD_RPC_CONNECTED.load());
}

TEST_F(DiscordWorkerTest, DisabledSendsNothingAndOpensNoSocketButKeepsTheActivity) {
  testing::FakeDiscord discord(socket_);
  enable(false);
  Script script;
  script.steps.push_back({Received::Message, game_activity()});
  script.steps.push_back({Received::Timeout, {}});
  script.steps.push_back({Received::Timeout, {}});
  // The first two steps are handled while presence is off. The third call turns it on just before
  // it returns its timeout, so that one resend has to bring out the activity that was remembered
  // in the meantime.
  script.before_each = [&] {
    if (script.waits.size() == 3) enable(true);  // the player turns it on
  };
  run_discord_worker("42", script.receive(), runtime_);
  auto frames = discord.frames_containing("SET_ACTIVITY");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].json.find("Playing Minecraft"), std::string::npos);
  // A single connection shows that the two steps handled while off did not even open the socket.
  EXPECT_EQ(discord.connections(), 1u);
}

TEST_F(DiscordWorkerTest, DisablingWhileConnectedClearsOnceThenStaysQuiet) {
  testing::FakeDiscord discord(socket_);
  Script script;
  script.steps.push_back({Received::Timeout, {}});
  script.steps.push_back({Received::Timeout, {}});
  script.steps.push_back({Received::Timeout, {}});
  // Presence goes off during the second call. The start and the first timeout have shown the idle
  // activity by then, the second timeout sends the clear, and the third must send nothing.
  script.before_each = [&] {
    if (script.waits.size() == 2) enable(false);
  };
  run_discord_worker("42", script.receive(), runtime_);
  EXPECT_EQ(discord.frames_containing(R"("activity":null)").size(), 1u);
  EXPECT_EQ(discord.frames_containing("SET_ACTIVITY").size(), 3u);  // idle, idle again, clear
}

TEST_F(DiscordWorkerTest, AbsentClientIsTriedAgainAtEveryResendAndFoundOnceItStarts) {
  Script script;
  script.steps.push_back({Received::Timeout, {}});
  script.steps.push_back({Received::Timeout, {}});
  std::unique_ptr<testing::FakeDiscord> discord;
  // The client appears during the second call, after the attempts at the start and at the first
  // timeout have failed. The second timeout then finds it without any new message.
  script.before_each = [&] {
    if (script.waits.size() == 2) discord = std::make_unique<testing::FakeDiscord>(socket_);
  };
  run_discord_worker("42", script.receive(), runtime_);
  EXPECT_EQ(pauses_, 4);  // two calls without a client, two pauses each
  ASSERT_TRUE(discord);
  EXPECT_EQ(discord->frames_containing("SET_ACTIVITY").size(), 1u);
}

TEST(DiscordStatus, DefaultsWithNoClientRunning) {
  reset_presence_settings_for_tests();
  // Both flags are process-wide, so they are set by hand to make the expected text independent of
  // what ran before.
  DISCORD_RPC_CONFIGURED.store(true);
  DISCORD_RPC_CONNECTED.store(false);
  EXPECT_EQ(
      discord_rpc_status_json(),
      R"({"enabled":true,"configured":true,"connected":false,"notify_when_unavailable":true})");
  DISCORD_RPC_CONFIGURED.store(false);
}

TEST(JoinServer, OnlyPlainAddressesPass) {
  // The port is optional, an underscore is allowed in a host name, and an IPv6 address needs its
  // brackets.
  for (const char* ok :
       {"10.0.0.5", "10.0.0.5:25566", "play.example.org", "[::1]:25565", "my_host"}) {
    EXPECT_TRUE(validate_join_server(ok)) << ok;
  }
  // Ports run from 1 to 65535, so 0 and 65536 both fail, as does a colon with no port after it.
  // Spaces, semicolons, a leading hyphen, a second colon without brackets and an overlong name are
  // refused as well.
  for (std::string bad :
       {std::string(""), std::string("a b"), std::string("-x"), std::string("host:0"),
        std::string("host:65536"), std::string("host:"), std::string("host;rm -rf"),
        std::string("--server"), std::string("x:1:2"), std::string(10'000, 'a')}) {
    // The cut to 20 characters keeps the 10,000 letters of the last case out of a failure message.
    EXPECT_FALSE(validate_join_server(bad)) << bad.substr(0, 20);
  }
}

class DiscordJoinTest : public testing::SandboxTest {
 protected:
  void TearDown() override {
    reset_presence_settings_for_tests();
    SandboxTest::TearDown();
  }
};

TEST_F(DiscordJoinTest, RefusalsNameTheirCause) {
  testing::TestApp app(data_home() / "app");
  auto& launch = *app.states().launch;
  // A launch is running: the join is refused with the launch's own text,
  // after the missing profile was reported.
  auto ticket = launch.job->admit("busy");
  // The ticket keeps the launch slot taken until finish() at the end, so no join in this test can
  // start a real game.
  ASSERT_TRUE(ticket);
  ::testing::internal::CaptureStderr();
  // A missing profile is reported but does not end the join: it goes on to the launch, and that
  // fails on the busy slot. Both lines are therefore expected from one call.
  handle_discord_join(app, {"10.0.0.5:25566", std::string("not-installed")});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Discord join requested profile not-installed, but it is not installed: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Discord join launch failed: A launch is already in progress."),
            std::string::npos)
      << err;

  // A server that is no plain address, and rich presence off: nothing starts.
  ::testing::internal::CaptureStderr();
  // The three refusals share one capture and can be told apart by their texts: first a bad address
  // with default settings, then presence off, then presence on with the server hidden.
  handle_discord_join(app, {std::string(10'000, 'a'), std::nullopt});
  storage::LauncherSettings off;
  off.discord_rpc_enabled = false;
  refresh_discord_presence(off);
  handle_discord_join(app, {"10.0.0.5", std::nullopt});
  storage::LauncherSettings hidden;
  hidden.discord_rpc_show_server = false;
  refresh_discord_presence(hidden);
  handle_discord_join(app, {"10.0.0.5", std::nullopt});
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Discord join ignored: rich presence does not share the server"),
            std::string::npos);
  EXPECT_NE(err.find("Discord join ignored: the join server is not a host or host:port address"),
            std::string::npos);
  EXPECT_NE(err.find("Discord join ignored: rich presence is disabled"), std::string::npos);
  // The slot is still taken, so a join that got as far as launching would have printed this text.
  // Its absence shows that all three stopped earlier.
  EXPECT_EQ(err.find("launch failed"), std::string::npos);
  launch.job->finish(*ticket);
}

}  // namespace
}  // namespace velmora::online
