// The whole program with its online services pointed at fakes: a Discord
// client socket, a presence service and an update host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_discord.hpp"
#include "fakes/fake_server.hpp"
#include "headless_process.hpp"
#include "minisign_signer.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::testing {
namespace {

template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class OnlineHeadlessTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    run_dir_ = data_home() / "run";
    std::filesystem::create_directories(run_dir_);
    service_.on("*", ".*", FakeResponse::text("", 204));
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_RUNTIME_DIR", run_dir_.string()},
            {"TMPDIR", run_dir_.string()},
            {"VELMORA_DISCORD_CLIENT_ID", "424242"},
            {"VELMORA_PRESENCE_ENDPOINT", service_.url()},
            {"VELMORA_PRESENCE_TOKEN", "presence-secret"},
            {"VELMORA_UPDATER_PUBLIC_KEY", std::nullopt},
            {"VELMORA_UPDATER_ENDPOINTS", std::nullopt},
            {"VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(service_.port())}};
  }
  std::filesystem::path run_dir_;
  mutable FakeServer service_;
};

std::vector<std::string> activities(const FakeDiscord& discord) {
  std::vector<std::string> out;
  for (const auto& f : discord.frames_containing("SET_ACTIVITY")) {
    auto a = nlohmann::json::parse(f.json)["args"]["activity"];
    out.push_back(a.is_null() ? "clear" : a["details"].get<std::string>());
  }
  return out;
}

TEST_F(OnlineHeadlessTest, DiscordAndPresenceFollowTheLauncherFromStartToClose) {
  FakeDiscord discord(run_dir_ / "discord-ipc-0");
  HeadlessProcess app(data_home(), env());
  ASSERT_TRUE(eventually([&] { return !activities(discord).empty(); }));
  auto frames = discord.frames();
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
  settings["discord_rpc_enabled"] = false;
  app.call(3, "update_launcher_settings", nlohmann::json{{"nextSettings", settings}}.dump());
  ASSERT_TRUE(eventually([&] { return activities(discord).back() == "clear"; }));

  ASSERT_TRUE(eventually([&] { return service_.requests().size() >= 2; }));
  app.close_input();
  ASSERT_EQ(app.wait_exit(), 0);
  auto requests = service_.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_NE(requests[0].body.find(R"("state":"in-launcher")"), std::string::npos);
  EXPECT_EQ(requests[0].header("x-velmora-presence-token"), "presence-secret");
  EXPECT_EQ(requests.back().method, "DELETE");
  int deletes = 0;
  for (const auto& r : requests) deletes += r.method == "DELETE";
  EXPECT_EQ(deletes, 1);
}

class SelfUpdateHeadlessTest : public OnlineHeadlessTest {
 protected:
  void SetUp() override {
    OnlineHeadlessTest::SetUp();
    program_ = data_home() / "install" / "velmora";
    std::filesystem::create_directories(program_.parent_path());
    std::filesystem::copy_file(VELMORA_BINARY, program_);
    marker_ = data_home() / "restarted-with.txt";
    // The "new version": a program that notes how it was started.
    package_ = "#!/bin/sh\necho \"$@\" > '" + marker_.string() + "'\n";
  }
  std::map<std::string, std::optional<std::string>> update_env() const {
    auto e = env();
    e["VELMORA_DISCORD_CLIENT_ID"] = std::nullopt;
    e["VELMORA_PRESENCE_ENDPOINT"] = std::nullopt;
    e["VELMORA_UPDATER_PUBLIC_KEY"] = key_.public_key();
    e["VELMORA_UPDATER_ENDPOINTS"] = service_.url() + "/updater.json";
    return e;
  }
  void offer(const std::string& served) {
    service_.on("GET", "/updater.json",
                FakeResponse::json(R"({"version":"9.0.0","platforms":{"linux-x86_64":{"url":")" +
                                   service_.url() + R"(/velmora.pkg","signature":")" +
                                   util::base64_encode(key_.sign(package_)) + R"("}}})"));
    service_.on("GET", "/velmora.pkg", FakeResponse::text(served));
  }
  std::filesystem::path program_;
  std::filesystem::path marker_;
  std::string package_;
  MinisignKey key_;
};

TEST_F(SelfUpdateHeadlessTest, SignedUpdateReplacesTheProgramAndStartsItAgain) {
  offer(package_);
  HeadlessProcess app(data_home(), update_env(), {}, program_);
  ASSERT_EQ(app.wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(read_all(program_), package_);
  EXPECT_EQ(read_all(marker_), "--headless\n");
}

TEST_F(SelfUpdateHeadlessTest, TamperedUpdateIsRefusedAndTheOldProgramStays) {
  const auto size_before = std::filesystem::file_size(program_);
  offer(package_ + "echo tampered\n");
  HeadlessProcess app(data_home(), update_env(), {}, program_);
  nlohmann::json status;
  ASSERT_TRUE(eventually([&] {
    status = nlohmann::json::parse(app.call(1, "get_app_update_status"))["ok"];
    return status["phase"] == "error";
  }));
  EXPECT_EQ(status["step"], "Startup update failed");
  EXPECT_EQ(status["error"], "The update package signature is invalid.");
  EXPECT_EQ(status["current_version"], "1.6.2");
  EXPECT_EQ(std::filesystem::file_size(program_), size_before);
  EXPECT_FALSE(std::filesystem::exists(marker_));
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace velmora::testing
