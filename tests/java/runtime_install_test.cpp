// Managed Java runtime install and repair against a fake runtime index whose
// "runtime" is a set of real files: bin/java is a script that runs the
// machine's JDK, so the final runtime check starts a real process.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"
#include "java/runtime.hpp"
#include "java/runtime_install.hpp"
#include "platform/platform.hpp"
#include "storage/paths.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "transfer/transfer.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::java {
namespace {

namespace fs = std::filesystem;
using velmora::testing::FakeResponse;
using velmora::testing::FakeServer;
using velmora::testing::RecordedRequest;
using velmora::testing::SandboxTest;

// The table in IndexAndManifestFaultsGiveTheirTexts spells this name out in its JSON and error
// texts, so a change here has to be made there too.
constexpr const char* kComponent = "java-runtime-gamma";
// Doubles as the last folder of runtime_dir(). The unsafe-name test swaps out its first occurrence
// in the index, so this text must not appear earlier in that JSON.
constexpr const char* kVersionName = "17.0.8";

// Returns lower-case hex, two digits per byte, so 40 characters for SHA-1. The capitals test
// relies on the lower case to build a differing spelling.
std::string sha1_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first: 0xa7 is written as "a7".
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// Lists the leftover temporary downloads below `root`, so that a test can show that an install,
// failed or cancelled, cleaned up after itself.
std::vector<fs::path> part_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The iterator below throws on a folder that does not exist, and a refused install may never
  // have made one; that counts as no leftovers.
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() == ".part") out.push_back(e.path());
  }
  return out;
}

// One file of the fake runtime. The manifest entry, the served bytes and the expected result on
// disk all come from this one record.
struct RuntimeFile {
  std::string content;
  bool executable = false;
};

// Fixture that keeps the wanted runtime in `files_` and derives the rest from it. The file route
// looks entries up on each request, but a manifest is text made once, so a test that changes
// `files_` must call serve_manifest(default_manifest()) again. The index needs no such call,
// because its hash is filled in when it is requested.
class JavaRuntimeInstall : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // Manifests already read are remembered within the process, so one read by an earlier test
    // could otherwise hide a request that this test counts.
    forget_java_runtime_manifests_for_tests();
    java_ = velmora::testing::command_path("java");
    // The fake bin/java runs this program, so without it no install could pass the final start
    // check. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_FALSE(java_.empty()) << "a JDK on PATH is needed";
    set_env("VELMORA_MOJANG_META_URL", server_.url());
    util::HttpClientOptions o;
    o.user_agent = "VelmoraClient/1";
    o.request_timeout = std::chrono::seconds(30);
    client_ = util::HttpClient::build(o).value();

    // The fixed seed gives the same 307200 bytes on every run, so hashes and failures can be
    // reproduced.
    std::mt19937 rng(7);
    std::string big(300 * 1024, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    // `exec` replaces the shell with the real java, "$@" hands the arguments on unchanged, and the
    // single quotes keep a path with spaces in one piece.
    files_["bin/java"] = {"#!/bin/sh\nexec '" + java_ + "' \"$@\"\n", true};
    files_["bin/keytool"] = {"#!/bin/sh\nexit 0\n", true};
    files_["lib/modules"] = {big, false};
    files_["lib/libjvm.so"] = {std::string(5000, 'j'), false};
    files_["release"] = {"JAVA_VERSION=\"17.0.8\"\n", false};
    files_["conf/security/java.security"] = {"security.provider.1=SUN\n", false};
    // `files_` has to be filled by now: default_manifest() copies the sizes and hashes into its
    // text at once.
    serve_files();
    serve_index(default_index());
    serve_manifest(default_manifest());
  }

  // The index names the component once, with its manifest on the same server;
  // kManifestSha1 stands for the SHA-1 of the manifest served at the time.
  static constexpr const char* kManifestSha1 = "MANIFEST-SHA1";
  // Only "linux" offers anything. The "size":1 is not the manifest's real size, and installs
  // succeed with it all the same. The sha1 field must stay directly before another field, because
  // a later test cuts it out together with its comma.
  std::string default_index() const {
    return R"({"gamecore":{},"linux":{")" + std::string(kComponent) +
           R"(":[{"availability":{"group":1,"progress":100},"manifest":{"sha1":")" + kManifestSha1 +
           R"(","size":1,"url":")" + server_.url() + R"(/manifest.json"},"version":{"name":")" +
           kVersionName + R"(","released":"2023-01-01"}}]},"windows-x64":{}})";
  }

  // Builds one "path":{...} member. Hash and size come from `f.content`, not from
  // `served_override_`, which is how an override turns into a mismatch. The path goes in
  // unescaped, so it must not hold quotes or backslashes.
  std::string file_entry(const std::string& path, const RuntimeFile& f) const {
    return "\"" + path + R"(":{"downloads":{"raw":{"sha1":")" + sha1_hex(f.content) +
           R"(","size":)" + std::to_string(f.content.size()) + R"(,"url":")" + server_.url() +
           "/files/" + path + R"("}},"executable":)" + (f.executable ? "true" : "false") +
           R"(,"type":"file"})";
  }

  // Adds directories, a link and an entry of an unknown type to the files, so that each install
  // also shows what happens to entries that are not plain files.
  std::string default_manifest() const {
    std::string body = R"({"files":{"bin":{"type":"directory"},"lib":{"type":"directory"},)"
                       R"("legal/LICENSE":{"type":"link","target":"../LICENSE"},)"
                       R"("odd":{"type":"socket"},)";
    for (const auto& [path, f] : files_) body += file_entry(path, f) + ",";
    // Drops the comma after the last entry. With no files at all it would drop the one after
    // "odd", so the JSON stays valid either way.
    body.pop_back();
    return body + "}}";
  }

  // The placeholder is replaced on each request, so the index names whatever manifest is being
  // served at that moment. A body without the placeholder goes out as it is, which lets a test
  // publish a fixed hash or none.
  void serve_index(std::string body) {
    server_.on("GET", std::string(kJavaRuntimeIndexPath), [this, body](const RecordedRequest&) {
      // The handler runs once per request, so it edits a copy and leaves the captured body with
      // its placeholder for the next one.
      std::string text = body;
      std::lock_guard lock(mutex_);
      if (const auto at = text.find(kManifestSha1); at != std::string::npos) {
        text.replace(at, std::string(kManifestSha1).size(), sha1_hex(manifest_));
      }
      return FakeResponse::json(text);
    });
  }
  // Keeps a copy for the index route to hash, then serves the same text. The newest route wins, so
  // calling this again replaces the manifest.
  void serve_manifest(std::string body) {
    {
      // The inner block ends the lock before the call into the server.
      std::lock_guard lock(mutex_);
      manifest_ = body;
    }
    server_.on("GET", "/manifest.json", FakeResponse::json(std::move(body)));
  }
  void serve_files() {
    // Paths missing from `files_` get a 404; the test with the changed manifest relies on that for
    // bin/evil.
    server_.on("GET", "/files/.*", [this](const RecordedRequest& r) {
      const std::string path = r.path.substr(std::string("/files/").size());
      std::lock_guard lock(mutex_);
      auto it = files_.find(path);
      if (it == files_.end()) return FakeResponse::text("missing", 404);
      // An override changes only the bytes sent, while the manifest still describes the content in
      // `files_`.
      FakeResponse res = FakeResponse::text(served_override_.count(path) ? served_override_[path]
                                                                         : it->second.content);
      res.content_type = "application/octet-stream";
      // For the 320 KiB file of the progress test this makes 20 pieces, 10 ms apart.
      if (path == slow_path_) {
        res.drip_chunk = 16 * 1024;
        res.drip_interval = std::chrono::milliseconds(10);
      }
      return res;
    });
  }

  // Sorted, because the order in which downloads arrive is not fixed. Repeats are kept, so a
  // retried file counts once per attempt.
  std::vector<std::string> file_requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      // rfind with position 0 tests for a prefix, and 7 is the length of "/files/".
      if (r.path.rfind("/files/", 0) == 0) out.push_back(r.path.substr(7));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path data() const { return data_home() / "com.velmora.client"; }
  // Spells out the expected layout by hand: platform, component, version. "linux" is fixed here
  // and in the index, so these tests expect to run on Linux.
  fs::path runtime_dir() const {
    return storage::java_runtimes_dir(data()) / "linux" / kComponent / kVersionName;
  }

  // Reports are added to those of earlier calls, so a test that looks at a second install clears
  // `reports_` first.
  std::expected<fs::path, std::string> install() {
    return install_java_runtime(
        *client_, data(), kComponent, control_,
        [this](transfer::ProgressUpdate u) { reports_.push_back(std::move(u)); });
  }

  FakeServer server_;
  std::shared_ptr<util::HttpClient> client_;
  std::string java_;
  std::map<std::string, RuntimeFile> files_;
  // Path to the bytes sent in place of the real content.
  std::map<std::string, std::string> served_override_;
  std::string slow_path_;
  // The text last given to serve_manifest(), hashed by the index route.
  std::string manifest_;
  // Held by the index and file handlers while they read the fixture, and by serve_manifest() while
  // it replaces `manifest_`.
  std::mutex mutex_;
  // Shared by all installs of a test, so a cancel flag set in it stays set until the test clears
  // it.
  transfer::TransferControl control_;
  std::vector<transfer::ProgressUpdate> reports_;
};

TEST_F(JavaRuntimeInstall, InstallsFromScratchAndThenReusesTheRuntime) {
  auto exe = install();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(*exe, runtime_dir() / "bin/java");

  for (const auto& [path, f] : files_) {
    EXPECT_EQ(velmora::testing::read_all(runtime_dir() / path), f.content) << path;
    const auto perms = fs::status(runtime_dir() / path).permissions();
    // Both owner and others must be able to run the file: mode 0755 counts as executable, 0744
    // does not.
    const bool exec_bits = (perms & fs::perms::owner_exec) != fs::perms::none &&
                           (perms & fs::perms::others_exec) != fs::perms::none;
    EXPECT_EQ(exec_bits, f.executable) << path;
  }
  EXPECT_TRUE(fs::is_directory(runtime_dir() / "bin"));
  EXPECT_FALSE(fs::exists(runtime_dir() / "legal")) << "links are not created";
  EXPECT_FALSE(fs::exists(runtime_dir() / "odd"));
  EXPECT_TRUE(part_files(data()).empty());
  // Six files give six requests: nothing was retried, and the directory, link and socket entries
  // caused no download.
  EXPECT_EQ(file_requests().size(), files_.size());

  ASSERT_FALSE(reports_.empty());
  EXPECT_GT(reports_.front().downloaded_bytes, 0u) << "first report comes with the first chunk";
  for (const auto& r : reports_) {
    EXPECT_EQ(r.phase, "downloading");
    EXPECT_EQ(r.step, "Installing Java runtime");
    EXPECT_GE(r.progress, 0.0f);
    EXPECT_LE(r.progress, 1.0f);
  }
  // The last report is a completion, counted in files and not in bytes: 6 of 6 gives 1.0, with no
  // byte count and no total.
  EXPECT_FLOAT_EQ(reports_.back().progress, 1.0f);
  EXPECT_EQ(reports_.back().downloaded_bytes, 0u);
  EXPECT_EQ(reports_.back().total_bytes, std::nullopt);

  // A working runtime is used as it is: no request, no report.
  server_.clear_requests();
  reports_.clear();
  exe = install();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(*exe, runtime_dir() / "bin/java");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(reports_.empty());
}

TEST_F(JavaRuntimeInstall, InstallFetchesOnlyMissingOrWrongSizedFilesAndRepairFetchesAll) {
  ASSERT_TRUE(install());
  // A runtime that starts is used as it is, so without this the other damage below would go
  // unnoticed.
  fs::remove(runtime_dir() / "bin/java");  // the runtime no longer starts
  fs::remove(runtime_dir() / "release");
  // Five bytes in place of 5000, so the size alone gives it away.
  std::ofstream(runtime_dir() / "lib/libjvm.so", std::ios::trunc) << "short";
  // Present files keep their bits restored even when not downloaded again.
  fs::permissions(runtime_dir() / "bin/keytool", fs::perms::owner_read | fs::perms::owner_write);
  server_.clear_requests();
  reports_.clear();

  auto exe = install();
  ASSERT_TRUE(exe) << exe.error();
  // bin/keytool, lib/modules and the security file are missing from this list because their sizes
  // still match.
  EXPECT_EQ(file_requests(), (std::vector<std::string>{"bin/java", "lib/libjvm.so", "release"}));
  EXPECT_EQ(velmora::testing::read_all(runtime_dir() / "lib/libjvm.so"),
            files_["lib/libjvm.so"].content);
  EXPECT_NE(fs::status(runtime_dir() / "bin/keytool").permissions() & fs::perms::owner_exec,
            fs::perms::none);

  // Same size, damaged content: only a repair replaces it.
  std::string damaged = files_["lib/modules"].content;
  // Changes one byte and keeps the length, so a size check cannot see it.
  damaged[100] ^= 0x55;
  std::ofstream(runtime_dir() / "lib/modules", std::ios::binary | std::ios::trunc) << damaged;
  std::ofstream(runtime_dir() / "stray.txt") << "left from an older runtime";
  server_.clear_requests();
  reports_.clear();
  exe =
      repair_java_runtime(*client_, data(), kComponent, control_,
                          [this](transfer::ProgressUpdate u) { reports_.push_back(std::move(u)); });
  ASSERT_TRUE(exe) << exe.error();
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.front().phase, "repairing");
  EXPECT_EQ(reports_.front().step, "Repairing Java runtime");
  EXPECT_EQ(reports_.front().progress, 0.0f);
  // All six files are fetched again although only one was damaged: a repair does not go by sizes.
  EXPECT_EQ(file_requests().size(), files_.size());
  EXPECT_EQ(velmora::testing::read_all(runtime_dir() / "lib/modules"),
            files_["lib/modules"].content);
  EXPECT_FALSE(fs::exists(runtime_dir() / "stray.txt"));
}

// The index names its manifest by SHA-1: a manifest already read is not
// fetched again (a repair, another install in the same run), while the index
// always is, so a newly published manifest is fetched and used. Without a
// published SHA-1 nothing names the document, so it is fetched each time.
TEST_F(JavaRuntimeInstall, AManifestAlreadyReadIsNotFetchedAgainButTheIndexAlwaysIs) {
  ASSERT_TRUE(install());
  // requests() returns a new vector on each call, so it is stored first; begin() and end() from
  // two calls would not belong together.
  const auto requests_of = [this](const std::string& path) {
    const auto all = server_.requests();
    return std::count_if(all.begin(), all.end(),
                         [&](const RecordedRequest& r) { return r.path == path; });
  };
  const std::string index_path(kJavaRuntimeIndexPath);
  // Clears the record first, so the counts below cover one repair each.
  const auto repair = [this] {
    server_.clear_requests();
    return repair_java_runtime(*client_, data(), kComponent, control_, {});
  };

  auto exe = repair();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(requests_of(index_path), 1);
  EXPECT_EQ(requests_of("/manifest.json"), 0);
  EXPECT_EQ(file_requests().size(), files_.size());

  // The new text has the same length, but its hash alters the manifest and so the hash in the
  // index, with no new call to serve_index().
  files_["release"].content = "JAVA_VERSION=\"17.0.9\"\n";
  serve_manifest(default_manifest());
  exe = repair();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(requests_of(index_path), 1);
  EXPECT_EQ(requests_of("/manifest.json"), 1);
  EXPECT_EQ(velmora::testing::read_all(runtime_dir() / "release"), files_["release"].content);

  std::string unnamed = default_index();
  const std::string published = std::string(R"("sha1":")") + kManifestSha1 + R"(",)";
  // Removes the comma as well, which keeps the JSON valid. If default_index() stopped containing
  // exactly this text, erase() would throw on the failed search.
  unnamed.erase(unnamed.find(published), published.size());
  serve_index(unnamed);
  // The second round is the one that shows nothing was remembered from the first.
  for (int round = 0; round < 2; ++round) {
    exe = repair();
    ASSERT_TRUE(exe) << exe.error();
    EXPECT_EQ(requests_of("/manifest.json"), 1) << round;
  }
}

// One file fails on its hash and another on its size, in the same install.
TEST_F(JavaRuntimeInstall, ChecksumAndSizeMismatchesFailAndLeaveNoFile) {
  std::string wrong = files_["lib/modules"].content;
  wrong[0] ^= 1;  // same length, different bytes
  served_override_["lib/modules"] = wrong;
  served_override_["release"] = files_["release"].content + "extra";
  auto exe = install();
  ASSERT_FALSE(exe);
  // Either fault may be the one reported, so both texts are accepted. The 5 in the size text is
  // the length of "extra".
  const bool sha_first =
      exe.error().find("SHA-1 mismatch for " + (runtime_dir() / "lib/modules").string()) !=
      std::string::npos;
  const bool size_first =
      exe.error() == "Downloaded Java runtime file size mismatch for " +
                         (runtime_dir() / "release").string() + ": expected " +
                         std::to_string(files_["release"].content.size()) + " bytes, got " +
                         std::to_string(files_["release"].content.size() + 5) + " bytes.";
  EXPECT_TRUE(sha_first || size_first) << exe.error();
  EXPECT_FALSE(fs::exists(runtime_dir() / "lib/modules"));
  EXPECT_FALSE(fs::exists(runtime_dir() / "release"));
  EXPECT_TRUE(part_files(data()).empty());
  // The other files were still fetched and stay; each damaged one was tried
  // three times.
  EXPECT_EQ(velmora::testing::read_all(runtime_dir() / "bin/java"), files_["bin/java"].content);
  // Six first attempts plus two more for each of the two damaged files: 6 + 2 * 2 = 10.
  EXPECT_EQ(file_requests().size(), files_.size() + 2 * 2);
}

TEST_F(JavaRuntimeInstall, UnsafeNamesAreRefusedBeforeAnythingIsWrittenOrDeleted) {
  // A file outside the runtime folders that has to survive every refused call below.
  const fs::path sentinel = data() / "accounts/accounts.json";
  fs::create_directories(sentinel.parent_path());
  std::ofstream(sentinel) << "{}";
  const std::string base = default_manifest();
  // A ".." is refused wherever it stands, and an empty component is refused even though bin//java2
  // would stay inside the folder.
  const struct {
    const char* manifest_path;
    const char* why;
  } bad_paths[] = {{"../../../escape", "parent component"},
                   {"/tmp/abs", "absolute"},
                   {"bin/../../x", "parent component"},
                   {"bin//java2", "empty component"}};
  for (const auto& c : bad_paths) {
    std::string manifest = base;
    // The last two characters close "files" and the document, so the new entry lands inside
    // "files". It is valid apart from its name, which leaves the name as the only reason to refuse
    // it.
    manifest.insert(manifest.size() - 2,
                    "," + file_entry(c.manifest_path, RuntimeFile{"evil", true}));
    serve_manifest(manifest);
    auto exe = install();
    ASSERT_FALSE(exe) << c.manifest_path;
    EXPECT_EQ(exe.error(), std::string("unsafe path \"") + c.manifest_path + "\": " + c.why);
    // The manifest lists the directory "bin" before the bad entry, so its absence shows that names
    // are checked before the first folder is made.
    EXPECT_FALSE(fs::exists(runtime_dir() / "bin")) << "nothing made before the check";
  }
  EXPECT_TRUE(file_requests().empty());

  // A version name from the index that would leave the component folder.
  serve_manifest(base);
  std::string index = default_index();
  index.replace(index.find(kVersionName), std::string(kVersionName).size(), "../../../..");
  serve_index(index);
  auto exe = install();
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error(), "Invalid Java runtime version name: ../../../..");

  // A component name from a version JSON: neither install nor repair touch anything.
  auto version_json = json::parse(R"({"javaVersion":{"component":"../../.."}})").value();
  // Repair is tried too because it removes files, as the stray.txt check above shows, so a bad
  // name could do more harm there.
  exe = repair_java_runtime(*client_, data(), version_json, control_, {});
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error(), "Invalid Java runtime component name: ../../..");
  exe = install_java_runtime(*client_, data(), version_json, control_, {});
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error(), "Invalid Java runtime component name: ../../..");
  EXPECT_TRUE(fs::exists(sentinel));
  EXPECT_TRUE(file_requests().empty());
}

// Each row breaks one thing. An empty index or manifest in a row means the default one, and the
// error is compared as a prefix.
TEST_F(JavaRuntimeInstall, IndexAndManifestFaultsGiveTheirTexts) {
  const std::string url = server_.url();
  const std::string version = R"("version":{"name":"17.0.8"})";
  // Has no sha1, so a row using it can serve a different manifest without a hash mismatch getting
  // in first.
  const std::string manifest_ref = R"("manifest":{"url":")" + url + R"(/manifest.json"})";
  // In the duplicate "a" row, column 38 is the closing quote of the second "a": the first entry
  // ends at 34, the comma is 35 and the key spans 36 to 38. The duplicate component row stops at
  // "column", because the number depends on how long the server's port is.
  const struct {
    std::string index;
    std::string manifest;
    std::string error;
  } cases[] = {
      {"[]", "", "No official Java runtime was found for java-runtime-gamma on linux."},
      {R"({"windows-x64":{"java-runtime-gamma":[{}]}})", "",
       "No official Java runtime was found for java-runtime-gamma on linux."},
      {R"({"linux":{"java-runtime-gamma":[]}})", "",
       "No official Java runtime was found for java-runtime-gamma on linux."},
      {R"({"linux":{"java-runtime-alpha":[{}]}})", "",
       "No official Java runtime was found for java-runtime-gamma on linux."},
      {R"({"linux":{"java-runtime-gamma":[{)" + manifest_ref + "}]}}", "",
       "Missing Java runtime version"},
      {R"({"linux":{"java-runtime-gamma":[{"version":{"name":17},)" + manifest_ref + "}]}}", "",
       "Missing Java runtime version"},
      {R"({"linux":{"java-runtime-gamma":[{)" + version + "}]}}", "",
       "Missing Java runtime manifest url"},
      {R"({"linux":{"java-runtime-gamma":[{)" + version + "," + manifest_ref + "}]}}", R"({"x":1})",
       "Java runtime manifest is missing files"},
      {"", R"({"files":{"legal/a":{"type":"link"}}})",
       "Missing Java runtime link target for legal/a"},
      {"", R"({"files":{"bin/java":{"downloads":{}}}})",
       "Missing Java runtime file download for bin/java"},
      {"", R"({"files":{"bin/java":{"downloads":{"raw":{"size":3}}}}})",
       "Missing Java runtime file url for bin/java"},
      {"", R"({"files":{"a":{"type":"directory"},"a":{"type":"directory"}}})",
       "duplicate field `a` at line 1 column 38"},
      {R"({"linux":{"java-runtime-gamma":[{)" + version + "," + manifest_ref +
           R"(}],"java-runtime-gamma":[]}})",
       "", "duplicate field `java-runtime-gamma` at line 1 column"},
      {"{\"linux\":", "", "error decoding response body: EOF while parsing"},
  };
  for (const auto& c : cases) {
    serve_index(c.index.empty() ? default_index() : c.index);
    serve_manifest(c.manifest.empty() ? default_manifest() : c.manifest);
    auto exe = install();
    ASSERT_FALSE(exe) << c.error;
    EXPECT_EQ(exe.error().substr(0, c.error.size()), c.error);
  }
  // All these faults end the install before a download could report progress.
  EXPECT_TRUE(reports_.empty());

  // No row above accepted the default manifest by its hash, so it is not remembered and has to be
  // requested, which leads to this 404.
  server_.on("GET", "/manifest.json", FakeResponse::text("gone", 404));
  serve_index(default_index());
  auto exe = install();
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error(),
            "HTTP status client error (404 Not Found) for url (" + url + "/manifest.json)");
}

TEST_F(JavaRuntimeInstall, AManifestThatDoesNotMatchItsPublishedHashIsRefused) {
  // One file entry changed after the index was published: a different program.
  const std::string published = default_manifest();
  std::string changed = published;
  const std::string from = "/files/bin/java";
  // Only the url of bin/java changes; its name, size and hash stay as published, so just the hash
  // of the whole manifest can reveal the edit.
  changed.replace(changed.find(from), from.size(), "/files/bin/evil");
  std::string index = default_index();
  // Writes the old hash in directly. With the placeholder left in, the index route would announce
  // the hash of the changed manifest and nothing would mismatch.
  index.replace(index.find(kManifestSha1), std::string(kManifestSha1).size(), sha1_hex(published));
  serve_index(index);
  serve_manifest(changed);
  auto exe = install();
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error(), "Downloaded document SHA-1 mismatch for " + server_.url() +
                             "/manifest.json: expected " + sha1_hex(published) + ", got " +
                             sha1_hex(changed) + ".");
  EXPECT_TRUE(file_requests().empty());
  EXPECT_FALSE(fs::exists(runtime_dir()));

  // The published hash in capitals still names the same document.
  std::string upper = sha1_hex(changed);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  index = default_index();
  index.replace(index.find(kManifestSha1), std::string(kManifestSha1).size(), upper);
  serve_index(index);
  // This install fails as well, but on the 404 for bin/evil, so the check is only that the
  // manifest's hash is not what it complains about.
  exe = install();
  ASSERT_FALSE(exe) << "bin/evil is not served";
  EXPECT_EQ(exe.error().find("SHA-1 mismatch for " + server_.url() + "/manifest.json"),
            std::string::npos);
}

TEST_F(JavaRuntimeInstall, ARuntimeThatDoesNotStartIsReportedWithoutDownloading) {
  ASSERT_TRUE(install());
  // Everything is in place with the right sizes, but java fails.
  files_["bin/java"].content = "#!/bin/sh\nexit 1\n";
  std::ofstream(runtime_dir() / "bin/java", std::ios::trunc) << files_["bin/java"].content;
  // The manifest now describes the failing script. With the old one the size would differ, and the
  // install would simply fetch a working bin/java again.
  serve_manifest(default_manifest());
  server_.clear_requests();
  reports_.clear();
  auto exe = install();
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error(), "Java runtime was repaired but still could not start.");
  EXPECT_TRUE(file_requests().empty());
  EXPECT_TRUE(reports_.empty());
}

TEST_F(JavaRuntimeInstall, CancelDuringDownloadsEndsCancelledAndALaterInstallResumes) {
  // Many files with a slow server, so the cancel lands mid-batch.
  for (int i = 0; i < 40; ++i) {
    files_["lib/extra" + std::to_string(i) + ".bin"] = {std::string(64 * 1024, char('a' + i % 26)),
                                                        false};
  }
  // Added after "/files/.*", so it wins for the extra files, while the six basic ones are still
  // answered without a delay.
  server_.on("GET", "/files/lib/extra.*", [this](const RecordedRequest& r) {
    FakeResponse res = FakeResponse::text(files_[r.path.substr(7)].content);
    res.delay = std::chrono::milliseconds(40);
    return res;
  });
  serve_manifest(default_manifest());
  std::size_t reports_at_cancel = 0;
  auto exe =
      install_java_runtime(*client_, data(), kComponent, control_, [&](transfer::ProgressUpdate u) {
        reports_.push_back(std::move(u));
        // Cancels from inside the progress callback at the third report. The count is stored so
        // the check below can tell that this point was really reached; otherwise it would still be
        // 0.
        if (reports_.size() == 3) {
          control_.cancelled->store(true);
          reports_at_cancel = reports_.size();
        }
      });
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error(), transfer::kTransferCancelled);
  EXPECT_EQ(reports_at_cancel, 3u);
  EXPECT_TRUE(part_files(data()).empty());
  const auto fetched_before = file_requests().size();
  // There are 46 files in all, 6 basic and 40 extra.
  EXPECT_LT(fetched_before, files_.size()) << "queued files were not fetched after the cancel";

  // install() passes the same `control_`, so the flag has to be cleared before trying again.
  control_.cancelled->store(false);
  server_.clear_requests();
  exe = install();
  ASSERT_TRUE(exe) << exe.error();
  // Files completed before the cancel were kept (only interrupted or queued ones refetched).
  EXPECT_LE(file_requests().size(), files_.size() - 1);
  for (const auto& [path, f] : files_)
    EXPECT_EQ(velmora::testing::read_all(runtime_dir() / path), f.content) << path;
}

TEST_F(JavaRuntimeInstall, ProgressIsThrottledPerFile) {
  // One large file dripped in 16 KiB pieces: about 20 chunks, but reports
  // only for the first chunk, every 250 ms, the last chunk and completion.
  files_.clear();
  files_["bin/java"] = {"#!/bin/sh\nexec '" + java_ + "' \"$@\"\n", true};
  files_["lib/modules"] = {std::string(320 * 1024, 'm'), false};
  slow_path_ = "lib/modules";
  serve_manifest(default_manifest());
  auto exe = install();
  ASSERT_TRUE(exe) << exe.error();

  std::vector<transfer::ProgressUpdate> big;
  for (const auto& r : reports_) {
    // The size picks out the byte reports of lib/modules: completions carry no total, and the
    // small script has another one.
    if (r.total_bytes == 320u * 1024) big.push_back(r);
  }
  ASSERT_GE(big.size(), 2u);
  EXPECT_LT(big.size(), 10u) << "20 chunks must not give 20 reports";
  EXPECT_EQ(big.back().downloaded_bytes, 320u * 1024) << "the last chunk is always reported";
  // Strictly growing counts also rule out reporting the last chunk twice.
  for (std::size_t k = 1; k < big.size(); ++k) {
    EXPECT_GT(big[k].downloaded_bytes, big[k - 1].downloaded_bytes);
  }
  // Two completions, each counting files over the total.
  std::vector<float> completions;
  for (const auto& r : reports_) {
    if (!r.total_bytes) completions.push_back(r.progress);
  }
  // One of two files, then two of two. Both values are exact as floats, so plain equality works.
  EXPECT_EQ(completions, (std::vector<float>{0.5f, 1.0f}));
}

}  // namespace
}  // namespace velmora::java
