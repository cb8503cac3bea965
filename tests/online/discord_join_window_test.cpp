// The whole program under Xvfb: a Discord join request starts a launch of
// the shared profile into the shared server; the activity walks the launch
// phases and, once the stand-in game has joined the stand-in server, shows
// the ping's player count as the party size; the presence service hears the
// player go in game.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_discord.hpp"
#include "fakes/fake_minecraft_server.hpp"
#include "fakes/fake_server.hpp"
#include "headless_process.hpp"
#include "launch_fixture.hpp"
#include "test_sandbox.hpp"

namespace velmora::testing {
namespace {

using launch_fixture::LaunchWorld;

template <class F>
bool eventually(F&& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

std::vector<nlohmann::json> activities(const FakeDiscord& discord) {
  std::vector<nlohmann::json> out;
  for (const auto& f : discord.frames_containing("SET_ACTIVITY")) {
    out.push_back(nlohmann::json::parse(f.json)["args"]["activity"]);
  }
  return out;
}

TEST_F(SandboxTest, DiscordJoinLaunchesIntoTheServerAndShowsItsPlayerCount) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  const auto data = data_home() / "com.velmora.client";
  LaunchWorld world(data);
  world.plant_account();
  world.plant_profile();
  world.set_standin("window", 0, 600000);
  const auto run = data_home() / "run";
  std::filesystem::create_directories(run);
  FakeDiscord discord(run / "discord-ipc-0");
  FakeMinecraftServer minecraft;
  FakeServer presence;
  presence.on("*", ".*", FakeResponse::text("", 204));

  auto env = world.env();
  env["HOME"] = home().string();
  env["XDG_DATA_HOME"] = data_home().string();
  env["XDG_CONFIG_HOME"] = std::nullopt;
  env["XDG_RUNTIME_DIR"] = run.string();
  env["TMPDIR"] = run.string();
  env["VELMORA_DISCORD_CLIENT_ID"] = "424242";
  env["VELMORA_PRESENCE_ENDPOINT"] = presence.url();
  HeadlessProcess app(root(), env);
  ASSERT_TRUE(eventually([&] { return !activities(discord).empty(); }, std::chrono::seconds(30)));

  // A friend asks to join: the event comes with the answer to the next
  // command, which a settings save brings at once.
  const std::string server = "127.0.0.1:" + std::to_string(minecraft.port());
  discord.queue_before_reply(
      {nlohmann::json{{"cmd", "DISPATCH"},
                      {"evt", "ACTIVITY_JOIN"},
                      {"data",
                       {{"secret", "server=127.0.0.1%3A" + std::to_string(minecraft.port()) +
                                       "&profile=" + LaunchWorld::kProfileId}}}}
           .dump()});
  auto settings = nlohmann::json::parse(app.call(1, "get_launcher_settings"))["ok"];
  app.call(2, "update_launcher_settings", nlohmann::json{{"nextSettings", settings}}.dump());

  // The launch runs and the game joins the server; the party shows 3 of 20.
  nlohmann::json in_game;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& a : activities(discord)) {
          if (a.is_object() && a.contains("party") && a["party"].contains("size")) {
            in_game = a;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(150)))
      << nlohmann::json(activities(discord)).dump();
  EXPECT_EQ(in_game["party"]["size"], nlohmann::json::parse("[3,20]"));
  EXPECT_EQ(in_game["party"]["id"], "server:" + server);
  EXPECT_EQ(in_game["details"], "Playing 1.20.1 Fabric");
  EXPECT_EQ(in_game["state"], "Playing on " + server);
  EXPECT_EQ(in_game["secrets"]["join"], "server=127.0.0.1%3A" + std::to_string(minecraft.port()) +
                                            "&profile=" + LaunchWorld::kProfileId);
  EXPECT_EQ(in_game["instance"], true);

  // Before that, the activity walked the launch phases.
  std::vector<std::string> details;
  for (const auto& a : activities(discord)) {
    if (a.is_object() && (details.empty() || details.back() != a["details"]))
      details.push_back(a["details"]);
  }
  auto at = [&](const std::string& d) {
    return std::find(details.begin(), details.end(), d) - details.begin();
  };
  EXPECT_LT(at("In the launcher"), at("Preparing 1.20.1 Fabric")) << nlohmann::json(details).dump();
  EXPECT_LT(at("Preparing 1.20.1 Fabric"), at("Starting 1.20.1 Fabric"))
      << nlohmann::json(details).dump();
  EXPECT_LT(at("Starting 1.20.1 Fabric"), at("Playing 1.20.1 Fabric"))
      << nlohmann::json(details).dump();
  EXPECT_LT(at("Playing 1.20.1 Fabric"), static_cast<long>(details.size()));

  // The stand-in server was pinged with the real handshake, and the
  // presence service heard "in-game".
  ASSERT_FALSE(minecraft.received().empty());
  EXPECT_NE(minecraft.received()[0].find("127.0.0.1"), std::string::npos);
  bool posted_in_game = false;
  for (const auto& r : presence.requests())
    posted_in_game |= r.body.find(R"("state":"in-game")") != std::string::npos;
  EXPECT_TRUE(posted_in_game);

  app.call(3, "stop_active_launch");
  app.close_input();
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace velmora::testing
