// A launchable world for the launch tests: a fake server for the Mojang
// metadata (Java runtime index), the library, Maven and asset hosts; an
// installed Fabric profile whose base is the real 1.20.1 version JSON with its
// addresses and files replaced by small stand-ins; a signed-in account; and
// the stand-in game (tests/fixtures/game, built with javac + jar) as the
// client jar. The managed Java runtime is a bin/java script that runs the
// machine's JDK, so the game is a real JVM process.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_server.hpp"
#include "java/runtime_install.hpp"
#include "platform/platform.hpp"
#include "test_files.hpp"
#include "util/text.hpp"

namespace velmora::testing::launch_fixture {

namespace fs = std::filesystem;
using njson = nlohmann::ordered_json;

using velmora::testing::command_path;
using velmora::testing::make_zip;
using velmora::testing::read_all;
using velmora::testing::sha1_hex;
using velmora::testing::write_all;

// The stand-in game's jar, built once for all test processes of its source.
inline const std::string& standin_jar() {
  static const std::string jar = [] {
    const std::string source =
        std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/game/StandInGame.java";
    return built_once("standin|" + command_path("javac") + "|" + read_all(source), [&] {
      const fs::path root =
          fs::temp_directory_path() / ("velmora-standin-" + std::to_string(::getpid()));
      fs::create_directories(root / "classes");
      platform::ProcessSpec javac;
      javac.program = command_path("javac");
      javac.args = {"-d", (root / "classes").string(), source};
      javac.capture_output = true;
      auto built = platform::run_captured(javac);
      if (!built || !built->status.success()) return std::string();
      platform::ProcessSpec jar;
      jar.program = command_path("jar");
      jar.args = {"cfe", (root / "standin.jar").string(), "StandInGame",
                  "-C",  (root / "classes").string(),     "."};
      jar.capture_output = true;
      auto made = platform::run_captured(jar);
      if (!made || !made->status.success()) return std::string();
      std::string bytes = read_all(root / "standin.jar");
      std::error_code ec;
      fs::remove_all(root, ec);
      return bytes;
    });
  }();
  return jar;
}

// An unsigned token the account carries: base64url header, payload, signature.
inline std::string make_token(const std::string& xuid) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   24 * 3600;
  return util::base64url_encode(R"({"alg":"none"})") + "." +
         util::base64url_encode(R"({"xuid":")" + xuid + R"(","aid":"aid-client-7","exp":)" +
                                std::to_string(exp) + "}") +
         ".c2lnbmF0dXJlLXN0YW5kLWlu";
}

class LaunchWorld {
 public:
  static constexpr const char* kProfileId = "fabric-1_20_1-0_15_11";
  static constexpr const char* kDisplayName = "1.20.1 Fabric";
  static constexpr std::size_t kAssetObjects = 24;

  explicit LaunchWorld(fs::path data_dir) : data_dir_(std::move(data_dir)) {
    token = make_token("2535400000000001");
    profile_dir = data_dir_ / "minecraft" / "versions" / kProfileId;
    serve_runtime();
    build_versions();
    server.on("GET", "/files/(.*)", [this](const RecordedRequest& r) {
      std::lock_guard lock(files_mutex_);
      const std::string key = r.path.substr(std::string("/files/").size());
      if (file_request_hook_) file_request_hook_(key);
      if (missing_.count(key)) return FakeResponse::text("missing", 404);
      auto found = files_.find(key);
      if (found == files_.end()) return FakeResponse::text("not here", 404);
      FakeResponse ok;
      ok.body = found->second;
      ok.content_type = "application/octet-stream";
      return ok;
    });
  }

  // The environment the launcher needs (for the headless process or set_env).
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"VELMORA_MOJANG_META_URL", server.url()},
            {"VELMORA_LIBRARIES_URL", server.url() + "/files/libraries/"},
            {"VELMORA_RESOURCES_URL", server.url() + "/files/resources"},
            {"VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(server.port())},
            {"VELMORA_MODRINTH_API_URL", server.url() + "/modrinth"},
            {"VELMORA_CURSEFORGE_API_URL", server.url() + "/curseforge"},
            {"JAVA_HOME", std::nullopt}};
  }

  // accounts.json with a clear token (sealed by the launcher at its next save).
  // What an install of this world's versions fetches: the version manifest,
  // the vanilla document (whose client is the stand-in game) and the Fabric
  // loader profile (with VELMORA_FABRIC_META_URL at this server).
  void serve_install_documents() const {
    server.on(
        "GET", "/mc/game/version_manifest_v2.json",
        FakeResponse::json(
            R"({"latest":{"release":"1.20.1","snapshot":"1.20.1"},"versions":[{"id":"1.20.1","type":"release","url":")" +
            server.url() +
            R"(/v/1.20.1.json","time":"t","releaseTime":"2023-06-12T13:25:51+00:00"}]})"));
    server.on("GET", "/v/1\\.20\\.1\\.json", FakeResponse::json(vanilla_json.dump()));
    server.on("GET", "/v2/versions/loader/1\\.20\\.1/0\\.15\\.11/profile/json",
              FakeResponse::json(fabric_json.dump()));
  }

  void plant_account() const {
    write_all(
        data_dir_ / "accounts" / "accounts.json",
        R"({"accounts":[{"id":"6a0f1f5c2d2b4f0e9a4c7b1d2e3f4a5b","username":"StandInPlayer","access_token":")" +
            token + R"(","refresh_token":null}],"active":"6a0f1f5c2d2b4f0e9a4c7b1d2e3f4a5b"})");
  }

  // The installed Fabric profile, active, without its client jar (fetched at
  // the first launch).
  void plant_profile() const {
    write_all(profile_dir / "1.20.1.json", vanilla_json.dump(2));
    write_all(profile_dir / "fabric-profile.json", fabric_json.dump(2));
    write_all(
        data_dir_ / "minecraft" / "installed_versions.json",
        R"({"versions":[{"id":")" + std::string(kProfileId) +
            R"(","game_version":"1.20.1","loader_id":"fabric","loader_version":"0.15.11","display_name":")" +
            kDisplayName + R"(","installed_at":"1700000000","install_dir":")" +
            profile_dir.string() + R"("}],"active":")" + kProfileId + R"("})");
  }

  // What the stand-in game does at its next start.
  void set_standin(const std::string& mode, int code, int hold_ms = 600000) const {
    write_all(profile_dir / "instance" / "standin.txt",
              "mode=" + mode + "\ncode=" + std::to_string(code) +
                  "\nhold_ms=" + std::to_string(hold_ms) + "\n");
  }

  // The stand-in also prints its log lines as log4j XML events (after set_standin).
  void set_standin_xml_console() const {
    const fs::path file = profile_dir / "instance" / "standin.txt";
    write_all(file, read_all(file) + "console=xml\n");
  }

  // Answers 404 for a served file from now on ("libraries/..." etc.).
  void make_missing(const std::string& key) {
    std::lock_guard lock(files_mutex_);
    missing_.insert(key);
  }

  // The managed runtime from now on is a bin/java that cannot run at all.
  void serve_unusable_runtime() {
    const std::string script = "not a program";
    server.on(
        "GET", "/runtime/manifest.json",
        FakeResponse::json(
            R"({"files":{"bin":{"type":"directory"},"bin/java":{"type":"file","executable":false,"downloads":{"raw":{"size":)" +
            std::to_string(script.size()) + R"(,"sha1":")" + sha1_hex(script) + R"(","url":")" +
            server.url() + R"(/runtime/broken"}}}}})"));
    server.on("GET", "/runtime/broken", FakeResponse::text(script));
  }

  // Runs with the key of every file request before it is answered (one
  // request at a time), e.g. to change the world while the launch downloads.
  void on_file_request(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(files_mutex_);
    file_request_hook_ = std::move(hook);
  }

  // The managed runtime folder of the version's Java component.
  fs::path runtime_component_dir() const {
    return data_dir_ / "minecraft" / "runtime" / "linux" / "java-runtime-gamma";
  }

  // GET requests for files (client jar, asset index, libraries, assets).
  std::vector<std::string> file_requests() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.path.rfind("/files/", 0) == 0) out.push_back(r.path);
    }
    return out;
  }

  // Relative library paths (below the libraries folder) the class path must
  // hold, in order: the allowed vanilla libraries, then the Fabric ones.
  std::vector<std::string> expected_library_paths;
  std::string native_jar_key;  // the natives jar's path below libraries/

  mutable FakeServer server;
  std::string logging_config;
  fs::path profile_dir;
  std::string token;
  njson vanilla_json;
  njson fabric_json;

 private:
  std::string serve(const std::string& key, std::string content) {
    std::lock_guard lock(files_mutex_);
    files_[key] = content;
    return server.url() + "/files/" + key;
  }

  static bool allowed_on_linux(const njson& library) {
    if (!library.contains("rules")) return true;
    bool allowed = false;
    for (const auto& rule : library["rules"]) {
      if (rule.contains("os")) {
        const auto& os = rule["os"];
        if (os.contains("name") && os["name"] != "linux") continue;
      }
      allowed = rule.value("action", "") == "allow";
    }
    return allowed;
  }

  void build_versions() {
    std::ifstream in(std::string(VELMORA_SHARED_FIXTURES) + "/mojang/1.20.1.json");
    vanilla_json = njson::parse(in);

    const std::string& jar = standin_jar();
    auto& client = vanilla_json["downloads"]["client"];
    client["url"] = serve("client.jar", jar);
    client["size"] = jar.size();
    client["sha1"] = sha1_hex(jar);

    std::set<std::string> seen;
    for (auto& library : vanilla_json["libraries"]) {
      auto& artifact = library["downloads"]["artifact"];
      const std::string path = artifact["path"];
      std::string bytes = make_zip({{"velmora-standin/" + path + ".txt", "library " + path}});
      artifact["url"] = serve("libraries/" + path, bytes);
      artifact["size"] = bytes.size();
      artifact["sha1"] = sha1_hex(bytes);
      if (allowed_on_linux(library) && seen.insert(path).second) {
        expected_library_paths.push_back(path);
      }
    }

    // The logging configuration the document names, served here.
    logging_config = R"(<?xml version="1.0" encoding="UTF-8"?>
<Configuration status="WARN"><Appenders><Console name="SysOut" target="SYSTEM_OUT"><PatternLayout pattern="[%d{HH:mm:ss}] [%t/%level]: %msg{nolookups}%n" /></Console></Appenders>
<Loggers><Root level="info"><AppenderRef ref="SysOut"/></Root></Loggers></Configuration>
)";
    auto& logging_file = vanilla_json["logging"]["client"]["file"];
    logging_file["url"] = serve("log_configs/client-1.12.xml", logging_config);
    logging_file["size"] = logging_config.size();
    logging_file["sha1"] = sha1_hex(logging_config);

    // The asset index in its real form, cut to a few stand-in objects.
    std::ifstream index_in(std::string(VELMORA_SHARED_FIXTURES) + "/mojang/assets-index-5.json");
    njson real_index = njson::parse(index_in);
    njson objects = njson::object();
    std::size_t n = 0;
    for (auto& [name, entry] : real_index["objects"].items()) {
      if (n++ == kAssetObjects) break;
      const std::string content = "asset " + name;
      const std::string hash = sha1_hex(content);
      objects[name] = {{"hash", hash}, {"size", content.size()}};
      serve("resources/" + hash.substr(0, 2) + "/" + hash, content);
    }
    const std::string index_text = njson{{"objects", objects}}.dump();
    auto& asset_index = vanilla_json["assetIndex"];
    asset_index["url"] = serve("indexes/5.json", index_text);
    asset_index["size"] = index_text.size();
    asset_index["sha1"] = sha1_hex(index_text);

    // The loader's profile: a library from a Maven host without "downloads",
    // a newer asm that replaces the base one by key, and an old-style natives
    // library; JVM arguments with rules for both systems.
    const std::string loader = make_zip({{"fabric/loader.txt", "loader"}});
    serve("maven/net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar", loader);
    const std::string natives = make_zip(
        {{"libstandin.so", "native library"}, {"META-INF/MANIFEST.MF", "skip me"}, {"sub/", ""}});
    native_jar_key = "org/velmora/native-demo/1.0/native-demo-1.0-natives-linux.jar";
    const std::string natives_url = serve("libraries/" + native_jar_key, natives);
    fabric_json = njson::parse(R"({
      "id": "fabric-loader-0.15.11-1.20.1",
      "inheritsFrom": "1.20.1",
      "mainClass": "StandInGame",
      "type": "release",
      "arguments": {
        "game": ["--fabricArg", "${version_type}"],
        "jvm": ["-DFabricMcEmu= net.minecraft.client.main.Main ",
                {"rules": [{"action": "allow", "os": {"name": "linux"}}], "value": "-Dstandin.os=linux"},
                {"rules": [{"action": "allow", "os": {"name": "windows"}}], "value": "-Dstandin.os=windows"}]
      },
      "libraries": []
    })");
    fabric_json["libraries"].push_back(
        {{"name", "net.fabricmc:fabric-loader:0.15.11"}, {"url", server.url() + "/files/maven/"}});
    fabric_json["libraries"].push_back({{"name", "org.velmora:native-demo:1.0"},
                                        {"natives", {{"linux", "natives-linux"}}},
                                        {"downloads",
                                         {{"classifiers",
                                           {{"natives-linux",
                                             {{"path", native_jar_key},
                                              {"url", natives_url},
                                              {"size", natives.size()},
                                              {"sha1", sha1_hex(natives)}}}}}}}});
    expected_library_paths.push_back(
        "net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar");
  }

  void serve_runtime() {
    const std::string java = command_path("java");
    const std::string script = "#!/bin/sh\nexec '" + java + "' \"$@\"\n";
    server.on(
        "GET", std::string(java::kJavaRuntimeIndexPath),
        FakeResponse::json(
            R"({"linux":{"java-runtime-gamma":[{"version":{"name":"17.0.15"},"manifest":{"url":")" +
            server.url() + R"(/runtime/manifest.json"}}]}})"));
    server.on(
        "GET", "/runtime/manifest.json",
        FakeResponse::json(
            R"({"files":{"bin":{"type":"directory"},"bin/java":{"type":"file","executable":true,"downloads":{"raw":{"size":)" +
            std::to_string(script.size()) + R"(,"sha1":")" + sha1_hex(script) + R"(","url":")" +
            server.url() + R"(/runtime/java"}}}}})"));
    server.on("GET", "/runtime/java", FakeResponse::text(script));
  }

  fs::path data_dir_;
  std::mutex files_mutex_;
  std::map<std::string, std::string> files_;
  std::set<std::string> missing_;
  std::function<void(const std::string&)> file_request_hook_;
};

}  // namespace velmora::testing::launch_fixture
