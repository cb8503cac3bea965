// A data folder copied under another home (a new user name, a new machine)
// while installed_versions.json still names the old home: the listed profile
// is the folder of its id under today's versions folder. Its mods are listed,
// it launches there, the list takes the new place at its next save, and
// installing the same version again keeps the world. The old home is never
// written.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/app_handle.hpp"
#include "core/managed_states.hpp"
#include "launch/launch_commands.hpp"
#include "launch/launch_job.hpp"
#include "launch/launch_status.hpp"
#include "launch_fixture.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "versions/install_status.hpp"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::launch_fixture::LaunchWorld;
using testing::launch_fixture::read_all;
using testing::launch_fixture::write_all;

// The id a version install gives Fabric 0.15.11 on 1.20.1.
constexpr const char* kId = "1.20.1-0_15_11";

class MovedDataFolder : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    old_home_ = root() / "home-before";
    const fs::path old_data = old_home_ / ".local" / "share" / "com.velmora.client";
    data_dir_ = data_home() / "com.velmora.client";
    // The data folder as the launcher left it in the old home.
    world_ = std::make_unique<LaunchWorld>(old_data);
    for (const auto& [name, value] : world_->env()) set_env(name.c_str(), value);
    set_env("VELMORA_FABRIC_META_URL", world_->server.url());
    world_->plant_account();
    old_profile_ = versions_dir(old_data, kId);
    write_all(old_profile_ / "1.20.1.json", world_->vanilla_json.dump(2));
    write_all(old_profile_ / "fabric-profile.json", world_->fabric_json.dump(2));
    write_all(old_profile_ / "instance" / "mods" / "sodium-fabric-0.5.8.jar", "sodium");
    write_all(old_profile_ / "instance" / "saves" / "Base" / "level.dat", "level");
    write_all(old_profile_ / "instance" / "standin.txt", "mode=exit\ncode=0\n");
    write_all(installed_versions_file_path(old_data),
              std::string(R"({"versions":[{"id":")") + kId +
                  R"(","game_version":"1.20.1","loader_id":"fabric","loader_version":"0.15.11",)"
                  R"("display_name":"1.20.1 Fabric","installed_at":"1700000000","install_dir":")" +
                  old_profile_.string() + R"("}],"active":")" + kId + R"("})");
    // Copied under the new home; the old home is gone.
    fs::create_directories(data_dir_.parent_path());
    fs::copy(old_data, data_dir_, fs::copy_options::recursive);
    fs::remove_all(old_home_);
    // What a new install would fetch.
    world_->serve_install_documents();
    app_ = std::make_unique<testing::TestApp>(data_dir_);
  }

  void TearDown() override {
    launch::set_launch_job_options_for_tests(std::nullopt);
    EXPECT_TRUE(core::wait_for_job_threads(std::chrono::seconds(60)));
    app_.reset();
    world_.reset();
    SandboxTest::TearDown();
  }

  template <class Pred>
  static bool wait_until(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  fs::path old_home_;
  fs::path old_profile_;
  fs::path data_dir_;
  std::unique_ptr<LaunchWorld> world_;
  std::unique_ptr<testing::TestApp> app_;
};

TEST_F(MovedDataFolder, TheListedProfileIsUsedInItsNewPlace) {
  const fs::path profile = versions_dir(data_dir_, kId);
  const fs::path instance = profile / "instance";
  const auto active = active_installed_version(data_dir_);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->install_dir, profile.string());

  // Its mods are listed.
  auto mods =
      testing::call_command(*app_, "get_profile_installed_mods",
                            std::string(R"({"profileId":")") + kId + R"(","contentType":"mod"})");
  ASSERT_TRUE(mods.ok) << mods.text;
  EXPECT_NE(mods.text.find("sodium-fabric-0.5.8.jar"), std::string::npos) << mods.text;

  // It launches, in the new instance folder.
  launch::LaunchJobOptions options;
  options.window_wait.interval = std::chrono::milliseconds(50);
  options.window_wait.timeout = std::chrono::seconds(60);
  options.window_wait.window_visible = [](std::uint32_t) { return true; };
  launch::set_launch_job_options_for_tests(options);
  auto started = launch::start_launch(*app_, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_until([&] { return !app_->states().launch->active->load(); }));
  const auto status = *app_->states().launch->status->snapshot();
  ASSERT_NE(status.phase, "error") << status.error.value_or("");
  ASSERT_TRUE(status.log_id);
  std::string log;
  ASSERT_TRUE(wait_until([&] {
    log = read_all(launch_logs_dir(data_dir_) / (*status.log_id + ".log"));
    return log.find("STANDIN-START") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("STANDIN-START cwd=" + instance.string()), std::string::npos) << log;

  // The list takes the new place at its next save.
  ASSERT_TRUE(testing::call_command(*app_, "set_active_installed_version",
                                    std::string(R"({"profileId":")") + kId + "\"}")
                  .ok);
  const std::string list = read_all(installed_versions_file_path(data_dir_));
  EXPECT_NE(list.find("\"install_dir\": \"" + profile.string() + "\""), std::string::npos) << list;
  EXPECT_EQ(list.find(old_home_.string()), std::string::npos) << list;

  // Installing the same version again keeps the world where it is.
  auto install = testing::call_command(
      *app_, "start_version_install",
      R"({"request":{"game_version":"1.20.1","loader_id":"fabric","loader_version":"0.15.11"}})");
  ASSERT_TRUE(install.ok) << install.text;
  ASSERT_TRUE(wait_until([&] { return !app_->states().install->running->load(); }));
  const auto installed = *app_->states().install->status->snapshot();
  EXPECT_EQ(installed.error, "This version is already installed.");
  EXPECT_EQ(read_all(instance / "saves" / "Base" / "level.dat"), "level");
  EXPECT_EQ(read_all(instance / "mods" / "sodium-fabric-0.5.8.jar"), "sodium");

  EXPECT_FALSE(fs::exists(old_home_)) << "nothing is ever written to the old home";
}

}  // namespace
}  // namespace velmora::storage
