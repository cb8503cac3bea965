/*
 * Tests the launcher's self-update from the signature parser up to the finished install. The early
 * tests feed keys, signatures, manifests, dates and URLs straight to their parsers. The
 * UpdateTaskTest cases then run the real commands against a local FakeServer, which serves a
 * manifest and a package, while a throwaway file stands for the installed program and a flag
 * records the restart. Environment variables, the probe cache and the update target are shared by
 * the process, so the fixture sets them before a test and resets the cache and target after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/app_handle.hpp"
#include "core/network.hpp"
#include "fakes/fake_server.hpp"
#include "minisign_signer.hpp"
#include "online/minisign.hpp"
#include "online/update_facility.hpp"
#include "online/updater_tasks.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::online {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::MinisignKey;

// Prehashed minisign signatures cover the 64-byte BLAKE2b digest of the file, not its bytes, so
// the verifier is given this digest.
std::array<unsigned char, 64> blake2b(const std::string& content) {
  MinisignHasher h;
  h.update(content);
  return h.finish();
}

TEST(Minisign, SignatureHoldsOnlyForTheSignedFileAndKey) {
  MinisignKey key;
  const std::string package = "the new launcher";
  const std::string sig_text = key.sign(package);
  auto pk = parse_minisign_public_key(key.public_key_file());
  ASSERT_TRUE(pk) << pk.error();
  auto sig = parse_minisign_signature(sig_text);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(sig->prehashed);
  EXPECT_TRUE(verify_minisign(*pk, *sig, blake2b(package)));

  // One extra byte changes the digest while key and signature stay valid, which isolates the check
  // of the content.
  auto tampered = verify_minisign(*pk, *sig, blake2b(package + "!"));
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), "The update package signature is invalid.");

  auto impostor = parse_minisign_public_key(key.impostor().public_key());
  ASSERT_TRUE(impostor);
  EXPECT_FALSE(verify_minisign(*impostor, *sig, blake2b(package)));

  auto other = parse_minisign_public_key(MinisignKey().public_key());
  // A fresh key must be reported as a different key, not as a bad signature, so the key comparison
  // has to come before the verdict on the signature.
  auto wrong_id = verify_minisign(*other, *sig, blake2b(package));
  ASSERT_FALSE(wrong_id);
  EXPECT_EQ(wrong_id.error(),
            "The update was signed with a different key than the updater public key.");

  // The trusted comment is covered by the global signature.
  std::string edited = sig_text;
  // Both strings are 20 characters long, so just one digit changes. The signature over the package
  // still holds, and the refusal can come only from the check of the trusted comment. Were the
  // timestamp absent from the signer's text, replace would throw on npos.
  edited.replace(edited.find("timestamp:1700000000"), 20, "timestamp:1700000001");
  auto edited_sig = parse_minisign_signature(edited);
  ASSERT_TRUE(edited_sig);
  auto comment = verify_minisign(*pk, *edited_sig, blake2b(package));
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error(), "The update signature's trusted comment is invalid.");
}

TEST(Minisign, MalformedKeysAndSignaturesAreRefused) {
  EXPECT_FALSE(parse_minisign_public_key("not base64 at all!"));
  // This is valid base64, but it decodes to 10 bytes where a minisign public key has 42.
  EXPECT_FALSE(parse_minisign_public_key(util::base64_encode("Ed12345678")));
  EXPECT_FALSE(parse_minisign_signature("just one line"));
  // The four-line layout is right here, so the refusal has to come from the contents of the lines.
  EXPECT_FALSE(parse_minisign_signature("untrusted comment: x\n%%%%\ntrusted comment: y\nAAAA\n"));
}

TEST(UpdateManifest, Table) {
  MinisignKey key;
  // The manifest carries the whole minisign text wrapped in base64. What was signed does not
  // matter in this test, since parsing succeeds without any package to check it against.
  const std::string sig = util::base64_encode(key.sign("x"));
  // An empty signature argument selects the valid one, so a case spells out only the field it
  // breaks.
  auto manifest = [&](const std::string& version, const std::string& url = "https://u.example/p",
                      const std::string& signature = "") {
    return R"({"version":")" + version +
           R"(","notes":"Fixes","pub_date":"2025-01-02T03:04:05.5Z","platforms":{"linux-x86_64":{"url":")" +
           url + R"(","signature":")" + (signature.empty() ? sig : signature) + R"("}}})";
  };
  auto found = parse_update_manifest(manifest("1.7.0"), "1.6.2");
  ASSERT_TRUE(found) << found.error();
  // The result has two layers: the outer one fails for a bad manifest, and the inner one is empty
  // when the manifest is fine but offers nothing newer.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.7.0");
  EXPECT_EQ((*found)->notes, "Fixes");
  EXPECT_EQ(format_published_at(*(*found)->published_at), "2025-01-02 3:04:05.5 +00:00:00");

  auto same = parse_update_manifest(manifest("1.6.2"), "1.6.2");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // Under semantic versioning a pre-release ranks below its release, so 1.6.2-rc.1 is no update
  // for 1.6.2.
  auto older = parse_update_manifest(manifest("1.6.2-rc.1"), "1.6.2");
  ASSERT_TRUE(older);
  EXPECT_FALSE(*older);

  struct Bad {
    std::string text;
    std::string error;
  };
  // The texts are compared in full, which also fixes the order of the checks: the manifest with
  // two versions has no platforms either, yet the duplicate key is what gets reported. A version
  // needs all three numbers, so 1.7 is refused.
  const std::vector<Bad> bad = {
      {manifest("one.two"), "Invalid version in update manifest: one.two"},
      {manifest("1.7"), "Invalid version in update manifest: 1.7"},
      {R"({"version":"1.7.0","version":"9.9.9"})",
       "Invalid update manifest: duplicate key `version`"},
      {manifest("1.7.0", "http://u.example/p"), "Updater URL must use https: http://u.example/p"},
      {manifest("1.7.0", "https://u.example/p", "@@not-base64@@"),
       "The update signature is not valid base64."},
      {R"({"version":"1.7.0"})", "The update manifest has no package for linux-x86_64"},
      {"[", "Invalid update manifest: EOF while parsing a list at line 1 column 1"},
  };
  for (const auto& b : bad) {
    auto r = parse_update_manifest(b.text, "1.6.2");
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

TEST(PublishedAt, Formats) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The output drops the leading zero of the hour, trims trailing zeros of the fraction (.500
  // becomes .5) but keeps one digit if there is none, and adds seconds to the offset. The time is
  // not converted to UTC: 03:04:05 at -05:30 still prints as 3:04:05.
  for (const auto& c : std::vector<Case>{
           {"2025-06-01T12:00:00Z", "2025-06-01 12:00:00.0 +00:00:00"},
           {"2025-01-02T03:04:05.500Z", "2025-01-02 3:04:05.5 +00:00:00"},
           {"2025-01-02T03:04:05.123456789-05:30", "2025-01-02 3:04:05.123456789 -05:30:00"}}) {
    auto at = parse_published_at(c.in);
    ASSERT_TRUE(at) << c.in;
    EXPECT_EQ(format_published_at(*at), c.out);
  }
  EXPECT_FALSE(parse_published_at("2025-13-01T00:00:00Z"));
  EXPECT_FALSE(parse_published_at("yesterday"));
}

TEST(UpdateUrl, HttpsOrThisMachine) {
  EXPECT_TRUE(check_update_url("https://updates.example.com/updater.json"));
  EXPECT_TRUE(check_update_url("http://127.0.0.1:8080/updater.json"));
  EXPECT_FALSE(check_update_url("http://updates.example.com/updater.json"));
  // The host merely begins with the loopback address and belongs to another domain, so the
  // exception for plain http must compare the whole host, not a prefix.
  EXPECT_FALSE(check_update_url("http://127.0.0.1.example.com/updater.json"));
  EXPECT_FALSE(check_update_url("file:///etc/passwd"));
}

// The whole install against a fake update host, with the program file a
// file of the test's own and the restart recorded.
class UpdateTaskTest : public testing::SandboxTest {
 protected:
  // The base SetUp runs first because data_home and set_env belong to the sandbox. The probe
  // target is the fake server's own port, so the online check passes without a network, and the
  // cache is reset so that an earlier result cannot answer for it.
  void SetUp() override {
    SandboxTest::SetUp();
    program_ = data_home() / "bin" / "velmora";
    testing::write_all(program_, "old program");
    set_env("VELMORA_UPDATER_PUBLIC_KEY", key_.public_key());
    set_env("VELMORA_UPDATER_ENDPOINTS", server_.url() + "/updater.json");
    set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(server_.port()));
    core::reset_probe_cache_for_tests();
    set_update_target_for_tests(UpdateTarget{program_, [this] { restarted_ = true; }});
  }
  // The restart callback captures this fixture, so it has to be removed before the fixture is
  // destroyed.
  void TearDown() override {
    set_update_target_for_tests(std::nullopt);
    core::reset_probe_cache_for_tests();
    SandboxTest::TearDown();
  }
  // Package and signed content are separate arguments so that a test can serve bytes the signature
  // does not cover. Calling this again replaces both routes, which tests that offer several
  // versions rely on.
  void offer(const std::string& version, const std::string& package,
             const std::string& signed_content) {
    server_.on(
        "GET", "/updater.json",
        FakeResponse::json(
            R"({"version":")" + version +
            R"(","notes":"New","pub_date":"2025-06-01T12:00:00Z","platforms":{"linux-x86_64":{"url":")" +
            server_.url() + R"(/pkg","signature":")" +
            util::base64_encode(key_.sign(signed_content)) + R"("}}})"));
    auto r = FakeResponse::text(package);
    r.drip_chunk = 4;
    server_.on("GET", "/pkg", r);
  }
  // Looks at the folder of the program, where any entry besides velmora itself would be a remnant
  // of the install.
  bool no_leftovers() const {
    for (const auto& e : std::filesystem::directory_iterator(program_.parent_path())) {
      if (e.path().filename() != "velmora") return false;
    }
    return true;
  }

  MinisignKey key_;
  FakeServer server_;
  std::filesystem::path program_;
  // A plain bool is enough, since tests read it after run_task has joined the task's thread.
  bool restarted_ = false;
};

// Runs a command's task to its end; answers the last status and busy.
std::pair<UpdaterStatus, bool> run_task(
    const std::filesystem::path& data,
    std::expected<void, std::string> (*command)(core::AppHandle&)) {
  std::shared_ptr<UpdaterManager> manager;
  {
    testing::TestApp app(data);
    // The shared pointer is copied out so that status and busy can still be read once the app is
    // gone. Reading them before the inner scope ends would race with the task.
    manager = app.states().updater;
    auto started = command(app);
    EXPECT_TRUE(started) << (started ? "" : started.error());
  }  // the task's thread is joined here
  return {*manager->status->snapshot(), manager->busy->load()};
}

TEST_F(UpdateTaskTest, SignedPackageReplacesTheProgramAndRestarts) {
  const std::string package = "#!/bin/sh\necho new launcher\n";
  offer("1.7.0", package, package);
  auto [status, busy] = run_task(data_home() / "app", &install_app_update);
  EXPECT_EQ(status.phase, "restarting") << status.error.value_or("");
  EXPECT_EQ(status.step, "Restarting launcher");
  EXPECT_EQ(status.available_version, "1.7.0");
  EXPECT_EQ(status.published_at, "2025-06-01 12:00:00.0 +00:00:00");
  EXPECT_EQ(status.downloaded_bytes, package.size());
  EXPECT_EQ(status.total_bytes, package.size());
  EXPECT_EQ(status.progress, 1.0f);
  EXPECT_TRUE(restarted_);
  EXPECT_TRUE(busy);  // the restart path keeps the updater busy
  EXPECT_EQ(testing::read_all(program_), package);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. The new program must end up executable, or
  // the restart could not start it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(no_leftovers());
}

TEST_F(UpdateTaskTest, EveryRefusedPackageLeavesTheOldProgram) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  };
  const std::string package = "new program";
  // The cases share one fixture and run in order, so routes registered by one remain for the next.
  // A 404 for the package must be registered after offer, which would otherwise overwrite it.
  const std::vector<Case> cases = {
      {"tampered package", [&] { offer("1.7.0", package + "!", package); },
       "The update package signature is invalid."},
      {"wrong key",
       [&] {
         offer("1.7.0", package, package);
         set_env("VELMORA_UPDATER_PUBLIC_KEY", MinisignKey().public_key());
       },
       "The update was signed with a different key than the updater public key."},
      {"package 404",
       [&] {
         offer("1.7.0", package, package);
         server_.on("GET", "/pkg", FakeResponse::text("gone", 404));
       },
       "Download request failed with status: 404 Not Found"},
      {"bad version", [&] { offer("seven", package, package); },
       "Invalid version in update manifest: seven"},
      {"nothing offered", [&] { offer("1.6.2", package, package); },
       "No launcher update is currently available."},
      {"manifest 404", [&] { server_.on("GET", "/updater.json", FakeResponse::text("no", 404)); },
       "Update manifest request failed with status: 404 Not Found"},
      {"plain http endpoint",
       [&] { set_env("VELMORA_UPDATER_ENDPOINTS", "http://updates.example.com/updater.json"); },
       "Updater URL must use https: http://updates.example.com/updater.json"},
  };
  for (const auto& c : cases) {
    // Restores what the wrong key and plain http cases change, so their settings do not leak into
    // a later case.
    set_env("VELMORA_UPDATER_PUBLIC_KEY", key_.public_key());
    set_env("VELMORA_UPDATER_ENDPOINTS", server_.url() + "/updater.json");
    c.setup();
    restarted_ = false;
    auto [status, busy] = run_task(data_home() / "app", &install_app_update);
    EXPECT_EQ(status.phase, "error") << c.name;
    EXPECT_EQ(status.step, "Update install failed") << c.name;
    EXPECT_EQ(status.error, c.error) << c.name;
    EXPECT_FALSE(status.active) << c.name;
    EXPECT_FALSE(busy) << c.name;
    EXPECT_FALSE(restarted_) << c.name;
    // Besides the error text, a refusal must leave the disk untouched. The next case depends on
    // this too, as the program file is not rewritten between cases.
    EXPECT_EQ(testing::read_all(program_), "old program") << c.name;
    EXPECT_TRUE(no_leftovers()) << c.name;
  }
}

TEST_F(UpdateTaskTest, ManualCheckFindsTheUpdateOrNone) {
  offer("1.7.0", "p", "p");
  auto [available, busy] = run_task(data_home() / "app", &start_app_update_check);
  EXPECT_EQ(available.phase, "available");
  EXPECT_EQ(available.step, "Version 1.7.0 is ready to install");
  EXPECT_EQ(available.notes, "New");
  EXPECT_FALSE(busy);
  // The same server now offers 1.6.2. These tests hold while the running version is at least 1.6.2
  // and below 1.7.0; raising it past that turns the 1.7.0 offers into no update.
  offer("1.6.2", "p", "p");
  EXPECT_EQ(run_task(data_home() / "app", &start_app_update_check).first.phase, "up_to_date");
  EXPECT_EQ(testing::read_all(program_), "old program");
}

TEST_F(UpdateTaskTest, CommandsRefuseWhileBusyOrOffline) {
  testing::TestApp app(data_home() / "app");
  auto& manager = *app.states().updater;
  // Taking the ticket by hand makes the updater busy without a running task, so the refusal does
  // not depend on timing.
  auto ticket = manager.job->admit(kUpdaterBusy);
  ASSERT_TRUE(ticket);
  // Dereferencing copies the status, so the comparison below shows that a refused command changes
  // nothing in it.
  auto before = *manager.status->snapshot();
  auto busy = start_app_update_check(app);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Another updater task is already in progress.");
  EXPECT_EQ(*manager.status->snapshot(), before);

  set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(testing::closed_local_port()));
  // Without this reset the cached online result would hide the closed port.
  core::reset_probe_cache_for_tests();
  // The ticket is still held here, yet the offline message is expected, so the connection check
  // has to come before the busy check.
  auto offline = install_app_update(app);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), core::offline_action_message("download launcher updates"));
  manager.job->finish(*ticket);
}

TEST_F(UpdateTaskTest, UnconfiguredCheckEndsInTheConfigurationMessage) {
  // Removes the variable altogether. The command still starts, as run_task expects, and the
  // missing key shows up in the final status instead of as a refusal.
  set_env("VELMORA_UPDATER_PUBLIC_KEY", std::nullopt);
  auto [status, busy] = run_task(data_home() / "app", &start_app_update_check);
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.step, "Update check failed");
  EXPECT_FALSE(status.configured);
  EXPECT_EQ(status.error,
            "Missing updater public key. Add VELMORA_UPDATER_PUBLIC_KEY to your .env or build "
            "environment.");
  EXPECT_FALSE(busy);
}

}  // namespace
}  // namespace velmora::online
