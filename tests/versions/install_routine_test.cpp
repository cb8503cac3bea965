// The pieces of a version install on their own: Mojang metadata records,
// path and naming rules, loader addresses, the legacy Forge archive reader,
// the installer process and the routine's progress reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/network.hpp"
#include "core/status_cell.hpp"
#include "install_fixture.hpp"
#include "storage/settings.hpp"
#include "util/json.hpp"
#include "versions/forge_installer.hpp"
#include "versions/install_folder.hpp"
#include "versions/install_job.hpp"
#include "versions/install_routine.hpp"
#include "versions/install_status.hpp"
#include "versions/mojang_meta.hpp"

namespace velmora::versions {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::install_fixture::make_zip;
using testing::install_fixture::read_all;
using testing::install_fixture::write_all;

// Covers the two Mojang records. Unknown keys are skipped at the levels tried here (top level,
// `latest`, version entry), while a missing required key fails the whole read, so a new field from
// the service does no harm but a renamed one shows up as an error.
TEST(InstallMojangMeta, RecordsReadStrictlyAndIgnoreOtherKeys) {
  auto ok = json::from_text<MojangManifest>(
      R"({"extra":1,"latest":{"release":"r","snapshot":"s","x":2},"versions":[{"id":"1.20.1","type":"release","url":"u","releaseTime":"t","sha1":"z"}]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->versions[0].release_time, "t");
  // An empty version list is a valid manifest, not a missing field.
  EXPECT_TRUE(json::from_text<MojangManifest>(
      R"({"latest":{"release":"r","snapshot":"s"},"versions":[]})"));

  struct Case {
    const char* doc;
    const char* error;  // nullptr: reads, "" for no client
  };
  for (
      const Case& c : {
          Case{
              R"({"latest":{"release":"r","snapshot":"s"},"versions":[{"id":"a","type":"b","url":"c"}]})",
              "missing field `releaseTime`"},
      }) {
    auto r = json::from_text<MojangManifest>(c.doc);
    ASSERT_FALSE(r);
    // Matches on a part of the message, because the reader adds the position after the text
    // compared here.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // With `error` set the document must fail and the other two fields are not looked at. Without
  // it, `has_client` and `size` describe the record that was read.
  struct DetailCase {
    const char* doc;
    std::optional<std::string> error;
    bool has_client;
    std::optional<std::uint64_t> size;
  };
  // An absent client and a null client both read as no client, and a null size reads like an
  // absent one. Bad numbers are refused, not dropped: -1 is an integer with an invalid value, 1.5
  // is already the wrong type. The missing-field position is the end of the object: `{"id":"x"}`
  // is ten characters long, hence column 10.
  for (const DetailCase& c : {
           DetailCase{R"({"downloads":{"client":{"url":"u","size":5}},"rest":[1]})", std::nullopt,
                      true, 5},
           DetailCase{R"({"downloads":{}})", std::nullopt, false, std::nullopt},
           DetailCase{R"({"downloads":{"client":null}})", std::nullopt, false, std::nullopt},
           DetailCase{R"({"downloads":{"client":{"url":"u","size":null}}})", std::nullopt, true,
                      std::nullopt},
           DetailCase{R"({"id":"x"})", "missing field `downloads` at line 1 column 10", false,
                      std::nullopt},
           DetailCase{R"({"downloads":{"client":{"url":"u","size":-1}}})",
                      "invalid value: integer `-1`", false, std::nullopt},
           DetailCase{R"({"downloads":{"client":{"url":"u","size":1.5}}})",
                      "invalid type: floating point `1.5`", false, std::nullopt},
       }) {
    SCOPED_TRACE(c.doc);
    auto r = json::from_text<MojangVersionDetails>(c.doc);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(*c.error), std::string::npos) << r.error();
      // A failed result holds no record, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->downloads.client.has_value(), c.has_client);
    // `client` is an optional and may be dereferenced only when the document had one.
    if (c.has_client) {
      EXPECT_EQ(r->downloads.client->size, c.size);
    }
  }
}

// Gives these tests their own suite name on top of the shared service fixture, which supplies the
// local `server`.
class InstallMetaFetch : public testing::InstallServiceTest {};

TEST_F(InstallMetaFetch, NotFoundManifestNamesStatusAndAddress) {
  // The body "gone" must not turn up in the error; the expected text below is built from status
  // and address alone.
  server.on("GET", "/mc/game/version_manifest_v2.json", FakeResponse::text("gone", 404));
  auto client = core::versions_http_client();
  ASSERT_TRUE(client);
  auto r = fetch_version_manifest(*client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP status client error (404 Not Found) for url (" + server.url() +
                           "/mc/game/version_manifest_v2.json)");
}

// A request has two identities. The queued id names the loader and turns both dots and dashes of
// the loader version into underscores; the job id leaves the loader name out and turns only the
// dots. Forge 1.20.1-47.2.0 thus gives `1_20_1_47_2_0` in the first and `1_20_1-47_2_0` in the
// second.
TEST(InstallNames, IdentitiesPathsAndAddresses) {
  struct Case {
    versions::InstallRequest r;
    const char* queued_id;
    const char* queued_name;
    const char* job_id;
    const char* job_name;
  };
  // Vanilla ignores its loader version, here "x", in all four results. A loader without a known
  // display name, such as liteloader, appears as it was written. Job names leave the loader
  // version out, queued names keep it.
  for (const Case& c : {
           Case{{"1.20.1", "vanilla", "x"}, "1.20.1-vanilla", "1.20.1 Vanilla", "1.20.1", "1.20.1"},
           Case{{"1.20.1", "fabric", "0.15.11"},
                "1.20.1-fabric-0_15_11",
                "1.20.1 Fabric 0.15.11",
                "1.20.1-0_15_11",
                "1.20.1 Fabric"},
           Case{{"1.20.4", "neoforge", "20.4.190"},
                "1.20.4-neoforge-20_4_190",
                "1.20.4 NeoForge 20.4.190",
                "1.20.4-20_4_190",
                "1.20.4 NeoForge"},
           Case{{"1.20.1", "forge", "1.20.1-47.2.0"},
                "1.20.1-forge-1_20_1_47_2_0",
                "1.20.1 Forge 1.20.1-47.2.0",
                "1.20.1-1_20_1-47_2_0",
                "1.20.1 Forge"},
           Case{{"1.20.1", "liteloader", "1"},
                "1.20.1-liteloader-1",
                "1.20.1 liteloader 1",
                "1.20.1-1",
                "1.20.1 liteloader"},
       }) {
    EXPECT_EQ(queued_profile_id(c.r), c.queued_id);
    EXPECT_EQ(queued_display_name(c.r), c.queued_name);
    EXPECT_EQ(job_profile_id(c.r), c.job_id);
    EXPECT_EQ(job_display_name(c.r), c.job_name);
  }
  // The version id is used twice, as folder and as file name, so both paths have to change
  // together.
  EXPECT_EQ(version_json_path("/p", "1.20.1"), fs::path("/p/versions/1.20.1/1.20.1.json"));
  EXPECT_EQ(version_jar_path("/p", "1.20.1"), fs::path("/p/versions/1.20.1/1.20.1.jar"));
  EXPECT_EQ(client_download_unavailable(), "Client download is unavailable for this version");
  // Known lower-case ids get their display spelling; anything else comes back unchanged, including
  // a name that is already capitalised.
  for (auto [in, out] : {std::pair{"neoforge", "NeoForge"}, std::pair{"quilt", "Quilt"},
                         std::pair{"liteloader", "liteloader"}, std::pair{"Forge", "Forge"}}) {
    EXPECT_EQ(loader_display_name(in), out);
  }
  // A name counts as plain when it can stand as a single path component: the parent folder, a
  // separator, a leading space and the empty name are refused.
  for (auto [name, plain] :
       {std::pair{"1.20.1", true}, std::pair{"..", false}, std::pair{"a/b", false},
        std::pair{" a", false}, std::pair{"", false}}) {
    EXPECT_EQ(is_plain_path_name(name), plain) << name;
  }
}

// Loaders split into two groups: Forge and NeoForge have an installer address, Fabric and Quilt a
// profile address. Asking for the wrong kind gives nullopt, not an error.
TEST(InstallNames, LoaderAddressesEncodeVersionsAsSegments) {
  // The overrides must be in place before the first address is built, since each expected address
  // below starts with one of these bases.
  testing::ScopedEnv forge("VELMORA_FORGE_MAVEN_URL", "http://f");
  testing::ScopedEnv neo("VELMORA_NEOFORGE_MAVEN_URL", "http://n");
  testing::ScopedEnv fabric("VELMORA_FABRIC_META_URL", "http://fm");
  testing::ScopedEnv quilt("VELMORA_QUILT_META_URL", "http://qm");
  const std::string forge_url =
      "http://f/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";
  // Forge's repository names a build by game and loader version together. The bare 47.2.0 gets the
  // 1.20.1 prefix, and a version that already has it is not prefixed twice, so both spellings give
  // one address.
  EXPECT_EQ(loader_installer_url({"1.20.1", "forge", "47.2.0"}), forge_url);
  EXPECT_EQ(loader_installer_url({"1.20.1", "forge", "1.20.1-47.2.0"}), forge_url);
  EXPECT_EQ(loader_installer_url({"1.20.4", "neoforge", "20.4.190"}),
            "http://n/releases/net/neoforged/neoforge/20.4.190/neoforge-20.4.190-installer.jar");
  // A slash becomes %2F and a question mark %3F, in the folder and in the file name. Left raw, the
  // version would add path segments of its own and start a query string.
  EXPECT_EQ(loader_installer_url({"1.20.1", "neoforge", "../../x?y"}),
            "http://n/releases/net/neoforged/neoforge/..%2F..%2Fx%3Fy/"
            "neoforge-..%2F..%2Fx%3Fy-installer.jar");
  EXPECT_EQ(loader_installer_url({"1.20.1", "fabric", "1"}), std::nullopt);
  // The plus sign of a build suffix is encoded too, as %2B.
  EXPECT_EQ(loader_profile_url({"1.20.1", "fabric", "0.15.11+build/1"}),
            "http://fm/v2/versions/loader/1.20.1/0.15.11%2Bbuild%2F1/profile/json");
  EXPECT_EQ(loader_profile_url({"1.20.1", "quilt", "0.25.0"}),
            "http://qm/v3/versions/loader/1.20.1/0.25.0/profile/json");
  EXPECT_EQ(loader_profile_url({"1.20.1", "forge", "1"}), std::nullopt);
}

TEST(InstallFolder, WriteJsonFileSortsKeysAndReplacesTheFile) {
  // The process id keeps runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("velmora-json-" + std::to_string(::getpid()));
  const fs::path file = dir / "a/b/doc.json";
  // The key `b` occurs twice. The later value wins, so the object is gone from the output and 2
  // remains.
  auto v = json::parse(R"({"b":{"z":1,"y":[{"d":1,"c":2}]},"a":true,"b":2})");
  ASSERT_TRUE(v);
  // The folders `a/b` are not created here; the writer has to make them itself.
  ASSERT_TRUE(write_json_file(file, *v));
  EXPECT_EQ(read_all(file), "{\n  \"a\": true,\n  \"b\": 2\n}");
  // Sorting reaches every depth, including objects inside arrays: `y` moves before `z`, and `c`
  // before `d` within the list element. The second write replaces the earlier document instead of
  // merging with it.
  auto nested = json::parse(R"({"k":{"z":1,"y":[{"d":1,"c":2}]}})");
  ASSERT_TRUE(write_json_file(file, *nested));
  EXPECT_EQ(read_all(file),
            "{\n  \"k\": {\n    \"y\": [\n      {\n        \"c\": 2,\n        \"d\": 1\n      }\n  "
            "  ],\n    \"z\": 1\n  }\n}");
  fs::remove_all(dir);
}

TEST(InstallForge, MavenPathsAndLegacyVersionRule) {
  // Dots in the group become folders, a fourth part is appended as a suffix, and text after `@`
  // replaces the jar extension. A fifth part is dropped: `a.b:c:1.0:x:y@zip` ends in
  // `c-1.0-x.zip`.
  for (auto [name, path] : {std::pair{"a.b:c:1.0", "a/b/c/1.0/c-1.0.jar"},
                            std::pair{"a.b:c:1.0:x", "a/b/c/1.0/c-1.0-x.jar"},
                            std::pair{"a.b:c:1.0@txt", "a/b/c/1.0/c-1.0.txt"},
                            std::pair{"a.b:c:1.0:x:y@zip", "a/b/c/1.0/c-1.0-x.zip"}}) {
    EXPECT_EQ(maven_artifact_path(name), path);
  }
  // Group, artifact and version are the minimum; two parts are an error that quotes the name.
  EXPECT_EQ(maven_artifact_path("a:b").error(), "Invalid library name: a:b");
  // The rule compares the second number of the game version, so 1.12.2 is legacy and 1.13.2 is
  // not. That part must be a whole number: "12a" and an empty part fail, while "+5" still reads as
  // 5.
  for (auto [gv, legacy] :
       {std::pair{"1.12.2", true}, std::pair{"1.7.10", true}, std::pair{"1.12", true},
        std::pair{"1.+5.1", true}, std::pair{"1.13.2", false}, std::pair{"1.20.1", false},
        std::pair{"1.12a", false}, std::pair{"b1.7.3", false}, std::pair{"1.", false}}) {
    EXPECT_EQ(is_legacy_forge({gv, "forge", "1"}), legacy) << gv;
  }
  // The game version alone does not decide; the loader has to be Forge as well.
  EXPECT_FALSE(is_legacy_forge({"1.12.2", "neoforge", "1"}));
}

// Shares a sandboxed profile folder and installer file among the Forge tests. `dir()` only names
// the folder, so a test that needs it to exist must create it.
class InstallForgeFiles : public testing::SandboxTest {
 protected:
  fs::path dir() { return root() / "profile"; }
  // Always writes to the same path, so a later call replaces the previous installer. Finish with
  // one archive before making the next.
  fs::path jar(const std::string& bytes) {
    write_all(root() / "installer.jar", bytes);
    return root() / "installer.jar";
  }
};

TEST_F(InstallForgeFiles, VersionJsonCandidatesInOrder) {
  for (const char* folder : {"1.20.1-forge-47.2.0", "1.20.1-Forge-x", "neoforge-1"}) {
    fs::create_directories(dir() / "versions" / folder);
  }
  write_all(dir() / "versions/1.20.1-forge-file", "not a folder");
  // The version passed in already has the game prefix, and the two guessed names keep it, giving
  // `1.20.1-forge-1.20.1-47.2.0`. The real folder, `1.20.1-forge-47.2.0`, is found only by
  // scanning `versions`, and comes after the guesses. The differently cased folder, the NeoForge
  // one and the plain file stay out.
  auto c = loader_version_json_candidates(dir(), "forge", "1.20.1", "1.20.1-47.2.0");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], dir() / "versions/1.20.1-forge-1.20.1-47.2.0/1.20.1-forge-1.20.1-47.2.0.json");
  EXPECT_EQ(c[1], dir() / "versions/1.20.1-forge1.20.1-47.2.0/1.20.1-forge1.20.1-47.2.0.json");
  EXPECT_EQ(c[2], dir() / "versions/1.20.1-forge-47.2.0/1.20.1-forge-47.2.0.json");
  EXPECT_TRUE(loader_version_json_candidates(dir(), "vanilla", "1.20.1", "x").empty());

  // Candidates are possible paths and need not exist. The folder is there but holds no JSON yet,
  // so the search fails.
  EXPECT_EQ(find_loader_version_json(dir(), "forge", "1.20.1", "47.2.0").error(),
            "Version metadata for 1.20.1-forge-47.2.0 was not found.");
  // With the third candidate written, the search must pass over the two absent guesses and return
  // it.
  write_all(c[2], "{}");
  EXPECT_EQ(find_loader_version_json(dir(), "forge", "1.20.1", "1.20.1-47.2.0"), c[2]);

  auto flag = core::make_flag();
  // The small count and one-millisecond pause let the wait run out quickly. The Forge metadata
  // written above does not satisfy a NeoForge request.
  auto waited = wait_for_loader_version_json(dir(), {"1.20.4", "neoforge", "20.4.190"}, flag, 3,
                                             std::chrono::milliseconds(1));
  EXPECT_EQ(waited.error(),
            "NeoForge installer finished, but the launch metadata was not created.");
  // The metadata for this request already exists from the step above, yet the call returns the
  // cancel marker, so cancellation takes precedence over a successful lookup.
  flag->store(true);
  EXPECT_EQ(wait_for_loader_version_json(dir(), {"1.20.1", "forge", "47.2.0"}, flag).error(),
            "__velmora_transfer_cancelled__");
}

TEST_F(InstallForgeFiles, LaunchProfilesFileIsWrittenOnlyWhenMissing) {
  ASSERT_TRUE(ensure_launcher_profiles(dir() / "launcher_profiles.json"));
  EXPECT_EQ(read_all(dir() / "launcher_profiles.json"),
            "{\n  \"profiles\": {},\n  \"settings\": {}\n}");
  // The text is not even valid JSON, which shows that an existing file is left as it is, neither
  // repaired nor merged.
  write_all(dir() / "launcher_profiles.json", "mine");
  ASSERT_TRUE(ensure_launcher_profiles(dir() / "launcher_profiles.json"));
  EXPECT_EQ(read_all(dir() / "launcher_profiles.json"), "mine");
}

TEST_F(InstallForgeFiles, LegacySecondFormCopiesOnlyEmbeddedLibraries) {
  // The second form points to its version document through `json`, whose leading slashes are
  // removed before the archive lookup. A library whose `url` is blank or absent counts as
  // embedded; one with a real address is left alone, and an entry without `downloads` is passed
  // over.
  const std::string profile = R"({"version":"1.7.10-forge","json":"//version.json","libraries":[
      {"downloads":{"artifact":{"path":"a/b/embedded-1.jar","url":"   "}}},
      {"downloads":{"artifact":{"path":"a/b/remote-1.jar","url":"https://x/remote-1.jar"}}},
      {"downloads":{"artifact":{"path":"a/b/present-1.jar"}}},
      {"name":"no downloads"}]})";
  write_all(dir() / "libraries/a/b/present-1.jar", "kept");
  // `embedded-1.jar` sits in another archive folder than its library path says, so it is matched
  // by file name. `present-1.jar` is in the archive with different content, to show that a file
  // already on disk wins.
  const fs::path installer = jar(make_zip({{"install_profile.json", profile},
                                           {"version.json", R"({"mainClass":"m"})"},
                                           {"maven/deep/embedded-1.jar", "E"},
                                           {"present-1.jar", "new"}}));
  ASSERT_TRUE(install_legacy_forge(dir(), installer));
  EXPECT_EQ(read_all(dir() / "libraries/a/b/embedded-1.jar"), "E");
  EXPECT_FALSE(fs::exists(dir() / "libraries/a/b/remote-1.jar"));
  EXPECT_EQ(read_all(dir() / "libraries/a/b/present-1.jar"), "kept");
  // The embedded document has no `id`; it is filled in from the profile's `version`, which also
  // names the folder and file.
  EXPECT_EQ(read_all(dir() / "versions/1.7.10-forge/1.7.10-forge.json"),
            "{\n  \"id\": \"1.7.10-forge\",\n  \"mainClass\": \"m\"\n}");
}

TEST_F(InstallForgeFiles, LegacyArchiveFaults) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  };
  // A `versionInfo` object marks the first form; anything else, even the array `[1]`, is handled
  // as the second. The messages also fix the order of checks: an empty first form reports the
  // missing id before the missing library. In the climbing case the archive does contain
  // `evil.jar`, so the failure comes from the path check and not from an absent entry.
  const std::vector<Case> cases = {
      {"no install profile",
       {{"x.txt", "x"}},
       "Archive entry not found: install_profile.json: specified file not found in archive"},
      {"profile not JSON",
       {{"install_profile.json", "{"}},
       "EOF while parsing an object at line 1 column 1"},
      {"first form without descriptor",
       {{"install_profile.json",
         R"({"versionInfo":{"id":"v","libraries":[{"name":"other:x:1"}]},"install":{"filePath":"f.jar"}})"}},
       "Legacy Forge installer is missing the Forge library descriptor."},
      {"first form without id",
       {{"install_profile.json", R"({"versionInfo":{},"install":{}})"}},
       "Legacy Forge installer is missing a runtime id."},
      {"first form without embedded file",
       {{"install_profile.json", R"({"versionInfo":{"id":"v"},"install":{"path":"a:b:1"}})"}},
       "Legacy Forge installer is missing the embedded Forge runtime file."},
      {"second form without version",
       {{"install_profile.json", R"([1])"}},
       "Legacy Forge installer is missing the runtime version id."},
      {"second form without json",
       {{"install_profile.json", R"({"version":"v"})"}},
       "Legacy Forge installer is missing the runtime metadata entry."},
      {"library path climbing out",
       {{"install_profile.json",
         R"({"version":"v","json":"v.json","libraries":[{"downloads":{"artifact":{"path":"../../evil.jar"}}}]})"},
        {"v.json", "{}"},
        {"evil.jar", "x"}},
       "Legacy Forge installer has an invalid embedded library path: ../../evil.jar"},
      {"id naming another folder",
       {{"install_profile.json", R"({"version":"../v","json":"v.json"})"}, {"v.json", "{}"}},
       "Legacy Forge installer has an invalid runtime id: ../v"},
      {"embedded file only under an unsafe name",
       {{"install_profile.json",
         R"({"versionInfo":{"id":"v"},"install":{"path":"a:b:1","filePath":"f.jar"}})"},
        {"../f.jar", "x"}},
       "Archive entry not found: f.jar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case may have left, as files already on disk can change what the
    // installer does.
    fs::remove_all(dir());
    auto r = install_legacy_forge(dir(), jar(make_zip(c.entries)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // From `libraries` inside the profile, `../../evil.jar` would land exactly here, in the
    // sandbox root.
    EXPECT_FALSE(fs::exists(root() / "evil.jar"));
  }
  auto corrupt = install_legacy_forge(dir(), jar("garbage"));
  ASSERT_FALSE(corrupt);
  // Compares the beginning only, since the rest of the message is the archive reader's own detail.
  EXPECT_EQ(corrupt.error().rfind("invalid Zip archive: ", 0), 0u) << corrupt.error();
}

TEST_F(InstallForgeFiles, InstallerProcessOutcomes) {
  const std::string sh = testing::install_fixture::command_path("sh");
  fs::create_directories(dir());
  // A stand-in "java" that ignores -jar and acts on a script named by the jar path.
  write_all(root() / "fake-java", "#!/bin/sh\nexec sh \"$2\"\n");
  // The file was written as plain text and needs the execute permission before it can be started
  // as a program.
  fs::permissions(root() / "fake-java", fs::perms::owner_all);
  auto flag = core::make_flag();
  // Runs one script as if it were an installer. The cancel flag is shared by the calls and stays
  // unset, so a run ends by itself or at `limit`.
  auto run_script = [&](const std::string& script, std::chrono::milliseconds limit) {
    write_all(root() / "script.sh", script);
    return run_installer_process(root() / "fake-java", root() / "script.sh", dir(), flag, limit);
  };
  // A non-zero exit is a normal result, not an error, so the caller has to look at `exit_code`.
  // The failure detail prefers the error stream and trims it.
  auto failed = run_script("echo out; echo '  err line  ' >&2; exit 1", std::chrono::seconds(30));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 1);
  EXPECT_EQ(installer_failure_detail(*failed), "err line");
  // With nothing on the error stream the detail falls back to standard output.
  auto only_out = run_script("echo ' out only'; exit 2", std::chrono::seconds(30));
  EXPECT_EQ(installer_failure_detail(*only_out), "out only");

  const auto started = std::chrono::steady_clock::now();
  // A timeout is also reported in the result and not as an error. The ten-second bound below shows
  // that the call stops at its 300 ms limit instead of waiting out the sleep.
  auto slow = run_script("sleep 30", std::chrono::milliseconds(300));
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // A program that cannot be found is the error case, and `is_not_found_error` must recognise it
  // from the error value.
  auto missing = run_installer_process(root() / "no-java", root() / "x.jar", dir(), flag);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found_error(missing.error()));
  // The argument order matters: the current start error comes first, the earlier one second.
  EXPECT_EQ(installer_retry_failure_message("forge", "a", "b"),
            "Java runtime repair completed, but the Forge installer still could not start: a. "
            "Previous Java error: b");
}

class InstallRoutine : public testing::InstallServiceTest {};

TEST_F(InstallRoutine, VanillaReportsItsStepsInOrderAndFirstProfileBecomesActive) {
  std::vector<versions::InstallStatus> reports;
  const InstallProgressSink sink = [&](versions::InstallStatus s) {
    reports.push_back(std::move(s));
  };
  transfer::TransferControl control;
  // Drops requests recorded earlier, so the count below covers this install alone.
  server.clear_requests();
  auto entry = install_new_profile(*app_, {"1.20.1", "vanilla", ""}, "1.20.1", "1.20.1", control,
                                   sink, ExistingEntryMatch::IdOnly);
  ASSERT_TRUE(entry) << entry.error();
  // The version document is fetched once: the plan and the saved copies
  // come from the same answer.
  const auto requests = server.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.path == "/v/1.20.1.json"; }),
            1);
  std::vector<std::string> steps;
  for (const auto& r : reports) {
    // Folds neighbouring reports with the same step into one, as a download may report many times.
    // A step that returned later would still be listed again and break the comparison.
    if (steps.empty() || steps.back() != r.step) steps.push_back(r.step);
    EXPECT_EQ(r.profile_id, "1.20.1");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"Preparing installation", "Saved game metadata",
                                             "Downloading Minecraft client",
                                             "Finalizing installation", "Install complete"}));
  EXPECT_FLOAT_EQ(reports.front().progress, 0.05f);
  // The second-to-last report is the last one before completion; finalizing stops at 0.97.
  EXPECT_FLOAT_EQ(reports[reports.size() - 2].progress, 0.97f);
  EXPECT_EQ(reports.back().phase, "completed");
  EXPECT_FALSE(reports.back().active);
  for (const auto& r : reports) {
    if (r.step == "Downloading Minecraft client") {
      // The full size is expected in every download report, including the first, so progress never
      // starts with an unknown total.
      EXPECT_EQ(r.total_bytes, client_jar_.size());
    }
  }
  // No profile was active before, so the first one installed takes that place.
  EXPECT_EQ(store().active, "1.20.1");

  // A second profile of another version is registered newest first and
  // leaves the active id alone.
  auto second = install_new_profile(
      *app_, {"1.20.4", "vanilla", ""}, "1.20.4", "1.20.4", control, [](versions::InstallStatus) {},
      ExistingEntryMatch::IdOnly);
  ASSERT_TRUE(second);
  EXPECT_EQ(store().active, "1.20.1");
  EXPECT_EQ(store().versions.size(), 2u);
}

TEST_F(InstallRoutine, PackInstallReportsLoaderAndCosmeticsAndTheOptimizerStepOnlyWhereItApplies) {
  // The optimizer mod set itself is checked where it is installed; here only
  // when its step is announced: a version install of Fabric with the setting
  // on, nothing else. A pack's (or an import's) version install leaves it to
  // the caller, whose own mods are not in place yet.
  struct Case {
    // `setting` and `pack` are the inputs varied per loader, `optimizer_step` the expected
    // outcome. The first three rows differ from one another just in these inputs, which isolates
    // their effect.
    const char* loader;
    const char* loader_version;
    bool setting;
    bool pack;
    bool optimizer_step;
  } cases[] = {
      {"fabric", "0.15.11", true, false, true},
      {"fabric", "0.15.11", true, true, false},
      {"fabric", "0.15.11", false, false, false},
      {"vanilla", "", true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.loader) + (c.setting ? " with" : " without") + " the setting" +
                 (c.pack ? " (pack)" : ""));
    storage::LauncherSettings settings;
    settings.smart_game_optimizations_enabled = c.setting;
    // The setting travels through the settings file, so it must be saved before the install
    // starts.
    ASSERT_TRUE(
        storage::save_launcher_settings(storage::launcher_settings_file_path(data_dir_), settings));
    std::vector<std::string> steps;
    const InstallProgressSink sink = [&](versions::InstallStatus s) { steps.push_back(s.step); };
    transfer::TransferControl control;
    // The cases share one app and its store, so each gets its own profile id, from pack1 to pack4.
    const std::string id = "pack" + std::to_string(++n);
    // The pack entry point takes the pause and cancel flags separately and not the whole control
    // object.
    if (c.pack) {
      auto entry = install_pack_game_version(*app_, {"1.20.1", c.loader, c.loader_version}, id,
                                             "Pack", control.paused, control.cancelled, sink);
      ASSERT_TRUE(entry) << entry.error();
    } else {
      auto made = install_new_profile(*app_, {"1.20.1", c.loader, c.loader_version}, id, "Pack",
                                      control, sink, ExistingEntryMatch::IdOnly);
      ASSERT_TRUE(made) << made.error();
    }
    const auto has = [&](const char* step) {
      return std::find(steps.begin(), steps.end(), step) != steps.end();
    };
    // Converted to std::string because comparing two `const char*` would compare addresses, not
    // text.
    EXPECT_EQ(has("Saved loader profile"), std::string(c.loader) == "fabric");
    EXPECT_EQ(has("Installing Velmora Cosmetics"), std::string(c.loader) == "fabric");
    EXPECT_EQ(has("Installing smart FPS optimizations"), c.optimizer_step);
    EXPECT_EQ(has("Finalizing installation"), true);
  }

  std::vector<std::string> steps;
  const InstallProgressSink sink = [&](versions::InstallStatus s) { steps.push_back(s.step); };
  transfer::TransferControl control;
  // A cancelled pack install returns the marker before any request.
  server.clear_requests();
  // Set before the call, so the install must notice it at the very start; the request list cleared
  // above proves that nothing was fetched.
  control.cancelled->store(true);
  auto cancelled = install_pack_game_version(*app_, {"1.20.1", "vanilla", ""}, "p2", "P2",
                                             control.paused, control.cancelled, sink);
  EXPECT_EQ(cancelled.error(), "__velmora_transfer_cancelled__");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace velmora::versions
