// A sandboxed application with installed profiles and the fake content
// services, for the content commands and installers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/app_handle.hpp"
#include "core/managed_states.hpp"
#include "core/network.hpp"
#include "fakes/content_fakes.hpp"
#include "mods/content_state.hpp"
#include "mods/mod_install_status.hpp"
#include "storage/installed_versions.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "versions/install_status.hpp"

namespace velmora::testing {

// Gives content tests a running application in a sandbox whose outside services are all fakes in
// the same process. SetUp points the service addresses at the fakes and only then creates the
// application. A test then typically adds a profile, sends a command through call, waits with
// wait_for_job, and checks the result through stored, files_in or notifications.
class ContentTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    set_env("VELMORA_MODRINTH_API_URL", fakes.modrinth_url());
    set_env("VELMORA_CURSEFORGE_API_URL", fakes.curseforge_url());
    set_env("VELMORA_CURSEFORGE_CDN_URL", fakes.cdn_url());
    set_env("VELMORA_CURSEFORGE_API_KEY", std::string(ContentFakes::kApiKey));
    // The probe gets the fake server's own port, where something does listen.
    set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(fakes.server.port()));
    core::reset_probe_cache_for_tests();
    data_dir = data_home() / "com.velmora.client";
    app = std::make_unique<TestApp>(data_dir);
  }
  void TearDown() override {
    // The application goes first, while its data folder and the sandbox's environment are still in
    // place.
    app.reset();
    SandboxTest::TearDown();
  }

  storage::InstalledVersion add_profile(const std::string& id, const std::string& loader = "fabric",
                                        const std::string& game = "1.21.1") {
    storage::InstalledVersion v;
    v.id = id;
    v.game_version = game;
    v.loader_id = loader;
    v.loader_version = "0.16.9";
    v.display_name = game + " " + loader;
    v.installed_at = "1700000000";
    v.install_dir = (data_dir / "minecraft" / "versions" / id).string();
    std::filesystem::create_directories(v.install_dir);
    // A failed store is recorded as a test failure, but the profile is returned all the same.
    EXPECT_TRUE(storage::upsert_installed_version(data_dir, v).has_value());
    return v;
  }

  std::filesystem::path folder(const storage::InstalledVersion& p, const std::string& name) const {
    return std::filesystem::path(p.install_dir) / "instance" / name;
  }

  // File names in a folder, sorted.
  std::vector<std::string> files_in(const std::filesystem::path& dir) const {
    std::vector<std::string> out;
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<mods::InstalledMod> stored(const storage::InstalledVersion& p) {
    auto s = mods::load_profile_mods_state(p.install_dir);
    // The error text is evaluated only when the check fails, so a good result is never asked for
    // its error.
    EXPECT_TRUE(s.has_value()) << s.error();
    return s ? s->mods : std::vector<mods::InstalledMod>{};
  }

  CallOutcome call(const std::string& name, const std::string& args = "{}") {
    return call_command(*app, name, args);
  }

  std::string install_request(const std::string& profile, const std::string& source,
                              const std::string& project, const std::string& title,
                              const std::string& type = "mod") {
    // The arguments are pasted in unescaped, so they must not contain quotes or backslashes.
    return R"({"request":{"profile_id":")" + profile + R"(","source":")" + source +
           R"(","project_id":")" + project + R"(","title":")" + title +
           R"(","description":"d","author":"a","content_type":")" + type + R"(","icon_url":null}})";
  }

  // Waits (bounded) for the running flag to drop; the final status.
  mods::ModInstallStatus wait_for_job() {
    auto& m = *app->states().mod_install;
    // 3000 rounds of 5 ms bound the wait at roughly 15 seconds. A job still running then is a test
    // failure, and the status so far is returned.
    for (int i = 0; i < 3000 && m.running->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(m.running->load()) << "content job did not end";
    return m.status->snapshot().value_or(mods::ModInstallStatus{});
  }

  std::vector<versions::InstallNotification> notifications() {
    return app->states().install->notifications->snapshot().value_or(
        std::vector<versions::InstallNotification>{});
  }

  // Declared before app, so it is destroyed after it and the application never outlives its fake
  // services.
  ContentFakes fakes;
  std::filesystem::path data_dir;
  std::unique_ptr<TestApp> app;
};

}  // namespace velmora::testing
