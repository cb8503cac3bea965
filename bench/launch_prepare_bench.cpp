// Launch preparation of a version with ~4,000 asset objects and 70 libraries
// served by a loopback mirror that waits a few milliseconds before each
// answer:
//  (a) cold: file resolution (client jar and asset index fetched on the way)
//      plus the parallel download of everything else, against aria2c
//      fetching the same files with the same SHA-1 checks and the same number
//      of parallel downloads; reported as a ratio;
//  (b) warm: the same resolution with every file in place (no request, sizes
//      only), median over the runs, at several asset counts to show how it
//      grows.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "launch/launch_downloads.hpp"
#include "launch/launch_files.hpp"
#include "loopback_mirror.hpp"
#include "test_files.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

extern char** environ;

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
    Fixture::File f{url_path, std::move(relative), sha1_hex(body), nullptr};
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

int run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path make_root(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

void BM_LaunchColdPrepareVsAria2c(benchmark::State& state) {
  if (std::system("command -v aria2c >/dev/null 2>&1") != 0) {
    state.SkipWithError("aria2c not found (Debian package aria2)");
    return;
  }
  auto fx = make_fixture(kAssetCount);
  const fs::path root = make_root("velmora-launch-bench");
  util::HttpClientOptions options;
  options.user_agent = "VelmoraClient/1";

  double launch_s = 0, aria_s = 0;
  int runs = 0;
  std::size_t workers_used = 0;
  for (auto _ : state) {
    const fs::path data = root / ("launch" + std::to_string(runs));
    const fs::path aria_out = root / ("aria" + std::to_string(runs));
    const auto t0 = Clock::now();
    auto client = util::HttpClient::build(options).value();
    auto files = launch::resolve_launch_files(request_for(*fx, data), fx->version, *client);
    if (!files) {
      state.SkipWithError(files.error().c_str());
      break;
    }
    const std::size_t workers = launch::launch_download_workers(files->downloads, data);
    auto done =
        launch::download_launch_files(*client, files->downloads, workers, launch::LaunchIdentity{},
                                      [](const launch::LaunchStatus&) {});
    const auto t1 = Clock::now();
    if (!done) {
      state.SkipWithError(done.error().c_str());
      break;
    }
    workers_used = workers;

    const fs::path input = root / "aria2-input.txt";
    {
      std::ofstream out(input);
      for (const auto& f : fx->files) {
        out << fx->mirror.url() << f.url_path << "\n  out=" << f.relative
            << "\n  checksum=sha-1=" << f.sha1 << "\n";
      }
    }
    const auto t2 = Clock::now();
    const int code =
        run_child({"aria2c", "-q", "-i", input.string(), "-d", aria_out.string(), "-j",
                   std::to_string(workers), "-x", "1", "-s", "1", "--file-allocation=none",
                   "--allow-overwrite=true", "--auto-file-renaming=false", "--summary-interval=0",
                   "--console-log-level=error", "--async-dns=false"});
    const auto t3 = Clock::now();
    if (code != 0) {
      state.SkipWithError("aria2c failed");
      break;
    }
    const double l = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(l);
    launch_s += l;
    aria_s += std::chrono::duration<double>(t3 - t2).count();
    ++runs;
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::remove_all(aria_out, ec);
  }
  if (runs > 0) {
    state.counters["files"] = static_cast<double>(fx->files.size());
    state.counters["MiB"] = static_cast<double>(fx->bytes) / (1024.0 * 1024.0);
    state.counters["workers"] = static_cast<double>(workers_used);
    state.counters["launch_ms"] = 1000.0 * launch_s / runs;
    state.counters["aria2c_ms"] = 1000.0 * aria_s / runs;
    state.counters["ratio"] = launch_s / aria_s;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

void BM_LaunchWarmCheck(benchmark::State& state) {
  auto fx = make_fixture(static_cast<int>(state.range(0)));
  const fs::path root = make_root("velmora-launch-warm");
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
  auto client = util::HttpClient::build(util::HttpClientOptions{"VelmoraClient/1"}).value();
  const std::size_t requests_before = fx->mirror.requests();
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto files = launch::resolve_launch_files(request_for(*fx, root), fx->version, *client);
    const auto t1 = Clock::now();
    if (!files || !files->downloads.empty()) {
      state.SkipWithError("warm check found work to do");
      break;
    }
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["requests"] = static_cast<double>(fx->mirror.requests() - requests_before);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

BENCHMARK(BM_LaunchColdPrepareVsAria2c)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchWarmCheck)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
