// Launch preparation of a version with ~4,000 asset objects and 70 libraries
// served by a loopback mirror that waits a few milliseconds before each
// answer, each side by side with its reference, alternating run by run:
//  (a) cold: file resolution (client jar and asset index fetched on the way)
//      with the parallel download of everything else, into tmpfs
//      (/dev/shm), against the bare libcurl reference fetching the same files
//      with the same SHA-1 checks and the same number of connections;
//  (b) warm: the same resolution with every file in place (no request, sizes
//      only), against a bare loop of stat calls over the same files, made
//      as the launcher makes them (asset objects relative to the open
//      objects/ folder).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "curl_reference.hpp"
#include "goal.hpp"
#include "launch/launch_downloads.hpp"
#include "launch/launch_files.hpp"
#include "loopback_mirror.hpp"
#include "test_files.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = velmora::app;
namespace json = velmora::json;
namespace launch = velmora::launch;
namespace util = velmora::util;
using Clock = std::chrono::steady_clock;

constexpr int kLibraryCount = 70;
constexpr int kAssetCount = 4000;
constexpr auto kRequestDelay = std::chrono::milliseconds(4);
// Runs of each side, alternating.
constexpr int kColdRounds = 5;
constexpr int kWarmRounds = 31;

using velmora::bench::LoopbackMirror;
using velmora::testing::sha1_hex;

std::string random_bytes(std::mt19937_64& rng, std::size_t size, int salt) {
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  const std::string tag = std::to_string(salt);
  s.replace(0, std::min(tag.size(), s.size()), tag.substr(0, s.size()));
  return s;
}

// One fixture version: the mirror's files, the version document, and where
// every file ends up (for aria2c and for the warm case).
struct Fixture {
  LoopbackMirror mirror{kRequestDelay};
  json::Value version;
  struct File {
    std::string url_path;
    std::string relative;  // below the bench root, as the launcher places it
    std::string sha1;
    const std::string* body = nullptr;
    std::uint64_t size = 0;
  };
  std::vector<File> files;
  std::uint64_t bytes = 0;
};

std::unique_ptr<Fixture> make_fixture(int asset_count) {
  auto fx = std::make_unique<Fixture>();
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> lib_size(11.0, 1.0);   // median ~60 KiB
  std::lognormal_distribution<double> asset_size(8.7, 1.2);  // median ~6 KiB
  std::map<std::string, std::string> bodies;
  std::vector<Fixture::File> files;
  const std::string base = fx->mirror.url();
  const auto add = [&](std::string url_path, std::string relative, std::string body) {
    Fixture::File f{url_path, std::move(relative), sha1_hex(body), nullptr, body.size()};
    fx->bytes += body.size();
    bodies[url_path] = std::move(body);
    files.push_back(std::move(f));
  };

  std::string libraries;
  for (int i = 0; i < kLibraryCount; ++i) {
    const std::string rel =
        "com/example/lib" + std::to_string(i) + "/1.0/lib" + std::to_string(i) + "-1.0.jar";
    const auto size =
        static_cast<std::size_t>(std::clamp(lib_size(rng), 4096.0, 3.0 * 1024 * 1024));
    std::string body = random_bytes(rng, size, i);
    libraries += std::string(libraries.empty() ? "" : ",") + R"({"name":"com.example:lib)" +
                 std::to_string(i) + R"(:1.0","downloads":{"artifact":{"path":")" + rel +
                 R"(","url":")" + base + "/libraries/" + rel + R"(","sha1":")" + sha1_hex(body) +
                 R"(","size":)" + std::to_string(body.size()) + "}}}";
    add("/libraries/" + rel, "libraries/" + rel, std::move(body));
  }
  std::string objects;
  for (int i = 0; i < asset_count; ++i) {
    const auto size = static_cast<std::size_t>(std::clamp(asset_size(rng), 64.0, 512.0 * 1024));
    std::string body = random_bytes(rng, size, 100000 + i);
    const std::string hash = sha1_hex(body);
    objects += std::string(objects.empty() ? "" : ",") + "\"minecraft/asset" + std::to_string(i) +
               R"(":{"hash":")" + hash + R"(","size":)" + std::to_string(body.size()) + "}";
    const std::string rel = hash.substr(0, 2) + "/" + hash;
    add("/objects/" + rel, "assets/objects/" + rel, std::move(body));
  }
  std::string index = R"({"objects":{)" + objects + "}}";
  std::string client = random_bytes(rng, 4u << 20, 1);
  const std::string version_text =
      R"({"id":"bench","downloads":{"client":{"url":")" + base + R"(/client.jar","size":)" +
      std::to_string(client.size()) + R"(,"sha1":")" + sha1_hex(client) +
      R"("}},"assetIndex":{"id":"bench","url":")" + base + R"(/indexes/bench.json","size":)" +
      std::to_string(index.size()) + R"(,"sha1":")" + sha1_hex(index) + R"("},"libraries":[)" +
      libraries + "]}";
  add("/client.jar", "profile/bench-client.jar", std::move(client));
  add("/indexes/bench.json", "assets/indexes/bench.json", std::move(index));
  fx->version = *json::parse(version_text);
  for (auto& [path, body] : bodies) fx->mirror.add(path, std::move(body));
  fx->files = std::move(files);
  fx->mirror.start();
  return fx;
}

launch::LaunchFileRequest request_for(const Fixture& fx, const fs::path& root) {
  launch::LaunchFileRequest r;
  r.profile_dir = root / "profile";
  r.game_version = "bench";
  r.library_roots = {root / "libraries"};
  r.assets_dir = root / "assets";
  r.libraries_url = fx.mirror.url() + "/libraries/";
  r.resources_url = fx.mirror.url() + "/objects";
  return r;
}

void BM_LaunchColdPrepareVsCurl(benchmark::State& state) {
  auto fx = make_fixture(kAssetCount);
  const fs::path root = velmora::bench::make_tmpfs_root("velmora-launch-bench");
  util::HttpClientOptions options;
  options.user_agent = "VelmoraClient/1";

  velmora::bench::Spread launch_ms, curl_ms;
  std::size_t workers = 0;
  for (auto _ : state) {
    for (int run = 0; run < kColdRounds; ++run) {
      const fs::path data = root / ("launch" + std::to_string(run));
      const fs::path curl_out = root / ("curl" + std::to_string(run));
      const auto run_launch = [&]() -> bool {
        const std::size_t conns_before = fx->mirror.connections();
        const auto t0 = Clock::now();
        // A fresh client per run: its connections to the mirror are the
        // preparation's actual number of parallel workers.
        auto client = util::HttpClient::build(options).value();
        launch::LaunchDownloads downloads(*client, data, launch::LaunchIdentity{},
                                          [](const launch::LaunchStatus&) {});
        auto files = launch::resolve_launch_files(
            request_for(*fx, data), fx->version, *client,
            [&](const launch::LaunchDownloadItem& item) { downloads.add(item); });
        auto done = files ? downloads.finish() : std::expected<void, std::string>();
        const auto t1 = Clock::now();
        if (!files || !done) {
          state.SkipWithError((files ? done.error() : files.error()).c_str());
          return false;
        }
        launch_ms.add(std::chrono::duration<double, std::milli>(t1 - t0).count());
        // The client jar and the index come over one more connection.
        workers = std::max<std::size_t>(1, fx->mirror.connections() - conns_before - 1);
        return true;
      };
      const auto run_curl = [&]() -> bool {
        std::vector<velmora::bench::ReferenceFile> files;
        for (const auto& f : fx->files) {
          files.push_back({fx->mirror.url() + f.url_path, curl_out / f.relative, f.sha1});
        }
        const auto t0 = Clock::now();
        const bool ok = velmora::bench::curl_reference_download(files, workers);
        const auto t1 = Clock::now();
        if (!ok) {
          state.SkipWithError("the libcurl reference failed");
          return false;
        }
        curl_ms.add(std::chrono::duration<double, std::milli>(t1 - t0).count());
        return true;
      };
      // The first round learns the worker count; then the order alternates.
      const bool launch_first = run == 0 || run % 2 == 1;
      if (launch_first ? !(run_launch() && run_curl()) : !(run_curl() && run_launch())) break;
      std::error_code ec;
      fs::remove_all(data, ec);
      fs::remove_all(curl_out, ec);
    }
    state.SetIterationTime(launch_ms.empty() ? 0.0 : launch_ms.median() / 1000.0);
  }
  if (!launch_ms.empty() && !curl_ms.empty()) {
    state.counters["files"] = static_cast<double>(fx->files.size());
    state.counters["MiB"] = static_cast<double>(fx->bytes) / (1024.0 * 1024.0);
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["launch_ms"] = launch_ms.median();
    state.counters["curl_ms"] = curl_ms.median();
    velmora::bench::print_goal(
        "launch-prep-vs-curl", launch_ms,
        "cold launch preparation of " + std::to_string(fx->files.size()) + " files", curl_ms,
        "bare libcurl", "ms", 1.05);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

// The least a check of the same files can do, done the way the launcher
// does it: the libraries, the client jar and the asset index by whole path
// (lstat), the asset objects by "<xx>/<hash>" relative to the objects/
// folder opened once per check (fstatat), each a regular file of its size.
struct StatTarget {
  std::string path;  // whole path, or relative to objects/
  bool object = false;
  std::uint64_t size = 0;
};

bool stat_loop(const fs::path& objects, const std::vector<StatTarget>& targets) {
  const int objects_fd = ::open(objects.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool all = objects_fd >= 0;
  for (const auto& t : targets) {
    struct stat st {};
    const int rc = t.object ? ::fstatat(objects_fd, t.path.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                            : ::lstat(t.path.c_str(), &st);
    all &= rc == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == t.size;
  }
  if (objects_fd >= 0) ::close(objects_fd);
  return all;
}

void BM_LaunchWarmCheckVsStat(benchmark::State& state) {
  auto fx = make_fixture(kAssetCount);
  const fs::path root = velmora::bench::make_tmpfs_root("velmora-launch-warm");
  // Everything in place first: one cold preparation, untimed.
  {
    auto client = util::HttpClient::build(util::HttpClientOptions{"VelmoraClient/1"}).value();
    auto files = launch::resolve_launch_files(request_for(*fx, root), fx->version, *client);
    if (!files) {
      state.SkipWithError(files.error().c_str());
      return;
    }
    auto done =
        launch::download_launch_files(*client, files->downloads, 16, launch::LaunchIdentity{},
                                      [](const launch::LaunchStatus&) {});
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
  }
  const std::string objects_prefix = "assets/objects/";
  std::vector<StatTarget> targets;
  for (const auto& f : fx->files) {
    const bool object = f.relative.starts_with(objects_prefix);
    targets.push_back(
        {object ? f.relative.substr(objects_prefix.size()) : (root / f.relative).string(), object,
         f.size});
  }
  auto client = util::HttpClient::build(util::HttpClientOptions{"VelmoraClient/1"}).value();
  const std::size_t requests_before = fx->mirror.requests();
  velmora::bench::Spread check_ms, stat_ms;
  for (auto _ : state) {
    for (int run = 0; run < kWarmRounds; ++run) {
      // The two alternate which goes first, so neither always finds the
      // other's warm caches.
      bool all = false;
      std::expected<launch::LaunchFiles, std::string> files;
      const auto check = [&] {
        const auto t0 = Clock::now();
        files = launch::resolve_launch_files(request_for(*fx, root), fx->version, *client);
        check_ms.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      };
      const auto stats = [&] {
        const auto t0 = Clock::now();
        all = stat_loop(root / "assets" / "objects", targets);
        stat_ms.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      };
      if (run % 2 == 0) {
        check();
        stats();
      } else {
        stats();
        check();
      }
      if (!files || !files->downloads.empty() || !all) {
        state.SkipWithError("warm check found work to do");
        break;
      }
    }
  }
  if (!check_ms.empty()) {
    state.counters["median_ms"] = check_ms.median();
    state.counters["stat_ms"] = stat_ms.median();
    state.counters["requests"] = static_cast<double>(fx->mirror.requests() - requests_before);
    velmora::bench::print_goal(
        "warm-check-vs-stat", check_ms,
        "warm launch check of " + std::to_string(fx->files.size()) + " files", stat_ms,
        "the same stat calls alone (objects relative to the open folder)", "ms", 1.5, 1);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

BENCHMARK(BM_LaunchColdPrepareVsCurl)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchWarmCheckVsStat)->Iterations(1)->Unit(benchmark::kMillisecond);
