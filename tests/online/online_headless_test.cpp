// The whole program with its online services pointed at fakes: a Discord
// client socket, a presence service and an update host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_discord.hpp"
#include "fakes/fake_server.hpp"
#include "headless_process.hpp"
#include "online/update_facility.hpp"
#include "page_fetch.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "update_package.hpp"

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
  HeadlessProcess app(data_home(), env());
  // The worker shows the idle activity as soon as it starts: the test waits
  // for that frame to reach the client.
  ASSERT_TRUE(discord.wait_for_frames([](const auto& frames) {
    return !activities(frames).empty();
  })) << discord.frames().size()
      << " frames on " << discord.connections() << " connections";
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
  ASSERT_TRUE(discord.wait_for_frames(
      [](const auto& frames) { return activities(frames).back() == "clear"; }));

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

// The real program in a program folder of the test's own, updated from a
// package of the real program signed by the minisign tool.
class SelfUpdateHeadlessTest : public OnlineHeadlessTest {
 protected:
  void SetUp() override {
    OnlineHeadlessTest::SetUp();
    folder_ = data_home() / "install";
    program_ = folder_ / "velmora";
    const std::filesystem::path build = std::filesystem::path(VELMORA_BINARY).parent_path();
    std::filesystem::create_directories(folder_ / "controller-ui");
    for (const char* name : {"velmora", "libvelmora_window.so"}) {
      std::error_code ec;
      std::filesystem::create_hard_link(build / name, folder_ / name, ec);
      if (ec) std::filesystem::copy_file(build / name, folder_ / name);
    }
    write_all(folder_ / "controller-ui" / "index.html", "old page");
    tool_ = std::make_unique<MinisignTool>(root() / "keys");
    port_ = closed_local_port();
  }
  std::map<std::string, std::optional<std::string>> update_env() const {
    auto e = env();
    e["VELMORA_DISCORD_CLIENT_ID"] = std::nullopt;
    e["VELMORA_PRESENCE_ENDPOINT"] = std::nullopt;
    e["VELMORA_UPDATER_PUBLIC_KEY"] = tool_->public_key_base64();
    e["VELMORA_UPDATER_ENDPOINTS"] = service_.url() + "/updater.json";
    e["VELMORA_CONTROLLER_PORT"] = std::to_string(port_);
    return e;
  }
  // Offers 9.0.0 until the package has been fetched, then nothing newer than
  // the running 1.6.2 (the new program is this same build).
  void offer(const std::string& served, const std::string& signed_package) {
    const std::string signature = util::base64_encode(
        tool_->sign(signed_package, "version:9.0.0 platform:" + online::update_platform()));
    service_.on("GET", "/updater.json", [this, signature](const RecordedRequest&) {
      const std::string version = fetched_ ? "1.6.2" : "9.0.0";
      return FakeResponse::json(R"({"version":")" + version + R"(","platforms":{")" +
                                online::update_platform() + R"(":{"url":")" + service_.url() +
                                R"(/velmora.pkg","signature":")" + signature + R"("}}})");
    });
    service_.on("GET", "/velmora.pkg", [this, served](const RecordedRequest&) {
      fetched_ = true;
      return FakeResponse::text(served);
    });
  }
  static std::string new_folder_package() {
    const std::filesystem::path build = std::filesystem::path(VELMORA_BINARY).parent_path();
    return make_tar_gz({{"velmora", read_all(build / "velmora"), TarEntry::Kind::File, 0755},
                        {"libvelmora_window.so", read_all(build / "libvelmora_window.so"),
                         TarEntry::Kind::File, 0755},
                        {"controller-ui/index.html", "new page"}});
  }
  // The status, asked with a short wait: lines sent while the process
  // replaces itself may be read by neither program.
  std::string phase(HeadlessProcess& app) {
    const int id = ++calls_;
    app.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_app_update_status","args":{}})");
    while (auto line = app.read_line(std::chrono::seconds(2))) {
      auto answer = nlohmann::json::parse(*line, nullptr, false);
      if (answer.is_object() && answer["id"] == id) {
        last_status_ = answer["ok"];
        return last_status_["phase"].get<std::string>();
      }
    }
    return "<no answer>";
  }

  std::filesystem::path folder_;
  std::filesystem::path program_;
  std::unique_ptr<MinisignTool> tool_;
  int port_ = 0;
  int calls_ = 0;
  nlohmann::json last_status_;
  std::atomic<bool> fetched_{false};
};

TEST_F(SelfUpdateHeadlessTest, SignedFolderReplacesTheProgramFolderAndRestartsIt) {
  const std::string package = new_folder_package();
  offer(package, package);
  HeadlessProcess app(data_home(), update_env(), {}, program_);
  const std::string cmdline = std::string(program_.string()) + '\0' + "--headless" + '\0';
  // The new program (same process, same arguments) finds nothing newer.
  ASSERT_TRUE(eventually([&] { return phase(app) == "up_to_date"; })) << last_status_.dump();
  EXPECT_TRUE(fetched_);
  EXPECT_EQ(read_all("/proc/" + std::to_string(app.pid()) + "/cmdline"), cmdline);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"), program_);
  EXPECT_EQ(read_all(folder_ / "controller-ui" / "index.html"), "new page");
  // The new program removes the folder it replaced.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder_.string() + ".old"); }));
  // The controller's port is the new program's: a phone gets the new page.
  // (A port still held by the old program accepts and never answers.)
  auto page = fetch_local_page(port_, "/", 20);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->first, 200);
  EXPECT_EQ(page->second, "new page");
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(SelfUpdateHeadlessTest, TamperedUpdateIsRefusedAndTheOldFolderStays) {
  const std::string package = new_folder_package();
  offer(package + "tampered", package);
  HeadlessProcess app(data_home(), update_env(), {}, program_);
  ASSERT_TRUE(eventually([&] { return phase(app) == "error"; })) << last_status_.dump();
  EXPECT_EQ(last_status_["step"], "Startup update failed");
  EXPECT_EQ(last_status_["error"], "The update package signature is invalid.");
  EXPECT_EQ(last_status_["current_version"], "1.6.2");
  EXPECT_EQ(std::filesystem::file_size(program_), std::filesystem::file_size(VELMORA_BINARY));
  EXPECT_EQ(read_all(folder_ / "controller-ui" / "index.html"), "old page");
  auto page = fetch_local_page(port_);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->second, "old page");
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace velmora::testing
