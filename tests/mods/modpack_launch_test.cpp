// A modpack profile actually starts: a Fabric .mrpack is installed by the
// real version installer against the launch world's hosts, and the new
// profile is launched with the stand-in game.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/app_handle.hpp"
#include "core/job.hpp"
#include "core/managed_states.hpp"
#include "launch/launch_commands.hpp"
#include "launch/launch_job.hpp"
#include "launch/launch_status.hpp"
#include "launch_fixture.hpp"
#include "mods/mod_install_status.hpp"
#include "mods/modpack_install.hpp"
#include "storage/installed_versions.hpp"
#include "test_app.hpp"
#include "test_sandbox.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using launch_fixture::LaunchWorld;

// The fixture starts the launch world, points the environment at its server, creates the app and
// plants an account and a first profile. The test then serves a pack from that same server,
// installs it with the first profile as the starting point, and launches whatever profile is
// active afterwards. The launch runs on job threads, so its outcome is read from the app's shared
// launch state. Teardown waits for those threads before it destroys the app and then the world.
class ModpackLaunch : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    data_dir_ = data_home() / "com.velmora.client";
    world_ = std::make_unique<LaunchWorld>(data_dir_);
    // The environment is complete before TestApp is constructed, so whatever the app reads while
    // starting up already points at the world's server.
    for (const auto& [name, value] : world_->env()) set_env(name.c_str(), value);
    set_env("VELMORA_FABRIC_META_URL", world_->server.url());
    app_ = std::make_unique<TestApp>(data_dir_);
    world_->plant_account();
    world_->plant_profile();
    world_->serve_install_documents();
  }

  void TearDown() override {
    launch::set_launch_job_options_for_tests(std::nullopt);
    EXPECT_TRUE(core::wait_for_job_threads(std::chrono::seconds(60)));
    app_.reset();
    world_.reset();
    SandboxTest::TearDown();
  }

  fs::path data_dir_;
  std::unique_ptr<LaunchWorld> world_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(ModpackLaunch, TheNewPackProfileStartsTheGame) {
  auto& server = world_->server;
  // The jar is built first because the index below must carry the SHA-1 and SHA-512 of exactly
  // these bytes.
  const std::string mod =
      make_zip({{"fabric.mod.json", R"({"schemaVersion":1,"id":"packmod","version":"1"})"}});
  server.on("GET", "/pack/packmod\\.jar", FakeResponse::text(mod));
  const std::string index =
      R"({"formatVersion":1,"game":"minecraft","versionId":"1","name":"Launch Pack","files":[{"path":"mods/packmod.jar","hashes":{"sha1":")" +
      sha1_hex(mod) + R"(","sha512":")" + hex_digest(mod, EVP_sha512()) + R"("},"downloads":[")" +
      server.url() +
      R"(/pack/packmod.jar"]}],"dependencies":{"minecraft":"1.20.1","fabric-loader":"0.15.11"}})";
  // The stand-in game's orders travel in the pack's overrides.
  const std::string archive =
      make_zip({{"modrinth.index.json", index},
                {"overrides/standin.txt", "mode=exit\ncode=0\nhold_ms=600000\n"}});
  server.on("GET", "/pack/launch\\.mrpack", FakeResponse::text(archive));
  // The project id "launchpk" and the version id "lp-1" reappear in the new profile's id,
  // "modpack-launchpk-lp-1", which is checked after the install.
  server.on(
      "GET", "/modrinth/project/launchpk/version",
      FakeResponse::json(
          R"([{"id":"lp-1","project_id":"launchpk","name":"Launch Pack 1","version_number":"1.0","version_type":"release","files":[{"url":")" +
          server.url() + R"(/pack/launch.mrpack","filename":"launch.mrpack","primary":true}]}])"));

  // Read before the install, since installing the pack makes the new profile the active one.
  const auto start = storage::active_installed_version(data_dir_);
  ASSERT_TRUE(start);
  transfer::TransferControl control;
  auto entry = mods::install_modpack_content(
      *app_, *start,
      mods::InstallModRequest{start->id, "modrinth", "launchpk", "Launch Pack", "d", "a", "modpack",
                              std::nullopt},
      control, {});
  ASSERT_TRUE(entry) << entry.error();
  const auto active = storage::active_installed_version(data_dir_);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->id, "modpack-launchpk-lp-1");

  launch::LaunchJobOptions options;
  options.window_wait.interval = std::chrono::milliseconds(50);
  options.window_wait.timeout = std::chrono::seconds(60);
  // Every window check succeeds at once, so the launch does not depend on a real window appearing.
  options.window_wait.window_visible = [](std::uint32_t) { return true; };
  launch::set_launch_job_options_for_tests(options);
  // No profile is named here; the profile_id check at the end shows that the launch took the
  // active one.
  auto started = launch::start_launch(*app_, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Reaching the deadline only ends the loop. The checks on the status snapshot decide whether the
  // launch succeeded.
  while (app_->states().launch->active->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto status = *app_->states().launch->status->snapshot();
  EXPECT_EQ(status.phase, "running") << status.error.value_or("");
  EXPECT_EQ(status.profile_id, "modpack-launchpk-lp-1");
  EXPECT_TRUE(status.pid.has_value());
}

}  // namespace
}  // namespace velmora::testing
