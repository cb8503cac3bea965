// The version install job end to end through its commands: every loader
// installs into a registered profile, pause/resume/cancel, bad inputs and the
// clean-up rules around existing registrations and folders.
#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "core/network.hpp"
#include "core/status_cell.hpp"
#include "install_fixture.hpp"
#include "mods/smart_optimizer.hpp"
#include "platform/platform.hpp"
#include "small_disk.hpp"
#include "storage/installed_versions.hpp"
#include "storage/settings.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "versions/install_job.hpp"
#include "versions/install_routine.hpp"
#include "versions/install_status.hpp"

namespace velmora::versions {
namespace {

namespace fs = std::filesystem;
using testing::call_handler;
using testing::FakeResponse;
using testing::InstallServiceTest;
using testing::install_fixture::read_all;
using testing::install_fixture::sha1_hex;

// Each test starts a job through the command handlers, waits for it to end and then compares the
// status, the version store, the notification list and the files on disk. The two expect helpers
// hold the end states that many tests share. Their ASSERT checks return from the helper alone, so
// the calling test goes on after a failed one.
class InstallJobTest : public InstallServiceTest {
 protected:
  // The answer tells whether the job was accepted, not how it ended. A request refused up front
  // has its text in this outcome, while a failure inside the job appears later in status() and in
  // the notifications, so callers check both places.
  testing::CallOutcome start(const std::string& gv, const std::string& loader,
                             const std::string& lv) {
    return call_handler(*app_, &cmd_start_version_install, "start_version_install",
                        request_json(gv, loader, lv));
  }
  testing::CallOutcome command(core::CommandHandler handler, const char* name) {
    return call_handler(*app_, handler, name);
  }

  // Runs one install to its end and checks the common failure outcome.
  void expect_failed_install(const std::string& gv, const std::string& loader,
                             const std::string& lv, const std::string& profile_id,
                             const std::string& error_part) {
    // Call this with no version registered: the check of the store below expects it to be empty,
    // not just to lack the failed version.
    auto started = start(gv, loader, lv);
    ASSERT_TRUE(started.ok) << started.text;
    // The command answers while the job still runs, so reading the status before this wait could
    // show the queued or downloading state.
    ASSERT_TRUE(wait_for_job());
    // One snapshot is taken so that the checks below all look at the same status.
    auto s = status();
    EXPECT_EQ(s.phase, "error");
    EXPECT_EQ(s.step, "Install failed");
    EXPECT_FALSE(s.active);
    // This must be fatal, since the next lines dereference the error.
    ASSERT_TRUE(s.error.has_value());
    // A substring is enough because some messages go on with details that vary, such as a path or
    // a byte count. Tests that care about the whole text compare status().error themselves.
    EXPECT_NE(s.error->find(error_part), std::string::npos) << *s.error;
    auto list = notifications();
    ASSERT_FALSE(list.empty());
    // The newest notification is at the front, so this also holds in loops where earlier failures
    // are still in the list.
    EXPECT_EQ(list.front().title, "Install failed");
    // The message names the version that was asked for.
    EXPECT_EQ(list.front().message,
              queued_display_name(versions::InstallRequest{gv, loader, lv}) + ": " + *s.error);
    EXPECT_EQ(list.front().level, "error");
    // A failure's id is built from its creation time, while a success is named after its profile,
    // as in "install-1.20.1".
    EXPECT_EQ(list.front().id, "install-error-" + list.front().created_at);
    EXPECT_TRUE(store().versions.empty());
    // The folder must be gone whether the job stopped before making it, as for an unknown version,
    // or had already put files in it.
    EXPECT_FALSE(fs::exists(profile_dir(profile_id))) << profile_id;
    EXPECT_TRUE(part_files().empty());
  }

  // Use this after wait_for_job() and only when the store and the notification list were empty
  // before the install: it expects exactly one entry in each. Tests with other registered versions
  // check the fields themselves.
  void expect_completed(const std::string& profile_id, const std::string& display_name) {
    auto s = status();
    // On a mismatch the job's own error is printed, which tells more than the phase.
    EXPECT_EQ(s.phase, "completed") << s.error.value_or("");
    EXPECT_EQ(s.step, "Ready to launch");
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.profile_id, profile_id);
    EXPECT_EQ(s.display_name, display_name);
    EXPECT_FLOAT_EQ(s.progress, 1.0f);
    auto st = store();
    ASSERT_EQ(st.versions.size(), 1u);
    EXPECT_EQ(st.versions[0].id, profile_id);
    EXPECT_EQ(st.versions[0].display_name, display_name);
    EXPECT_EQ(st.versions[0].install_dir, profile_dir(profile_id).string());
    EXPECT_EQ(st.active, profile_id);
    // The status and the registered entry carry the same time. An unset finished_at fails here
    // too, because an empty optional never equals a value.
    EXPECT_EQ(s.finished_at, st.versions[0].installed_at);
    auto list = notifications();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "install-" + profile_id);
    EXPECT_EQ(list[0].title, display_name + " installed");
    EXPECT_EQ(list[0].message, display_name + " is installed and ready to launch.");
    EXPECT_EQ(list[0].level, "success");
    // Both flags belong to the manager, which outlives the job, so a finished install has to leave
    // them lowered for the next one.
    EXPECT_FALSE(manager().paused->load());
    EXPECT_FALSE(manager().cancelled->load());
    const fs::path dir = profile_dir(profile_id);
    EXPECT_TRUE(fs::is_directory(dir / "instance"));
    // A profile holds the client jar of one game version. read_all gives an empty string for a
    // missing file, so for 1.20.1 the sum is the jar's size + 0 + 0, and one expression serves the
    // three versions used here.
    EXPECT_EQ(read_all(dir / "1.20.1-client.jar").size() +
                  read_all(dir / "1.12.2-client.jar").size() +
                  read_all(dir / "1.20.4-client.jar").size(),
              client_jar_.size());
    EXPECT_TRUE(part_files().empty());
  }
};

TEST_F(InstallJobTest, VanillaInstallsRegisteredProfileWithItsFiles) {
  auto started = start("1.20.1", "vanilla", "");
  ASSERT_TRUE(started.ok) << started.text;
  ASSERT_TRUE(wait_for_job());
  // Without a loader the profile id and the display name are both the plain game version, with no
  // suffix.
  expect_completed("1.20.1", "1.20.1");
  const fs::path dir = profile_dir("1.20.1");
  // The jar is stored twice: as 1.20.1-client.jar at the top of the profile, which
  // expect_completed measures, and here in the versions layout.
  EXPECT_EQ(read_all(dir / "versions/1.20.1/1.20.1.jar"), client_jar_);
  // The launcher's copy of the version document has its keys sorted.
  const std::string doc = read_all(dir / "1.20.1.json");
  EXPECT_EQ(doc, read_all(dir / "versions/1.20.1/1.20.1.json"));
  // Sorted keys put downloads before id and id before javaVersion. If downloads were absent, find
  // would give npos, the largest value, and the comparison would fail.
  EXPECT_LT(doc.find("\"downloads\""), doc.find("\"id\""));
  EXPECT_LT(doc.find("\"id\""), doc.find("\"javaVersion\""));
  // The document is written indented, so it opens with a brace, a line break and two spaces.
  EXPECT_EQ(doc.substr(0, 4), "{\n  ");
  // The Forge install does write this file; a vanilla one has no installer that needs it.
  EXPECT_FALSE(fs::exists(dir / "launcher_profiles.json"));
}

TEST_F(InstallJobTest, FabricAndQuiltSaveTheirLoaderProfiles) {
  struct Case {
    const char* loader;
    const char* lv;
    const char* id;
    const char* name;
    const char* file;
  };
  // The id joins the game version and the loader version with a hyphen and turns the loader
  // version's dots into underscores: 0.15.11 gives 1.20.1-0_15_11. The loader is not part of the
  // id, so two loaders with equal version numbers would share one.
  for (const Case& c :
       {Case{"fabric", "0.15.11", "1.20.1-0_15_11", "1.20.1 Fabric", "fabric-profile.json"},
        Case{"quilt", "0.25.0", "1.20.1-0_25_0", "1.20.1 Quilt", "quilt-profile.json"}}) {
    SCOPED_TRACE(c.loader);
    auto started = start("1.20.1", c.loader, c.lv);
    ASSERT_TRUE(started.ok) << started.text;
    ASSERT_TRUE(wait_for_job());
    expect_completed(c.id, c.name);
    const std::string profile = read_all(profile_dir(c.id) / c.file);
    // The loader profile builds on the vanilla version through inheritsFrom, so it must name the
    // plain game version and not the profile id.
    EXPECT_NE(profile.find("\"inheritsFrom\": \"1.20.1\""), std::string::npos) << profile;
    EXPECT_LT(profile.find("\"id\""), profile.find("\"inheritsFrom\""));
    // Next case starts from a clean store.
    ASSERT_TRUE(storage::remove_installed_version(data_dir_, c.id));
    // expect_completed counts the notifications, so the Fabric success left in the list would make
    // two in the Quilt round.
    ASSERT_TRUE(
        call_handler(*app_, &app::cmd_clear_install_notifications, "clear_install_notifications")
            .ok);
  }
}

TEST_F(InstallJobTest, FabricInstallGetsTheSmartOptimizerModsOfThisMachine) {
  // Modrinth (the fixture points it at this server) lists one build of each
  // optimizer mod, named by slug, with a real jar.
  for (const char* slug :
       {"sodium", "lithium", "ferrite-core", "entityculling", "immediatelyfast"}) {
    // Each jar is a small real zip whose fabric.mod.json carries the slug as its id, for example
    // {"id":"sodium"}.
    const std::string jar = velmora::testing::make_zip(
        {{"fabric.mod.json", std::string(R"({"id":")") + slug + R"("})"}});
    // Routes are patterns, so the dot before jar is escaped to match a literal dot.
    server.on("GET", std::string("/files/") + slug + "\\.jar", FakeResponse::text(jar));
    // The version entry points its primary file back at this server. For sodium that is
    // /files/sodium.jar, the route registered just above.
    const std::string version = std::string(R"([{"id":"v-)") + slug + R"(","project_id":"ID-)" +
                                slug + R"(","name":")" + slug +
                                R"(","version_number":"1","version_type":"release",)" +
                                R"("files":[{"url":")" + server.url() + "/files/" + slug +
                                R"(.jar","filename":")" + slug + R"(.jar","primary":true}]}])";
    server.on("GET", std::string("/project/") + slug + "/version", FakeResponse::json(version));
  }
  ASSERT_TRUE(start("1.20.1", "fabric", "0.15.11").ok);
  ASSERT_TRUE(wait_for_job());
  expect_completed("1.20.1-0_15_11", "1.20.1 Fabric");
  // The choice depends on the threads and memory of the machine that runs the test, so the
  // expected set is computed with the same functions as the install instead of being written out
  // here.
  const auto hw = mods::smart_hardware();
  const auto chosen = mods::pick_smart_optimizer_mods(hw.cpu_threads, hw.total_memory_mb);
  const fs::path dir = profile_dir("1.20.1-0_15_11");
  std::size_t jars = 0;
  // Each comparison adds 1 for a jar and 0 for anything else, so other files in the folder do not
  // count.
  for (const auto& e : fs::directory_iterator(dir / "instance" / "mods"))
    jars += e.path().extension() == ".jar";
  // The chosen set, besides any launcher-owned jar.
  EXPECT_GE(jars, chosen.size());
  const std::string state = read_all(mods::smart_optimization_state_path(dir));
  EXPECT_NE(state.find("\"enabled\": true"), std::string::npos) << state;
  for (const auto& m : chosen)
    EXPECT_NE(state.find("\"" + m.title + "\""), std::string::npos) << m.title;
  // An empty skipped list means that every chosen mod was found and downloaded. This needs each
  // mod that can be chosen to be among the slugs served above.
  EXPECT_NE(state.find("\"skipped\": []"), std::string::npos) << state;
}

TEST_F(InstallJobTest, ForgeRunsTheVerifiedInstallerOnAnInstalledManagedRuntime) {
  // The installer is a jar that has to run, so without the prepared jars the test ends here.
  if (!jars_available()) return;
  // The last argument picks which kind of checksum is published beside the installer; the NeoForge
  // test covers sha1.
  serve_installer(kForgePath, installer_jar("ok", "1.20.1-forge-47.2.0", "1.20.1"), "sha256");
  auto started = start("1.20.1", "forge", "47.2.0");
  ASSERT_TRUE(started.ok) << started.text;
  ASSERT_TRUE(wait_for_job());
  expect_completed("1.20.1-47_2_0", "1.20.1 Forge");
  const fs::path dir = profile_dir("1.20.1-47_2_0");
  EXPECT_TRUE(fs::exists(dir / "forge-installer.jar"));
  EXPECT_TRUE(fs::exists(dir / "versions/1.20.1-forge-47.2.0/1.20.1-forge-47.2.0.json"));
  // This library is not downloaded by the launcher in this test's setup but comes from the
  // installer's run, so its content shows that the run did its work inside the profile folder.
  EXPECT_EQ(read_all(dir / "libraries/net/example/loader-lib/1.0/loader-lib-1.0.jar"), "library");
  // The whole file is compared: an empty profile list and empty settings, which is all the
  // installer is given.
  EXPECT_EQ(read_all(dir / "launcher_profiles.json"),
            "{\n  \"profiles\": {},\n  \"settings\": {}\n}");
  // The runtime came from the fake index first, and the installer ran on it.
  EXPECT_EQ(read_all(data_dir_ / "minecraft/runtime/linux/java-runtime-gamma/17.0.15/bin/java"),
            java_script_);
  // The marker appears once the installer has started. The cancel test further down reads a
  // process id from the same file.
  EXPECT_TRUE(fs::exists(dir / "installer-started.txt"));
}

TEST_F(InstallJobTest, NeoForgeWithSha1ChecksumInstalls) {
  if (!jars_available()) return;
  // NeoForge names its version folder without the game version, neoforge-20.4.190, where Forge
  // uses 1.20.1-forge-47.2.0. The profile id follows the common rule for both.
  serve_installer(kNeoForgePath, installer_jar("ok", "neoforge-20.4.190", "1.20.4"), "sha1");
  ASSERT_TRUE(start("1.20.4", "neoforge", "20.4.190").ok);
  ASSERT_TRUE(wait_for_job());
  expect_completed("1.20.4-20_4_190", "1.20.4 NeoForge");
  EXPECT_TRUE(fs::exists(profile_dir("1.20.4-20_4_190") /
                         "versions/neoforge-20.4.190/neoforge-20.4.190.json"));
}

TEST_F(InstallJobTest, LegacyForgeIsInstalledFromTheArchiveWithoutJava) {
  // This archive is read as a zip and not run, so the test needs no Java and no check for the
  // jars.
  serve_installer(kLegacyForgePath, legacy_forge_archive(), "sha1");
  ASSERT_TRUE(start("1.12.2", "forge", "14.23.5.2860").ok);
  ASSERT_TRUE(wait_for_job());
  expect_completed("1.12.2-14_23_5_2860", "1.12.2 Forge");
  const fs::path dir = profile_dir("1.12.2-14_23_5_2860");
  // The universal jar has to land at its library path, group folders first, then name and version,
  // because the version document refers to it as a library.
  EXPECT_EQ(read_all(dir / "libraries/net/minecraftforge/forge/1.12.2-14.23.5.2860/"
                           "forge-1.12.2-14.23.5.2860-universal.jar"),
            "forge-universal");
  auto doc = json::parse(
      read_all(dir / "versions/1.12.2-forge-14.23.5.2860/1.12.2-forge-14.23.5.2860.json"));
  ASSERT_TRUE(doc);
  // The id inside the document must equal the name of its folder and file.
  EXPECT_EQ(doc->find("id")->s, "1.12.2-forge-14.23.5.2860");
  // No runtime folder means that no Java was fetched at all, unlike in the Forge test above.
  EXPECT_FALSE(fs::exists(data_dir_ / "minecraft/runtime"));
}

TEST_F(InstallJobTest, AClientJarThatFailsOnceIsFetchedAgainAndTheInstallCompletes) {
  // The counter is raised in the server's handler and read by the test, so it is atomic.
  std::atomic<int> requests = 0;
  server.on("GET", "/client/1\\.20\\.1\\.jar", [&](const velmora::testing::RecordedRequest&) {
    // The first request gets a 503 and the later ones get the jar. The job has to treat that
    // status as worth another try.
    return ++requests == 1 ? FakeResponse::text("busy", 503) : client_response();
  });
  ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
  ASSERT_TRUE(wait_for_job());
  expect_completed("1.20.1", "1.20.1");
  // One failed request and one good one: the retry happens inside the job, and a complete jar is
  // not fetched again.
  EXPECT_EQ(requests.load(), 2);
}

// Room for the client jar's download but not for its copy into the
// version's folder: the install ends with the launcher's words for a full
// disk (never "Input/output error") and leaves no partial copy behind.
TEST_F(InstallJobTest, ADiskWithRoomForTheDownloadButNotTheCopyEndsInWordsAndLeavesNothing) {
  // 4 << 20 is 4,194,304 bytes, or 4 MiB, for everything the install writes under the data home.
  testing::SmallDisk disk(data_home(), 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  // The folders are made after the mount, so they are on the small disk, and before it is filled,
  // while there is still room for them.
  fs::create_directories(data_dir_ / "minecraft" / "versions");
  // What stays free is the jar's size plus 98,304 bytes. The download takes the first part, and
  // what is left over must hold the small files and then falls short of a second full jar.
  ASSERT_TRUE(disk.fill(client_jar_.size() + 96 * 1024));
  // The message is expected to name the folder of the copy, not the profile folder where the
  // download itself went well.
  const fs::path jar_folder = profile_dir("1.20.1") / "versions" / "1.20.1";
  expect_failed_install(
      "1.20.1", "vanilla", "", "1.20.1",
      "The disk holding " + jar_folder.string() + " is full: free some space and try again.");
  std::vector<fs::path> left;
  for (const auto& e : fs::recursive_directory_iterator(data_dir_)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) left.push_back(e.path());
  }
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(left.empty()) << left.front();
}

// A mirror that changes one digit of a digest inside the version document
// (still valid JSON of the same length): the document is checked against the
// manifest's SHA-1, fetched again like any download, and never saved wrong.
TEST_F(InstallJobTest, AVersionDocumentThatDoesNotMatchItsPublishedChecksumIsNeverSaved) {
  const std::string published = version_document("1.20.1");
  std::string altered = published;
  // The searched text is 8 characters long, quotes and colon included, so adding 8 lands on the
  // first digit of the digest.
  const auto digest = altered.find(R"("sha1":")") + 8;
  // A 0 becomes 1 and any other digit becomes 0, so the result differs whatever the digest begins
  // with.
  altered[digest] = altered[digest] == '0' ? '1' : '0';
  ASSERT_NE(altered, published);
  // With one wrong answer the second request succeeds. With three, each try is used up and the
  // install fails. The good round comes first and removes its version at the end, because the
  // failing round expects an empty store.
  for (const int wrong_answers : {1, 3}) {
    SCOPED_TRACE(wrong_answers);
    std::atomic<int> requests = 0;
    server.on("GET", "/v/1\\.20\\.1\\.json", [&](const velmora::testing::RecordedRequest&) {
      // The count is raised before the comparison: for wrong_answers 1, request 1 gives 1 <= 1 and
      // the altered text, request 2 gives 2 <= 1, false, and the published one.
      return FakeResponse::json(++requests <= wrong_answers ? altered : published);
    });
    if (wrong_answers == 3) {
      expect_failed_install("1.20.1", "vanilla", "", "1.20.1",
                            "The version document of 1.20.1 does not match its published "
                            "checksum.");
      // The helper looks for a part of the error; this compares all of it, so nothing may be added
      // after the sentence.
      EXPECT_EQ(status().error,
                "The version document of 1.20.1 does not match its published "
                "checksum.");
      // Three tries in total, not three after the first one.
      EXPECT_EQ(requests.load(), 3);
      continue;
    }
    ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
    ASSERT_TRUE(wait_for_job());
    expect_completed("1.20.1", "1.20.1");
    EXPECT_EQ(requests.load(), 2);
    const auto saved = json::parse(read_all(profile_dir("1.20.1") / "1.20.1.json"));
    ASSERT_TRUE(saved);
    // The saved document must hold the true digest of the jar, which shows that the second answer
    // was saved and not the altered first one.
    EXPECT_EQ(saved->find("downloads")->find("client")->find("sha1")->s, sha1_hex(client_jar_));
    ASSERT_TRUE(storage::remove_installed_version(data_dir_, "1.20.1").has_value());
  }
}

// A mirror that answers the version document without end: the read stops at
// the document's bound, so the install fails by itself with the refusal,
// holds no more than the bound and leaves nothing behind.
TEST_F(InstallJobTest, AVersionDocumentWithoutEndStopsAtItsBound) {
  // 256 << 20 is 268,435,456 bytes, 16 times the bound named in the error, so reading to the end
  // would be plain in the count of bytes sent.
  constexpr std::size_t kEndless = 256u << 20;
  // The counter is shared with the response that the server keeps, so the test can read it after
  // the job.
  const auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  // Spaces are valid JSON whitespace, so the content gives a parser no reason to stop early; the
  // size has to end the read.
  FakeResponse endless = FakeResponse::json(std::string(64 * 1024, ' '));
  endless.repeat_up_to = kEndless;
  endless.repeat_sent = sent;
  server.on("GET", "/v/1\\.20\\.1\\.json", endless);
  const std::string refused =
      "The answer from " + server.url() + "/v/1.20.1.json is larger than 16 MiB; it was not read.";
  expect_failed_install("1.20.1", "vanilla", "", "1.20.1", refused);
  EXPECT_EQ(status().error, refused);
  // The mirror was cut off soon after the bound, not read to its end.
  EXPECT_GE(sent->load(), util::kMaxDocumentBytes);
  // The upper limit leaves room for data already sent but not yet read when the connection closes.
  // At 16 MiB the count must be at least 16 and below 32 MiB.
  EXPECT_LT(sent->load(), util::kMaxDocumentBytes * 2);
  std::size_t asked = 0;
  // Each matching path adds 1. Other requests, such as the one for the manifest, are left out.
  for (const auto& r : server.requests()) asked += r.path == "/v/1.20.1.json";
  EXPECT_EQ(asked, 1u);  // refused once, not tried again
}

TEST_F(InstallJobTest, RetryOnTheFailedInstallsNotificationStartsTheSameInstallAgain) {
  std::atomic<bool> down = true;
  const FakeResponse doc = FakeResponse::json(version_document("1.20.1"));
  // The handler reads the flag at each request, so the test can bring the document back later
  // without a new route.
  server.on("GET", "/v/1\\.20\\.1\\.json", [&](const velmora::testing::RecordedRequest&) {
    return down.load() ? FakeResponse::text("unavailable", 503) : doc;
  });
  ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
  ASSERT_TRUE(wait_for_job());
  ASSERT_EQ(status().phase, "error");
  auto list = notifications();
  ASSERT_EQ(list.size(), 1u);
  // The id is kept as a copy because the list is read anew and changes after the retry.
  const std::string id = list[0].id;
  // The failed notification stores the request itself, which is how the retry command needs
  // nothing but the notification's id.
  ASSERT_TRUE(list[0].retry.has_value());
  EXPECT_EQ(list[0].retry->game_version, "1.20.1");
  EXPECT_EQ(list[0].retry->loader_id, "vanilla");
  // The page learns only that Retry is offered.
  json::Writer w;
  write_json(w, list[0]);
  // The stored game version and loader stay out of the written JSON; the flag is the last field,
  // so the closing brace is part of the match.
  EXPECT_NE(w.str().find(R"("read":false,"retry":true})"), std::string::npos) << w.str();

  const auto retry = [&](const std::string& args) {
    return call_handler(*app_, &cmd_retry_version_install, "retry_version_install", args);
  };
  // A start that is refused (offline) answers why and keeps the failure.
  set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(testing::closed_local_port()));
  // The result of an earlier probe is cached. Without this reset the retry could still be taken as
  // online and the job would start.
  core::reset_probe_cache_for_tests();
  auto refused_start = retry(R"({"notificationId":")" + id + R"("})");
  EXPECT_FALSE(refused_start.ok);
  EXPECT_EQ(refused_start.text, core::offline_action_message("download and install versions"));
  // The old failure may be removed only once a new job has been accepted; otherwise a refused
  // retry would cost the user the button.
  ASSERT_EQ(notifications().size(), 1u);
  EXPECT_EQ(notifications()[0].id, id);
  EXPECT_TRUE(notifications()[0].retry.has_value());
  // The test server is the probe target again, so the next start counts as online.
  set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(server.port()));
  core::reset_probe_cache_for_tests();

  // The flag has to change before the retry, since the new job asks for the document soon after it
  // starts.
  down = false;
  auto again = retry(R"({"notificationId":")" + id + R"("})");
  ASSERT_TRUE(again.ok) << again.text;
  ASSERT_TRUE(wait_for_job());
  // The same install, now complete; its old failure has gone from the list.
  expect_completed("1.20.1", "1.20.1");

  // A notification without an install to repeat, and an unknown one.
  auto success_id = notifications()[0].id;
  // The success notification exists but holds no request, so it gets another answer than an
  // unknown id.
  auto refused = retry(R"({"notificationId":")" + success_id + R"("})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "This notification has no install to retry.");
  refused = retry(R"({"notificationId":"nope"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Notification not found");
}

// The key bindings are written after the profile is registered: when that
// fails (here a folder stands where options.txt goes) the entry and folder
// go again, and Retry installs instead of finding it "already installed".
TEST_F(InstallJobTest, AFailureAfterRegistrationTakesTheProfileBackAndRetryInstalls) {
  storage::LauncherSettings settings;
  // One override is enough to make the install write options.txt; the unset last field stands for
  // no further value.
  settings.keybinding_overrides = {{"key_key.jump", "key.keyboard.space", std::nullopt}};
  ASSERT_TRUE(
      storage::save_launcher_settings(storage::launcher_settings_file_path(data_dir_), settings));
  std::atomic<bool> block = true;
  const fs::path options = profile_dir("1.20.1") / "instance" / "options.txt";
  // The client jar is fetched once the profile's folders exist.
  server.on("GET", "/client/1\\.20\\.1\\.jar", [&](const velmora::testing::RecordedRequest&) {
    // This makes options.txt a folder, so that opening it for writing fails. It is done during the
    // download because a folder made before the start would be an unregistered leftover, which the
    // install clears or moves aside first.
    if (block.load()) fs::create_directories(options);
    return client_response();
  });
  // Error 21 is EISDIR on Linux. The helper also checks the store and the profile folder, which is
  // where the taking back shows.
  expect_failed_install("1.20.1", "vanilla", "", "1.20.1", "Is a directory (os error 21)");
  // The active version must be withdrawn together with the entry, or it would name a profile that
  // no longer exists.
  EXPECT_FALSE(store().active.has_value());

  // From here the handler leaves options.txt alone, so the retry meets no obstacle.
  block = false;
  const std::string id = notifications().front().id;
  auto again = call_handler(*app_, &cmd_retry_version_install, "retry_version_install",
                            R"({"notificationId":")" + id + R"("})");
  ASSERT_TRUE(again.ok) << again.text;
  ASSERT_TRUE(wait_for_job());
  expect_completed("1.20.1", "1.20.1");
  // The whole file is compared: the version line comes first, then the one saved binding.
  EXPECT_EQ(read_all(options), "version:4790\nkey_key.jump:key.keyboard.space\n");
}

TEST_F(InstallJobTest, BadInputsEndWithTheirTextAndNothingRegistered) {
  // Asked once before the loop; the cases that need a running installer are left out where the
  // jars are missing.
  const bool jars = jars_available();
  struct Case {
    const char* name;
    // This changes the server's routes for the one case and runs after the common routes are set
    // up.
    std::function<void()> arrange;
    // profile_id names the folder that must not remain. It is written out because it differs from
    // the request, as 1.20.1-47_2_0 for Forge 47.2.0.
    std::string gv, loader, lv, profile_id, error_part;
    bool needs_jars = false;
  };
  const std::string u = server.url();
  std::vector<Case> cases = {
      {"unknown version", [] {}, "9.9", "vanilla", "", "9.9", "Minecraft version not found"},
      {"manifest entry without releaseTime",
       [&] {
         // The entry has the other fields but no releaseTime, so the error has to come from the
         // missing field and not from broken JSON.
         server.on(
             "GET", "/mc/game/version_manifest_v2.json",
             FakeResponse::json(
                 R"({"latest":{"release":"a","snapshot":"b"},"versions":[{"id":"1.20.1","type":"release","url":"x"}]})"));
       },
       "1.20.1", "vanilla", "", "1.20.1",
       "error decoding response body: missing field `releaseTime` at line 1"},
      {"version document with two downloads keys",
       [&] { replace_version_document("1.20.1", R"({"downloads":{},"downloads":{}})"); }, "1.20.1",
       "vanilla", "", "1.20.1", "duplicate field `downloads`"},
      {"no client download",
       [&] { replace_version_document("1.20.1", R"({"downloads":{"client":null}})"); }, "1.20.1",
       "vanilla", "", "1.20.1", "Client download is unavailable for this version"},
      {"client body cut short",
       [&] {
         FakeResponse r = client_response();
         // The connection ends after 1000 bytes of a longer announced body. The expected text
         // stops before the byte counts that follow it.
         r.cut_after = 1000;
         server.on("GET", "/client/1\\.20\\.1\\.jar", r);
       },
       "1.20.1", "vanilla", "", "1.20.1",
       "error decoding response body: error reading a body from connection: transfer closed with "},
      {"client size differs from the document",
       [&] {
         FakeResponse r = client_response();
         // The body is a complete answer but one byte shorter than the document says, so the size
         // check must catch it.
         r.body.pop_back();
         server.on("GET", "/client/1\\.20\\.1\\.jar", r);
       },
       "1.20.1", "vanilla", "", "1.20.1", "Downloaded file size mismatch for "},
      {"client content differs from its SHA-1",
       [&] {
         FakeResponse r = client_response();
         // One byte changes and the length stays, so the size check passes and only the digest can
         // tell the difference.
         r.body[5] = '!';
         server.on("GET", "/client/1\\.20\\.1\\.jar", r);
       },
       "1.20.1", "vanilla", "", "1.20.1", "SHA-1 mismatch"},
      {"loader id in other letter case", [] {}, "1.20.1", "Fabric", "0.15.11", "1.20.1-0_15_11",
       "Unsupported loader"},
      {"installer without a published checksum",
       [&] { serve_installer(kLegacyForgePath, legacy_forge_archive(), ""); }, "1.12.2", "forge",
       "14.23.5.2860", "1.12.2-14_23_5_2860",
       "The Forge installer cannot be verified: no checksum is published for " + u +
           "/net/minecraftforge/forge/1.12.2-14.23.5.2860/"
           "forge-1.12.2-14.23.5.2860-installer.jar."},
      {"installer that does not match its checksum",
       [&] {
         // Sixty-four hex digits have the right form for SHA-256, so the checksum is accepted as
         // published and the comparison itself has to fail.
         serve_installer(kLegacyForgePath, legacy_forge_archive(), "sha256", std::string(64, 'a'));
       },
       "1.12.2", "forge", "14.23.5.2860", "1.12.2-14_23_5_2860", "SHA-256 mismatch"},
      {"corrupt installer archive",
       [&] { serve_installer(kLegacyForgePath, "this is not a zip archive", "sha1"); }, "1.12.2",
       "forge", "14.23.5.2860", "1.12.2-14_23_5_2860", "invalid Zip archive: "},
      {"installer exits with an error line",
       [&] { serve_installer(kForgePath, installer_jar("fail", "x", "1.20.1")); }, "1.20.1",
       "forge", "47.2.0", "1.20.1-47_2_0",
       "Forge installer failed. Installer error: processor failed", true},
      {"installer exits silently",
       [&] { serve_installer(kForgePath, installer_jar("fail-silent", "x", "1.20.1")); }, "1.20.1",
       "forge", "47.2.0", "1.20.1-47_2_0",
       "Forge installer failed. The installer exited without a detailed error message.", true},
  };
  for (auto& c : cases) {
    if (c.needs_jars && !jars) continue;
    SCOPED_TRACE(c.name);
    // Fresh routes for every case.
    versions_.clear();
    // The cases replace documents and routes, so the versions and the manifest are built again
    // each time; otherwise one case's broken answer would reach the next.
    add_version("1.20.1", 17);
    add_version("1.20.4", 17);
    add_version("1.12.2", 8);
    serve_manifest();
    // This must come after the common setup, because it overrides parts of it.
    c.arrange();
    expect_failed_install(c.gv, c.loader, c.lv, c.profile_id, c.error_part);
  }
}

TEST_F(InstallJobTest, DotSegmentsAreRefusedBeforeAnyRequest) {
  // ".." would reach the Fabric host as /v2/versions/loader/profile/json.
  const struct {
    const char* gv;
    const char* loader;
    const char* lv;
    const char* error;
  } cases[] = {
      {"1.20.1", "fabric", "..", R"(Invalid loader version: "..")"},
      {"1.20.1", "quilt", ".", R"(Invalid loader version: ".")"},
      {"1.20.1", "forge", "", R"(Invalid loader version: "")"},
      {"1.20.1", "neoforge", "..", R"(Invalid loader version: "..")"},
      {"..", "fabric", "0.15.11", R"(Invalid game version: "..")"},
      {".", "vanilla", "", R"(Invalid game version: ".")"},
  };
  // The status before the loop is kept so that the end can show that no refused start touched it.
  const auto before = status();
  for (const auto& c : cases) {
    auto answer = start(c.gv, c.loader, c.lv);
    EXPECT_FALSE(answer.ok) << c.gv << " " << c.lv;
    EXPECT_EQ(answer.text, c.error);
    // A refused start must not leave the flag raised, or every later start would be told that
    // another install is in progress.
    EXPECT_FALSE(manager().running->load());
  }
  // This is checked after the loop, so it covers all the rows: each was refused on its text alone.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(status(), before);
  EXPECT_TRUE(store().versions.empty());
  // Turning the dots of ".." into underscores would give this folder name.
  EXPECT_FALSE(fs::exists(profile_dir("1.20.1-__")));

  // The routine's own entry (used by modpack installs) refuses them as well.
  versions::InstallRequest request{"1.20.1", "fabric", ".."};
  // This call returns its result directly instead of going through the running job, so the error
  // is read from the return value and not from status().
  auto outcome = install_pack_game_version(*app_, request, "pack", "Pack", core::make_flag(),
                                           core::make_flag(), [](versions::InstallStatus) {});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), R"(Invalid loader version: "..")");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(InstallJobTest, FailureBeforeTheRoutineKeepsTheQueuedIdentity) {
  // The version is unknown, so the job fails before the install routine can replace the queued
  // labels with the final ones.
  ASSERT_TRUE(start("9.9", "fabric", "0.15-rc.1").ok);
  ASSERT_TRUE(wait_for_job());
  auto s = status();
  // The queued label includes the loader and turns both dots and hyphens of the loader version
  // into underscores: 0.15-rc.1 gives 0_15_rc_1. The job's profile id below changes the dots alone
  // and keeps the hyphen, giving 0_15-rc_1.
  EXPECT_EQ(s.profile_id, "9.9-fabric-0_15_rc_1");
  EXPECT_EQ(s.display_name, "9.9 Fabric 0.15-rc.1");
  EXPECT_EQ(s.job_profile_id, "9.9-0_15-rc_1");
  // Progress stays where the job stopped and is not set back to zero or moved to the end.
  EXPECT_FLOAT_EQ(s.progress, 0.02f);
  EXPECT_EQ(s.error, "Minecraft version not found");
  // A failed job has no finish time, whereas a completed or cancelled one does.
  EXPECT_FALSE(s.finished_at.has_value());
}

// The page tells one job from the next by the profile it installs: the
// queued status (labelled by the request), the running one and the end all
// name the same.
TEST_F(InstallJobTest, EveryStatusOfOneJobNamesTheProfileItInstalls) {
  std::atomic<bool> released{false};
  // If an ASSERT leaves the test early, this destructor still raises the flag. Without it the
  // handler below would loop without end and hold up the server.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release_on_exit{released};
  // The version document is held back: until then the job shows its queued status.
  const std::string document = version_document("1.20.1");
  // The handler waits on the server's side, so the job is blocked on a normal request. The
  // document is captured by value and the flag by reference.
  server.on("GET", "/v/1\\.20\\.1\\.json", [&released, document](const testing::RecordedRequest&) {
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return FakeResponse::json(document);
  });
  FakeResponse slow = client_response();
  // Pieces of 32 KiB every 50 ms stretch the download, so that the polling below can catch the
  // downloading phase.
  slow.drip_chunk = 32 * 1024;
  slow.drip_interval = std::chrono::milliseconds(50);
  server.on("GET", "/client/1\\.20\\.1\\.jar", slow);

  ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
  auto queued = status();
  EXPECT_TRUE(queued.active);
  EXPECT_EQ(queued.step, "Queued installation");
  // The queued label is 1.20.1-vanilla while the profile will be 1.20.1, so profile_id changes
  // during the job. job_profile_id is the field that stays the same and can be used to match
  // statuses.
  EXPECT_EQ(queued.profile_id, "1.20.1-vanilla");
  EXPECT_EQ(queued.display_name, "1.20.1 Vanilla");
  EXPECT_EQ(queued.job_profile_id, "1.20.1");
  // Paused and resumed while queued, it is still the same job.
  ASSERT_TRUE(command(&cmd_pause_version_install, "pause_version_install").ok);
  // Pausing writes a new status, which must carry the job's profile id over from the one before.
  EXPECT_EQ(status().job_profile_id, "1.20.1");
  ASSERT_TRUE(command(&cmd_resume_version_install, "resume_version_install").ok);

  released = true;
  ASSERT_TRUE(wait_until([&] { return status().phase == "downloading"; }));
  // By now the routine has put the real profile id in place of the queued label.
  auto running = status();
  EXPECT_EQ(running.profile_id, "1.20.1");
  EXPECT_EQ(running.job_profile_id, "1.20.1");
  ASSERT_TRUE(wait_for_job());
  expect_completed("1.20.1", "1.20.1");
  EXPECT_EQ(status().job_profile_id, "1.20.1");
}

TEST_F(InstallJobTest, NotificationsAreNewestFirstAndCappedAtTwenty) {
  // 21 failures and one success make 22 notifications. The list keeps the newest 20: the success
  // at the front and 19 failures behind it.
  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(start("9.9", "vanilla", "").ok);
    ASSERT_TRUE(wait_for_job());
  }
  ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
  ASSERT_TRUE(wait_for_job());
  auto list = notifications();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0].id, "install-1.20.1");
  EXPECT_EQ(list[1].title, "Install failed");
}

TEST_F(InstallJobTest, ControlCommandsAndSecondStartNeedAndRespectTheRunningJob) {
  // No job has been started yet, so the three commands share one answer and none of them may raise
  // a flag for a later job.
  for (auto [handler, name] : {std::pair{&cmd_pause_version_install, "pause_version_install"},
                               std::pair{&cmd_resume_version_install, "resume_version_install"},
                               std::pair{&cmd_cancel_version_install, "cancel_version_install"}}) {
    auto answer = command(handler, name);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "No version install is running.");
  }
  FakeResponse slow = client_response();
  // The slow body keeps the first job running while the second start is made.
  slow.drip_chunk = 32 * 1024;
  slow.drip_interval = std::chrono::milliseconds(100);
  server.on("GET", "/client/1\\.20\\.1\\.jar", slow);
  ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
  // A different version is asked for, which shows that the limit is one job at a time and not one
  // per version. The request is refused, not queued.
  auto second = start("1.20.4", "vanilla", "");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text, "Another version install is already in progress.");
  ASSERT_TRUE(wait_for_job());
  // The refused start must leave the first job, its status and its notifications as they were.
  expect_completed("1.20.1", "1.20.1");
}

TEST_F(InstallJobTest, OfflineStartAnswersTheOfflineMessage) {
  // Nothing listens on this port, so the connection probe fails and the launcher takes itself as
  // offline.
  set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(testing::closed_local_port()));
  core::reset_probe_cache_for_tests();
  auto answer = start("1.20.1", "vanilla", "");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, core::offline_action_message("download and install versions"));
  // The offline answer comes before a job exists, so the running flag must be down.
  EXPECT_FALSE(manager().running->load());
}

TEST_F(InstallJobTest, PauseHoldsTheDownloadAndResumeFinishesIt) {
  FakeResponse slow = client_response();
  // 16 KiB every 40 ms is about 400 KiB per second, slow enough to pause in the middle of the jar.
  slow.drip_chunk = 16 * 1024;
  slow.drip_interval = std::chrono::milliseconds(40);
  server.on("GET", "/client/1\\.20\\.1\\.jar", slow);
  ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
  // The download grows in this file inside the profile folder, so its size shows whether bytes
  // still arrive.
  const fs::path part = profile_dir("1.20.1") / "1.20.1-client.part";
  ASSERT_TRUE(wait_until([&] { return status().phase == "downloading"; }));
  ASSERT_TRUE(command(&cmd_pause_version_install, "pause_version_install").ok);
  // The command has already written the paused status when it answers, so no waiting is needed
  // here.
  EXPECT_EQ(status().step, "Paused by user");
  EXPECT_TRUE(status().active);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the current read completes
  std::error_code ec;
  // The error code form reports a missing file as a test failure instead of throwing.
  const auto held = fs::file_size(part, ec);
  ASSERT_FALSE(ec);
  // At the server's pace 600 ms would bring about 15 more pieces, or 240 KiB, so an unchanged size
  // means the download is really held.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(fs::file_size(part), held);
  EXPECT_EQ(status().phase, "paused");
  // If the jar had been complete before the pause, the equal sizes above would prove nothing.
  EXPECT_LT(held, client_jar_.size());

  ASSERT_TRUE(command(&cmd_resume_version_install, "resume_version_install").ok);
  ASSERT_TRUE(wait_for_job());
  expect_completed("1.20.1", "1.20.1");
}

TEST_F(InstallJobTest, CancelDuringDownloadEndsCancelledWithNothingLeft) {
  FakeResponse slow = client_response();
  // 8 KiB every 50 ms leaves the cancel plenty of time to arrive before the jar is complete.
  slow.drip_chunk = 8 * 1024;
  slow.drip_interval = std::chrono::milliseconds(50);
  server.on("GET", "/client/1\\.20\\.1\\.jar", slow);
  ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
  ASSERT_TRUE(wait_until([&] { return status().phase == "downloading"; }));
  ASSERT_TRUE(command(&cmd_cancel_version_install, "cancel_version_install").ok);
  ASSERT_TRUE(wait_for_job());
  auto s = status();
  // Cancelling is an outcome of its own: it has a finish time, no error and no notification, so
  // the user is not told of a failure they asked for.
  EXPECT_EQ(s.phase, "cancelled");
  EXPECT_EQ(s.step, "Install cancelled");
  EXPECT_FALSE(s.active);
  EXPECT_TRUE(s.finished_at.has_value());
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(s.profile_id, "1.20.1");
  EXPECT_TRUE(notifications().empty());
  // The cancel flag in particular has to be lowered again, or it would still be up when the next
  // job starts.
  EXPECT_FALSE(manager().paused->load());
  EXPECT_FALSE(manager().cancelled->load());
  EXPECT_TRUE(store().versions.empty());
  // The profile folder goes as a whole, with the partly written download inside it.
  EXPECT_FALSE(fs::exists(profile_dir("1.20.1")));
  EXPECT_TRUE(part_files().empty());
}

TEST_F(InstallJobTest, CancelReachesAClientJarDownloadThatStalls) {
  FakeResponse stalled = client_response();
  stalled.drip_chunk = 8 * 1024;
  stalled.drip_interval = std::chrono::seconds(60);  // one piece, then nothing
  server.on("GET", "/client/1\\.20\\.1\\.jar", stalled);
  ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
  // Waiting for the first bytes makes sure that the reader has had the one piece and now sits
  // waiting for data that does not come, which is the state this test is about.
  ASSERT_TRUE(
      wait_until([&] { return status().phase == "downloading" && status().downloaded_bytes > 0; }));
  ASSERT_TRUE(command(&cmd_cancel_version_install, "cancel_version_install").ok);
  // Far sooner than the server would send again.
  ASSERT_TRUE(wait_for_job(std::chrono::seconds(15)));
  auto s = status();
  EXPECT_EQ(s.phase, "cancelled");
  EXPECT_EQ(s.step, "Install cancelled");
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.error.has_value());
  EXPECT_TRUE(store().versions.empty());
  EXPECT_TRUE(part_files().empty());
}

TEST_F(InstallJobTest, CancelWhileTheInstallerRunsEndsItsProcess) {
  if (!jars_available()) return;
  // This installer keeps running, so the job stays in the installer step until it is cancelled.
  serve_installer(kForgePath, installer_jar("sleep", "x", "1.20.1"));
  ASSERT_TRUE(start("1.20.1", "forge", "47.2.0").ok);
  const fs::path marker = profile_dir("1.20.1-47_2_0") / "installer-started.txt";
  // The wait is for content and not just for the file, because the file can exist for a moment
  // before the process id is in it.
  ASSERT_TRUE(wait_until([&] { return !read_all(marker).empty(); }));
  const auto pid = static_cast<std::uint32_t>(std::stoul(read_all(marker)));
  // The process must be seen alive first; otherwise finding it gone at the end would prove
  // nothing.
  EXPECT_TRUE(platform::is_process_alive(pid));
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(command(&cmd_cancel_version_install, "cancel_version_install").ok);
  ASSERT_TRUE(wait_for_job(std::chrono::seconds(30)));
  // The wait above allows 30 seconds so that a slow cancel fails here, on the time, with the
  // elapsed value shown.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(20));
  EXPECT_EQ(status().phase, "cancelled");
  EXPECT_EQ(status().step, "Install cancelled");
  EXPECT_TRUE(notifications().empty());
  // The process must have ended by the time the job reports its end, since a live installer could
  // still write into the folder being removed.
  EXPECT_FALSE(platform::is_process_alive(pid));
  EXPECT_TRUE(store().versions.empty());
  EXPECT_FALSE(fs::exists(profile_dir("1.20.1-47_2_0")));
}

TEST_F(InstallJobTest, StaleRegistrationIsDroppedAndLiveOneRefused) {
  // The entry matches the request, but its folder was never created, which makes it stale. The
  // fields run from the id, game version, loader and loader version to the name, time and folder.
  storage::InstalledVersion stale{
      "1.20.1", "1.20.1", "vanilla", "", "1.20.1", "100", profile_dir("gone").string()};
  storage::InstalledVersion other{
      "other", "1.19", "vanilla", "", "1.19", "50", profile_dir("other").string()};
  // The second entry gets a real folder, so the clean-up must leave it registered.
  fs::create_directories(profile_dir("other"));
  // The callback edits the loaded list, and returning Save is what gets it written to disk.
  ASSERT_TRUE(storage::update_installed_versions(
      data_dir_,
      [&](storage::InstalledVersions& s) -> std::expected<storage::UpdateOutcome, std::string> {
        s.versions = {stale, other};
        s.active = "1.20.1";
        return storage::UpdateOutcome::Save;
      }));
  // An unregistered leftover of a stopped install (game files, empty game
  // folders, a download's temporary) is cleared first.
  testing::install_fixture::write_all(profile_dir("1.20.1") / "1.20.1.json", "{\"cut");
  testing::install_fixture::write_all(profile_dir("1.20.1") / "1.20.1-client.part", "half");
  fs::create_directories(profile_dir("1.20.1") / "instance" / "mods");
  ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
  ASSERT_TRUE(wait_for_job());
  // expect_completed does not fit here: there are two versions, and the active one is not the
  // version just installed.
  EXPECT_EQ(status().phase, "completed") << status().error.value_or("");
  auto st = store();
  ASSERT_EQ(st.versions.size(), 2u);
  EXPECT_EQ(st.active, "other");  // moved when the stale entry went; a later install keeps it
  // The old folder was removed and not filled in around, so even its empty subfolder is gone.
  EXPECT_FALSE(fs::exists(profile_dir("1.20.1") / "instance" / "mods"));
  EXPECT_NE(read_all(profile_dir("1.20.1") / "1.20.1.json"), "{\"cut");
  EXPECT_FALSE(fs::exists(profile_dir("1.20.1.kept"))) << "nothing of the player's was there";
  EXPECT_EQ(notifications().front().message, "1.20.1 is installed and ready to launch.");

  // Now installed with its folder: refused, nothing touched.
  ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
  ASSERT_TRUE(wait_for_job());
  EXPECT_EQ(status().error, "This version is already installed.");
  EXPECT_EQ(store().versions.size(), 2u);
  // The refusal must not run the clean-up for failed installs, which would delete the working
  // profile.
  EXPECT_TRUE(fs::exists(profile_dir("1.20.1") / "1.20.1-client.jar"));
}

TEST_F(InstallJobTest, AFolderWithThePlayersFilesIsKeptAsideWhenTheListWasDamaged) {
  ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
  ASSERT_TRUE(wait_for_job());
  ASSERT_EQ(status().phase, "completed") << status().error.value_or("");
  const fs::path instance = profile_dir("1.20.1") / "instance";
  // The length is given because the text holds a zero byte, where a plain C string would end: 4
  // leading bytes and 11 letters make 15.
  const std::string level("\x1f\x8b\x08\0level-bytes", 15);
  testing::install_fixture::write_all(instance / "saves" / "Base" / "level.dat", level);
  testing::install_fixture::write_all(instance / "servers.dat", "servers");
  testing::install_fixture::write_all(instance / "options.txt", "lang:en_gb\n");
  // A hand edit lost the closing brace: the list reads as empty.
  const fs::path list = storage::installed_versions_file_path(data_dir_);
  std::string text = read_all(list);
  // The untouched text ended in the closing brace, so dropping one character is enough to make the
  // list unreadable.
  text.pop_back();
  testing::install_fixture::write_all(list, text);
  ASSERT_TRUE(store().versions.empty());
  // Installed again, twice over: the second kept folder gets a name of its own.
  const auto install_again = [&](const std::string& kept_name) {
    // Each successful install writes a good list again, so the damage has to be put back before
    // the next round.
    testing::install_fixture::write_all(list, text);
    ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
    ASSERT_TRUE(wait_for_job());
    EXPECT_EQ(status().phase, "completed") << status().error.value_or("");
    EXPECT_EQ(status().step, "Ready to launch");
    EXPECT_EQ(notifications().front().message,
              "1.20.1 is installed and ready to launch. The files that were already in its "
              "folder were kept in " +
                  profile_dir(kept_name).string() + ".");
    // The player's file must have moved with the old folder. A copy left here would mean that the
    // old and new profiles were mixed.
    EXPECT_FALSE(fs::exists(instance / "servers.dat")) << "the new profile starts empty";
    // The damaged list is replaced by one that holds just the new entry.
    ASSERT_EQ(store().versions.size(), 1u);
    EXPECT_EQ(store().versions[0].install_dir, profile_dir("1.20.1").string());
  };
  install_again("1.20.1.kept");
  const fs::path kept = profile_dir("1.20.1.kept") / "instance";
  EXPECT_EQ(read_all(kept / "saves" / "Base" / "level.dat"), level);
  EXPECT_EQ(read_all(kept / "servers.dat"), "servers");
  EXPECT_EQ(read_all(kept / "options.txt"), "lang:en_gb\n");

  // The fresh profile needs a player's file again; without one the leftover would simply be
  // cleared and no second folder kept.
  testing::install_fixture::write_all(instance / "servers.dat", "servers, later");
  install_again("1.20.1.kept-2");
  EXPECT_EQ(read_all(profile_dir("1.20.1.kept-2") / "instance" / "servers.dat"), "servers, later");
  // The second move must not write over or merge into the first kept folder.
  EXPECT_EQ(read_all(kept / "saves" / "Base" / "level.dat"), level);

  // An install that fails after the move names the kept folder in its error.
  testing::install_fixture::write_all(instance / "servers.dat", "servers, third");
  testing::install_fixture::write_all(list, text);
  FakeResponse bad = client_response();
  // The size stays right and the digest does not, so the job fails after the old folder has been
  // moved aside.
  bad.body[5] = '!';
  server.on("GET", "/client/1\\.20\\.1\\.jar", bad);
  ASSERT_TRUE(start("1.20.1", "vanilla", "").ok);
  ASSERT_TRUE(wait_for_job());
  ASSERT_EQ(status().phase, "error");
  const std::string words = " The files that were already in its folder were kept in " +
                            profile_dir("1.20.1.kept-3").string() + ".";
  ASSERT_TRUE(status().error);
  // The reason for the failure comes first and the sentence about the kept folder is added at the
  // end, in the status and the notification alike.
  EXPECT_TRUE(status().error->ends_with(words)) << *status().error;
  EXPECT_TRUE(notifications().front().message.ends_with(words)) << notifications().front().message;
  EXPECT_EQ(read_all(profile_dir("1.20.1.kept-3") / "instance" / "servers.dat"), "servers, third");
  // The failed install removes its own new folder, while the kept one beside it stays.
  EXPECT_FALSE(fs::exists(profile_dir("1.20.1")));
}

TEST_F(InstallJobTest, CleanUpNeverDeletesAFolderAnotherProfileLivesIn) {
  // A Fabric entry whose folder is gone matches the request; a Quilt profile
  // with the same job id lives in versions/1.20.1-0_15_11.
  storage::InstalledVersion stale{"1.20.1-0_15_11",
                                  "1.20.1",
                                  "fabric",
                                  "0.15.11",
                                  "1.20.1 Fabric",
                                  "100",
                                  (data_dir_ / "gone").string()};
  // Both entries have the same id, because the id leaves out the loader. What sets them apart is
  // the loader and the folder, so a clean-up that worked by id alone would hit the wrong one.
  storage::InstalledVersion quilt{"1.20.1-0_15_11",
                                  "1.20.1",
                                  "quilt",
                                  "0.15.11",
                                  "1.20.1 Quilt",
                                  "90",
                                  profile_dir("1.20.1-0_15_11").string()};
  // The Quilt folder stands exactly where the Fabric install would put its own.
  testing::install_fixture::write_all(profile_dir("1.20.1-0_15_11") / "quilt-profile.json", "{}");
  ASSERT_TRUE(storage::update_installed_versions(
      data_dir_,
      [&](storage::InstalledVersions& s) -> std::expected<storage::UpdateOutcome, std::string> {
        s.versions = {stale, quilt};
        return storage::UpdateOutcome::Save;
      }));
  ASSERT_TRUE(start("1.20.1", "fabric", "0.15.11").ok);
  ASSERT_TRUE(wait_for_job());
  // Once the stale Fabric entry is dropped, the id still belongs to the Quilt profile, whose
  // folder exists, so the job refuses.
  EXPECT_EQ(status().error, "This version is already installed.");
  EXPECT_TRUE(fs::exists(profile_dir("1.20.1-0_15_11") / "quilt-profile.json"));
  auto st = store();
  // The stale entry is gone although the job ended in an error: dropping it is saved on its own
  // and not undone by the refusal.
  ASSERT_EQ(st.versions.size(), 1u);
  EXPECT_EQ(st.versions[0].loader_id, "quilt");
}

}  // namespace
}  // namespace velmora::versions
