// Whole-program tests of the launcher with its online services pointed at
// fakes, and of its self-update from a local update host: the real program in
// a program folder of the test's own, updated from packages signed by the
// minisign tool.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_server.hpp"
#include "headless_process.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "update/package.hpp"
#include "update_package.hpp"

namespace velmora::testing {

template <class F>
inline bool eventually(F&& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class OnlineHeadlessTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    run_dir_ = data_home() / "run";
    std::filesystem::create_directories(run_dir_);
    service_.on("*", ".*", FakeResponse::text("", 204));
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_RUNTIME_DIR", run_dir_.string()},
            {"TMPDIR", run_dir_.string()},
            {"VELMORA_DISCORD_CLIENT_ID", "424242"},
            {"VELMORA_PRESENCE_ENDPOINT", service_.url()},
            {"VELMORA_PRESENCE_TOKEN", "presence-secret"},
            {"VELMORA_UPDATER_PUBLIC_KEY", std::nullopt},
            {"VELMORA_UPDATER_ENDPOINTS", std::nullopt},
            {"VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(service_.port())}};
  }
  std::filesystem::path run_dir_;
  mutable FakeServer service_;
};

// The real program in a program folder of the test's own, updated from a
// package of the real program signed by the minisign tool.
class SelfUpdateHeadlessTest : public OnlineHeadlessTest {
 protected:
  void SetUp() override {
    OnlineHeadlessTest::SetUp();
    folder_ = data_home() / "install";
    program_ = folder_ / "velmora";
    const std::filesystem::path build = std::filesystem::path(VELMORA_BINARY).parent_path();
    std::filesystem::create_directories(folder_ / "controller-ui");
    for (const char* name : {"velmora", "libvelmora_window.so"}) {
      std::error_code ec;
      std::filesystem::create_hard_link(build / name, folder_ / name, ec);
      if (ec) std::filesystem::copy_file(build / name, folder_ / name);
    }
    write_all(folder_ / "controller-ui" / "index.html", "old page");
    tool_ = std::make_unique<MinisignTool>(root() / "keys");
    port_ = closed_local_port();
  }
  std::map<std::string, std::optional<std::string>> update_env() const {
    auto e = env();
    e["VELMORA_DISCORD_CLIENT_ID"] = std::nullopt;
    e["VELMORA_PRESENCE_ENDPOINT"] = std::nullopt;
    e["VELMORA_UPDATER_PUBLIC_KEY"] = tool_->public_key_base64();
    e["VELMORA_UPDATER_ENDPOINTS"] = service_.url() + "/updater.json";
    e["VELMORA_CONTROLLER_PORT"] = std::to_string(port_);
    return e;
  }
  // See serve_update_offer.
  void offer(const std::string& served, const std::string& signed_package, bool always = false,
             std::chrono::milliseconds spread = {}) {
    serve_update_offer(service_, *tool_, served, signed_package, fetched_, always, spread);
  }
  static std::string new_folder_package(std::optional<std::string> program = std::nullopt) {
    const std::filesystem::path build = std::filesystem::path(VELMORA_BINARY).parent_path();
    return make_tar_gz(
        {{"velmora", program.value_or(read_all(build / "velmora")), TarEntry::Kind::File, 0755},
         {"libvelmora_window.so", read_all(build / "libvelmora_window.so"), TarEntry::Kind::File,
          0755},
         {"controller-ui/index.html", "new page"}});
  }
  std::size_t package_fetches() const {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.path == "/velmora.pkg";
    return n;
  }
  // True once the command `cmd` is accepted (the updater is not busy).
  bool accepted(HeadlessProcess& app, const std::string& cmd) {
    return eventually([&] {
      const int id = ++calls_;
      app.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":{}})");
      while (auto line = app.read_line(std::chrono::seconds(2))) {
        auto answer = nlohmann::json::parse(*line, nullptr, false);
        if (answer.is_object() && answer["id"] == id) return answer.contains("ok");
      }
      return false;
    });
  }
  // True once a manual check is accepted: the startup task has ended.
  bool startup_check_ended(HeadlessProcess& app) { return accepted(app, "start_app_update_check"); }
  // What lies beside the program folder, but the update lock file.
  std::vector<std::string> beside_folder() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_.parent_path())) {
      const std::string name = e.path().filename().string();
      if (name != ".install.update-lock" &&
          (name.starts_with("install") || name.starts_with(".install"))) {
        names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The status, asked with a short wait: lines sent while the process
  // replaces itself may be read by neither program.
  std::string phase(HeadlessProcess& app) {
    const int id = ++calls_;
    app.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_app_update_status","args":{}})");
    while (auto line = app.read_line(std::chrono::seconds(2))) {
      auto answer = nlohmann::json::parse(*line, nullptr, false);
      if (answer.is_object() && answer["id"] == id) {
        last_status_ = answer["ok"];
        return last_status_["phase"].get<std::string>();
      }
    }
    return "<no answer>";
  }

  std::filesystem::path folder_;
  std::filesystem::path program_;
  std::unique_ptr<MinisignTool> tool_;
  int port_ = 0;
  int calls_ = 0;
  nlohmann::json last_status_;
  std::atomic<bool> fetched_{false};
};

// The children of a process (its threads' children).
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream in(
      read_all("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child = 0; in >> child;) out.push_back(child);
  return out;
}

}  // namespace velmora::testing
