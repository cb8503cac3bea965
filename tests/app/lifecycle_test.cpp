/*
 * Runs the launcher's setup hook inside the test process, on a TestApp whose data folder lies in a
 * sandbox, and checks the folders, files and shared state it leaves. The fixture clears the
 * presence and updater variables and points the probe at a local port, so each test turns on just
 * the settings it needs. The probe result is cached for the whole process and has to be reset
 * whenever a test needs a fresh one. Clean-up of leftover temporary files is not done by the hook
 * itself but by the start-up work that is finished afterwards. The presence endpoint and client id
 * helpers are also tested directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "app/lifecycle.hpp"
#include "core/app_handle.hpp"
#include "core/network.hpp"
#include "core/startup_work.hpp"
#include "online/presence_setup.hpp"
#include "small_disk.hpp"
#include "update/status.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "util/fs.hpp"
#include "versions/catalog_state.hpp"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

class SetupHook : public velmora::testing::SandboxTest {
 protected:
  void SetUp() override {
    // The base class comes first, because the lines below use its data home and its environment
    // handling.
    SandboxTest::SetUp();
    data_ = data_home() / "com.velmora.client";
    set_env("VELMORA_PRESENCE_ENDPOINT", std::nullopt);
    set_env("VELMORA_UPDATER_PUBLIC_KEY", std::nullopt);
    set_env("VELMORA_UPDATER_ENDPOINTS", std::nullopt);
    set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:1");
    // A result cached by an earlier test in this process would otherwise decide whether this one
    // counts as online.
    core::reset_probe_cache_for_tests();
  }
  void TearDown() override {
    // Drops the result gained with this test's probe target, so that later tests outside the
    // fixture do not inherit it.
    core::reset_probe_cache_for_tests();
    SandboxTest::TearDown();
  }
  fs::path data_;
};

}  // namespace

TEST(PresenceEndpoint, Normalisation) {
  struct Case {
    const char* raw;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://presence.example.com///", "https://presence.example.com/api/velmora/presence"},
      {"  http://127.0.0.1:8080/base/ ", "http://127.0.0.1:8080/base/api/velmora/presence"},
      {"https://x.example/api/velmora/presence//", "https://x.example/api/velmora/presence"},
      {"https://x.example/api/velmora/presence", "https://x.example/api/velmora/presence"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"///", std::nullopt},
      {"ftp://x.example", std::nullopt},
      {"not a url", std::nullopt},
      {"presence.example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(online::normalize_presence_endpoint(c.raw), c.expected) << c.raw;
  }
}

TEST_F(SetupHook, ClientIdFileIsReplacedWhenInvalidAndKeptWhenValid) {
  fs::create_directories(data_);
  const fs::path file = data_ / "presence-client-id";
  // One value is too short, one has a character that is not allowed, and one is too long at 129
  // characters.
  for (const std::string& bad :
       {std::string("ab"), std::string("has space"), std::string(129, 'a')}) {
    { std::ofstream(file) << bad; }
    std::string id = online::load_or_create_presence_client_id(data_);
    EXPECT_TRUE(id.starts_with("velmora-")) << bad;
    EXPECT_TRUE(online::valid_presence_client_id(id));
    EXPECT_EQ(velmora::testing::read_all(file), id) << "the new id is written back";
  }
  const std::string kept = "\n\n  my-client.id:1_x  \n\n";
  { std::ofstream(file) << kept; }
  // The id is returned without the surrounding blank space, and the dot, colon, dash and
  // underscore in it are all allowed.
  EXPECT_EQ(online::load_or_create_presence_client_id(data_), "my-client.id:1_x");
  EXPECT_EQ(velmora::testing::read_all(file), kept) << "a valid file is left as it is";
}

TEST_F(SetupHook, NewClientIdForm) {
  std::string id = online::new_presence_client_id();
  // The prefix "velmora-" is 8 characters long, so the search starts behind it and finds the dash
  // between the two hexadecimal parts.
  auto second = id.find('-', 8);
  ASSERT_NE(second, std::string::npos);
  for (char c : id.substr(8, second - 8) + id.substr(second + 1)) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  }
}

TEST_F(SetupHook, CreatesFoldersWritesClientIdAndMarksCatalogLoading) {
  // A well-formed address turns presence on, so a client id is written, while names under .invalid
  // are reserved and never resolve to a server.
  set_env("VELMORA_PRESENCE_ENDPOINT", "https://presence.invalid/");
  velmora::testing::TestApp app(data_);
  ASSERT_TRUE(app::on_setup(app));
  for (const char* folder : {"accounts", "minecraft", "minecraft/versions", "minecraft/assets",
                             "minecraft/libraries", "minecraft/runtime", "logs", "temp"}) {
    EXPECT_TRUE(fs::is_directory(data_ / folder)) << folder;
  }
  EXPECT_TRUE(
      online::valid_presence_client_id(velmora::testing::read_all(data_ / "presence-client-id")));
  auto catalog = app.states().catalog->state->snapshot();
  ASSERT_TRUE(catalog);
  // Loading with neither a catalog nor an error is the state before the first fetch has ended.
  EXPECT_TRUE(catalog->loading);
  EXPECT_FALSE(catalog->catalog);
  EXPECT_FALSE(catalog->error);
  // A second start with everything in place succeeds too.
  EXPECT_TRUE(app::on_setup(app));
}

// The pid of a process that has ended (a child that exited and was reaped).
pid_t ended_process_id() {
  // The child must be reaped as well as ended: until waitpid collects it, its id still exists and
  // would look like a running writer.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The test's files differ in folder, name and writer, and only those matching on all three may go.
// The name needs a leading dot, then ".tmp-", a process id and a counter, so "accounts.json.tmp-"
// without the dot and a name with an empty counter both stay.
TEST_F(SetupHook, TemporaryStoreFilesOfEndedWritersAreRemovedAfterTheSetup) {
  const std::string dead = std::to_string(ended_process_id());
  const std::string alive = std::to_string(::getpid());
  const fs::path profile = data_ / "minecraft/versions/1.20.1";
  struct Case {
    fs::path file;
    // True when the file must be gone after the start-up work, false when it must survive it.
    bool removed;
  } cases[] = {
      {data_ / (".launcher-settings.json.tmp-" + dead + "-0"), true},
      {data_ / ("accounts/.accounts.json.tmp-" + dead + "-3"), true},
      {data_ / ("minecraft/.installed_versions.json.tmp-" + dead + "-12"), true},
      {data_ / ("logs/launches/.a.json.tmp-" + dead + "-1"), true},
      {profile / (".velmora_profile.json.tmp-" + dead + "-2"), true},
      {profile / ("instance/.options.txt.tmp-" + dead + "-7"), true},
      {profile / ("instance/mods/.content_state.json.tmp-" + dead + "-7"), true},
      // A writer that still runs (another launcher process) keeps its file.
      {data_ / (".launcher-settings.json.tmp-" + alive + "-9"), false},
      {data_ / "accounts/.accounts.json.tmp-1-0", false},  // init is always running
      // Names that are not the store's temporary files.
      {data_ / "launcher-settings.json", false},
      {data_ / ("accounts/accounts.json.tmp-" + dead + "-3"), false},
      {data_ / ".notes.tmp-x-1", false},
      {data_ / (".notes.tmp-" + dead + "-"), false},
      {profile / ("instance/saves/.level.dat.tmp-" + dead + "-1"), false},  // not a store folder
  };
  for (const auto& c : cases) {
    fs::create_directories(c.file.parent_path());
    std::ofstream(c.file) << "x";
  }
  velmora::testing::TestApp app(data_);
  ASSERT_TRUE(app::on_setup(app));
  // Left for after the first answer.
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(c.file)) << c.file;
  // Brings the postponed clean-up to its end, so the files can be checked right after it.
  core::finish_startup_work();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), !c.removed) << c.file;
}

TEST_F(SetupHook, PresenceOffWritesNoClientId) {
  // The address has a scheme that presence does not accept. The hook must still succeed, just
  // without creating an id.
  set_env("VELMORA_PRESENCE_ENDPOINT", "mailto:someone");
  velmora::testing::TestApp app(data_);
  ASSERT_TRUE(app::on_setup(app));
  EXPECT_FALSE(fs::exists(data_ / "presence-client-id"));
}

TEST_F(SetupHook, DataFolderThatCannotBeMadeFailsTheHook) {
  // Only the parent is made as a folder; a plain file then takes the data folder's own name, so
  // creating folders below it must fail.
  fs::create_directories(data_home());
  { std::ofstream(data_) << "a file where the folder should be"; }
  velmora::testing::TestApp app(data_);
  auto result = app::on_setup(app);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

// A first start on a read-only disk: the reason the start ends with (shown
// in the window's dialog, or on standard error without a window) names the
// disk in the launcher's words.
TEST_F(SetupHook, ADataFolderOnAReadOnlyDiskFailsTheHookWithTheDiskWords) {
  velmora::testing::SmallDisk disk(data_home(), 1 << 20);
  // Where the test may not mount a disk, it is skipped and not counted as a failure.
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  // The disk turns read-only before the hook runs, so already the creation of the data folder
  // fails.
  ASSERT_TRUE(disk.set_read_only(true));
  velmora::testing::TestApp app(data_);
  auto result = app::on_setup(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The disk holding " + data_.string() +
                                " is read-only: make it writable and try again.");
}

TEST_F(SetupHook, UpdaterStatusFollowsConfigurationAndProbe) {
  {
    // The inner block ends the first app before the variables change, so the second one starts
    // from the new settings.
    velmora::testing::TestApp app(data_);
    ASSERT_TRUE(app::on_setup(app));
    auto s = *app.states().updater->status->snapshot();
    EXPECT_EQ(s.phase, "unconfigured");
    EXPECT_EQ(s.step, "Updater not configured");
  }
  set_env("VELMORA_UPDATER_PUBLIC_KEY", "untrusted comment: x\nRWQ");
  set_env("VELMORA_UPDATER_ENDPOINTS", "https://updates.example/updater.json");
  // The first setup ran in this same process, so its probe result is dropped to make the second
  // setup probe again.
  core::reset_probe_cache_for_tests();
  velmora::testing::TestApp app(data_);
  ASSERT_TRUE(app::on_setup(app));
  auto s = *app.states().updater->status->snapshot();
  // Being configured and being offline are independent: the settings are recognised, but with no
  // reachable probe target the status stays inactive.
  EXPECT_TRUE(s.configured);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.phase, "offline");
  EXPECT_EQ(s.step, "Offline mode");
  // Comparing with the shared helper ties the updater's error to the wording used for other
  // offline actions.
  EXPECT_EQ(s.error, core::offline_action_message("check for launcher updates"));
}
