// Content installs through the commands, against the fake stores: the job's
// statuses and notifications, dependencies, hashes and hostile names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "content_fixture.hpp"
#include "core/app_handle.hpp"
#include "mods/content_install.hpp"
#include "mods/mod_install_status.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Parses a recorded store answer from the shared fixtures folder, whose path is set at compile
// time. A missing file makes the parse throw, so a test cannot run on empty data by mistake.
nlohmann::json fixture(const std::string& name) {
  std::ifstream in(std::string(VELMORA_SHARED_FIXTURES) + "/peer-content/" + name);
  return nlohmann::json::parse(in);
}

// Adds the store set-up with the real records that two of the tests below share; the others
// register their own projects.
class ContentInstallTest : public ContentTest {
 protected:
  // Chunky (real record) requires Fabric API by project id (real records).
  void serve_chunky_with_fabric_api() {
    // Registered under the project id, because the install asks by id: the request checked later
    // goes to /v2/project/fALzjamp/version.
    fakes.add_modrinth_versions("fALzjamp", fixture("mr-versions-chunky-fabric-1.21.1.json"),
                                "chunky");
    fakes.add_modrinth_versions("P7dR8mSH", fixture("mr-versions-fabric-api-1.21.json"),
                                "fabric-api");
  }
};

TEST_F(ContentInstallTest, ModrinthModWithRequiredDependencyInstallsBoth) {
  serve_chunky_with_fabric_api();
  const auto profile = add_profile("fab");
  auto started =
      call("start_profile_mod_install", install_request("fab", "modrinth", "fALzjamp", "Chunky"));
  // An ok answer means no more than that the job was started. Its outcome has to be read from the
  // status after wait_for_job.
  ASSERT_TRUE(started.ok) << started.text;
  const auto status = wait_for_job();
  EXPECT_EQ(status.phase, "completed") << status.error.value_or("");
  EXPECT_EQ(status.step, "Content installed");
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.progress, 1.0f);

  // The newest fitting Fabric API build (1.21.1, not the 1.21-only ones).
  EXPECT_EQ(files_in(folder(profile, "mods")),
            (std::vector<std::string>{"Chunky-1.4.16.jar", "fabric-api-0.116.7+1.21.1.jar"}));
  const auto entries = stored(profile);
  ASSERT_EQ(entries.size(), 2u);
  // Collected in a set so that the order of the stored entries does not matter. An id is made of
  // source, project and version, joined by colons.
  std::set<std::string> ids;
  for (const auto& e : entries) ids.insert(e.id);
  EXPECT_EQ(ids,
            (std::set<std::string>{"modrinth:fALzjamp:dPliWter", "modrinth:P7dR8mSH:m6zu1K31"}));
  // The loop would pass silently if no entry matched, but the id check above has already proved
  // that this project is there.
  for (const auto& e : entries) {
    if (e.project_id == "P7dR8mSH") {
      EXPECT_EQ(e.title, "[1.21.1] Fabric API 0.116.7+1.21.1");
    }
  }

  const auto notes = notifications();
  ASSERT_FALSE(notes.empty());
  // The notification at the front is about the requested project, not about the dependency
  // installed along with it.
  EXPECT_EQ(notes.front().id, "content-install-fALzjamp-dPliWter");
  EXPECT_EQ(notes.front().title, "Chunky installed");
  EXPECT_EQ(notes.front().message, "Chunky was added to this profile.");
  EXPECT_EQ(notes.front().level, "success");

  // The launcher asked for Fabric builds of the profile's game version.
  bool asked = false;
  // The query is checked inside the loop, so the flag is needed: without it the test would also
  // pass if the request had not been made.
  for (const auto& r : fakes.server.requests()) {
    if (r.path == "/v2/project/fALzjamp/version") {
      asked = true;
      // Decoded, this reads game_versions=["1.21.1"] and loaders=["fabric"], two JSON lists in
      // percent encoding.
      EXPECT_EQ(r.query, "game_versions=%5B%221.21.1%22%5D&loaders=%5B%22fabric%22%5D");
    }
  }
  EXPECT_TRUE(asked);
}

TEST_F(ContentInstallTest, RequestedProjectAlreadyRecordedIsReturnedWithoutDownloads) {
  serve_chunky_with_fabric_api();
  const auto profile = add_profile("fab");
  ASSERT_TRUE(
      call("start_profile_mod_install", install_request("fab", "modrinth", "fALzjamp", "Chunky"))
          .ok);
  ASSERT_EQ(wait_for_job().phase, "completed");
  // Forgets the requests of the first install, so the check for an empty list below covers the
  // second one alone.
  fakes.server.clear_requests();
  ASSERT_TRUE(
      call("start_profile_mod_install", install_request("fab", "modrinth", "fALzjamp", "Chunky"))
          .ok);
  EXPECT_EQ(wait_for_job().phase, "completed");
  // The second job still ends as completed, but it asked the store for neither the version lists
  // nor the files.
  EXPECT_TRUE(fakes.server.requests().empty());
  EXPECT_EQ(files_in(folder(profile, "mods")).size(), 2u);
}

TEST_F(ContentInstallTest, CurseForgeDiamondInstallsEveryJarOnceAndACycleIsNoError) {
  const auto profile = add_profile("fab");
  // 100 needs 200 and 300, both need 400; 500 and 600 need each other.
  fakes.add_curseforge_project(fakes.curseforge_project(100, "Top", "top"),
                               {fakes.curseforge_file(100, 1100, "top.jar", {200, 300})});
  fakes.add_curseforge_project(fakes.curseforge_project(200, "Left", "left"),
                               {fakes.curseforge_file(200, 1200, "left.jar", {400})});
  // The empty last argument leaves this project without an author; the check for "Unknown" below
  // depends on it.
  fakes.add_curseforge_project(fakes.curseforge_project(300, "Right", "right", {}),
                               {fakes.curseforge_file(300, 1300, "right.jar", {400})});
  // The file id 2005 shows how the CDN path is split: 2005 / 1000 gives 2 and the remainder is 5,
  // without leading zeros, hence /cdn/files/2/5/base.jar below.
  fakes.add_curseforge_project(fakes.curseforge_project(400, "Base", "base"),
                               {fakes.curseforge_file(400, 2005, "base.jar")});
  fakes.add_curseforge_project(fakes.curseforge_project(500, "Ping", "ping"),
                               {fakes.curseforge_file(500, 1500, "ping.jar", {600})});
  fakes.add_curseforge_project(fakes.curseforge_project(600, "Pong", "pong"),
                               {fakes.curseforge_file(600, 1600, "pong.jar", {500})});

  // The source is written in mixed case here and in lower case for the second install. Both are
  // accepted, and the stored id begins with the lower-case form.
  ASSERT_TRUE(
      call("start_profile_mod_install", install_request("fab", "CurseForge", "100", "Top")).ok);
  auto status = wait_for_job();
  ASSERT_EQ(status.phase, "completed") << status.error.value_or("");
  EXPECT_EQ(files_in(folder(profile, "mods")),
            (std::vector<std::string>{"base.jar", "left.jar", "right.jar", "top.jar"}));
  int base_downloads = 0;
  // One pass does two jobs: it counts the downloads of base.jar and checks that the requests to
  // the store's API carry the key.
  for (const auto& r : fakes.server.requests()) {
    if (r.path == "/cdn/files/2/5/base.jar") ++base_downloads;
    if (r.path.starts_with("/v1/")) {
      EXPECT_EQ(r.header("x-api-key"), std::string(ContentFakes::kApiKey));
    }
  }
  // Both left and right name project 400, so an install that did not remember what it had already
  // handled would fetch this jar twice.
  EXPECT_EQ(base_downloads, 1);
  for (const auto& e : stored(profile)) {
    if (e.project_id == "300") {
      EXPECT_EQ(e.author, "Unknown");
    }
    if (e.project_id == "400") {
      EXPECT_EQ(e.id, "curseforge:400:2005");
      EXPECT_EQ(e.loaders, std::vector<std::string>{"fabric"});
      EXPECT_EQ(e.game_versions, std::vector<std::string>{"1.21.1"});
    }
  }

  // Starting at 500 leads to 600 and from there back to 500. The job has to notice that 500 is
  // already being handled, or it would not end.
  ASSERT_TRUE(
      call("start_profile_mod_install", install_request("fab", "curseforge", "500", "Ping")).ok);
  status = wait_for_job();
  ASSERT_EQ(status.phase, "completed") << status.error.value_or("");
  const auto names = files_in(folder(profile, "mods"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "ping.jar"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "pong.jar"), 1);
  // The four entries of the first install are still recorded, and ping and pong bring the number
  // to 4 + 2 = 6.
  EXPECT_EQ(stored(profile).size(), 6u);
}

TEST_F(ContentInstallTest, FailuresLeaveTheProfileAsItWas) {
  const auto profile = add_profile("fab");
  // The listing runs before the state file is read, so whatever it writes there is already part of
  // the text that the cases are compared with.
  ASSERT_TRUE(call("get_profile_installed_mods", R"({"profileId":"fab","contentType":"mod"})").ok);
  const std::string state_before = read_all(mods::content_state_path(profile.install_dir));

  // A dependency with only Forge builds, a published hash that does not
  // match, a file that is not a zip, a hostile file name, a 404 dependency.
  auto forge_only =
      fakes.modrinth_version("forgeonly", "f1", "Forge Only", "2024-01-01", {}, {"forge"});
  fakes.add_modrinth_versions("forgeonly", nlohmann::json::array({forge_only}));
  // This dependency pair names a project and no version, so the job has to choose a build itself
  // and finds none for Fabric.
  fakes.add_modrinth_versions(
      "needsforge",
      nlohmann::json::array({fakes.modrinth_version("needsforge", "n1", "Needs", "2024-01-01",
                                                    {{std::string("forgeonly"), std::nullopt}})}));
  auto bad_hash = fakes.modrinth_version("badhash", "b1", "Bad", "2024-01-01");
  // 128 hex digits are the right length for a SHA-512, so the install fails on the value of the
  // hash and not on its form.
  bad_hash["files"][0]["hashes"]["sha512"] = std::string(128, 'a');
  {
    // Served as is (not rehosted) so its hash stays wrong.
    nlohmann::json list = nlohmann::json::array({bad_hash});
    fakes.server.on("GET", "/v2/project/badhash/version", FakeResponse::json(list.dump()));
  }
  auto not_zip = fakes.modrinth_version("notzip", "z1", "NotZip", "2024-01-01");
  fakes.host_response("data/notzip/z1/file.jar", FakeResponse::text("<html>nope</html>"));
  // Without published hashes there is nothing to compare, so the job gets as far as the check that
  // the file is an archive.
  not_zip["files"][0]["hashes"] = nlohmann::json::object();
  fakes.server.on("GET", "/v2/project/notzip/version",
                  FakeResponse::json(nlohmann::json::array({not_zip}).dump()));
  // Loader and game version fit the profile, so the file name is the one thing left that can make
  // this case fail.
  auto hostile = fakes.modrinth_version("hostile", "h1", "Hostile", "2024-01-01", {}, {"fabric"},
                                        {"1.21.1"}, "../../escape.jar");
  fakes.server.on("GET", "/v2/project/hostile/version",
                  FakeResponse::json(nlohmann::json::array({hostile}).dump()));
  auto looping = fakes.modrinth_version("looping", "r1", "Loop", "2024-01-01");
  FakeResponse redirect = FakeResponse::text("", 302);
  // The address points back at the same file, so following it leads nowhere and the client has to
  // give up with a redirect error.
  redirect.headers = {{"Location", "/cdn/data/looping/r1/file.jar"}};
  fakes.host_response("data/looping/r1/file.jar", redirect);
  fakes.server.on("GET", "/v2/project/looping/version",
                  FakeResponse::json(nlohmann::json::array({looping}).dump()));
  // The reverse of needsforge: this pair has a version id and no project id, so the version itself
  // is looked up and the store answers 404.
  fakes.add_modrinth_versions(
      "missingdep",
      nlohmann::json::array({fakes.modrinth_version("missingdep", "m1", "Missing", "2024-01-01",
                                                    {{std::nullopt, std::string("gone")}})}));

  // Holds the start of the error text and not all of it, because some messages go on with a URL
  // that contains the fake server's address.
  struct Case {
    const char* project;
    const char* expected_start;
  } cases[] = {
      {"needsforge", "No compatible mod build was found for this profile."},
      {"badhash", "Downloaded file SHA-512 mismatch"},
      {"notzip", "The downloaded file notzip-z1.jar is not a valid mod archive."},
      {"hostile", "Refusing unsafe content file name: ../../escape.jar"},
      {"missingdep", "HTTP status client error (404 Not Found) for url ("},
      {"looping", "error following redirect for url ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    // The cases share one profile and its notifications add up, so the number is taken afresh
    // before each install and must grow by exactly one.
    const auto before = notifications().size();
    ASSERT_TRUE(
        call("start_profile_mod_install", install_request("fab", "modrinth", c.project, "X")).ok);
    const auto status = wait_for_job();
    EXPECT_EQ(status.phase, "error");
    EXPECT_EQ(status.step, "Content install failed");
    ASSERT_TRUE(status.error.has_value());
    EXPECT_TRUE(status.error->starts_with(c.expected_start)) << *status.error;
    EXPECT_TRUE(files_in(folder(profile, "mods")).empty());
    // Compared as text with the state from before the first case, so one case that leaves an entry
    // behind would also fail the cases after it.
    EXPECT_EQ(read_all(mods::content_state_path(profile.install_dir)), state_before);
    EXPECT_FALSE(fs::exists(fs::path(profile.install_dir) / "escape.jar"));
    ASSERT_EQ(notifications().size(), before + 1);
    EXPECT_EQ(notifications().front().title, "Content install failed");
  }
}

TEST_F(ContentInstallTest, RequestChecksEndTheJobWithThePartsTexts) {
  add_profile("fab");
  add_profile("plain", "vanilla");
  // The first four cases are refused for what the request says: profile, loader, source or content
  // type. The resource pack passes those checks and fails at the store, which has no project x.
  struct Case {
    std::string args;
    std::string queued_step;
    std::string error;
  } cases[] = {
      {install_request("nope", "modrinth", "x", "X"), "Queued mod install",
       "Installed version not found."},
      {install_request("plain", "modrinth", "x", "X"), "Queued mod install",
       "vanilla profiles do not support the built-in mod manager."},
      {install_request("fab", "github", "x", "X"), "Queued mod install",
       "This content source is not available yet."},
      {install_request("fab", "modrinth", "x", "X", "shaders"), "Queued mod install",
       "Unsupported content type."},
      {install_request("fab", "modrinth", "x", "X", "resourcepack"), "Queued pack install",
       "HTTP status client error (404 Not Found) for url ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The start succeeds even for a profile that does not exist. The refusal arrives later as the
    // error of the job, so the caller has to watch the status.
    ASSERT_TRUE(call("start_profile_mod_install", c.args).ok);
    const auto status = wait_for_job();
    EXPECT_EQ(status.phase, "error");
    EXPECT_TRUE(status.error.value_or("").starts_with(c.error)) << status.error.value_or("");
  }
  // Without a key CurseForge is refused inside the job.
  set_env("VELMORA_CURSEFORGE_API_KEY", std::nullopt);
  // The name in capitals is still recognised as CurseForge, so the error is about the missing key
  // and not about an unknown source.
  ASSERT_TRUE(call("start_profile_mod_install", install_request("fab", "CURSEFORGE", "1", "X")).ok);
  EXPECT_EQ(wait_for_job().error, "CurseForge is not configured for this launcher build.");
}

TEST_F(ContentInstallTest, OneJobAtATimeAndControlsNeedARunningJob) {
  const auto profile = add_profile("fab");
  // Nothing has been started yet, so the three controls have to answer with the same refusal.
  for (const char* cmd : {"pause_mod_install", "resume_mod_install", "cancel_mod_install"}) {
    auto r = call(cmd);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "No content install is running.");
  }
  // A slow file keeps the first install running.
  auto slow = fakes.modrinth_version("slow", "s1", "Slow", "2024-01-01");
  fakes.add_modrinth_versions("slow", nlohmann::json::array({slow}));
  // More than 200,000 bytes sent 1,000 at a time every 20 ms take about four seconds, which leaves
  // time to try a second install, a pause and a cancel while the job runs.
  FakeResponse dripping = FakeResponse::text(fabric_jar("slow") + std::string(200000, 'x'));
  dripping.drip_chunk = 1000;
  dripping.drip_interval = std::chrono::milliseconds(20);
  fakes.host_response("data/slow/s1/slow-s1.jar", dripping);

  ASSERT_TRUE(
      call("start_profile_mod_install", install_request("fab", "modrinth", "slow", "Slow")).ok);
  auto second =
      call("start_profile_mod_install", install_request("fab", "modrinth", "slow", "Slow"));
  // Unlike a bad request, a second install is refused by the command itself, so no job is started
  // for it.
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text, "Another content install is already in progress.");
  // The update command goes through the same gate as the installs, so it is refused with the same
  // text.
  auto update = call("update_profile_installed_mods", R"({"profileId":"fab","contentType":"mod"})");
  EXPECT_EQ(update.text, "Another content install is already in progress.");

  ASSERT_TRUE(call("pause_mod_install").ok);
  // A stage report the job sent just before it saw the pause may land after
  // the pause's own status; the download then reports the pause itself.
  const auto paused_step = [&] { return app->states().mod_install->status->snapshot()->step; };
  // Waits up to 500 times 10 ms, about five seconds, for the paused step to show; the check below
  // then decides.
  for (int i = 0; i < 500 && paused_step() != "Paused by user"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(paused_step(), "Paused by user");
  ASSERT_TRUE(call("resume_mod_install").ok);
  ASSERT_TRUE(call("cancel_mod_install").ok);
  const auto status = wait_for_job();
  // A cancelled job has a phase of its own and carries no error text, so it can be told apart from
  // a failed one.
  EXPECT_EQ(status.phase, "cancelled");
  EXPECT_EQ(status.step, "Install cancelled");
  EXPECT_FALSE(status.error.has_value());
  EXPECT_FALSE(status.active);
  // A cancel is the user's own choice, so it must not be announced as a failed install.
  for (const auto& n : notifications())
    EXPECT_EQ(n.id.find("content-install-error"), std::string::npos);
  // A name ending in .part would be an unfinished download left behind by the cancel.
  for (const auto& name : files_in(folder(profile, "mods")))
    EXPECT_FALSE(name.ends_with(".part")) << name;
  // The gate is open again at once.
  EXPECT_TRUE(
      call("start_profile_mod_install", install_request("fab", "modrinth", "nothing", "N")).ok);
  // The project is not registered, so this job cannot succeed; what counts is that it was
  // admitted. It is waited for so that it does not run on into the fixture's teardown.
  wait_for_job();
}

TEST_F(ContentInstallTest, ShaderPackBringsTheShaderRuntimeOnceAPackIsEnabled) {
  const auto fabric = add_profile("fab");
  const auto forge = add_profile("frg", "forge");
  fakes.add_modrinth_versions(
      "YL57xq9U",
      nlohmann::json::array({fakes.modrinth_version("YL57xq9U", "iris1", "Iris 1.8", "2024-05-01",
                                                    {{std::string("sodiumid"), std::nullopt}})}),
      "iris");
  fakes.add_modrinth_versions("sodiumid", nlohmann::json::array({fakes.modrinth_version(
                                              "sodiumid", "sod1", "Sodium 0.6", "2024-05-01")}));
  fakes.add_modrinth_versions("oculusid",
                              nlohmann::json::array({fakes.modrinth_version(
                                  "oculusid", "oc1", "Oculus", "2024-05-01", {}, {"forge"})}),
                              "oculus");
  // The pack lists iris and optifine as its loaders, not fabric. It is still found, because the
  // version query for shaders leaves the loader out.
  auto pack = fakes.modrinth_version("packid", "p1", "Pack", "2024-01-01", {}, {"iris", "optifine"},
                                     {"1.21.1"}, "Pack.zip");
  fakes.add_modrinth_versions("packid", nlohmann::json::array({pack}));

  // The first pack: no enabled pack yet, so the runtime is left for later.
  ASSERT_TRUE(call("start_profile_mod_install",
                   install_request("fab", "modrinth", "packid", "Pack", "shader"))
                  .ok);
  ASSERT_EQ(wait_for_job().phase, "completed");
  EXPECT_EQ(files_in(folder(fabric, "shaderpacks")), std::vector<std::string>{"Pack.zip"});
  EXPECT_TRUE(files_in(folder(fabric, "mods")).empty());

  // The next check (as the launch makes it) installs iris with its
  // dependency; a retried download is told to the caller (the launch log).
  auto failed_once = std::make_shared<std::atomic<bool>>(false);
  const std::string iris_url = fakes.cdn_url() + "/data/YL57xq9U/iris1/YL57xq9U-iris1.jar";
  // Fetches the jar before its route is replaced, so the second attempt can serve the very bytes
  // that the version record describes.
  util::HttpRequest get;
  get.url = iris_url;
  const auto served = (*core::content_http_client())->send_checked(get);
  ASSERT_TRUE(served) << served.error();
  const std::string iris_bytes = served->body;
  fakes.server.on("GET", "/cdn/data/YL57xq9U/iris1/.*",
                  [failed_once, iris_bytes](const RecordedRequest&) {
                    // exchange returns the old value: false on the first request, which gets the
                    // 503, and true from then on, which gets the jar.
                    if (!failed_once->exchange(true)) return FakeResponse::text("busy", 503);
                    return FakeResponse::text(iris_bytes);
                  });
  std::vector<std::string> retries;
  auto changed = mods::ensure_shader_runtime(fabric, [&](transfer::ProgressUpdate u) {
    if (u.phase == "retrying") retries.push_back(u.step);
  });
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_TRUE(*changed);
  // Exactly one retry is expected: the first attempt at iris met the 503 and the second succeeded.
  // The dependency was fetched without one.
  EXPECT_EQ(retries, std::vector<std::string>{
                         "Retrying download of YL57xq9U-iris1.jar (attempt 2 of 3) after: HTTP "
                         "status server error (503 Service Unavailable) for url (" +
                         iris_url + ")"});
  EXPECT_EQ(files_in(folder(fabric, "mods")),
            (std::vector<std::string>{"YL57xq9U-iris1.jar", "sodiumid-sod1.jar"}));
  // Starts as false, so a missing entry fails the test just as a wrong title does.
  bool titled = false;
  for (const auto& e : stored(fabric)) {
    if (e.project_id == "YL57xq9U") {
      // The store calls this build "Iris 1.8"; for a runtime it installs itself, the launcher
      // records its own title and description.
      titled = e.title == "Shader Runtime" && e.description == "Launcher-managed shader runtime";
    }
  }
  EXPECT_TRUE(titled);
  fakes.server.clear_requests();
  // False means that nothing had to change. The empty request list below shows that this was
  // decided without asking the store.
  EXPECT_EQ(mods::ensure_shader_runtime(fabric), false);
  EXPECT_TRUE(fakes.server.requests().empty());

  // Disabled by the user: moved back; with a conflicting file: refused.
  ASSERT_TRUE(call("toggle_profile_mod",
                   R"({"profileId":"fab","modId":"modrinth:YL57xq9U:iris1","enabled":false})")
                  .ok);
  EXPECT_EQ(mods::ensure_shader_runtime(fabric), true);
  EXPECT_TRUE(fs::exists(folder(fabric, "mods") / "YL57xq9U-iris1.jar"));

  // Forge gets oculus.
  write_all(folder(forge, "shaderpacks") / "Local.zip", make_zip({{"shaders/a.fsh", "x"}}));
  // The pack was written straight into the folder, so a pack that no install command brought also
  // counts as enabled.
  EXPECT_EQ(mods::ensure_shader_runtime(forge), true);
  EXPECT_EQ(files_in(folder(forge, "mods")), std::vector<std::string>{"oculusid-oc1.jar"});
  // A vanilla profile with an enabled pack has no runtime to offer.
  const auto plain = add_profile("plain", "vanilla");
  write_all(folder(plain, "shaderpacks") / "Local.zip", "x");
  // The missing runtime is reported as an error, not as false, which would mean that nothing
  // needed to be done.
  EXPECT_EQ(mods::ensure_shader_runtime(plain).error(),
            "This loader does not have a built-in shader runtime installer yet.");
}

TEST_F(ContentInstallTest, DownloadProgressStaysAtTheStartWhileTheSizeIsUnknown) {
  // Chunked without Content-Length: the start value for every chunk; with a
  // stated size the position moves through the band to its end.
  const std::string body(300000, 'z');
  FakeResponse unknown = FakeResponse::text(body);
  unknown.no_content_length = true;
  unknown.drip_chunk = 50000;
  unknown.drip_interval = std::chrono::milliseconds(2);
  const std::string unknown_url = fakes.cdn_url() + "/unknown.jar";
  fakes.host_response("unknown.jar", unknown);
  // A copy of the first answer, so both send the same 300,000 bytes in chunks of 50,000 and differ
  // in nothing but the stated size.
  FakeResponse known = unknown;
  known.no_content_length = false;
  const std::string known_url = fakes.cdn_url() + "/known.jar";
  fakes.host_response("known.jar", known);

  auto client = core::content_http_client();
  ASSERT_TRUE(client);
  const transfer::TransferControl control;
  // The band runs from 0.24 to 0.9. With a known size the last update has to reach 0.9; without
  // one there is no share to work out, so the value stays at 0.24.
  for (const bool sized : {false, true}) {
    SCOPED_TRACE(sized ? "known size" : "unknown size");
    std::vector<transfer::ProgressUpdate> seen;
    const fs::path target = data_dir / (sized ? "known.jar" : "unknown.jar");
    ASSERT_TRUE(mods::download_content_file(
        **client, sized ? known_url : unknown_url, target, control, 0.24f, 0.9f, "Downloading X",
        [&](transfer::ProgressUpdate u) { seen.push_back(std::move(u)); }));
    // Has to hold before seen.back() is used below, which must not be called on an empty list.
    ASSERT_FALSE(seen.empty());
    for (const auto& u : seen) {
      EXPECT_EQ(u.phase, "downloading");
      EXPECT_GT(u.downloaded_bytes, 0u);
      if (!sized) {
        EXPECT_FALSE(u.total_bytes.has_value());
        EXPECT_FLOAT_EQ(u.progress, 0.24f) << u.downloaded_bytes;
      }
    }
    // The byte count keeps growing to the full 300,000 in both runs, so a caller can show movement
    // even when the progress value stands still.
    EXPECT_EQ(seen.back().downloaded_bytes, body.size());
    EXPECT_FLOAT_EQ(seen.back().progress, sized ? 0.9f : 0.24f);
  }
}

TEST_F(ContentInstallTest, ControlsCannotOverwriteAJobThatHasJustFinished) {
  // The moment between a job's final status and the clearing of its flags:
  // a pause, resume or cancel then finds no job and leaves the outcome alone.
  auto& m = *app->states().mod_install;
  for (const char* cmd : {"pause_mod_install", "resume_mod_install", "cancel_mod_install"}) {
    SCOPED_TRACE(cmd);
    // Takes the job's place directly, with no worker behind it, so the short moment under test
    // stays open for as long as the checks need.
    auto ticket = m.job->admit("busy");
    ASSERT_TRUE(ticket);
    mods::ModInstallStatus done;
    done.phase = "completed";
    done.step = "Content installed";
    done.progress = 1.0f;
    // Sets the final status while the ticket is still held; finish is not called until the checks
    // are done.
    m.job->if_current(*ticket, [&] { (void)mods::set_mod_install_status(m.status, done); });
    auto r = call(cmd);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "No content install is running.");
    // The refused command must leave no trace: the outcome stays completed and neither flag is
    // set.
    EXPECT_EQ(m.status->snapshot()->phase, "completed");
    EXPECT_FALSE(m.paused->load());
    EXPECT_FALSE(m.cancelled->load());
    // Gives the place back. Without this the next round could not be admitted, because one job at
    // a time is allowed.
    m.job->finish(*ticket);
  }
}

}  // namespace
}  // namespace velmora::testing
