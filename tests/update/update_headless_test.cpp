// The whole program's self-update from a local update host: the real
// program in a program folder of the test's own, updated from packages
// signed by the minisign tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_server.hpp"
#include "headless_process.hpp"
#include "launch_fixture.hpp"
#include "page_fetch.hpp"
#include "self_update_fixture.hpp"
#include "storage/paths.hpp"
#include "test_files.hpp"
#include "update/package.hpp"
#include "update_package.hpp"

namespace velmora::testing {
namespace {

TEST_F(SelfUpdateHeadlessTest, SignedFolderReplacesTheProgramFolderAndRestartsIt) {
  const std::string package = new_folder_package();
  offer(package, package);
  HeadlessProcess app(data_home(), update_env(), {}, program_);
  const std::string cmdline = std::string(program_.string()) + '\0' + "--headless" + '\0';
  // The new program (the guard's child, same arguments, same streams) finds
  // nothing newer.
  ASSERT_TRUE(eventually([&] { return phase(app) == "up_to_date"; })) << last_status_.dump();
  EXPECT_TRUE(fetched_);
  const auto children = children_of(app.pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(read_all("/proc/" + std::to_string(children[0]) + "/cmdline"), cmdline);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(children[0]) + "/exe"),
            program_);
  EXPECT_EQ(read_all(folder_ / "controller-ui" / "index.html"), "new page");
  // Once the new program said that it started, the guard removes the
  // folder it replaced.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder_.string() + ".old"); }));
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
  // The controller's port is the new program's: a phone gets the new page.
  // (A port still held by the old program accepts and never answers.)
  auto page = fetch_local_page(port_, "/", 20);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->first, 200);
  EXPECT_EQ(page->second, "new page");
  // The guard ends with the new program's exit code.
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

// A signed release whose program exits at once: the old program runs again
// in the same process with the same arguments and streams, the folder is as
// it was, and the release is not fetched again though the manifest keeps
// offering it.
TEST_F(SelfUpdateHeadlessTest, AReleaseThatExitsAtOnceIsRolledBack) {
  const auto before = folder_snapshot(folder_);
  const std::string package = new_folder_package(read_all("/usr/bin/false"));
  offer(package, package, /*always=*/true);
  HeadlessProcess app(data_home(), update_env(), {}, program_);
  const std::string words =
      "The update to 9.0.0 did not start (exit code 1); the launcher went back to 1.6.2.";
  ASSERT_TRUE(eventually([&] { return phase(app) == "error" && last_status_["error"] == words; }))
      << last_status_.dump();
  EXPECT_EQ(last_status_["step"], "Startup update failed");
  // Same process, same arguments, the old program.
  EXPECT_EQ(read_all("/proc/" + std::to_string(app.pid()) + "/cmdline"),
            program_.string() + '\0' + "--headless" + '\0');
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"), program_);
  EXPECT_EQ(folder_snapshot(folder_), before);
  // Once the old program's startup check has ended (the updater takes a
  // manual check again), nothing was fetched again.
  ASSERT_TRUE(startup_check_ended(app));
  EXPECT_EQ(package_fetches(), 1u);
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{".install.update-state", "install"}));
  auto page = fetch_local_page(port_, "/", 20);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->second, "old page");

  // The words are said once: the next start's check concludes as with
  // nothing newer (the splash closes by itself) and fetches nothing.
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
  HeadlessProcess again(data_home(), update_env(), {}, program_);
  ASSERT_TRUE(eventually([&] { return phase(again) == "up_to_date"; })) << last_status_.dump();
  EXPECT_TRUE(last_status_["error"].is_null());
  EXPECT_EQ(package_fetches(), 1u);
  EXPECT_EQ(folder_snapshot(folder_), before);
  // A manual check still offers it and a manual install fetches it again.
  ASSERT_TRUE(startup_check_ended(again));
  ASSERT_TRUE(eventually([&] { return phase(again) == "available"; })) << last_status_.dump();
  again.send(R"({"id":700,"cmd":"install_app_update","args":{}})");
  ASSERT_TRUE(eventually([&] { return package_fetches() == 2u; }));
  again.close_input();
  EXPECT_TRUE(again.wait_exit());
}

// The hand-shake as the README writes it, played by a stand-in program.
TEST_F(SelfUpdateHeadlessTest, AStandInThatReportsHealthyStaysAndTheOldFolderGoes) {
  const std::string package = new_folder_package(read_all(VELMORA_UPDATE_STANDIN));
  offer(package, package, /*always=*/true);
  auto env = update_env();
  env["VELMORA_STANDIN_MODE"] = "healthy";
  HeadlessProcess app(data_home(), env, {}, program_);
  std::optional<std::string> line;
  ASSERT_TRUE(eventually([&] {
    line = app.read_line(std::chrono::milliseconds(50));
    return line && line->starts_with("standin ");
  }));
  EXPECT_EQ(*line, "standin healthy --headless");
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder_.string() + ".old"); }));
  EXPECT_EQ(read_all(folder_ / "controller-ui" / "index.html"), "new page");
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

// A new program that never reports is stopped after the (shortened) wait.
TEST_F(SelfUpdateHeadlessTest, AStandInThatNeverReportsIsStoppedAndRolledBack) {
  const auto before = folder_snapshot(folder_);
  const std::string package = new_folder_package(read_all(VELMORA_UPDATE_STANDIN));
  offer(package, package, /*always=*/true);
  auto env = update_env();
  env["VELMORA_STANDIN_MODE"] = "silent";
  env["VELMORA_UPDATE_HEALTH_TIMEOUT_MS"] = "1500";
  HeadlessProcess app(data_home(), env, {}, program_);
  ASSERT_TRUE(eventually([&] { return phase(app) == "error"; })) << last_status_.dump();
  EXPECT_EQ(last_status_["error"],
            "The update to 9.0.0 did not start (it did not report that it started within 1500 "
            "ms); the launcher went back to 1.6.2.");
  EXPECT_EQ(folder_snapshot(folder_), before);
  EXPECT_EQ(package_fetches(), 1u);
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

// Two launchers of one folder told to install at once: one installs, the
// other says that an update is already being installed.
TEST_F(SelfUpdateHeadlessTest, TwoLaunchersInstallingAtOnceInstallOneVersion) {
  // Nothing newer at start; then 9.0.0, slowly served.
  service_.on("GET", "/updater.json", [](const RecordedRequest&) {
    return FakeResponse::json(R"({"version":"1.6.2","platforms":{}})");
  });
  HeadlessProcess first(data_home(), update_env(), {}, program_);
  auto env = update_env();
  env["VELMORA_CONTROLLER_PORT"] = std::to_string(closed_local_port());
  HeadlessProcess second(data_home(), env, {}, program_);
  ASSERT_TRUE(eventually([&] { return phase(first) == "up_to_date"; })) << last_status_.dump();
  ASSERT_TRUE(eventually([&] { return phase(second) == "up_to_date"; })) << last_status_.dump();
  const std::string package = new_folder_package();
  offer(package, package);
  // The two installs' checks both see 9.0.0; later checks (the new
  // program's) nothing newer.
  const std::string signature = util::base64_encode(
      tool_->sign(package, "version:9.0.0 platform:" + update::update_platform()));
  auto checks = std::make_shared<std::atomic<int>>(0);
  service_.on("GET", "/updater.json", [this, signature, checks](const RecordedRequest&) {
    const std::string version = ++*checks <= 2 ? "9.0.0" : "1.6.2";
    return FakeResponse::json(R"({"version":")" + version + R"(","platforms":{")" +
                              update::update_platform() + R"(":{"url":")" + service_.url() +
                              R"(/velmora.pkg","signature":")" + signature + R"("}}})");
  });
  service_.on("GET", "/velmora.pkg", [this, package](const RecordedRequest&) {
    fetched_ = true;
    auto r = FakeResponse::text(package);
    r.drip_chunk = package.size() / 20 + 1;
    r.drip_interval = std::chrono::milliseconds(50);
    return r;
  });
  first.send(R"({"id":900,"cmd":"install_app_update","args":{}})");
  second.send(R"({"id":900,"cmd":"install_app_update","args":{}})");
  // One of them ends in the words; the other's verified update waits while
  // the first still runs from the folder, whose files stay as they were.
  HeadlessProcess* refused = nullptr;
  HeadlessProcess* installing = nullptr;
  const std::string waits =
      "The update to 9.0.0 will be installed when the other launcher windows are closed.";
  for (HeadlessProcess* app : {&first, &second}) {
    ASSERT_TRUE(eventually([&] {
      const std::string p = phase(*app);
      return p == "error" || (p == "waiting" && last_status_["step"] == waits);
    })) << last_status_.dump();
    if (last_status_["phase"] == "error") {
      EXPECT_EQ(last_status_["error"],
                "An update of this launcher is already being installed by another launcher.");
      refused = app;
    } else {
      installing = app;
    }
  }
  ASSERT_TRUE(refused != nullptr && installing != nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(phase(*installing), "waiting");
  EXPECT_EQ(read_all(folder_ / "controller-ui" / "index.html"), "old page");
  // Once the other launcher has ended, the update goes in and the new
  // program runs.
  refused->close_input();
  EXPECT_EQ(refused->wait_exit(), 0);
  ASSERT_TRUE(eventually([&] { return phase(*installing) == "up_to_date"; }))
      << last_status_.dump();
  EXPECT_EQ(package_fetches(), 1u);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder_.string() + ".old"); }));
  EXPECT_EQ(read_all(folder_ / "controller-ui" / "index.html"), "new page");
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
  installing->close_input();
  EXPECT_EQ(installing->wait_exit(), 0);
}

// A launcher closed while its update downloads (its input ends, or it is
// sent SIGTERM or SIGINT) ends within moments: no new program starts, the
// folder is as it was and nothing but the lock file lies beside it.
TEST_F(SelfUpdateHeadlessTest, ALauncherClosedWhileItsUpdateDownloadsStaysClosed) {
  const auto before = folder_snapshot(folder_);
  const std::string package = new_folder_package();
  offer(package, package, /*always=*/true, std::chrono::seconds(8));
  struct Case {
    const char* name;
    int signal;  // 0: the input ends
    int exit_code;
  };
  for (const Case& c : {Case{"input ends", 0, 0}, Case{"SIGTERM", SIGTERM, 128 + SIGTERM},
                        Case{"SIGINT", SIGINT, 128 + SIGINT}}) {
    SCOPED_TRACE(c.name);
    HeadlessProcess app(data_home(), update_env(), {}, program_);
    ASSERT_TRUE(eventually([&] {
      return phase(app) == "downloading" &&
             last_status_["downloaded_bytes"].get<std::uint64_t>() > 0;
    })) << last_status_.dump();
    if (c.signal != 0) {
      ASSERT_EQ(::kill(app.pid(), c.signal), 0);
    } else {
      app.close_input();
    }
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(4)), c.exit_code);
    EXPECT_EQ(folder_snapshot(folder_), before);
    EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
  }
}

// A crash between the two renames of a swap (where the file system cannot
// swap in one step) leaves the program folder renamed away and the unpacked
// folder beside it: the launcher started from the renamed copy puts the
// program folder back before anything else and removes the staging folder.
TEST_F(SelfUpdateHeadlessTest, AStartAfterACrashMidSwapRestoresTheProgramFolder) {
  const auto before = folder_snapshot(folder_);
  const std::filesystem::path old = folder_.string() + ".old";
  std::filesystem::rename(folder_, old);
  write_all(folder_.parent_path() / ".install.staging-Xy12Ab" / "controller-ui" / "index.html",
            "half unpacked");
  service_.on("GET", "/updater.json", [](const RecordedRequest&) {
    return FakeResponse::json(R"({"version":"1.6.2","platforms":{}})");
  });
  HeadlessProcess app(data_home(), update_env(), {}, old / "velmora");
  ASSERT_TRUE(eventually([&] { return phase(app) == "up_to_date"; })) << last_status_.dump();
  EXPECT_EQ(folder_snapshot(folder_), before);
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
  auto page = fetch_local_page(port_, "/", 20);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->second, "old page");
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
  // The folder works again from its own name.
  HeadlessProcess again(data_home(), update_env(), {}, program_);
  EXPECT_NE(phase(again), "<no answer>");
  again.close_input();
  EXPECT_EQ(again.wait_exit(), 0);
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

// A good update while the game runs: no restart under the game, whose
// output keeps reaching the console; once the game has ended the launcher
// restarts on the new folder.
TEST_F(SelfUpdateHeadlessTest, AnUpdateWaitsForTheRunningGameAndInstallsWhenItEnds) {
  const auto data = data_home() / "com.velmora.client";
  launch_fixture::LaunchWorld world(data);
  world.plant_account();
  world.plant_profile();
  write_all(world.profile_dir / "instance" / "standin.txt",
            "mode=sleep\ncode=0\nhold_ms=600000\ntick_ms=100\n");
  service_.on("GET", "/updater.json", [](const RecordedRequest&) {
    return FakeResponse::json(R"({"version":"1.6.2","platforms":{}})");
  });
  auto env = world.env();
  for (const auto& [k, v] : update_env()) env[k] = v;
  HeadlessProcess app(data_home(), env, {}, program_);
  ASSERT_TRUE(eventually([&] { return phase(app) == "up_to_date"; })) << last_status_.dump();

  app.send(R"({"id":800,"cmd":"start_launch_active_version","args":{}})");
  const auto logs = storage::launch_logs_dir(data);
  auto game_log = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs, ec)) {
      if (e.path().extension() == ".log") return read_all(e.path());
    }
    return std::string();
  };
  ASSERT_TRUE(eventually([&] { return game_log().find("tick 0") != std::string::npos; }))
      << game_log();

  const std::string package = new_folder_package();
  offer(package, package);
  app.send(R"({"id":801,"cmd":"install_app_update","args":{}})");
  const std::string words = "The update to 9.0.0 will be installed when Minecraft is closed.";
  ASSERT_TRUE(eventually([&] { return phase(app) == "waiting"; })) << last_status_.dump();
  EXPECT_EQ(last_status_["step"], words);
  // The game goes on and its output reaches the console; nothing restarted.
  const std::size_t seen = game_log().size();
  ASSERT_TRUE(eventually([&] { return game_log().size() > seen + 200; }));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"), program_);
  EXPECT_EQ(read_all(folder_ / "controller-ui" / "index.html"), "old page");
  // Asked again, the install answers the same words.
  app.send(R"({"id":802,"cmd":"install_app_update","args":{}})");
  std::optional<std::string> answer;
  while ((answer = app.read_line(std::chrono::seconds(10)))) {
    if (answer->find(R"("id":802)") != std::string::npos) break;
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(nlohmann::json::parse(*answer)["err"], words);
  EXPECT_EQ(phase(app), "waiting");

  // The player stops the game: once it has ended the update goes in and the
  // new program runs.
  app.send(R"({"id":803,"cmd":"stop_active_launch","args":{}})");
  ASSERT_TRUE(eventually([&] {
    return game_log().find("stopped by the user") != std::string::npos;
  })) << game_log();
  ASSERT_TRUE(eventually([&] { return phase(app) == "up_to_date"; })) << last_status_.dump();
  const auto children = children_of(app.pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(children[0]) + "/exe"),
            program_);
  EXPECT_EQ(read_all(folder_ / "controller-ui" / "index.html"), "new page");
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

// ---- the edges of the hand-over ---------------------------------------------------------

// The start-up update of the real build, swapped in while a call (loader
// versions from a host that answers after 8 s) is still pending, so that the
// launcher sits between the swap and the restart; answers once the swap is
// done.
class HandOverTest : public SelfUpdateHeadlessTest {
 protected:
  std::map<std::string, std::optional<std::string>> pending_call_env() {
    fetched_ = false;
    auto asked = std::make_shared<std::atomic<bool>>(false);
    service_.on("GET", "/v2/versions/loader/.*", [asked](const RecordedRequest&) {
      *asked = true;
      auto r = FakeResponse::json("[]");
      r.delay = std::chrono::seconds(8);
      return r;
    });
    const std::string package = new_folder_package();
    offer(package, package);
    // The package is served once the call is pending.
    service_.on("GET", "/velmora.pkg", [this, asked, package](const RecordedRequest&) {
      eventually([&] { return asked->load(); });
      fetched_ = true;
      return FakeResponse::text(package);
    });
    auto env = update_env();
    env["VELMORA_FABRIC_META_URL"] = service_.url();
    return env;
  }
  void call_and_wait_for_the_swap(HeadlessProcess& app) {
    app.send(
        R"({"id":1,"cmd":"get_loader_versions","args":{"loader":"fabric","gameVersion":"1.20.1"}})");
    ASSERT_TRUE(eventually(
        [&] { return fs_read(folder_ / "controller-ui" / "index.html") == "new page"; }));
  }
  static std::string fs_read(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::exists(file, ec) ? read_all(file) : std::string();
  }
};

// SIGTERM, or the end of standard input, right after the swap: the launcher
// ends as closed; the new program never starts, the folder is as it was and
// nothing but the lock file lies beside it.
TEST_F(HandOverTest, AStopRightAfterTheSwapUndoesItAndEndsTheLauncher) {
  const auto before = folder_snapshot(folder_);
  struct Case {
    const char* name;
    int signal;  // 0: the input ends
    int exit_code;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM, 128 + SIGTERM}, Case{"input ends", 0, 0}}) {
    SCOPED_TRACE(c.name);
    HeadlessProcess app(data_home(), pending_call_env(), {}, program_);
    call_and_wait_for_the_swap(app);
    if (c.signal != 0) {
      ASSERT_EQ(::kill(app.pid(), c.signal), 0);
    } else {
      app.close_input();
    }
    // Watched until it has ended: it never became the guard that starts the
    // new program (which lives as long as that program).
    const auto cmdline = "/proc/" + std::to_string(app.pid()) + "/cmdline";
    bool restarted = false;
    std::optional<int> code;
    for (int i = 0; i < 750 && !code; ++i) {
      restarted = restarted || fs_read(cmdline).find("--update-guard") != std::string::npos;
      code = app.wait_exit(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(code, c.exit_code);
    EXPECT_FALSE(restarted);
    EXPECT_EQ(folder_snapshot(folder_), before);
    EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
  }
}

// Killed right after the swap (the real build as the release): the next
// start puts the old folder back, says so, and runs the old program.
TEST_F(HandOverTest, AKillRightAfterTheSwapIsRolledBackAtTheNextStart) {
  const auto before = folder_snapshot(folder_);
  {
    HeadlessProcess app(data_home(), pending_call_env(), {}, program_);
    call_and_wait_for_the_swap(app);
    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    EXPECT_EQ(app.wait_exit(), 128 + SIGKILL);
  }
  HeadlessProcess again(data_home(), update_env(), {}, program_);
  ASSERT_TRUE(eventually([&] { return phase(again) == "error"; })) << last_status_.dump();
  EXPECT_EQ(last_status_["error"],
            "The update to 9.0.0 did not start (the launcher ended before it reported that it "
            "started); the launcher went back to 1.6.2.");
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(again.pid()) + "/exe"),
            program_);
  EXPECT_TRUE(children_of(again.pid()).empty());
  EXPECT_EQ(folder_snapshot(folder_), before);
  again.close_input();
  EXPECT_EQ(again.wait_exit(), 0);
}

// ---- locks and refusals ---------------------------------------------------------------

// Where flock is a byte-range lock of the whole file (NFS, SMB), the
// launcher's own hold on the lock file must not stop its update.
TEST_F(SelfUpdateHeadlessTest, AnUpdateInstallsWhereFlockLocksTheWholeFileByRange) {
  const std::string package = new_folder_package();
  offer(package, package);
  auto env = update_env();
  env["LD_PRELOAD"] = VELMORA_NFS_FLOCK_LIBRARY;
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  HeadlessProcess app(data_home(), env, {}, program_);
  ASSERT_TRUE(eventually([&] {
    const std::string p = phase(app);
    return p == "up_to_date" || p == "error";
  })) << last_status_.dump();
  EXPECT_EQ(last_status_["phase"], "up_to_date") << last_status_.dump();
  EXPECT_EQ(children_of(app.pid()).size(), 1u);
  EXPECT_EQ(read_all(folder_ / "controller-ui" / "index.html"), "new page");
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

// A package signed with a key the launcher does not trust, offered at every
// start: the start that refuses it says so; later starts neither fetch it
// again nor stop on it; a manual install fetches it and refuses it again.
TEST_F(SelfUpdateHeadlessTest, APackageSignedWithAnotherKeyIsRefusedOnce) {
  const auto before = folder_snapshot(folder_);
  MinisignTool stranger(root() / "other-keys");
  const std::string package = new_folder_package();
  serve_update_offer(service_, stranger, package, package, fetched_, /*always=*/true);
  const std::string words =
      "The update was signed with a different key than the updater public key.";
  {
    HeadlessProcess app(data_home(), update_env(), {}, program_);
    ASSERT_TRUE(eventually([&] { return phase(app) == "error"; })) << last_status_.dump();
    EXPECT_EQ(last_status_["error"], words);
    EXPECT_EQ(package_fetches(), 1u);
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
  }
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE(start);
    HeadlessProcess app(data_home(), update_env(), {}, program_);
    ASSERT_TRUE(eventually([&] {
      const std::string p = phase(app);
      return p != "idle" && p != "checking";
    }));
    EXPECT_EQ(last_status_["phase"], "up_to_date") << last_status_.dump();
    EXPECT_EQ(package_fetches(), 1u);
    if (start == 3) {
      ASSERT_TRUE(accepted(app, "install_app_update"));
      ASSERT_TRUE(eventually([&] { return phase(app) == "error"; })) << last_status_.dump();
      EXPECT_EQ(last_status_["error"], words);
      EXPECT_EQ(package_fetches(), 2u);
    }
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
  }
  EXPECT_EQ(folder_snapshot(folder_), before);
}

// ---- standard descriptors --------------------------------------------------------------

// `velmora --headless <&-`: with no input at all it ends at once, as with
// empty input, wherever it runs from: a build folder, a program folder, a
// system install (here a folder of another user).
TEST_F(SelfUpdateHeadlessTest, HeadlessWithStandardInputClosedEndsAtOnce) {
  const std::filesystem::path system = data_home() / "system" / "velmora";
  std::filesystem::create_directories(system.parent_path());
  std::filesystem::copy(folder_, system, std::filesystem::copy_options::recursive);
  for (const auto& e : std::filesystem::recursive_directory_iterator(system.parent_path())) {
    ASSERT_EQ(::lchown(e.path().c_str(), 4242, 4242), 0);
  }
  ASSERT_EQ(::chown(system.parent_path().c_str(), 4242, 4242), 0);
  auto env = update_env();
  env["VELMORA_UPDATER_ENDPOINTS"] = std::nullopt;  // nothing to wait for
  for (const std::filesystem::path& program :
       {std::filesystem::path(VELMORA_BINARY), program_, system / "velmora"}) {
    SCOPED_TRACE(program.string());
    // As long as with empty input, which it is the same as.
    auto started = std::chrono::steady_clock::now();
    {
      HeadlessProcess empty(data_home(), env, {}, program);
      empty.close_input();
      ASSERT_EQ(empty.wait_exit(std::chrono::seconds(10)), 0);
    }
    const auto with_empty_input = std::chrono::steady_clock::now() - started;
    started = std::chrono::steady_clock::now();
    const pid_t pid = spawn_without_input(program, {"--headless"}, env, data_home());
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto took = std::chrono::steady_clock::now() - started;
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_EQ(ended, pid) << "still running after 10 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(took, with_empty_input + std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace velmora::testing
