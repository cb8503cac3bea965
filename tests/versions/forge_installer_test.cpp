// The Forge/NeoForge installer run around its Java: the status reports of the
// loader step, the managed runtime's repair and the system Java behind it, the
// combined error when no Java can be had, cancels that must not fall through
// to another Java, and the repair when the chosen Java vanished before the
// installer started. Installers and runtimes are real processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/network.hpp"
#include "install_fixture.hpp"
#include "java/ensure.hpp"
#include "util/json.hpp"
#include "versions/forge_installer.hpp"
#include "versions/install_status.hpp"

namespace velmora::versions {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::RecordedRequest;
using testing::install_fixture::read_all;
using testing::install_fixture::sha1_hex;
using testing::install_fixture::write_all;

constexpr const char* kProfileId = "1.20.1-47_2_0";
constexpr const char* kDisplayName = "1.20.1 Forge";
constexpr const char* kForgeJsonId = "1.20.1-forge-47.2.0";

class ForgeInstallerRun : public testing::InstallServiceTest {
 protected:
  void SetUp() override {
    InstallServiceTest::SetUp();
    install_dir_ = root() / "profile";
    fs::create_directories(install_dir_);
    auto parsed = json::parse(
        R"({"id":"1.20.1","javaVersion":{"component":"java-runtime-gamma","majorVersion":17}})");
    ASSERT_TRUE(parsed);
    version_json_ = *parsed;
    auto client = core::versions_http_client();
    ASSERT_TRUE(client) << client.error();
    client_ = *client;
  }

  std::expected<void, std::string> run(const versions::InstallRequest& request,
                                       const std::string& jar_bytes) {
    const fs::path jar = install_dir_ / (request.loader_id + "-installer.jar");
    write_all(jar, jar_bytes);
    const InstallProgressSink sink = [this](versions::InstallStatus status) {
      if (on_report_) on_report_(status);
      reports_.push_back(std::move(status));
    };
    return run_loader_installer(client_, *app_, request, install_dir_, jar, version_json_, control_,
                                kProfileId, kDisplayName, sink);
  }
  std::expected<void, std::string> run_forge() {
    return run({"1.20.1", "forge", "47.2.0"}, installer_jar("ok", kForgeJsonId, "1.20.1"));
  }

  // A JAVA_HOME whose bin/java notes every use, then runs the machine's JDK.
  void provide_system_java() {
    const fs::path home = root() / "system-jdk";
    write_all(home / "bin" / "java", "#!/bin/sh\necho used >> '" + system_java_marker().string() +
                                         "'\nexec '" + testing::command_path("java") +
                                         "' \"$@\"\n");
    fs::permissions(home / "bin" / "java", fs::perms::owner_all, fs::perm_options::add);
    set_env("JAVA_HOME", home.string());
  }
  // Neither JAVA_HOME nor a java on the search path. Installer jars must be
  // built before this (their tools come from the path).
  void remove_system_java() {
    fs::create_directories(root() / "empty-path");
    set_env("JAVA_HOME", std::nullopt);
    set_env("PATH", (root() / "empty-path").string());
  }
  fs::path system_java_marker() const { return root() / "system-java-used"; }
  bool system_java_used() const { return fs::exists(system_java_marker()); }

  // The runtime index serves a bin/java that cannot be run.
  void serve_unusable_runtime() {
    server.on("GET", "/runtime/manifest.json", FakeResponse::json(unusable_manifest()));
  }
  std::string unusable_manifest() {
    const std::string body = "not a program";
    server.on("GET", "/runtime/broken", FakeResponse::text(body));
    return R"({"files":{"bin":{"type":"directory"},"bin/java":{"type":"file","executable":false,"downloads":{"raw":{"size":)" +
           std::to_string(body.size()) + R"(,"sha1":")" + sha1_hex(body) + R"(","url":")" +
           server.url() + R"(/runtime/broken"}}}}})";
  }

  std::size_t requests_of(const std::string& path) const {
    const auto all = server.requests();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const RecordedRequest& r) { return r.path == path; }));
  }
  fs::path runtime_component_dir() const {
    return data_dir_ / "minecraft" / "runtime" / "linux" / "java-runtime-gamma";
  }
  bool installer_started() const { return fs::exists(install_dir_ / "installer-started.txt"); }

  // The (phase, step) pairs of the reports with repeats folded.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& r : reports_) {
      const std::string item = r.phase + " / " + r.step;
      if (out.empty() || out.back() != item) out.push_back(item);
    }
    return out;
  }
  const versions::InstallStatus* find_report(const std::string& phase) const {
    for (const auto& r : reports_) {
      if (r.phase == phase) return &r;
    }
    return nullptr;
  }

  fs::path install_dir_;
  json::Value version_json_;
  std::shared_ptr<util::HttpClient> client_;
  transfer::TransferControl control_;
  std::vector<versions::InstallStatus> reports_;
  std::function<void(const versions::InstallStatus&)> on_report_;
};

// The loader step's own report, for each way of installing: its text and
// value, the running form of the record, and that it comes after the Java is
// chosen and before the installer's result.
TEST_F(ForgeInstallerRun, LoaderStepReportsForEachWay) {
  if (!jars_available()) return;
  struct Case {
    versions::InstallRequest request;
    std::string jar;
    std::string step;
    bool needs_java;
  };
  const std::vector<Case> cases = {
      {{"1.20.1", "forge", "47.2.0"},
       installer_jar("ok", kForgeJsonId, "1.20.1"),
       "Installing Forge runtime",
       true},
      {{"1.20.4", "neoforge", "20.4.190"},
       installer_jar("ok", "neoforge-20.4.190", "1.20.4"),
       "Installing NeoForge runtime",
       true},
      {{"1.12.2", "forge", "14.23.5.2860"},
       legacy_forge_archive(),
       "Installing legacy Forge runtime",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    reports_.clear();
    fs::remove_all(install_dir_);
    fs::create_directories(install_dir_);
    ASSERT_TRUE(run(c.request, c.jar));
    ASSERT_FALSE(reports_.empty());
    const versions::InstallStatus& last = reports_.back();
    EXPECT_EQ(last.phase, "installing_loader");
    EXPECT_EQ(last.step, c.step);
    EXPECT_FLOAT_EQ(last.progress, 0.86f);
    EXPECT_TRUE(last.active);
    EXPECT_EQ(last.profile_id, kProfileId);
    EXPECT_EQ(last.display_name, kDisplayName);
    EXPECT_EQ(last.downloaded_bytes, 0u);
    EXPECT_FALSE(last.total_bytes);
    EXPECT_FALSE(last.finished_at);
    EXPECT_FALSE(last.error);
    EXPECT_EQ(std::count_if(reports_.begin(), reports_.end(),
                            [](const auto& r) { return r.phase == "installing_loader"; }),
              1);
    EXPECT_EQ(installer_started(), c.needs_java);
  }
  // The first Forge run installed the managed runtime (its reports before the
  // loader step, inside the Java band); the later ones found it in place.
  EXPECT_EQ(requests_of("/runtime/java"), 1u);
}

TEST_F(ForgeInstallerRun, JavaInstallReportsComeBeforeTheLoaderStepInsideTheJavaBand) {
  if (!jars_available()) return;
  ASSERT_TRUE(run_forge());
  EXPECT_EQ(phases(), (std::vector<std::string>{"downloading / Installing Java runtime",
                                                "installing_loader / Installing Forge runtime"}));
  for (const auto& r : reports_) {
    if (r.phase != "downloading") continue;
    EXPECT_GE(r.progress, 0.72f);
    EXPECT_LE(r.progress, 0.84f);
    EXPECT_EQ(r.profile_id, kProfileId);
  }
}

// Managed runtime unusable twice: one repair report at the band's start, the
// component deleted and fetched again, then the installer runs on the system
// Java.
TEST_F(ForgeInstallerRun, UnusableManagedRuntimeIsRepairedOnceThenTheSystemJavaRunsTheInstaller) {
  if (!jars_available()) return;
  const std::string jar = installer_jar("ok", kForgeJsonId, "1.20.1");
  serve_unusable_runtime();
  provide_system_java();
  ASSERT_TRUE(run({"1.20.1", "forge", "47.2.0"}, jar));

  EXPECT_EQ(phases(), (std::vector<std::string>{"downloading / Installing Java runtime",
                                                "repairing / Repairing Java runtime",
                                                "downloading / Installing Java runtime",
                                                "installing_loader / Installing Forge runtime"}));
  const versions::InstallStatus* repairing = find_report("repairing");
  ASSERT_NE(repairing, nullptr);
  EXPECT_FLOAT_EQ(repairing->progress, 0.72f);
  EXPECT_EQ(repairing->downloaded_bytes, 0u);
  EXPECT_FALSE(repairing->total_bytes);
  EXPECT_EQ(requests_of("/runtime/broken"), 2u);  // first install, then after the removal
  EXPECT_TRUE(system_java_used());
  EXPECT_TRUE(installer_started());
  EXPECT_TRUE(
      fs::exists(install_dir_ / "versions" / kForgeJsonId / (std::string(kForgeJsonId) + ".json")));
}

// Both managed attempts fail with different texts and no system Java exists:
// the second attempt's text first, the first attempt's last; no installer.
TEST_F(ForgeInstallerRun, NoJavaAnywhereEndsWithBothManagedErrors) {
  if (!jars_available()) return;
  const std::string jar = installer_jar("ok", kForgeJsonId, "1.20.1");
  const std::string broken = unusable_manifest();
  std::atomic<int> manifests{0};
  server.on("GET", "/runtime/manifest.json", [&](const RecordedRequest&) {
    return ++manifests == 1 ? FakeResponse::text("gone", 404) : FakeResponse::json(broken);
  });
  remove_system_java();

  auto ran = run({"1.20.1", "forge", "47.2.0"}, jar);
  ASSERT_FALSE(ran);
  const std::string first_error = "HTTP status client error (404 Not Found) for url (" +
                                  server.url() + "/runtime/manifest.json)";
  EXPECT_EQ(ran.error(),
            "Java runtime was repaired but still could not start. Install Java and set JAVA_HOME "
            "or make java available on PATH. Previous managed Java error: " +
                first_error);
  EXPECT_EQ(ran.error(), java::no_java_runtime_error(
                             "Java runtime was repaired but still could not start.", first_error));
  EXPECT_EQ(manifests.load(), 2);
  EXPECT_EQ(find_report("installing_loader"), nullptr);
  EXPECT_FALSE(installer_started());
}

// A cancel while the managed runtime is prepared ends the run with the
// cancellation at once: no further managed attempt, no system Java, no
// installer.
TEST_F(ForgeInstallerRun, CancelWhileJavaIsPreparedNeverFallsThrough) {
  if (!jars_available()) return;
  const std::string jar = installer_jar("ok", kForgeJsonId, "1.20.1");
  struct Case {
    const char* name;
    int cancel_at_manifest;  // the manifest request during which the user cancels
    bool manifest_fails;     // that request fails on its own as well
    std::size_t repairing_reports;
    int manifests;
  };
  for (const Case& c : {Case{"during the first install", 1, false, 0, 1},
                        Case{"during the install after the repair", 2, false, 1, 2},
                        Case{"while the first install fails for another reason", 1, true, 0, 1},
                        Case{"while the second install fails for another reason", 2, true, 1, 2}}) {
    SCOPED_TRACE(c.name);
    control_ = transfer::TransferControl{};
    reports_.clear();
    fs::remove_all(runtime_component_dir());
    fs::remove(system_java_marker());
    const std::string broken = unusable_manifest();
    auto manifests = std::make_shared<std::atomic<int>>(0);
    auto cancelled = control_.cancelled;
    const int cancel_at = c.cancel_at_manifest;
    const bool fails = c.manifest_fails;
    server.on("GET", "/runtime/manifest.json", [=](const RecordedRequest&) {
      const int n = ++*manifests;
      if (n != cancel_at) return FakeResponse::json(broken);
      cancelled->store(true);
      return fails ? FakeResponse::text("unavailable", 503) : FakeResponse::json(broken);
    });
    provide_system_java();

    auto ran = run({"1.20.1", "forge", "47.2.0"}, jar);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), transfer::kTransferCancelled);
    EXPECT_EQ(static_cast<std::size_t>(
                  std::count_if(reports_.begin(), reports_.end(),
                                [](const auto& r) { return r.phase == "repairing"; })),
              c.repairing_reports);
    EXPECT_EQ(manifests->load(), c.manifests);
    EXPECT_FALSE(system_java_used());
    EXPECT_EQ(find_report("installing_loader"), nullptr);
    EXPECT_FALSE(installer_started());
  }
}

// The chosen runtime vanishes between the choice and the installer's start:
// one "repairing_java" report at 0.84, one repair that fetches the runtime
// again, one second run that installs.
TEST_F(ForgeInstallerRun, JavaThatVanishedBeforeTheStartIsRepairedAndTheInstallerRunsAgain) {
  if (!jars_available()) return;
  on_report_ = [this](const versions::InstallStatus& s) {
    if (s.phase == "installing_loader") fs::remove_all(runtime_component_dir());
  };
  ASSERT_TRUE(run_forge());
  EXPECT_EQ(phases(), (std::vector<std::string>{"downloading / Installing Java runtime",
                                                "installing_loader / Installing Forge runtime",
                                                "repairing_java / Repairing Java runtime",
                                                "repairing / Repairing Java runtime",
                                                "downloading / Installing Java runtime"}));
  const versions::InstallStatus* repairing_java = find_report("repairing_java");
  ASSERT_NE(repairing_java, nullptr);
  EXPECT_FLOAT_EQ(repairing_java->progress, 0.84f);
  EXPECT_EQ(requests_of("/runtime/java"), 2u);
  EXPECT_TRUE(installer_started());
  EXPECT_TRUE(
      fs::exists(install_dir_ / "versions" / kForgeJsonId / (std::string(kForgeJsonId) + ".json")));
  EXPECT_EQ(read_all(runtime_component_dir() / "17.0.15" / "bin" / "java"), java_script_);
}

// The repair after a start that found no Java fails: its text ends the run
// and the installer is not tried again.
TEST_F(ForgeInstallerRun, FailedRepairAfterAVanishedJavaEndsWithTheRepairsText) {
  if (!jars_available()) return;
  on_report_ = [this](const versions::InstallStatus& s) {
    if (s.phase == "installing_loader") fs::remove_all(runtime_component_dir());
    if (s.phase == "repairing_java") {
      server.on("GET", std::string(java::kJavaRuntimeIndexPath), FakeResponse::text("gone", 404));
    }
  };
  auto ran = run_forge();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "HTTP status client error (404 Not Found) for url (" + server.url() +
                             std::string(java::kJavaRuntimeIndexPath) + ")");
  EXPECT_EQ(phases().back(), "repairing / Repairing Java runtime");
  EXPECT_EQ(requests_of("/runtime/java"), 1u);
  EXPECT_FALSE(installer_started());
}

}  // namespace
}  // namespace velmora::versions
