// The sign-in step of a launch against the fake sign-in services and the
// stand-in game: offline play with the stored account when the services
// cannot renew the session, a refused account that ends the launch with
// words, a rotated refresh token that survives a failing chain, and a
// sign-in that waits being bounded and stoppable.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "accounts/token_chain.hpp"
#include "accounts/token_vault.hpp"
#include "core/job.hpp"
#include "core/managed_states.hpp"
#include "fakes/minecraft_fakes.hpp"
#include "launch/launch_commands.hpp"
#include "launch/launch_job.hpp"
#include "launch/launch_logs.hpp"
#include "launch/launch_status.hpp"
#include "launch_fixture.hpp"
#include "storage/paths.hpp"
#include "test_app.hpp"
#include "test_sandbox.hpp"

namespace velmora::launch {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::jwt_expiring_in;
using testing::MinecraftFakes;
using testing::TestApp;
using testing::launch_fixture::LaunchWorld;
using testing::launch_fixture::read_all;
using testing::launch_fixture::write_all;

// One id serves as the fake services' profile id, the stored account's id and the active account,
// so a renewed sign-in answers for the same player and the game's --uuid argument can be checked
// against it.
constexpr const char* kAccountId = "6a0f1f5c2d2b4f0e9a4c7b1d2e3f4a5b";
constexpr const char* kOffline =
    "Playing offline: Microsoft sign-in is unavailable right now. Single player works; servers "
    "and Realms need a connection.";

// Each test plants an account file, sets how the fake services answer, runs a launch through
// launch_and_wait() and then reads the status, the accounts file or the game's log. The launch
// runs on a job thread of its own, so results are polled with deadlines instead of being read
// straight after the start.
class LaunchSignIn : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    data_dir_ = data_home() / "com.velmora.client";
    world_ = std::make_unique<LaunchWorld>(data_dir_);
    for (const auto& [name, value] : world_->env()) set_env(name.c_str(), value);
    fakes_ = std::make_unique<MinecraftFakes>();
    fakes_->profile_id = kAccountId;
    fakes_->profile_name = "StandInPlayer";
    fakes_->point_settings([this](const char* n, std::optional<std::string> v) { set_env(n, v); });
    app_ = std::make_unique<TestApp>(data_dir_);
    world_->plant_profile();
    world_->set_standin("exit", 0);
    // The window check answers yes whatever it is given, so a launch reaches "running" without a
    // real window on the machine that runs the tests.
    LaunchJobOptions options;
    options.window_wait.interval = std::chrono::milliseconds(50);
    options.window_wait.timeout = std::chrono::seconds(60);
    options.window_wait.window_visible = [](std::uint32_t) { return true; };
    set_launch_job_options_for_tests(options);
  }

  // Both overrides are set through global setters and would otherwise carry over into the next
  // test. Job threads must end before the objects they work with go away: first the app, then the
  // fake services, then the world.
  void TearDown() override {
    accounts::set_sign_in_request_timeout_for_tests(std::nullopt);
    set_launch_job_options_for_tests(std::nullopt);
    // EXPECT, not ASSERT: a thread that outlives the wait fails the test, but the clean-up below
    // still runs.
    EXPECT_TRUE(core::wait_for_job_threads(std::chrono::seconds(60)));
    app_.reset();
    fakes_.reset();
    world_.reset();
    SandboxTest::TearDown();
  }

  // accounts.json with clear tokens: the stand-in player's Minecraft token
  // (with the claims the command line reads) and a refresh token.
  void plant_account(const std::string& access_token, const std::string& refresh_token) {
    // The JSON is glued together without escaping, so tokens passed in must not hold quotes or
    // backslashes. The active id equals the only account's id, which makes it the account a launch
    // uses.
    write_all(data_dir_ / "accounts" / "accounts.json",
              std::string(R"({"accounts":[{"id":")") + kAccountId +
                  R"(","username":"StandInPlayer","access_token":")" + access_token +
                  R"(","refresh_token":")" + refresh_token + R"("}],"active":")" + kAccountId +
                  R"("})");
  }

  // A negative number gives a token that has already expired. The added aid claim is the value the
  // tests expect back as the game's --clientId argument.
  static std::string token_with(std::int64_t seconds_left) {
    return jwt_expiring_in(seconds_left, R"(,"aid":"aid-client-7")");
  }

  // Nothing listens on the port, so a connection fails at once and the test does not have to sit
  // through the request time-out.
  void sign_in_unreachable() {
    set_env("VELMORA_MICROSOFT_LOGIN_URL",
            "http://127.0.0.1:" + std::to_string(testing::closed_local_port()));
  }

  // Starts a launch and waits for the job to end; the final status and every
  // step seen on the way.
  LaunchStatus launch_and_wait(std::vector<std::string>* steps = nullptr) {
    // ASSERT macros return without a value and cannot be used in a function that returns a status,
    // so a failed start is recorded with EXPECT and the function goes on.
    auto started = start_launch(*app_, std::nullopt);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The active flag covers the launch job, not the game: it drops to false while the final phase
    // is still "running". Steps are sampled every 5 ms and repeats in a row are stored once, so a
    // very short step can be missed.
    while (app_->states().launch->active->load() && std::chrono::steady_clock::now() < deadline) {
      if (steps) {
        const auto s = *app_->states().launch->status->snapshot();
        if (steps->empty() || steps->back() != s.step) steps->push_back(s.step);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(app_->states().launch->active->load());
    return *app_->states().launch->status->snapshot();
  }

  // The game's own output (its arguments) of a launch that started it.
  std::string game_output(const LaunchStatus& s) {
    // log_id is dereferenced unchecked, so call this only for a launch that got as far as opening
    // its log. The exit line marks the output as complete; after 60 seconds the text so far is
    // returned and the caller's expectations show what is lacking.
    const fs::path log = storage::launch_logs_dir(data_dir_) / (*s.log_id + ".log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      text = read_all(log);
      if (text.find("Minecraft process exited") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
  }

  storage::Accounts stored_accounts() { return accounts::load_account_store(data_dir_).value(); }

  // Members stand in the order they are built, so their destruction order matches the resets in
  // TearDown().
  fs::path data_dir_;
  std::unique_ptr<LaunchWorld> world_;
  std::unique_ptr<MinecraftFakes> fakes_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(LaunchSignIn, OfflineTheGameStartsWithTheStoredAccountAndSaysItPlaysOffline) {
  sign_in_unreachable();
  // The first token ran out an hour ago, the second is valid for another 200 seconds. Both must go
  // through the sign-in step, so a token this close to its end already counts as due for renewal.
  for (const std::int64_t seconds_left : {-3600, 200}) {
    SCOPED_TRACE(seconds_left);
    const std::string token = token_with(seconds_left);
    plant_account(token, "r-stored");
    // The file is compared as raw text, so a failed renewal may not even rewrite it with equal
    // content.
    const auto before = read_all(storage::accounts_file_path(data_dir_));
    std::vector<std::string> steps;
    const auto status = launch_and_wait(&steps);
    ASSERT_EQ(status.phase, "running") << status.error.value_or("");
    EXPECT_EQ(status.notice, kOffline);
    EXPECT_FALSE(status.error);
    EXPECT_NE(std::find(steps.begin(), steps.end(), "Signing in to Microsoft"), steps.end());
    // The stored account and its last Minecraft token reach the game.
    const std::string out = game_output(status);
    EXPECT_NE(out.find("STANDIN-ARG --username\nSTANDIN-ARG StandInPlayer\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string("STANDIN-ARG --uuid\nSTANDIN-ARG ") + kAccountId + "\n"),
              std::string::npos);
    EXPECT_NE(out.find("STANDIN-ARG --clientId\nSTANDIN-ARG aid-client-7\n"), std::string::npos);
    EXPECT_EQ(read_all(storage::accounts_file_path(data_dir_)), before);
  }
}

// The first launch trades r-0 for r-1 and then fails at the XSTS request. r-1 must be on disk by
// then, because the second launch has to trade it for r-2.
TEST_F(LaunchSignIn, ARotatedTokenKeptThroughAFailingChainLetsTheNextLaunchSignIn) {
  fakes_->rotate_refresh_tokens("r-0");
  // Only the very first call gets the 503. A repeat within the first launch would succeed, and the
  // offline notice expected below would not appear.
  int xsts_calls = 0;
  fakes_->server.on("POST", "/xsts/authorize", [&](const testing::RecordedRequest&) {
    if (xsts_calls++ == 0) return FakeResponse::text("", 503);
    return FakeResponse::json(R"({"Token":"xsts-token-1"})");
  });
  fakes_->mc_token = token_with(86400);
  plant_account(token_with(-3600), "r-0");

  const auto first = launch_and_wait();
  ASSERT_EQ(first.phase, "running") << first.error.value_or("");
  EXPECT_EQ(first.notice, kOffline);
  EXPECT_EQ(stored_accounts().accounts.at(0).refresh_token, "r-1");

  const auto second = launch_and_wait();
  ASSERT_EQ(second.phase, "running") << second.error.value_or("");
  EXPECT_FALSE(second.notice);
  const auto stored = stored_accounts().accounts.at(0);
  EXPECT_EQ(stored.refresh_token, "r-2");
  EXPECT_EQ(stored.access_token, fakes_->mc_token);
}

// An invalid_grant answer is a verdict on the account, not an outage, so there is no offline play:
// no process and no notice. The status carries fixed words for the player in error and the
// service's own text in error_detail.
TEST_F(LaunchSignIn, ARefusedAccountEndsTheLaunchAskingToSignInAgainAndStaysListed) {
  fakes_->server.on(
      "POST", "/oauth20_token.srf",
      FakeResponse::json(
          R"({"error":"invalid_grant","error_description":"AADSTS70000: The provided value for the input parameter 'refresh_token' or 'assertion' is not valid."})",
          400));
  plant_account(token_with(-3600), "r-spent");
  const auto status = launch_and_wait();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.step, "Launch failed");
  EXPECT_EQ(status.error, std::string(accounts::kSignInRefusedWords));
  ASSERT_TRUE(status.error_detail);
  EXPECT_TRUE(status.error_detail->starts_with("AADSTS70000: ")) << *status.error_detail;
  EXPECT_TRUE(status.sign_in_required);
  EXPECT_FALSE(status.pid);
  EXPECT_FALSE(status.notice);

  auto listed = testing::call_command(*app_, "get_accounts");
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_NE(listed.text.find("StandInPlayer"), std::string::npos) << listed.text;
  // The refused account stays active as well as listed, so signing in again concerns the same
  // account.
  EXPECT_EQ(stored_accounts().active, kAccountId);
}

TEST_F(LaunchSignIn, AServiceErrorPlaysOfflineNamingTheServiceNeverADownloadServer) {
  FakeResponse page = FakeResponse::text("<!DOCTYPE html><html><body>503</body></html>", 503);
  page.content_type = "text/html";
  const struct {
    const char* name;
    std::string method, path;
    FakeResponse answer;
    std::string notice;
  } cases[] = {
      {"an HTML error page of the token endpoint", "POST", "/oauth20_token.srf", page, kOffline},
      {"the Minecraft services busy", "POST", "/authentication/login_with_xbox",
       FakeResponse::text("", 429),
       "Playing offline: Minecraft services are unavailable right now. Single player works; "
       "servers and Realms need a connection."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the default answers back, so the failure set up by the previous case does not leak into
    // this one.
    fakes_->install_defaults();
    fakes_->server.on(c.method, c.path, c.answer);
    plant_account(token_with(200), "r-stored");
    const auto status = launch_and_wait();
    ASSERT_EQ(status.phase, "running") << status.error.value_or("");
    EXPECT_EQ(status.notice, c.notice);
    // The job threads of this round must be done before the next round changes the fake's answers
    // and the accounts file.
    ASSERT_TRUE(core::wait_for_job_threads(std::chrono::seconds(60)));
  }
}

TEST_F(LaunchSignIn, ATokenEndpointThatNeverAnswersIsGivenUpOnOrStopped) {
  FakeResponse never = FakeResponse::json("{}");
  // Ten minutes is longer than every deadline in this test, so only the time-out or a stop can end
  // the request.
  never.delay = std::chrono::minutes(10);
  fakes_->server.on("POST", "/oauth20_token.srf", never);
  plant_account(token_with(-3600), "r-stored");

  // Its time-out (shortened here; the real one is seconds) lets the game start offline.
  accounts::set_sign_in_request_timeout_for_tests(std::chrono::milliseconds(500));
  const auto started_at = std::chrono::steady_clock::now();
  const auto offline = launch_and_wait();
  ASSERT_EQ(offline.phase, "running") << offline.error.value_or("");
  EXPECT_EQ(offline.notice, kOffline);
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, std::chrono::seconds(60));
  ASSERT_TRUE(core::wait_for_job_threads(std::chrono::seconds(60)));

  // With the real time-out, Stop while it signs in ends the preparation at
  // once and no game starts.
  accounts::set_sign_in_request_timeout_for_tests(std::nullopt);
  // The offline launch above has left a log of its own, so the check after the stop compares
  // counts instead of expecting none.
  const auto sessions_before =
      list_launch_log_sessions(data_dir_, std::nullopt, std::nullopt)->size();
  ASSERT_TRUE(start_launch(*app_, std::nullopt));
  auto& launch = *app_->states().launch;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  LaunchStatus seen;
  // The status still holds the previous launch's result at first, so the loop waits for the
  // sign-in step itself; the stop has to arrive while the request is pending.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = *launch.status->snapshot();
  } while (seen.step != "Signing in to Microsoft" && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(seen.step, "Signing in to Microsoft");
  EXPECT_TRUE(seen.active);
  EXPECT_EQ(seen.phase, "preparing");

  const auto stop_at = std::chrono::steady_clock::now();
  const auto stopping = stop_active_launch(*app_);
  ASSERT_TRUE(stopping) << stopping.error();
  EXPECT_EQ(stopping->phase, "stopping");
  EXPECT_EQ(stopping->step, kStoppingLaunchStep);
  // The stop call returns while the job is still winding down. The loop allows ten seconds
  // although five are expected, so a slow stop is measured and reported, not cut off at the limit.
  while (launch.active->load() &&
         std::chrono::steady_clock::now() - stop_at < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(5));
  const auto stopped = *launch.status->snapshot();
  EXPECT_EQ(stopped.phase, "stopped");
  EXPECT_EQ(stopped.step, "Launch stopped by user");
  EXPECT_FALSE(stopped.pid);
  EXPECT_FALSE(stopped.error);
  // The request flag must be cleared once the job is over, so it does not carry over into a later
  // launch.
  EXPECT_FALSE(launch.stop_requested->load());
  // Nothing went on after the stop: no launch log, no game.
  EXPECT_EQ(list_launch_log_sessions(data_dir_, std::nullopt, std::nullopt)->size(),
            sessions_before);
  const auto again = stop_active_launch(*app_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kNothingToStop);
}

}  // namespace
}  // namespace velmora::launch
