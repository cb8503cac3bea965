/*
 * Exercises the launcher's self-update from end to end: key, signature, manifest, date and address
 * parsing on plain values first, then whole installs against a local fake server. A fixture builds
 * a small program folder, offers signed packages and replaces the real restart with a hook that
 * counts its calls. A typical install test registers an offer, runs a command inside a short-lived
 * app, lets the app's end join the worker thread, and then compares the final status, the folder's
 * snapshot and the names beside it. The environment settings, package limit, swap faults, probe
 * cache and exit flag are shared by the whole process, so each must be put back before the next
 * case relies on it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "core/app_handle.hpp"
#include "core/job.hpp"
#include "core/network.hpp"
#include "core/process_flags.hpp"
#include "fakes/fake_server.hpp"
#include "launch/launch_status.hpp"
#include "minisign_signer.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "update/guard.hpp"
#include "update/minisign.hpp"
#include "update/package.hpp"
#include "update/tasks.hpp"
#include "update_package.hpp"
#include "versions/install_status.hpp"

namespace velmora::update {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::make_tar_gz;
using testing::MinisignKey;
using testing::MinisignTool;
using testing::SandboxTest;
using testing::TarEntry;

// Verification takes the digest of the package and not its bytes, so the tests hash here with the
// same streaming hasher the updater offers. The result is the 64-byte form that prehashed
// signatures cover.
std::array<unsigned char, 64> blake2b(const std::string& content) {
  MinisignHasher h;
  h.update(content);
  return h.finish();
}

// Starts from one valid key, signature and digest and then changes one part at a time, so that
// each refusal can be put down to that part.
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

  // One added byte gives another digest while key and signature stay valid in form, so it is the
  // package signature that fails and not the parsing.
  auto tampered = verify_minisign(*pk, *sig, blake2b(package + "!"));
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), "The update package signature is invalid.");

  // The impostor key must parse, or the refusal below would prove nothing about verification. Only
  // the refusal is checked here, not its text.
  auto impostor = parse_minisign_public_key(key.impostor().public_key());
  ASSERT_TRUE(impostor);
  EXPECT_FALSE(verify_minisign(*impostor, *sig, blake2b(package)));

  // A freshly made key has a key id of its own. The mismatch has a separate text, so a user with
  // the wrong key configured is not told that the package is damaged.
  auto other = parse_minisign_public_key(MinisignKey().public_key());
  auto wrong_id = verify_minisign(*other, *sig, blake2b(package));
  ASSERT_FALSE(wrong_id);
  EXPECT_EQ(wrong_id.error(),
            "The update was signed with a different key than the updater public key.");

  // The trusted comment is covered by the global signature.
  std::string edited = sig_text;
  // Both strings are 20 characters long, so only the last digit changes and the layout stays
  // parseable. The signer's default comment must contain this timestamp: without it find gives
  // npos and replace throws.
  edited.replace(edited.find("timestamp:1700000000"), 20, "timestamp:1700000001");
  auto edited_sig = parse_minisign_signature(edited);
  ASSERT_TRUE(edited_sig);
  auto comment = verify_minisign(*pk, *edited_sig, blake2b(package));
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error(), "The update signature's trusted comment is invalid.");
}

// These inputs fail in the parsers, before any cryptography runs. A parser that accepted them
// would hand short or undecoded buffers to the verifier.
TEST(Minisign, MalformedKeysAndSignaturesAreRefused) {
  EXPECT_FALSE(parse_minisign_public_key("not base64 at all!"));
  // Valid base64 with the right algorithm letters, but it decodes to 10 bytes: 2 for the algorithm
  // and 8 for the id. The 32 bytes of the key itself are absent, so the length has to be checked
  // after decoding.
  EXPECT_FALSE(parse_minisign_public_key(util::base64_encode("Ed12345678")));
  EXPECT_FALSE(parse_minisign_signature("just one line"));
  // The four lines are in the right places, so the line count alone does not refuse this. The
  // second line is not base64, and AAAA decodes to 3 bytes where a global signature has 64.
  EXPECT_FALSE(parse_minisign_signature("untrusted comment: x\n%%%%\ntrusted comment: y\nAAAA\n"));
}

// Every form the key setting may take verifies a package signed by the
// minisign tool: the key file in base64 (one line, 152 characters), the key
// line, the key file's text and its path.
TEST_F(SandboxTest, MinisignToolSignaturesVerifyWithEveryKeyForm) {
  // The tool keeps its key files in the sandbox, which also gives the test a real path to use as
  // one of the four setting forms.
  MinisignTool tool(root() / "keys");
  const std::string package = "the new launcher folder";
  auto sig = parse_minisign_signature(tool.sign(package, "version:1.7.0 platform:linux-x86_64"));
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "version:1.7.0 platform:linux-x86_64");
  // Base64 writes 4 characters for each started group of 3 bytes, so 152 characters stand for a
  // key file of 112 to 114 bytes. The number pins the form that a deployment setting carries on
  // one line.
  EXPECT_EQ(tool.public_key_base64().size(), 152u);
  // The same signature is checked against each form, so a form that loaded the wrong key bytes
  // would fail here even if it parsed. The setting is added to the failure text to tell the forms
  // apart.
  for (const std::string& setting : {tool.public_key_base64(), tool.public_key_line(),
                                     tool.public_key_file(), tool.pub().string()}) {
    auto key = load_minisign_public_key(setting);
    ASSERT_TRUE(key) << setting << ": " << key.error();
    EXPECT_TRUE(verify_minisign(*key, *sig, blake2b(package))) << setting;
    // The altered package is tried for each form too, which shows that a loaded key really takes
    // part in the check.
    EXPECT_FALSE(verify_minisign(*key, *sig, blake2b(package + "!"))) << setting;
  }
  // Text that is no key is taken as a path, so a mistyped file name is reported as a file that
  // could not be read.
  auto missing = load_minisign_public_key((root() / "no.pub").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Could not read the updater public key file: "));
  // The outer base64 and the comment line are fine here; only the inner key line is bad. Decoding
  // the setting is therefore not enough to accept it.
  EXPECT_FALSE(load_minisign_public_key(util::base64_encode("untrusted comment: x\nnot a key\n")));
}

// The trusted comment is signed, while the manifest is not, so the comment has to agree with what
// the manifest offers. The version is looked at before the platform: a comment that names neither
// is refused for its version.
TEST(TrustedComment, NamesTheOfferedVersionNewerThanRunningForThisPlatform) {
  struct Case {
    std::string comment, offered, running;
    std::string error;  // empty: accepted
  };
  // The second row shows that the order of the words is free, unknown words are skipped and a
  // leading v is dropped before comparing. A tab separates words as a space does, a key must begin
  // its word (myversion does not count), and a key with nothing after the colon counts as absent.
  const std::vector<Case> cases = {
      {"version:1.7.0 platform:linux-x86_64", "1.7.0", "1.6.2", ""},
      {"timestamp:1 platform:linux-x86_64 version:v1.7.0 file:x.tar.gz", "1.7.0", "1.6.2", ""},
      {"version:1.7.1 platform:linux-x86_64", "1.7.0", "1.6.2",
       "The update package is version 1.7.1, but the update manifest offers 1.7.0."},
      {"version:1.7.0 platform:linux-x86_64", "1.7.0", "1.7.0",
       "The update package's version 1.7.0 is not newer than the running launcher 1.7.0."},
      {"version:1.7.0 platform:linux-x86_64", "1.7.0", "2.0.0",
       "The update package's version 1.7.0 is not newer than the running launcher 2.0.0."},
      {"version:1.7.0 platform:linux-aarch64", "1.7.0", "1.6.2",
       "The update package is for linux-aarch64, not for this machine (linux-x86_64)."},
      {"version:1.7.0", "1.7.0", "1.6.2",
       "The update signature's trusted comment names no platform."},
      {"timestamp:1700000000\tfile:velmora.tar.gz", "1.7.0", "1.6.2",
       "The update signature's trusted comment names no version."},
      {"myversion:1.7.0 platform:linux-x86_64", "1.7.0", "1.6.2",
       "The update signature's trusted comment names no version."},
      {"version: platform:linux-x86_64", "1.7.0", "1.6.2",
       "The update signature's trusted comment names no version."},
  };
  // The platform is passed in and not taken from the machine, so the table gives the same answers
  // on any build.
  for (const auto& c : cases) {
    auto r = check_trusted_comment(c.comment, c.offered, c.running, "linux-x86_64");
    // Success is turned into an empty string, which lets a single comparison cover both accepted
    // and refused rows.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.comment;
  }
}

// The parser's answer has two layers: the outer one fails on a bad manifest, the inner one is
// empty when the manifest is good but offers nothing newer. The cases cover both layers.
TEST(UpdateManifest, Table) {
  MinisignKey key;
  const std::string sig = util::base64_encode(key.sign("x"));
  // Builds a complete manifest around the parts a case wants to vary. An empty signature argument
  // means the valid default, so this helper cannot produce a manifest whose signature is empty.
  auto manifest = [&](const std::string& version, const std::string& url = "https://u.example/p",
                      const std::string& signature = "") {
    return R"({"version":")" + version +
           R"(","notes":"Fixes","pub_date":"2025-01-02T03:04:05.5Z","platforms":{"linux-x86_64":{"url":")" +
           url + R"(","signature":")" + (signature.empty() ? sig : signature) + R"("}}})";
  };
  // The arguments after the text are the running version and the platform key. With 1.6.2 running,
  // the offered 1.7.0 is newer and the inner layer is filled.
  auto found = parse_update_manifest(manifest("1.7.0"), "1.6.2", "linux-x86_64");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.7.0");
  EXPECT_EQ((*found)->notes, "Fixes");
  // The hour loses its leading zero and the offset gains seconds, so the stored time is written
  // out anew and not copied from the manifest's text.
  EXPECT_EQ(format_published_at(*(*found)->published_at), "2025-01-02 3:04:05.5 +00:00:00");

  // The running version offered again is a valid answer with nothing in it, not an error.
  auto same = parse_update_manifest(manifest("1.6.2"), "1.6.2", "linux-x86_64");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // A pre-release sorts before its release, so 1.6.2-rc.1 is older than 1.6.2. Comparing only the
  // three numbers would call them equal, and comparing as text would put the longer one last.
  auto older = parse_update_manifest(manifest("1.6.2-rc.1"), "1.6.2", "linux-x86_64");
  ASSERT_TRUE(older);
  EXPECT_FALSE(*older);

  struct Bad {
    std::string text;
    std::string error;
  };
  // Each row breaks one thing. The repeated version key matters because a lenient JSON reader
  // would silently take one of the two values, and 1.7 is refused because a version needs three
  // numbers.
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
  // The full text is compared and not just the failure, since a row could otherwise pass by being
  // refused for some other reason.
  for (const auto& b : bad) {
    auto r = parse_update_manifest(b.text, "1.6.2", "linux-x86_64");
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

// The fraction is written without trailing zeros but keeps at least one digit: none becomes .0,
// .500 becomes .5, and nine digits stay nine. The offset is kept as given and not converted to
// UTC, so 03:04 at -05:30 still reads 3:04.
TEST(PublishedAt, Formats) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{
           {"2025-06-01T12:00:00Z", "2025-06-01 12:00:00.0 +00:00:00"},
           {"2025-01-02T03:04:05.500Z", "2025-01-02 3:04:05.5 +00:00:00"},
           {"2025-01-02T03:04:05.123456789-05:30", "2025-01-02 3:04:05.123456789 -05:30:00"}}) {
    auto at = parse_published_at(c.in);
    ASSERT_TRUE(at) << c.in;
    EXPECT_EQ(format_published_at(*at), c.out);
  }
  // The first text has the right shape but a month of 13, so the ranges are checked as well as the
  // layout.
  EXPECT_FALSE(parse_published_at("2025-13-01T00:00:00Z"));
  EXPECT_FALSE(parse_published_at("yesterday"));
}

// Plain http is accepted for the loopback address only, which is what lets the fixture's own
// server act as update host.
TEST(UpdateUrl, HttpsOrThisMachine) {
  EXPECT_TRUE(check_update_url("https://updates.example.com/updater.json"));
  EXPECT_TRUE(check_update_url("http://127.0.0.1:8080/updater.json"));
  EXPECT_FALSE(check_update_url("http://updates.example.com/updater.json"));
  // This host merely begins with the loopback address. The host has to be compared as a whole,
  // because a prefix test would let plain http through to another machine.
  EXPECT_FALSE(check_update_url("http://127.0.0.1.example.com/updater.json"));
  EXPECT_FALSE(check_update_url("file:///etc/passwd"));
}

// The whole install against a fake update host: the program folder is a
// folder of the test's own (small ELF headers stand in for the program and
// its window module), packages are signed by the minisign tool, and the
// restart is recorded unless a test asks for the real exec.
class UpdateTaskTest : public testing::SandboxTest {
 protected:
  // The order matters in places: the snapshot is taken after the files and their permissions are
  // in place, and the probe cache is cleared after the probe target is set, so that the next probe
  // uses it.
  void SetUp() override {
    SandboxTest::SetUp();
    tool_ = std::make_unique<MinisignTool>(root() / "keys");
    folder_ = data_home() / "install";
    program_ = folder_ / "velmora";
    // The header alone makes the file count as an executable for this machine. The text behind it
    // is what tells the old program from the new one in snapshots.
    testing::write_all(program_, testing::elf_header(testing::this_elf_machine(), ET_EXEC) + "old");
    std::filesystem::permissions(program_, std::filesystem::perms(0755));
    testing::write_all(folder_ / "libvelmora_window.so",
                       testing::elf_header(testing::this_elf_machine()) + "old module");
    testing::write_all(folder_ / "controller-ui" / "index.html", "old page");
    old_folder_ = testing::folder_snapshot(folder_);
    // The key as the deployment setting carries it: the key file in base64.
    set_env("VELMORA_UPDATER_PUBLIC_KEY", tool_->public_key_base64());
    set_env("VELMORA_UPDATER_ENDPOINTS", server_.url() + "/updater.json");
    // The online check is aimed at the fake server's port, so the tests count as online without a
    // real network.
    set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(server_.port()));
    core::reset_probe_cache_for_tests();
    // The hook captures this, so the target must not outlive the fixture; TearDown clears it. The
    // hook answers success without replacing the process, which leaves the status and the folders
    // to be inspected.
    set_update_target_for_tests(
        UpdateTarget{program_, [this](const RestartPlan& plan) -> std::expected<void, std::string> {
                       ++restarts_;
                       restarted_version_ = plan.version;
                       // The lock is held up to the restart.
                       EXPECT_FALSE(acquire_update_lock(folder_));
                       return {};
                     }});
    // A waiting update looks again every 20 ms. The 200 ms pauses in the waiting tests thus span
    // about ten looks, enough to notice one that goes ahead too early.
    set_update_wait_poll_for_tests(std::chrono::milliseconds(20));
  }
  // Clears the overrides for the whole process, or the next test would inherit a limit, a fault or
  // a hook that points to a fixture already gone.
  void TearDown() override {
    set_update_target_for_tests(std::nullopt);
    set_update_package_limit_for_tests(std::nullopt);
    set_update_wait_poll_for_tests(std::nullopt);
    set_swap_faults_for_tests(std::nullopt);
    core::reset_probe_cache_for_tests();
    // Undoes the read-only mode that one test sets, and has to come before the sandbox is taken
    // down. This overload throws on failure, so a test must end with the program folder in its
    // place.
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    SandboxTest::TearDown();
  }
  // The smallest package that installs: a program and a window module with headers for this
  // machine, and some pages. The folders above app.js have no entries of their own, so unpacking
  // has to create them.
  static std::vector<TarEntry> good_entries() {
    const auto machine = testing::this_elf_machine();
    return {{"velmora", testing::elf_header(machine, ET_EXEC) + "new program", TarEntry::Kind::File,
             0755},
            {"libvelmora_window.so", testing::elf_header(machine) + "new module"},
            {"controller-ui/", "", TarEntry::Kind::Folder, 0755},
            {"controller-ui/index.html", "new page"},
            {"controller-ui/_next/static/app.js", "console.log(1)"}};
  }
  // Names the version and the platform, the two words an install needs to find. A test that wants
  // a refusal passes another version here, or writes its own comment.
  static std::string trusted(const std::string& version) {
    return "version:" + version + " platform:" + update_platform() + " timestamp:1700000000";
  }
  // The manifest offers `version` for this machine; the package is signed
  // with `comment` (of the signed bytes `signed_package`, the served ones by
  // default).
  void offer(const std::string& version, const std::string& package, const std::string& comment,
             std::optional<std::string> signed_package = std::nullopt,
             std::optional<std::uint64_t> declared_size = std::nullopt) {
    // Signing other bytes than those served makes a package whose signature is well formed but
    // does not match, as after damage on the way.
    const std::string signature = tool_->sign(signed_package.value_or(package), comment);
    // The text brings its own leading comma, so an offer without a declared size leaves the field
    // out entirely and the manifest stays valid JSON.
    const std::string size =
        declared_size ? R"(,"size":)" + std::to_string(*declared_size) : std::string();
    server_.on("GET", "/updater.json",
               FakeResponse::json(
                   R"({"version":")" + version +
                   R"(","notes":"New","pub_date":"2025-06-01T12:00:00Z","platforms":{")" +
                   update_platform() + R"(":{"url":")" + server_.url() + R"(/pkg","signature":")" +
                   util::base64_encode(signature) + "\"" + size + "}}}"));
    auto r = FakeResponse::text(package);
    // A third of the size plus one gives at most three chunks: 10 bytes go out as 4, 4 and 2. The
    // plus one also keeps the chunk above zero for very small packages.
    r.drip_chunk = package.size() / 3 + 1;
    server_.on("GET", "/pkg", r);
  }
  // Nothing beside the program folder but what was there: no package, no
  // staging folder (the update lock file stays).
  std::vector<std::string> beside_folder() const {
    // A directory listing comes in no fixed order, so the names are sorted to be comparable with a
    // literal list. Names that begin with a dot come first.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_.parent_path())) {
      if (e.path() == update_lock_path(folder_)) continue;
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Counts from the start of the test and is not reset between installs, so a test with several
  // downloads expects the running total. Each comparison adds 0 or 1.
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == "/pkg";
    return n;
  }

  std::unique_ptr<MinisignTool> tool_;
  FakeServer server_;
  std::filesystem::path folder_;
  std::filesystem::path program_;
  // Taken once in SetUp as the measure of "nothing changed". It holds names, contents and modes,
  // so a lost executable bit shows up as well.
  std::map<std::string, std::string> old_folder_;
  // Counts calls of the restart hook. A test that runs several cases sets it to 0 itself or
  // expects the sum.
  int restarts_ = 0;
  std::string restarted_version_;
};

// Runs a command's task to its end; answers the last status and busy.
std::pair<UpdaterStatus, bool> run_task(
    const std::filesystem::path& data,
    std::expected<void, std::string> (*command)(core::AppHandle&)) {
  // Declared outside the block so that the manager outlives the app. Its status can then be read
  // after the worker has ended, when nothing changes it any more.
  std::shared_ptr<UpdaterManager> manager;
  {
    testing::TestApp app(data);
    manager = app.states().updater;
    auto started = command(app);
    // A refused command is recorded as a failure but does not stop the helper. The condition is
    // needed because asking a successful result for its error is undefined.
    EXPECT_TRUE(started) << (started ? "" : started.error());
  }  // the task's thread is joined here
  return {*manager->status->snapshot(), manager->busy->load()};
}

TEST_F(UpdateTaskTest, SignedPackageReplacesTheWholeFolderAndRestarts) {
  const std::string package = make_tar_gz(good_entries());
  offer("1.7.0", package, trusted("1.7.0"));
  auto [status, busy] = run_task(root() / "app", &install_app_update);
  EXPECT_EQ(status.phase, "restarting") << status.error.value_or("");
  EXPECT_EQ(status.step, "Restarting launcher");
  EXPECT_EQ(status.available_version, "1.7.0");
  EXPECT_EQ(status.published_at, "2025-06-01 12:00:00.0 +00:00:00");
  // The received and the total count both equal the real package size, although no size was
  // declared in the manifest.
  EXPECT_EQ(status.downloaded_bytes, package.size());
  EXPECT_EQ(status.total_bytes, package.size());
  EXPECT_EQ(status.progress, 1.0f);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(restarted_version_, "1.7.0");
  EXPECT_TRUE(busy);  // the restart path keeps the updater busy

  std::map<std::string, std::string> expected;
  // Derives the expected snapshot from the package itself, so that a change to the entries carries
  // over. A folder's trailing slash is dropped because snapshot names have none.
  for (const auto& e : good_entries()) {
    std::string name = e.name;
    if (name.ends_with('/')) name.pop_back();
    expected[name] = (e.kind == TarEntry::Kind::Folder ? "<dir>" : e.content) + " mode " +
                     std::to_string(e.mode);
  }
  // These two folders come from the path of app.js alone. The snapshot writes modes in decimal:
  // octal 0755 is 7 * 64 + 5 * 8 + 5 = 493.
  expected["controller-ui/_next"] = "<dir> mode 493";
  expected["controller-ui/_next/static"] = "<dir> mode 493";
  EXPECT_EQ(testing::folder_snapshot(folder_), expected);
  // The old folder is kept until the new program has started; the record,
  // written before the swap, knows it by its identity.
  EXPECT_EQ(testing::folder_snapshot(previous_program_folder(folder_)), old_folder_);
  // The hidden state file and install.old are meant to stay at this point. A leftover staging
  // folder or download would show as an extra name.
  EXPECT_EQ(beside_folder(),
            (std::vector<std::string>{".install.update-state", "install", "install.old"}));
  // The hook only records the restart, so no new program has confirmed itself and the record is
  // still at the swapping stage.
  auto record = read_update_state(folder_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, UpdateState::Swapping);
  EXPECT_EQ(record->version, "1.7.0");
  EXPECT_EQ(record->previous_version, "1.6.2");
  // The record has to identify the folder that now lies under the .old name. It was written while
  // that folder was still called install, so the identity must survive a rename.
  EXPECT_EQ(record->old_folder, folder_identity(previous_program_folder(folder_)));
}

// Runs one install per row and asks the same of each afterwards: the error's text, no leftover
// beside the folder, and an unchanged folder. The rows share one fixture, so the loop resets what
// a row may have changed.
TEST_F(UpdateTaskTest, EveryRefusedPackageLeavesTheFolderAsItWas) {
  const std::string good = make_tar_gz(good_entries());
  const auto machine = testing::this_elf_machine();
  // Picks whichever of the two machines this one is not, so the row is wrong on both kinds of
  // host.
  const std::uint16_t other_machine = machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  const std::string other_platform =
      update_platform() == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";
  // Adds entries and can first drop one by name. Replacing the program needs the drop, or the
  // archive would hold two entries of that name. The default empty name matches no entry, so
  // nothing is dropped.
  auto with = [&](std::vector<TarEntry> extra, const char* drop = "") {
    auto entries = good_entries();
    std::erase_if(entries, [&](const TarEntry& e) { return e.name == drop; });
    entries.insert(entries.end(), extra.begin(), extra.end());
    return make_tar_gz(entries);
  };
  auto package_with = [&](std::vector<TarEntry> extra, const char* drop = "") {
    // Only prepares the offer; it is made when the loop calls this function. The parameters are
    // captured by copy because they are gone by then, while the helpers above still live in the
    // test.
    return [&, extra, drop] {
      const std::string p = with(extra, drop);
      offer("1.7.0", p, trusted("1.7.0"));
    };
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
    int restarts = 0;
    bool refused = true;  // said once: recorded as failed, and as said
  };
  // The running version is 1.6.2 in these rows. When a comment disagrees with the manifest and is
  // also not newer, as with 1.6.2 offered as 9.9.9, the disagreement is what gets reported.
  const std::vector<Case> cases = {
      {"tampered package", [&] { offer("1.7.0", good + "!", trusted("1.7.0"), good); },
       "The update package signature is invalid."},
      {"wrong key",
       [&] {
         offer("1.7.0", good, trusted("1.7.0"));
         // The offer is still signed with the tool's key; only the reader's key changes. The loop
         // puts the proper key back before the next row.
         set_env("VELMORA_UPDATER_PUBLIC_KEY", MinisignKey().public_key());
       },
       "The update was signed with a different key than the updater public key."},
      {"program not an ELF executable",
       package_with({{"velmora", "#!/bin/sh\necho new\n", TarEntry::Kind::File, 0755}}, "velmora"),
       "The update package's program is not an ELF executable."},
      {"program for another machine",
       package_with(
           {{"velmora", testing::elf_header(other_machine, ET_EXEC), TarEntry::Kind::File, 0755}},
           "velmora"),
       "The update package's program is built for another machine (ELF machine " +
           std::to_string(other_machine) + ", this machine " + std::to_string(machine) + ")."},
      {"no window module", package_with({}, "libvelmora_window.so"),
       "The update package has no window module (libvelmora_window.so)."},
      {"comment with another version", [&] { offer("1.7.0", good, trusted("1.8.0")); },
       "The update package is version 1.8.0, but the update manifest offers 1.7.0."},
      {"signed running build offered as newer", [&] { offer("9.9.9", good, trusted("1.6.2")); },
       "The update package is version 1.6.2, but the update manifest offers 9.9.9."},
      {"comment for another platform",
       [&] { offer("1.7.0", good, "version:1.7.0 platform:" + other_platform); },
       "The update package is for " + other_platform + ", not for this machine (" +
           update_platform() + ")."},
      {"comment without a version",
       [&] { offer("1.7.0", good, "timestamp:1700000000 platform:" + update_platform()); },
       "The update signature's trusted comment names no version."},
      {"offered version not newer", [&] { offer("1.6.2", good, trusted("1.6.2")); },
       "No launcher update is currently available.", 0, false},
      {"dot-dot entry", package_with({{"../escaped", "x"}}),
       "The update package has an entry outside its folder: ../escaped"},
      {"dot-dot inside a name", package_with({{"controller-ui/../../escaped", "x"}}),
       "The update package has an entry outside its folder: controller-ui/../../escaped"},
      {"absolute entry", package_with({{"/tmp/escaped", "x"}}),
       "The update package has an absolute entry: /tmp/escaped"},
      {"symbolic link entry",
       package_with({{"controller-ui/link", "/etc/passwd", TarEntry::Kind::Symlink}}),
       "The update package has a link entry: controller-ui/link"},
      {"hard link entry",
       package_with({{"controller-ui/hard", "velmora", TarEntry::Kind::Hardlink}}),
       "The update package has a link entry: controller-ui/hard"},
      {"device-like entry", package_with({{"controller-ui/pipe", "", TarEntry::Kind::Fifo}}),
       "The update package has a special file entry: controller-ui/pipe"},
      {"truncated archive",
       [&] {
         // Zeros would compress to almost nothing, so the bytes are made to look random. Half of
         // the archive then ends well inside the file data and not near its headers.
         std::string noise(200'000, '\0');
         std::uint32_t x = 1;
         // A simple generator with a fixed start, so each run packs the same bytes. The unsigned
         // multiplication may wrap, and only the top byte is kept: the first step gives
         // 1015568748, whose top byte is 60.
         for (auto& ch : noise) ch = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
         const std::string whole = with({{"controller-ui/noise.bin", noise}});
         const std::string cut = whole.substr(0, whole.size() / 2);
         // The shortened bytes are the ones signed, so the signature holds and the refusal has to
         // come from unpacking.
         offer("1.7.0", cut, trusted("1.7.0"));
       },
       "The update package is damaged or truncated: "},
      {"redirect to plain http on another host",
       [&] {
         offer("1.7.0", good, trusted("1.7.0"));
         FakeResponse moved = FakeResponse::text("", 302);
         moved.headers = {{"Location", "http://updates.example.net/pkg"}};
         // Registered after the offer, so it takes the place of the package on the same path. The
         // redirect target must pass the same address rule as the manifest's own address.
         server_.on("GET", "/pkg", moved);
       },
       "Updater URL must use https: http://updates.example.net/pkg", 0, false},
      {"restart that fails",
       [&] {
         offer("1.7.0", good, trusted("1.7.0"));
         // Stays in force until TearDown, which is why this row is the last one: a row after it
         // would get the failing restart too. The swap has already happened when the hook runs, so
         // the unchanged folder checked below shows that it was swapped back.
         set_update_target_for_tests(
             UpdateTarget{program_, [this](const RestartPlan&) -> std::expected<void, std::string> {
                            ++restarts_;
                            return std::unexpected(
                                std::string("Could not start the new launcher: "
                                            "Exec format error (os error 8)"));
                          }});
       },
       "Could not start the new launcher: Exec format error (os error 8)", 1, false},
  };
  for (const auto& c : cases) {
    set_env("VELMORA_UPDATER_PUBLIC_KEY", tool_->public_key_base64());
    // A record left by the row before would otherwise satisfy this row's check, or make a row that
    // should leave none fail.
    std::filesystem::remove(update_state_path(folder_));
    // Runs after the resets because a row may set its own key, which the reset would overwrite.
    c.setup();
    restarts_ = 0;
    auto [status, busy] = run_task(root() / "app", &install_app_update);
    EXPECT_EQ(status.phase, "error") << c.name;
    EXPECT_EQ(status.step, "Update install failed") << c.name;
    // An expected text that ends in a colon and a space is only a beginning; the rest comes from
    // the archive reader and is not pinned.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(status.error && status.error->starts_with(c.error))
          << c.name << ": " << status.error.value_or("");
    } else {
      EXPECT_EQ(status.error, c.error) << c.name;
    }
    EXPECT_FALSE(status.active) << c.name;
    EXPECT_FALSE(busy) << c.name;
    EXPECT_EQ(restarts_, c.restarts) << c.name;
    EXPECT_EQ(testing::folder_snapshot(folder_), old_folder_) << c.name;
    // Failures of the package itself are recorded with their text. An unavailable offer, a refused
    // redirect and a failed restart leave no record.
    if (c.refused) {
      EXPECT_EQ(beside_folder(), (std::vector<std::string>{".install.update-state", "install"}))
          << c.name;
      auto record = testing::failure_record(folder_);
      ASSERT_TRUE(record) << c.name;
      EXPECT_EQ(record->error, status.error.value_or("")) << c.name;
      EXPECT_TRUE(record->said) << c.name;
    } else {
      EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"})) << c.name;
    }
    // The dot-dot rows aim at this place: one step up from a folder beside the program folder
    // leads here.
    EXPECT_FALSE(std::filesystem::exists(data_home() / "escaped")) << c.name;
  }
}

TEST_F(UpdateTaskTest, ReadOnlyProgramFolderIsLeftToThePackageManager) {
  offer("1.7.0", make_tar_gz(good_entries()), trusted("1.7.0"));
  // Without the write bit the folder can be read but nothing in it replaced. TearDown gives the
  // permission back.
  std::filesystem::permissions(folder_, std::filesystem::perms(0555));
  std::shared_ptr<UpdaterManager> manager;
  {
    testing::TestApp app(root() / "app");
    manager = app.states().updater;
    // The task is run directly on this thread with a ticket of its own, as it expects its caller
    // to have claimed the job already. The job must be free again afterwards.
    auto ticket = manager->job->admit(kUpdaterBusy);
    ASSERT_TRUE(ticket);
    startup_update_task(*manager, *ticket);
  }
  auto status = *manager->status->snapshot();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.step, "Startup update failed");
  EXPECT_EQ(status.error,
            "This launcher is managed by the system's package manager; update it there.");
  EXPECT_FALSE(manager->busy->load());
  // The refusal comes before the download, so a launcher that cannot update itself does not fetch
  // a package at each start.
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_EQ(testing::folder_snapshot(folder_), old_folder_);
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
}

TEST_F(UpdateTaskTest, ManualCheckFindsTheUpdateOrNone) {
  // The package is one letter and could not be installed, which is enough because a check reads
  // the manifest and leaves the package alone.
  offer("1.7.0", "p", trusted("1.7.0"));
  auto [available, busy] = run_task(root() / "app", &start_app_update_check);
  EXPECT_EQ(available.phase, "available");
  EXPECT_EQ(available.step, "Version 1.7.0 is ready to install");
  EXPECT_EQ(available.notes, "New");
  EXPECT_FALSE(busy);
  // The same path is registered again with the running version. The next check sees the new answer
  // and concludes that nothing is newer.
  offer("1.6.2", "p", trusted("1.6.2"));
  EXPECT_EQ(run_task(root() / "app", &start_app_update_check).first.phase, "up_to_date");
  EXPECT_EQ(testing::folder_snapshot(folder_), old_folder_);
  EXPECT_EQ(package_requests(), 0u);
}

TEST_F(UpdateTaskTest, CommandsRefuseWhileBusyOrOffline) {
  testing::TestApp app(root() / "app");
  auto& manager = *app.states().updater;
  // Taking the ticket by hand keeps the job busy for sure, with no worker thread to time the test
  // against.
  auto ticket = manager.job->admit(kUpdaterBusy);
  ASSERT_TRUE(ticket);
  auto before = *manager.status->snapshot();
  auto busy = start_app_update_check(app);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Another updater task is already in progress.");
  // A refused command must leave the status alone, or a second click would wipe the progress of
  // the task that holds the job.
  EXPECT_EQ(*manager.status->snapshot(), before);

  set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(testing::closed_local_port()));
  // The earlier command may have left a probe result behind; without the reset the new target
  // might not be asked.
  core::reset_probe_cache_for_tests();
  // The ticket is still held here, yet the offline text comes back, so the install looks at the
  // connection before it looks at the job.
  auto offline = install_app_update(app);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), core::offline_action_message("download launcher updates"));
  manager.job->finish(*ticket);
}

TEST_F(UpdateTaskTest, UnconfiguredCheckEndsInTheConfigurationMessage) {
  // The check still starts and then fails in its status. The helper expects the command itself to
  // be accepted, so a missing key is not a refusal up front.
  set_env("VELMORA_UPDATER_PUBLIC_KEY", std::nullopt);
  auto [status, busy] = run_task(root() / "app", &start_app_update_check);
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.step, "Update check failed");
  EXPECT_FALSE(status.configured);
  EXPECT_EQ(status.error,
            "Missing updater public key. Add VELMORA_UPDATER_PUBLIC_KEY to your .env or build "
            "environment.");
  EXPECT_FALSE(busy);
}

// ---- the download's bound --------------------------------------------------------------

TEST(UpdateBound, TheRealBoundIs512MiB) {
  // 512 * 1024 * 1024 is 536870912 bytes. The literal is repeated here on purpose: comparing the
  // constant only with itself would not notice a change to it.
  EXPECT_EQ(kMaxUpdatePackageBytes, 512ull * 1024 * 1024);
  EXPECT_EQ(update_package_limit(), 512ull * 1024 * 1024);
  set_update_package_limit_for_tests(4096);
  EXPECT_EQ(update_package_limit(), 4096u);
  // The override belongs to the whole process, so it is cleared here, and the last line checks
  // that clearing brings the real bound back.
  set_update_package_limit_for_tests(std::nullopt);
  EXPECT_EQ(update_package_limit(), kMaxUpdatePackageBytes);
}

TEST(UpdateManifest, DeclaredSizeIsAWholeNumber) {
  MinisignKey key;
  const std::string sig = util::base64_encode(key.sign("x"));
  // The size goes in as raw text, not as a number, so a case can pass a negative value, a fraction
  // or a quoted string.
  auto with_size = [&](const std::string& size) {
    return R"({"version":"1.7.0","platforms":{"linux-x86_64":{"url":"https://u.example/p","signature":")" +
           sig + R"(","size":)" + size + "}}}";
  };
  auto found = parse_update_manifest(with_size("1234"), "1.6.2", "linux-x86_64");
  // The second half is evaluated only if parsing succeeded, so a refused manifest ends the test
  // without reading an absent value.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->size, 1234u);
  for (const char* bad : {"-1", "1.5", "\"12\""}) {
    auto r = parse_update_manifest(with_size(bad), "1.6.2", "linux-x86_64");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(),
              "Invalid update manifest: the package size must be a whole number of bytes");
  }
}

TEST_F(UpdateTaskTest, APackageLargerThanItsDeclaredSizeStopsAtThatSize) {
  const std::string package = make_tar_gz(good_entries());
  // Half the real size, so the limit is crossed while bytes are still arriving and not by a final
  // comparison.
  const std::uint64_t declared = package.size() / 2;
  offer("1.7.0", package, trusted("1.7.0"), std::nullopt, declared);
  auto [status, busy] = run_task(root() / "app", &install_app_update);
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.error, "The update package is larger than its declared size of " +
                              std::to_string(declared) + " bytes.");
  EXPECT_FALSE(busy);
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(testing::folder_snapshot(folder_), old_folder_);
  // An interrupted download leaves neither its partial file nor a failure record beside the
  // folder.
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));

  // Smaller than declared is refused too.
  offer("1.7.0", package, trusted("1.7.0"), std::nullopt, package.size() + 10);
  // All bytes have arrived by now and none was too many, so this refusal needs the count at the
  // end. Without it a short file would only be noticed later, by the signature.
  status = run_task(root() / "app", &install_app_update).first;
  EXPECT_EQ(status.error, "The update package is " + std::to_string(package.size()) +
                              " bytes, not its declared size of " +
                              std::to_string(package.size() + 10) + " bytes.");
  EXPECT_EQ(testing::folder_snapshot(folder_), old_folder_);
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
}

TEST_F(UpdateTaskTest, AHostThatStreamsWithoutEndIsCutAtTheBound) {
  // 1 << 20 is 1048576 bytes, exactly 1 MiB. At 64 KiB a piece, 16 pieces fill it and the 17th
  // crosses it.
  const std::uint64_t bound = 1 << 20;
  set_update_package_limit_for_tests(bound);
  offer("1.7.0", "p", trusted("1.7.0"));
  FakeResponse endless = FakeResponse::text(std::string(64 * 1024, 'x'));
  endless.repeat_up_to = 64u << 20;  // the host would go on far past the bound
  // Replaces the small package registered by the offer, whose manifest is still needed. The
  // signature does not fit these bytes, but the download is cut before it is checked.
  server_.on("GET", "/pkg", endless);
  std::shared_ptr<UpdaterManager> manager;
  std::uint64_t most_seen = 0;
  {
    testing::TestApp app(root() / "app");
    manager = app.states().updater;
    ASSERT_TRUE(install_app_update(app));
    // Every status on the way stays within the bound.
    while (manager->busy->load()) {
      // Samples the count each millisecond and keeps the highest. Looking only at the final status
      // would miss a moment in which more than the bound was reported.
      most_seen = std::max(most_seen, manager->status->snapshot()->downloaded_bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  auto status = *manager->status->snapshot();
  EXPECT_EQ(status.phase, "error");
  // A bound of whole MiB is written in MiB; the next test's 1000 is written in bytes.
  EXPECT_EQ(status.error, "The update package is larger than the 1 MiB an update may have.");
  EXPECT_LE(most_seen, bound);
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(testing::folder_snapshot(folder_), old_folder_);
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
}

TEST_F(UpdateTaskTest, AnAnnouncedLengthPastTheBoundIsRefusedUpFront) {
  set_update_package_limit_for_tests(1000);
  // 5000 bytes against a bound of 1000. The response states its length, so the refusal can come
  // before a byte is counted, unlike the stream above.
  offer("1.7.0", std::string(5000, 'x'), trusted("1.7.0"));
  auto status = run_task(root() / "app", &install_app_update).first;
  EXPECT_EQ(status.error, "The update package is larger than the 1000 bytes an update may have.");
  EXPECT_EQ(status.downloaded_bytes, 0u);
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
}

TEST_F(UpdateTaskTest, NotEnoughFreeSpaceIsRefusedBeforeTheDownload) {
  // Raised to 2^62 so that the declared 2^60 bytes pass the bound and the check for free space is
  // the one to refuse.
  set_update_package_limit_for_tests(1ull << 62);
  const std::string package = make_tar_gz(good_entries());
  offer("1.7.0", package, trusted("1.7.0"), std::nullopt, 1ull << 60);
  auto status = run_task(root() / "app", &install_app_update).first;
  EXPECT_EQ(status.phase, "error");
  ASSERT_TRUE(status.error);
  // 2^60 bytes are 2^40 MiB and the text asks for 2^41, twice the declared size. The free space
  // found on the disk differs from machine to machine, so only the beginning is compared.
  EXPECT_TRUE(status.error->starts_with("Not enough free disk space for the update: it needs " +
                                        std::to_string(1ull << 41) + " MiB free"))
      << *status.error;
  EXPECT_EQ(package_requests(), 0u);
  // A declared size past the bound is refused before anything too.
  set_update_package_limit_for_tests(1000);
  // One byte above the bound of 1000, the smallest declared size that has to fail.
  offer("1.7.0", package, trusted("1.7.0"), std::nullopt, 1001);
  status = run_task(root() / "app", &install_app_update).first;
  EXPECT_EQ(status.error,
            "The update package is 1001 bytes, more than the 1000 bytes an update may have.");
  EXPECT_EQ(package_requests(), 0u);
}

// ---- only a program folder, one updater at a time --------------------------------------

TEST_F(UpdateTaskTest, ABuildFolderIsNotReplacedAndNothingIsDownloaded) {
  offer("1.7.0", make_tar_gz(good_entries()), trusted("1.7.0"));
  // This one file marks the folder as a build tree. It is checked before the download and must
  // still be there afterwards, since a swap would have removed it.
  testing::write_all(folder_ / "CMakeCache.txt", "CMAKE_BUILD_TYPE:STRING=Release\n");
  auto status = run_task(root() / "app", &install_app_update).first;
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.error, "This launcher runs from a build folder; it does not update itself.");
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_EQ(restarts_, 0);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "CMakeCache.txt"));
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));

  std::filesystem::remove(folder_ / "CMakeCache.txt");
  // Two foreign files make the text name one and count the rest. README is named because capital
  // letters sort before small ones.
  testing::write_all(folder_ / "other-tool", "x");
  testing::write_all(folder_ / "README", "x");
  status = run_task(root() / "app", &install_app_update).first;
  EXPECT_EQ(status.error,
            "This launcher's folder also holds other files (README and 1 more); it does not "
            "update itself.");
  EXPECT_EQ(package_requests(), 0u);
}

TEST_F(UpdateTaskTest, AnUpdateHeldByAnotherLauncherIsNotStarted) {
  offer("1.7.0", make_tar_gz(good_entries()), trusted("1.7.0"));
  // Held by this same process, and still in the way of the updater's own attempt, which lets one
  // process play both launchers.
  auto other = acquire_update_lock(folder_);
  ASSERT_TRUE(other) << other.error();
  auto status = run_task(root() / "app", &install_app_update).first;
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.error,
            "An update of this launcher is already being installed by another launcher.");
  EXPECT_EQ(package_requests(), 0u);
  // The refusal must come before any change: the other launcher may be in the middle of swapping
  // this very folder.
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(testing::folder_snapshot(folder_), old_folder_);
  *other = UpdateLock();  // let go: the next install goes through
  EXPECT_EQ(run_task(root() / "app", &install_app_update).first.phase, "restarting");
  EXPECT_EQ(restarts_, 1);
}

// ---- the swap --------------------------------------------------------------------------

TEST_F(UpdateTaskTest, WithoutAOneStepSwapTheRenamesUndoWhatTheyDid) {
  const std::string good = make_tar_gz(good_entries());
  // 1 staging -> .old, 2 back, 3 folder -> .old, 4 staging -> folder.
  set_swap_faults_for_tests(SwapFaults{true, 4});
  // This offer serves all three installs below. At the failing fourth rename the old folder is
  // already aside, so a fifth has to bring it back before the status is set.
  offer("1.7.0", good, trusted("1.7.0"));
  auto status = run_task(root() / "app", &install_app_update).first;
  EXPECT_EQ(status.phase, "error");
  ASSERT_TRUE(status.error);
  // The staging folder's name ends in a part that changes from run to run, so the text is compared
  // only up to there.
  EXPECT_TRUE(
      status.error->starts_with("Could not install the update: could not rename .install.staging-"))
      << *status.error;
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(testing::folder_snapshot(folder_), old_folder_);
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));

  // The undo failing too is said in the same status.
  set_swap_faults_for_tests(SwapFaults{true, 4, 5});
  status = run_task(root() / "app", &install_app_update).first;
  ASSERT_TRUE(status.error);
  EXPECT_NE(status.error->find(
                "; the old folder was not put back: could not rename install.old to install"),
            std::string::npos)
      << *status.error;
  // With the fifth rename failing as well, the program folder exists only under its .old name. The
  // test does that rename itself, because the next install needs a folder to replace.
  std::filesystem::rename(previous_program_folder(folder_), folder_);

  // Without faults the two-rename swap installs.
  set_swap_faults_for_tests(SwapFaults{true});
  // The one-step swap is still switched off here but no rename is made to fail, so this shows the
  // fallback working to its end.
  status = run_task(root() / "app", &install_app_update).first;
  EXPECT_EQ(status.phase, "restarting") << status.error.value_or("");
  EXPECT_EQ(testing::folder_snapshot(previous_program_folder(folder_)), old_folder_);
  EXPECT_EQ(testing::read_all(folder_ / "controller-ui" / "index.html"), "new page");
}

TEST_F(UpdateTaskTest, AFailedSwapBackIsReportedWithBothTexts) {
  offer("1.7.0", make_tar_gz(good_entries()), trusted("1.7.0"));
  // The fault is set inside the hook, after the forward swap is done. The rename count then begins
  // with the swap back, and the install itself is not disturbed.
  set_update_target_for_tests(
      UpdateTarget{program_, [this](const RestartPlan&) -> std::expected<void, std::string> {
                     // The swap back: 1 folder -> aside, 2 .old -> folder (fails), 3 undo.
                     set_swap_faults_for_tests(SwapFaults{true, 2});
                     return std::unexpected(std::string("Could not start the new launcher: boom"));
                   }});
  auto status = run_task(root() / "app", &install_app_update).first;
  EXPECT_EQ(status.phase, "error");
  // The reason for the failed restart comes first and the failed swap back is added to it.
  // Reporting only the second would hide why a swap back was needed.
  EXPECT_EQ(status.error,
            "Could not start the new launcher: boom Could not put the previous launcher back: "
            "could not rename install.old to install: Input/output error (os error 5)");
  // Nothing is lost: the new folder is back in place, the old one beside it.
  EXPECT_EQ(testing::folder_snapshot(previous_program_folder(folder_)), old_folder_);
  EXPECT_EQ(testing::read_all(folder_ / "controller-ui" / "index.html"), "new page");
}

TEST_F(UpdateTaskTest, StagingLeftByACrashIsRemovedAtStartAndTheOldFolderKept) {
  const auto parent = folder_.parent_path();
  // Four kinds of neighbour: a staging folder and a download that carry this folder's name, the
  // saved old folder, and the staging folder of another program. Only the first two may go.
  testing::write_all(parent / ".install.staging-a1b2c3" / "velmora", "half");
  testing::write_all(parent / ".install.download-d4e5f6", "half a package");
  testing::write_all(previous_program_folder(folder_) / "velmora", "the only old copy");
  testing::write_all(parent / ".other.staging-a1b2c3" / "x", "not ours");
  {
    // Not while an updater holds the lock.
    auto held = acquire_update_lock(folder_);
    ASSERT_TRUE(held);
    // The staging folder might belong to a live install, so the clean-up has to stay away while
    // the lock is taken.
    recover_update(folder_, nullptr);
    EXPECT_TRUE(std::filesystem::exists(parent / ".install.staging-a1b2c3"));
  }
  // The lock was let go at the end of the block, and the same call now removes the leftovers.
  recover_update(folder_, nullptr);
  EXPECT_EQ(beside_folder(),
            (std::vector<std::string>{".other.staging-a1b2c3", "install", "install.old"}));
}

// ---- no restart under a game or a job --------------------------------------------------

TEST_F(UpdateTaskTest, AVerifiedUpdateWaitsWhileAGameOrAJobRuns) {
  offer("1.7.0", make_tar_gz(good_entries()), trusted("1.7.0"));
  std::shared_ptr<UpdaterManager> manager;
  {
    testing::TestApp app(root() / "app");
    manager = app.states().updater;
    auto& launch = *app.states().launch;
    auto& install = *app.states().install;
    launch.active->store(true);  // a game being launched
    ASSERT_TRUE(install_app_update(app));
    // Gives a step 500 looks, 10 ms apart, so about five seconds to appear. It answers false on a
    // timeout, and the caller then prints the step that was there.
    auto wait_for = [&](const std::string& step) {
      for (int i = 0; i < 500; ++i) {
        if (manager->status->snapshot()->step == step) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    const std::string for_game = "The update to 1.7.0 will be installed when Minecraft is closed.";
    // Waiting comes after download and verification, so what is left to do when the game ends is
    // the swap and the restart.
    ASSERT_TRUE(wait_for(for_game)) << manager->status->snapshot()->step;
    EXPECT_EQ(manager->status->snapshot()->phase, "waiting");
    EXPECT_TRUE(manager->status->snapshot()->active);
    // Asked again, the install answers the same words.
    auto again = install_app_update(app);
    // The job is busy, but the user is told what the update is waiting for and not the general
    // words about another task.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), for_game);
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(testing::folder_snapshot(folder_), old_folder_);

    // The game is gone, a version install runs.
    launch.active->store(false);
    // The waiting text has to change with its cause, or the user would go on looking for a game
    // that is no longer open.
    install.running->store(true);
    ASSERT_TRUE(
        wait_for("The update to 1.7.0 will be installed when the running installs finish."));
    EXPECT_EQ(restarts_, 0);
    // An import or export counts as well.
    install.running->store(false);
    {
      // The returned value holds the work open until the end of this block. The following pause
      // gives the update time to restart wrongly if such work were not counted.
      auto import = core::begin_uncut_work();
      ASSERT_TRUE(import);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(restarts_, 0);
      EXPECT_EQ(manager->status->snapshot()->phase, "waiting");
    }
    // Ends as soon as the hook has run and gives up after about five seconds; the count below then
    // tells which of the two happened.
    for (int i = 0; i < 500 && restarts_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(manager->status->snapshot()->phase, "restarting");
  EXPECT_EQ(testing::read_all(folder_ / "controller-ui" / "index.html"), "new page");
}

// A launcher that is ending stops its update at the next step, wherever the
// end finds it: nothing is swapped, nothing restarts, nothing is left.
TEST_F(UpdateTaskTest, AnEndingLauncherStopsItsUpdateAndLeavesNothing) {
  const std::string package = make_tar_gz(good_entries());
  struct Case {
    const char* name;
    // Ends the launcher at that moment; a game may hold the update first.
    std::function<void(core::ManagedStates&, UpdaterManager&)> end;
  };
  // Waits up to about ten seconds for a status that fits, so the end can be placed at a chosen
  // moment and not after a guessed delay.
  auto wait_for = [](UpdaterManager& manager, const std::function<bool(const UpdaterStatus&)>& at) {
    for (int i = 0; i < 1000; ++i) {
      if (at(*manager.status->snapshot())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const std::vector<Case> cases = {
      {"while the package downloads",
       [&](core::ManagedStates&, UpdaterManager& manager) {
         // Asks for some bytes as well as the phase, so that a partly written download really
         // exists when the launcher ends. A failed assertion here leaves only this function, and
         // the case goes on.
         ASSERT_TRUE(wait_for(manager, [](const UpdaterStatus& s) {
           return s.phase == "downloading" && s.downloaded_bytes > 0;
         }));
         core::announce_app_exit();
       }},
      {"while the verified update waits for a game",
       [&](core::ManagedStates& states, UpdaterManager& manager) {
         ASSERT_TRUE(
             wait_for(manager, [](const UpdaterStatus& s) { return s.phase == "waiting"; }));
         // The exit is announced before the game is cleared. The other way round, the update could
         // see a free moment in between and go ahead with the swap.
         core::announce_app_exit();
         states.launch->active->store(false);  // the game ends with the launcher
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FakeResponse::text(package);
    // At most 40 chunks, 50 ms apart, stretch the download to about two seconds, so there is time
    // to catch it halfway.
    r.drip_chunk = package.size() / 40 + 1;
    r.drip_interval = std::chrono::milliseconds(50);
    offer("1.7.0", package, trusted("1.7.0"));
    // Has to follow the offer, which registers its own quicker response on this path.
    server_.on("GET", "/pkg", r);
    std::shared_ptr<UpdaterManager> manager;
    {
      testing::TestApp app(root() / "app");
      manager = app.states().updater;
      // Only the waiting case needs a game. In the download case nothing but the announced exit
      // may stop the update.
      const bool game = std::string_view(c.name) != "while the package downloads";
      app.states().launch->active->store(game);
      ASSERT_TRUE(install_app_update(app));
      c.end(app.states(), *manager);
    }  // the task has ended here
    // The exit flag belongs to the whole process. Left set, it would stop the next case's update
    // at once.
    core::APP_EXITING.store(false);
    EXPECT_EQ(restarts_, 0);
    EXPECT_FALSE(manager->busy->load());
    // A reservation left behind would refuse every later job, so it must be given up when the
    // update stops.
    EXPECT_FALSE(core::restart_reserved());
    EXPECT_EQ(testing::folder_snapshot(folder_), old_folder_);
    EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
  }
  // Nothing of it stays in the way of the next update.
  offer("1.7.0", package, trusted("1.7.0"));
  // The last offer put the quick response back, and a complete install now shows that no lock,
  // reservation or leftover file remained.
  EXPECT_EQ(run_task(root() / "app", &install_app_update).first.phase, "restarting");
  EXPECT_EQ(restarts_, 1);
}

// A file put into the folder while the verified update waited stops the
// swap with the same words as before the download.
TEST_F(UpdateTaskTest, TheFolderIsCheckedAgainRightBeforeTheSwap) {
  offer("1.7.0", make_tar_gz(good_entries()), trusted("1.7.0"));
  std::shared_ptr<UpdaterManager> manager;
  {
    testing::TestApp app(root() / "app");
    manager = app.states().updater;
    // Marking a game as active holds the verified update at its last step before the swap, which
    // opens a gap for changing the folder.
    app.states().launch->active->store(true);
    ASSERT_TRUE(install_app_update(app));
    for (int i = 0; i < 500 && manager->status->snapshot()->phase != "waiting"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(manager->status->snapshot()->phase, "waiting");
    // Written only after the waiting phase is seen, so the first check of the folder has already
    // passed without this file. Only a second check can find it.
    testing::write_all(folder_ / "notes.txt", "the player's notes");
    app.states().launch->active->store(false);
  }
  auto status = *manager->status->snapshot();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.error,
            "This launcher's folder also holds other files (notes.txt); it does not update "
            "itself.");
  EXPECT_EQ(restarts_, 0);
  // A swap would have moved the file aside with the old folder, where a later clean-up could
  // delete it.
  EXPECT_EQ(testing::read_all(folder_ / "notes.txt"), "the player's notes");
  std::filesystem::remove(folder_ / "notes.txt");
  EXPECT_EQ(testing::folder_snapshot(folder_), old_folder_);
  EXPECT_EQ(beside_folder(), (std::vector<std::string>{"install"}));
}

// Another launcher running from the folder holds its shared lock: the update
// waits with words until it is gone. A launcher whose folder another one has
// updated since it started does not install that release again.
TEST_F(UpdateTaskTest, AnUpdateWaitsForTheOtherLaunchersOfItsFolder) {
  offer("1.7.0", make_tar_gz(good_entries()), trusted("1.7.0"));
  // The other launcher's hold, as it takes it at start: byte 0, shared.
  int other = ::open(update_lock_path(folder_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  // Zeroed first because this kind of lock demands a process id of 0 and because the start is
  // meant to be byte 0. The lock belongs to the open file, not to the process, so it counts
  // against the updater although both run in this test.
  struct flock shared {};
  shared.l_type = F_RDLCK;
  shared.l_whence = SEEK_SET;
  shared.l_len = 1;
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &shared), 0);
  std::shared_ptr<UpdaterManager> manager;
  {
    testing::TestApp app(root() / "app");
    manager = app.states().updater;
    ASSERT_TRUE(install_app_update(app));
    const std::string words =
        "The update to 1.7.0 will be installed when the other launcher windows are closed.";
    // Allows about five seconds for the text to appear; if it does not, the comparison after the
    // loop prints the step found.
    for (int i = 0; i < 500 && manager->status->snapshot()->step != words; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(manager->status->snapshot()->step, words);
    EXPECT_EQ(manager->status->snapshot()->phase, "waiting");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(testing::folder_snapshot(folder_), old_folder_);
    auto again = install_app_update(app);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), words);
    ::close(other);  // the other launcher ends
  }
  EXPECT_EQ(manager->status->snapshot()->phase, "restarting");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(testing::read_all(folder_ / "controller-ui" / "index.html"), "new page");

  // This launcher runs the program file that was there before the update.
  const std::filesystem::path ran = root() / "ran-velmora";
  // The updated folder holds the new program, so the old one is taken from install.old and copied
  // to a path of its own.
  std::filesystem::copy_file(previous_program_folder(folder_).string() + "/velmora", ran,
                             std::filesystem::copy_options::overwrite_existing);
  // Changing a copy of the current target keeps the recording hook, so the restarts below are
  // still counted.
  auto target = current_update_target();
  target.running = ran;
  set_update_target_for_tests(target);
  auto status = run_task(root() / "app", &install_app_update).first;
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.error, std::string(kNewerVersionInFolder));
  // Still the one download from the first install: a launcher older than its own folder is turned
  // away before fetching anything.
  EXPECT_EQ(package_requests(), 1u);
  EXPECT_EQ(restarts_, 1);
  // Running the folder's own program file, it installs.
  std::filesystem::remove(ran);
  std::filesystem::create_hard_link(program_, ran);
  // The version compared is still the running 1.6.2, so 1.7.0 counts as newer and can be installed
  // a second time.
  EXPECT_EQ(run_task(root() / "app", &install_app_update).first.phase, "restarting");
  EXPECT_EQ(restarts_, 2);
}

// A folder of the system's is never replaced: under /usr (also reached
// through a link), or owned by another user, whatever the permissions say.
TEST_F(SandboxTest, SystemProgramFoldersAreLeftToThePackageManager) {
  const std::filesystem::path own = root() / "own" / "velmora";
  std::filesystem::create_directories(own);
  const std::filesystem::path link = root() / "linked";
  // The link lies in the sandbox but leads to a system folder, so the path has to be resolved
  // before its place is judged.
  std::filesystem::create_directory_symlink("/usr/bin", link);
  const std::filesystem::path foreign = root() / "foreign" / "velmora";
  std::filesystem::create_directories(foreign);
  // Opened to everyone, parent included, so that a refusal can only come from the owner and not
  // from missing permissions.
  std::filesystem::permissions(foreign.parent_path(), std::filesystem::perms::all);
  std::filesystem::permissions(foreign, std::filesystem::perms::all);
  // Giving a folder to another user needs privileges. Where that fails the folder still belongs to
  // this user, and the loop leaves the case out.
  const bool chowned = ::chown(foreign.c_str(), 4242, 4242) == 0;
  EXPECT_TRUE(check_program_folder_writable(own));
  for (const auto& folder : {std::filesystem::path("/usr/bin"), link, foreign}) {
    if (folder == foreign && !chowned) continue;
    auto checked = check_program_folder_writable(folder);
    ASSERT_FALSE(checked) << folder;
    EXPECT_EQ(checked.error(), kManagedBySystem) << folder;
  }
}

// The reservation and the jobs exclude each other in both directions: a reserved restart refuses
// new work, and running work refuses the reservation.
TEST(RestartGate, NothingStartsWhileTheRestartIsReserved) {
  core::JobSlot slot;
  // The function passed in has the last word on whether the launcher is idle. An answer of false
  // leaves nothing reserved, as the next call shows by succeeding.
  EXPECT_FALSE(core::reserve_restart([] { return false; }));
  ASSERT_TRUE(core::reserve_restart([] { return true; }));
  // The slot itself is free, so the pending restart is given as the reason and not the caller's
  // busy text.
  auto refused = slot.admit("busy");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::kRestartPending);
  auto work = core::begin_uncut_work();
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error(), core::kRestartPending);
  // The reservation is not bound to a scope, so it has to be released by hand. The slot accepting
  // a job again shows that nothing of it is left.
  core::release_restart();
  auto admitted = slot.admit("busy");
  ASSERT_TRUE(admitted);
  slot.finish(*admitted);
  {
    auto running = core::begin_uncut_work();
    ASSERT_TRUE(running);
    EXPECT_EQ(core::uncut_work_count(), 1u);
    // Refused although the function says yes: the open work is counted separately, and the
    // caller's own view of idleness does not override it.
    EXPECT_FALSE(core::reserve_restart([] { return true; }));
  }
  // The count drops when the work's holder goes out of scope; there is no call to end it.
  EXPECT_EQ(core::uncut_work_count(), 0u);
}

// ---- a release that did not start --------------------------------------------------------

TEST_F(UpdateTaskTest, AReleaseThatDidNotStartIsNotFetchedAgainByTheStartupCheck) {
  const std::string words =
      "The update to 1.7.0 did not start (exit code 1); the launcher went back to 1.6.2.";
  // Writes the record of a failed 1.7.0 by hand, with no old folder to identify. It is not yet
  // marked as said, so the next start has to show its text.
  ASSERT_TRUE(
      write_update_state(folder_, StateRecord{UpdateState::Failed, "1.7.0", "1.6.2", {}, words}));
  offer("1.7.0", make_tar_gz(good_entries()), trusted("1.7.0"));
  std::shared_ptr<UpdaterManager> manager;
  {
    testing::TestApp app(root() / "app");
    manager = app.states().updater;
    start_updater(app);
    // The text is in the status as soon as the start call returns, before the check's result is
    // known.
    EXPECT_EQ(manager->status->snapshot()->error, words);
  }
  auto status = *manager->status->snapshot();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.step, "Startup update failed");
  EXPECT_EQ(status.error, words);
  EXPECT_FALSE(manager->busy->load());
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_EQ(restarts_, 0);

  // Said once: the next start's check concludes as with nothing newer.
  {
    // A second app stands for the next start of the launcher. The record on disk is all that
    // carries over from the first.
    testing::TestApp app(root() / "app");
    manager = app.states().updater;
    start_updater(app);
  }
  status = *manager->status->snapshot();
  EXPECT_EQ(status.phase, "up_to_date");
  EXPECT_EQ(status.step, "You already have the latest launcher build");
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_FALSE(manager->busy->load());
  EXPECT_EQ(package_requests(), 0u);
  // The record stays after it has been shown. Removing it would make the next startup check fetch
  // the failing release again.
  EXPECT_EQ(testing::failure_record(folder_)->error, words);

  // A manual check offers it again, a manual install tries it again, and a
  // newer release goes through.
  EXPECT_EQ(run_task(root() / "app", &start_app_update_check).first.phase, "available");
  // The record holds back only the startup check. A user who asks for the install gets it, which
  // makes this the first download of the test.
  EXPECT_EQ(run_task(root() / "app", &install_app_update).first.phase, "restarting");
  EXPECT_EQ(package_requests(), 1u);
  EXPECT_EQ(restarts_, 1);
  std::filesystem::remove_all(folder_);
  // Puts the old program back by hand, so that the next start begins again from the folder the
  // fixture made.
  std::filesystem::rename(previous_program_folder(folder_), folder_);
  offer("1.7.1", make_tar_gz(good_entries()), trusted("1.7.1"));
  {
    testing::TestApp app(root() / "app");
    manager = app.states().updater;
    start_updater(app);
  }
  // The startup task installs 1.7.1 by itself: the record was about 1.7.0 and does not block
  // another version.
  EXPECT_EQ(manager->status->snapshot()->phase, "restarting");
  EXPECT_EQ(package_requests(), 2u);

  // A record of a version not newer than the running one is done with.
  ASSERT_TRUE(write_update_state(
      folder_, StateRecord{UpdateState::Failed, "1.6.2", "1.6.2", {}, "old words"}));
  offer("1.6.2", "p", trusted("1.6.2"));
  {
    testing::TestApp app(root() / "app");
    start_updater(app);
  }
  EXPECT_FALSE(testing::failure_record(folder_));
}

TEST(UpdateGuard, WordsAndTimeout) {
  EXPECT_EQ(update_did_not_start_text("1.7.0", "exit code 1", "1.6.2"),
            "The update to 1.7.0 did not start (exit code 1); the launcher went back to 1.6.2.");
  // The two settings are nested and end in reverse order, which brings back whatever the
  // environment held before the test.
  testing::ScopedEnv unset(kHealthTimeoutVariable, std::nullopt);
  EXPECT_EQ(update_health_timeout(), std::chrono::milliseconds(60'000));
  // The value is read as milliseconds and on each call, so it takes effect although the default
  // was asked for just before.
  testing::ScopedEnv set(kHealthTimeoutVariable, "1500");
  EXPECT_EQ(update_health_timeout(), std::chrono::milliseconds(1500));
  // SIGKILL follows SIGTERM after a twelfth of the wait, never sooner than 1 s.
  EXPECT_EQ(update_kill_grace(std::chrono::milliseconds(60'000)), std::chrono::seconds(5));
  // A twelfth of 1500 ms is 125 ms, so the lower limit of one second applies. For 24000 ms it is
  // 2000 ms, which is above the limit and used as it is.
  EXPECT_EQ(update_kill_grace(std::chrono::milliseconds(1500)), std::chrono::seconds(1));
  EXPECT_EQ(update_kill_grace(std::chrono::milliseconds(24'000)), std::chrono::seconds(2));
}

}  // namespace
}  // namespace velmora::update
