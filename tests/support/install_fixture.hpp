// Shared set-up of the version install tests: fake Mojang metadata, Fabric,
// Quilt, Forge and NeoForge services and a Java runtime index on one fake
// server, and real installer jars built from tests/fixtures/installer with
// javac + jar. The managed "runtime" the index serves is a bin/java script
// that runs the machine's JDK, so runtime checks and installer runs are real
// processes.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app_handle.hpp"
#include "core/managed_states.hpp"
#include "core/network.hpp"
#include "fakes/fake_server.hpp"
#include "java/runtime_install.hpp"
#include "platform/platform.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "versions/install_status.hpp"

namespace velmora::testing {

namespace install_fixture {

namespace fs = std::filesystem;

using velmora::testing::command_path;
using velmora::testing::make_zip;
using velmora::testing::read_all;
using velmora::testing::sha1_hex;
using velmora::testing::sha256_hex;
using velmora::testing::write_all;

// Installer jars built from the Java source fixture, once for all test
// processes (built_once): javac runs only for a jar not built before.
class InstallerJars {
 public:
  // Made on first use and shared by the whole test process, so the compiled classes and finished
  // jars serve every later test. Its destructor runs at process exit and removes the work folder.
  static InstallerJars& get() {
    static InstallerJars jars;
    return jars;
  }
  // error_ doubles as the availability flag. A build that fails later also fills it, so this can
  // turn false after a good start.
  bool available() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The bytes of an installer jar with these properties.
  std::string jar(const std::string& mode, const std::string& version_id,
                  const std::string& game_version) {
    // Held for the whole build, because build changes classes_, jars_built_ and error_ as well as
    // the cache.
    std::lock_guard lock(mutex_);
    // This text is both the cache key and the content of the installer.properties file packed into
    // the jar.
    const std::string properties =
        "mode=" + mode + "\nversionId=" + version_id + "\ngameVersion=" + game_version + "\n";
    if (auto it = cache_.find(properties); it != cache_.end()) return it->second;
    // The key holds the compiler's path and the full Java source as well as the properties, so a
    // change to any of them leads to a new jar instead of a stale one.
    std::string bytes = built_once("installer|" + javac_ + "|" + source_ + "|" + properties,
                                   [&] { return build(properties); });
    EXPECT_FALSE(bytes.empty()) << "cannot build the installer jar: " << error_;
    // An empty result is stored too, so the same request is not built again in this process.
    cache_[properties] = bytes;
    return bytes;
  }

 private:
  InstallerJars() {
    // The process id keeps test processes that run side by side from writing into one another's
    // work folder.
    root_ = fs::temp_directory_path() / ("velmora-installer-jars-" + std::to_string(::getpid()));
    jar_tool_ = command_path("jar");
    javac_ = command_path("javac");
    if (javac_.empty() || jar_tool_.empty()) {
      error_ = "javac/jar not found";
      return;
    }
    // Read only to become part of the build key; javac is given the file's path.
    source_ = read_all(std::string(VELMORA_SOURCE_DIR) +
                       "/tests/fixtures/installer/FakeLoaderInstaller.java");
  }
  ~InstallerJars() {
    std::error_code ec;
    // The error code form does not throw, which matters in a destructor.
    fs::remove_all(root_, ec);
  }

  std::string build(const std::string& properties) {
    // The classes are the same for every jar, so javac runs at most once successfully per process;
    // only the properties differ.
    if (classes_.empty()) {
      platform::ProcessSpec spec;
      spec.program = javac_;
      spec.args = {
          "-d", (root_ / "classes").string(),
          std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/installer/FakeLoaderInstaller.java"};
      spec.capture_output = true;
      auto built = platform::run_captured(spec);
      if (!built || !built->status.success()) {
        // Two kinds of failure meet here: the tool ran and failed, which leaves its error output,
        // or it could not be run, which leaves the error of the call.
        error_ = built ? built->stderr_text : built.error();
        return {};
      }
      // Set only after success, so a failed compile is tried again by the next build.
      classes_ = root_ / "classes";
    }
    // Each jar gets a numbered folder of its own, so its properties file and output never mix with
    // those of another.
    const fs::path work = root_ / ("jar-" + std::to_string(jars_built_++));
    fs::create_directories(work);
    write_all(work / "installer.properties", properties);
    platform::ProcessSpec spec;
    spec.program = jar_tool_;
    // The letters in cfe fix the order of what follows: create, then the output file, then the
    // entry class. Each -C changes the folder for the name after it, so the classes and
    // installer.properties both end up at the root of the jar.
    spec.args = {"cfe",
                 (work / "installer.jar").string(),
                 "FakeLoaderInstaller",
                 "-C",
                 classes_.string(),
                 ".",
                 "-C",
                 work.string(),
                 "installer.properties"};
    spec.capture_output = true;
    auto made = platform::run_captured(spec);
    if (!made || !made->status.success()) {
      error_ = made ? made->stderr_text : made.error();
      return {};
    }
    return read_all(work / "installer.jar");
  }

  fs::path root_;
  // Empty until the first successful compile.
  fs::path classes_;
  std::string jar_tool_;
  std::string javac_;
  std::string source_;
  std::string error_;
  std::size_t jars_built_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> cache_;
};

}  // namespace install_fixture

namespace fs = std::filesystem;

// One fake server for every outside service of an install.
class InstallServiceTest : public SandboxTest {
 protected:
  static constexpr const char* kFabricVersion = "0.15.11";

  // The order counts. The environment is set before the application is created, the client jar is
  // filled before its hash goes into the version documents, and the versions are added before the
  // manifest that lists them is served.
  void SetUp() override {
    SandboxTest::SetUp();
    for (const char* name :
         {"VELMORA_MOJANG_META_URL", "VELMORA_FABRIC_META_URL", "VELMORA_QUILT_META_URL",
          "VELMORA_FORGE_MAVEN_URL", "VELMORA_NEOFORGE_MAVEN_URL", "VELMORA_MODRINTH_API_URL",
          "VELMORA_CURSEFORGE_API_URL", "VELMORA_CURSEFORGE_CDN_URL"}) {
      set_env(name, server.url());
    }
    set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(server.port()));
    // Removes the machine's own setting, so it cannot stand in for the runtime served here.
    set_env("JAVA_HOME", std::nullopt);
    core::reset_probe_cache_for_tests();
    data_dir_ = data_home() / "com.velmora.client";
    app_ = std::make_unique<TestApp>(data_dir_);

    // The body is 307200 bytes. Every 97th byte is then changed so that the content is not
    // uniform: position 0 becomes 'a', and position 97 becomes 't', since 97 % 26 is 19.
    client_jar_ = std::string(300 * 1024, 'c');
    for (std::size_t i = 0; i < client_jar_.size(); i += 97) client_jar_[i] = char('a' + i % 26);
    add_version("1.20.1", 17);
    add_version("1.20.4", 17);
    add_version("1.12.2", 8);
    serve_manifest();
    serve_runtime();
    const std::string fabric_profile =
        R"({"id":"fabric-loader-0.15.11-1.20.1","inheritsFrom":"1.20.1","mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient","libraries":[]})";
    server.on("GET", "/v2/versions/loader/1.20.1/0.15.11/profile/json",
              FakeResponse::json(fabric_profile));
    server.on("GET", "/v3/versions/loader/1.20.1/0.25.0/profile/json",
              FakeResponse::json(R"({"inheritsFrom":"1.20.1","id":"quilt-loader-0.25.0-1.20.1"})"));
  }

  void TearDown() override {
    // A job still running uses the application's state, so it must end before the application is
    // destroyed. The wait is bounded, and teardown goes on even if it runs out.
    wait_for_job();
    app_.reset();
    SandboxTest::TearDown();
  }

  struct VersionDoc {
    std::string json;
  };

  // Makes the version reachable by its own address only; it appears in the manifest at the next
  // serve_manifest. Each call adds a list entry, so changing a known version is the work of
  // replace_version_document.
  void add_version(const std::string& id, int java_major) {
    versions_.push_back(id);
    const std::string doc = version_doc(id, java_major);
    documents_[id] = doc;
    server.on("GET", "/v/" + id + "\\.json", FakeResponse::json(doc));
    server.on("GET", "/client/" + id + "\\.jar", client_response());
  }

  // The version document add_version serves for `id`.
  std::string version_doc(const std::string& id, int java_major) {
    // The hash and size are taken from client_jar_, so they match what the client route sends. The
    // component name stays the same for every java_major, because the runtime index offers only
    // that one.
    return R"({"id":")" + id + R"(","javaVersion":{"component":"java-runtime-gamma","majorVersion":)" +
        std::to_string(java_major) + R"(},"downloads":{"client":{"sha1":")" +
        install_fixture::sha1_hex(client_jar_) + R"(","size":)" +
        std::to_string(client_jar_.size()) + R"(,"url":")" + server.url() + "/client/" + id +
        R"(.jar"}},"mainClass":"net.minecraft.client.main.Main","type":"release"})";
  }

  // The version document as served (its SHA-1 is in the manifest).
  const std::string& version_document(const std::string& id) { return documents_.at(id); }
  // Serves another document for a version, published in the manifest.
  void replace_version_document(const std::string& id, std::string doc) {
    // The copy is kept before the document is moved into the response. The manifest is then served
    // again, since it carries the SHA-1 of the document and the old one would no longer match.
    documents_[id] = doc;
    server.on("GET", "/v/" + id + "\\.json", FakeResponse::json(std::move(doc)));
    serve_manifest();
  }

  FakeResponse client_response() {
    FakeResponse r;
    r.body = client_jar_;
    r.content_type = "application/java-archive";
    return r;
  }

  // Builds the whole list anew from versions_ and documents_, so each call publishes the current
  // state. An id in versions_ without a document would make at() throw.
  void serve_manifest() {
    std::string list;
    for (const auto& id : versions_) {
      if (!list.empty()) list += ",";
      list += R"({"id":")" + id + R"(","type":"release","url":")" + server.url() + "/v/" + id +
              R"(.json","time":"x","releaseTime":"2023-06-12T13:25:51+00:00","sha1":")" +
              install_fixture::sha1_hex(documents_.at(id)) + R"("})";
    }
    server.on(
        "GET", "/mc/game/version_manifest_v2.json",
        FakeResponse::json(R"({"latest":{"release":"1.20.4","snapshot":"1.20.4"},"versions":[)" +
                           list + "]}"));
  }

  void serve_runtime() {
    const std::string java = install_fixture::command_path("java");
    // exec replaces the shell with the real java, so the exit status and signals are those of java
    // itself, and "$@" passes the arguments on unchanged.
    java_script_ = "#!/bin/sh\nexec '" + java + "' \"$@\"\n";
    server.on(
        "GET", std::string(java::kJavaRuntimeIndexPath),
        FakeResponse::json(
            R"({"linux":{"java-runtime-gamma":[{"version":{"name":"17.0.15"},"manifest":{"url":")" +
            server.url() + R"(/runtime/manifest.json"}}]}})"));
    // The size and SHA-1 come from the script text that the last route serves, so the three routes
    // agree. The executable mark belongs to bin/java, which has to be run after the download.
    server.on(
        "GET", "/runtime/manifest.json",
        FakeResponse::json(
            R"({"files":{"bin":{"type":"directory"},"bin/java":{"type":"file","executable":true,"downloads":{"raw":{"size":)" +
            std::to_string(java_script_.size()) + R"(,"sha1":")" +
            install_fixture::sha1_hex(java_script_) + R"(","url":")" + server.url() +
            R"(/runtime/java"}}}}})"));
    server.on("GET", "/runtime/java", FakeResponse::text(java_script_));
  }

  // Serves an installer and its checksum file ("sha256", "sha1" or "").
  void serve_installer(const std::string& path, const std::string& bytes,
                       const std::string& checksum_kind = "sha256",
                       std::optional<std::string> checksum_override = std::nullopt) {
    FakeResponse r;
    r.body = bytes;
    r.content_type = "application/java-archive";
    server.on("GET", path, r);
    // Routes of an earlier installer at this path must not answer any more.
    server.on("GET", path + "\\.sha256", FakeResponse::text("not found", 404));
    server.on("GET", path + "\\.sha1", FakeResponse::text("not found", 404));
    // Any other kind, such as the empty one, leaves both checksum routes at 404. A given
    // checksum_override is served instead of the real digest, which lets a test publish a checksum
    // that does not match.
    if (checksum_kind == "sha256") {
      server.on("GET", path + "\\.sha256",
                FakeResponse::text(checksum_override.value_or(install_fixture::sha256_hex(bytes))));
    } else if (checksum_kind == "sha1") {
      // Here the file name follows the digest, as sha1sum prints it, while the sha256 form is the
      // bare digest; the reader has to cope with both.
      server.on("GET", path + "\\.sha1",
                FakeResponse::text(checksum_override.value_or(install_fixture::sha1_hex(bytes)) +
                                   "  installer.jar\n"));
    }
  }

  // The dots are escaped because route paths are patterns. The same string serves as the base for
  // the checksum routes, which append their own escaped suffix.
  static constexpr const char* kForgePath =
      "/net/minecraftforge/forge/1\\.20\\.1-47\\.2\\.0/forge-1\\.20\\.1-47\\.2\\.0-installer\\.jar";
  static constexpr const char* kNeoForgePath =
      "/releases/net/neoforged/neoforge/20\\.4\\.190/neoforge-20\\.4\\.190-installer\\.jar";
  static constexpr const char* kLegacyForgePath =
      "/net/minecraftforge/forge/1\\.12\\.2-14\\.23\\.5\\.2860/"
      "forge-1\\.12\\.2-14\\.23\\.5\\.2860-installer\\.jar";

  bool jars_available() {
    auto& jars = install_fixture::InstallerJars::get();
    // Records a failure rather than a skip, but does not end the test, so the caller has to return
    // when this gives false.
    if (!jars.available()) ADD_FAILURE() << "cannot build installer jars: " << jars.error();
    return jars.available();
  }
  std::string installer_jar(const std::string& mode, const std::string& id, const std::string& gv) {
    return install_fixture::InstallerJars::get().jar(mode, id, gv);
  }

  // A legacy (1.12.2) Forge installer archive of the first form.
  static std::string legacy_forge_archive() {
    // In this form the install section and the complete version document sit together in
    // install_profile.json. filePath holds only the bare name of the universal jar, while the
    // archive stores that jar under maven/net/minecraftforge.
    const std::string info =
        R"({"install":{"target":"1.12.2-forge-14.23.5.2860","path":"net.minecraftforge:forge:1.12.2-14.23.5.2860","filePath":"forge-1.12.2-14.23.5.2860-universal.jar"},)"
        R"("versionInfo":{"id":"1.12.2-forge-14.23.5.2860","inheritsFrom":"1.12.2","libraries":[{"name":"net.minecraftforge:forge:1.12.2-14.23.5.2860:universal"},{"name":"org.ow2.asm:asm:5.2"}]}})";
    return install_fixture::make_zip(
        {{"install_profile.json", info},
         {"maven/net/minecraftforge/forge-1.12.2-14.23.5.2860-universal.jar", "forge-universal"}});
  }

  std::string request_json(const std::string& gv, const std::string& loader,
                           const std::string& lv) {
    // The values go in unescaped, so they must be plain ids and version numbers.
    return R"({"request":{"game_version":")" + gv + R"(","loader_id":")" + loader +
           R"(","loader_version":")" + lv + R"("}})";
  }

  versions::InstallManager& manager() { return *app_->states().install; }
  // value() throws when there is no snapshot, so a test that asks for a missing status fails
  // instead of seeing a default.
  versions::InstallStatus status() { return manager().status->snapshot().value(); }
  std::vector<versions::InstallNotification> notifications() {
    return manager().notifications->snapshot().value();
  }
  storage::InstalledVersions store() {
    // Loaded from the file's path on each call, so tests see what has been stored on disk and not
    // a copy held by the application.
    return storage::load_installed_versions(storage::installed_versions_file_path(data_dir_));
  }
  fs::path profile_dir(const std::string& id) { return data_dir_ / "minecraft" / "versions" / id; }

  // Waits (bounded) until no install job runs.
  bool wait_for_job(std::chrono::seconds limit = std::chrono::seconds(90)) {
    // A test may already have dropped the application itself, and TearDown still calls this.
    if (!app_) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (manager().running->load()) {
      // The limit is looked at only while a job runs, so a finished job counts as success however
      // late the call comes. The result tells the caller whether the job ended.
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  template <class Pred>
  bool wait_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock, so it is tested at least once and once more after
    // the last sleep.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // No .part file anywhere in the data folder.
  std::vector<fs::path> part_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    // Stops at the first error instead of throwing, since a running job may add or remove files
    // during the walk. A missing data folder gives an empty list.
    for (fs::recursive_directory_iterator it(data_dir_, ec), end; !ec && it != end;
         it.increment(ec)) {
      // Only the last suffix counts, so client.jar.part is found.
      if (it->path().extension() == ".part") out.push_back(it->path());
    }
    return out;
  }

  // Declared before app_ and so destroyed after it: the services still answer while the
  // application shuts down.
  FakeServer server;
  fs::path data_dir_;
  std::unique_ptr<TestApp> app_;
  std::string client_jar_;
  std::string java_script_;
  std::vector<std::string> versions_;
  // The exact text served for each version id, kept so that the manifest can give its SHA-1.
  std::map<std::string, std::string> documents_;
};

}  // namespace velmora::testing
