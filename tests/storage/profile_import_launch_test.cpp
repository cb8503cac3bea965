// An imported profile is a real, launchable profile: a Prism instance is
// imported through the real installer (fake Mojang and Fabric services) and
// then started with the stand-in game in its instance folder.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/app_handle.hpp"
#include "core/managed_states.hpp"
#include "launch/launch_commands.hpp"
#include "launch/launch_job.hpp"
#include "launch/launch_logs.hpp"
#include "launch/launch_status.hpp"
#include "launch_fixture.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "test_app.hpp"
#include "test_sandbox.hpp"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::launch_fixture::LaunchWorld;
using testing::launch_fixture::read_all;
using testing::launch_fixture::write_all;

class ImportedProfileLaunch : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    data_dir_ = data_home() / "com.velmora.client";
    world_ = std::make_unique<LaunchWorld>(data_dir_);
    for (const auto& [name, value] : world_->env()) set_env(name.c_str(), value);
    set_env("VELMORA_FABRIC_META_URL", world_->server.url());
    world_->serve_install_documents();
    app_ = std::make_unique<testing::TestApp>(data_dir_);
    world_->plant_account();
  }

  void TearDown() override {
    // The override is held outside the fixture, so passing nullopt keeps this test's short
    // intervals and fake window check out of later tests.
    launch::set_launch_job_options_for_tests(std::nullopt);
    // Job threads may still use the app and the fake server, so they are waited for before either
    // is destroyed. The wait is non-fatal: after 60 seconds the test is marked failed, but the
    // rest of the teardown still runs.
    EXPECT_TRUE(core::wait_for_job_threads(std::chrono::seconds(60)));
    app_.reset();
    world_.reset();
    SandboxTest::TearDown();
  }

  fs::path data_dir_;
  std::unique_ptr<LaunchWorld> world_;
  std::unique_ptr<testing::TestApp> app_;
};

TEST_F(ImportedProfileLaunch, StartsTheStandInGameInTheImportedInstance) {
  const fs::path source = root() / "instances" / "Prism Survival";
  write_all(source / "instance.cfg", "name=Prism Survival\n");
  write_all(
      source / "mmc-pack.json",
      R"({"components":[{"uid":"net.minecraft","version":"1.20.1"},{"uid":"net.fabricmc.fabric-loader","version":"0.15.11"}]})");
  write_all(source / ".minecraft/options.txt", "lang:en_gb\n");
  write_all(source / ".minecraft/saves/Base/level.dat", "level");

  auto out = testing::call_command(*app_, "import_external_profile",
                                   R"({"sourcePath":")" + source.string() + "\"}");
  ASSERT_TRUE(out.ok) << out.text;
  const auto active = active_installed_version(data_dir_);
  ASSERT_TRUE(active);
  // The name is lower-cased and its space turned into a hyphen. Only the prefix is compared
  // because the command picks the suffix at import time.
  EXPECT_TRUE(active->id.starts_with("imported-prism-survival-")) << active->id;
  const fs::path instance = fs::path(active->install_dir) / "instance";
  // The instance path is known only after the import, so this cannot be written any earlier. The
  // 600000 ms are ten minutes, well beyond the two polling loops below.
  write_all(instance / "standin.txt", "mode=exit\ncode=0\nhold_ms=600000\n");

  launch::LaunchJobOptions options;
  options.window_wait.interval = std::chrono::milliseconds(50);
  options.window_wait.timeout = std::chrono::seconds(60);
  // Answers true whatever it is asked about, so the launch needs no real window on the test
  // machine.
  options.window_wait.window_visible = [](std::uint32_t) { return true; };
  launch::set_launch_job_options_for_tests(options);
  // No profile is named here. The later check of profile_id shows that the active one, which is
  // the imported one, was picked.
  auto started = launch::start_launch(*app_, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls every 20 ms until the job clears its flag or 120 seconds pass. A timeout is not reported
  // here; the phase check below does that, with the launch error as its message.
  while (app_->states().launch->active->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Copied once, so that phase, profile and log id below all come from the same moment.
  const auto status = *app_->states().launch->status->snapshot();
  ASSERT_EQ(status.phase, "running") << status.error.value_or("");
  EXPECT_EQ(status.profile_id, active->id);
  ASSERT_TRUE(status.log_id);
  // The game ran in the imported instance, beside the imported world.
  std::string log;
  // The start line can reach the log after the phase has changed, so the file is read again each
  // round: 3000 rounds of 20 ms give it about 60 seconds.
  for (int i = 0; i < 3000 && log.find("STANDIN-START") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = read_all(storage::launch_logs_dir(data_dir_) / (*status.log_id + ".log"));
  }
  EXPECT_NE(log.find("STANDIN-START cwd=" + instance.string()), std::string::npos) << log;
  EXPECT_EQ(read_all(instance / "saves/Base/level.dat"), "level");
}

}  // namespace
}  // namespace velmora::storage
