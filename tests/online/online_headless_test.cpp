// The whole program with its online services pointed at fakes: a Discord
// client socket and a presence service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fakes/fake_discord.hpp"
#include "fakes/fake_server.hpp"
#include "headless_process.hpp"
#include "self_update_fixture.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::testing {
namespace {

// Reduces the traffic to what a user would see, in order: the details line of each activity, or
// "clear" for a null one. Handshakes and subscriptions are skipped, so an empty result means that
// nothing has been shown yet.
std::vector<std::string> activities(const std::vector<DiscordFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.json.find("SET_ACTIVITY") == std::string::npos) continue;
    auto a = nlohmann::json::parse(f.json)["args"]["activity"];
    out.push_back(a.is_null() ? "clear" : a["details"].get<std::string>());
  }
  return out;
}

std::vector<std::string> activities(const FakeDiscord& discord) {
  return activities(discord.frames());
}

TEST_F(OnlineHeadlessTest, DiscordAndPresenceFollowTheLauncherFromStartToClose) {
  FakeDiscord discord(run_dir_ / "discord-ipc-0");
  // The fake has to be listening before the program starts, or the first attempt would miss it and
  // the activity would come only with a later resend.
  HeadlessProcess app(data_home(), env());
  // The worker shows the idle activity as soon as it starts: the test waits
  // for that frame to reach the client.
  ASSERT_TRUE(discord.wait_for_frames([](const auto& frames) {
    return !activities(frames).empty();
  })) << discord.frames().size()
      << " frames on " << discord.connections() << " connections";
  auto frames = discord.frames();
  // This is a lower bound, because a slow run may already hold a resend of the idle activity.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].json, R"({"v":1,"client_id":"424242"})");
  EXPECT_NE(frames[1].json.find(R"("cmd":"SUBSCRIBE","evt":"ACTIVITY_JOIN")"), std::string::npos);
  EXPECT_EQ(activities(discord).front(), "In the launcher");

  auto status = nlohmann::json::parse(app.call(1, "get_discord_rpc_status"));
  EXPECT_EQ(
      status["ok"],
      nlohmann::json::parse(
          R"({"enabled":true,"configured":true,"connected":true,"notify_when_unavailable":true})"));

  // Turning rich presence off clears the activity.
  auto settings = nlohmann::json::parse(app.call(2, "get_launcher_settings"))["ok"];
  // The settings are read from the program and sent back whole with one field changed, so the
  // others keep their values.
  settings["discord_rpc_enabled"] = false;
  app.call(3, "update_launcher_settings", nlohmann::json{{"nextSettings", settings}}.dump());
  // Taking the last activity is allowed here because the first wait has already made sure that
  // there is at least one.
  ASSERT_TRUE(discord.wait_for_frames(
      [](const auto& frames) { return activities(frames).back() == "clear"; }));

  // Two requests must have arrived before the close; with the final delete they make the three
  // expected below.
  ASSERT_TRUE(eventually([&] { return service_.requests().size() >= 2; }));
  // The end of its input is the program's signal to shut down, and the exit code is checked before
  // the requests are counted, so the delete has to be sent before the process ends.
  app.close_input();
  ASSERT_EQ(app.wait_exit(), 0);
  auto requests = service_.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_NE(requests[0].body.find(R"("state":"in-launcher")"), std::string::npos);
  EXPECT_EQ(requests[0].header("x-velmora-presence-token"), "presence-secret");
  EXPECT_EQ(requests.back().method, "DELETE");
  // The delete must come last and only once, since a post after it would announce the player
  // again.
  int deletes = 0;
  for (const auto& r : requests) deletes += r.method == "DELETE";
  EXPECT_EQ(deletes, 1);
}

}  // namespace
}  // namespace velmora::testing
