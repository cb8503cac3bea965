// Managed Java runtime install against the bare libcurl reference, both
// fetching the same ~600 files from a loopback mirror that waits a fixed few
// milliseconds before each answer (so concurrency matters), with the same
// number of parallel connections, into tmpfs (/dev/shm) so that the disk does
// not decide. The two alternate run by run; the goal line compares medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
#include "java/runtime_install.hpp"
#include "loopback_mirror.hpp"
#include "test_files.hpp"
#include "transfer/transfer.hpp"
#include "util/http.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFileCount = 600;
constexpr auto kRequestDelay = std::chrono::milliseconds(4);
// Runs of each side, alternating.
constexpr int kRounds = 7;

using velmora::bench::LoopbackMirror;
using velmora::testing::sha1_hex;

struct RuntimeFiles {
  std::map<std::string, std::string> files;  // manifest path -> content
  std::uint64_t total_bytes = 0;
};

// A runtime-like spread: mostly small files, some of a few hundred KiB, one
// large "modules" file. bin/java only has to exit 0 for the runtime check.
RuntimeFiles make_files() {
  RuntimeFiles rf;
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> size_dist(9.0, 1.6);  // median ~8 KiB
  rf.files["bin/java"] = "#!/bin/sh\nexit 0\n";
  std::string modules(24u << 20, '\0');
  for (auto& c : modules) c = static_cast<char>(rng());
  rf.files["lib/modules"] = std::move(modules);
  for (int i = 0; rf.files.size() < static_cast<std::size_t>(kFileCount); ++i) {
    const auto size = static_cast<std::size_t>(std::clamp(size_dist(rng), 64.0, 2.0 * 1024 * 1024));
    std::string content(size, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    rf.files["lib/pkg" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".bin"] =
        std::move(content);
  }
  for (const auto& [path, content] : rf.files) rf.total_bytes += content.size();
  return rf;
}

long self_status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  }
  return 0;
}

void BM_JavaRuntimeInstallVsCurl(benchmark::State& state) {
  const RuntimeFiles rf = make_files();
  std::map<std::string, std::string> bodies;
  for (const auto& [path, content] : rf.files) bodies["/files/" + path] = content;
  // The manifest names the file mirror's address and the index names the
  // manifest mirror's, so each is built once the one before it listens.
  LoopbackMirror mirror(kRequestDelay, std::move(bodies));
  std::string manifest = R"({"files":{)";
  for (const auto& [path, content] : rf.files) {
    manifest += "\"" + path + R"(":{"downloads":{"raw":{"sha1":")" + sha1_hex(content) +
                R"(","size":)" + std::to_string(content.size()) + R"(,"url":")" + mirror.url() +
                "/files/" + path + R"("}},"executable":)" +
                (path == "bin/java" ? "true" : "false") + R"(,"type":"file"},)";
  }
  manifest.back() = '}';
  manifest += "}";
  LoopbackMirror manifest_mirror(kRequestDelay, {{"/manifest.json", manifest}});
  std::map<std::string, std::string> meta_bodies;
  // As the real index does, it publishes the manifest's SHA-1.
  meta_bodies[std::string(velmora::java::kJavaRuntimeIndexPath)] =
      R"({"linux":{"java-runtime-gamma":[{"manifest":{"sha1":")" + sha1_hex(manifest) +
      R"(","url":")" + manifest_mirror.url() +
      R"(/manifest.json"},"version":{"name":"17.0.8"}}]}})";
  LoopbackMirror index_mirror(kRequestDelay, meta_bodies);
  ::setenv("VELMORA_MOJANG_META_URL", index_mirror.url().c_str(), 1);

  const fs::path root = velmora::bench::make_tmpfs_root("velmora-runtime-bench");
  velmora::util::HttpClientOptions options;
  options.user_agent = "VelmoraClient/1";

  velmora::bench::Spread install_ms, curl_ms;
  long install_peak_growth_kib = 0;
  std::size_t workers = 0;
  for (auto _ : state) {
    for (int run = 0; run < kRounds; ++run) {
      const fs::path data = root / ("data" + std::to_string(run));
      const fs::path curl_out = root / ("curl" + std::to_string(run));
      const auto run_install = [&]() -> bool {
        std::ofstream("/proc/self/clear_refs") << "5";  // reset VmHWM
        const std::size_t conns_before = mirror.connections();
        const long rss_before = self_status_kib("VmRSS:");
        const auto t0 = Clock::now();
        // A fresh client per run: its connections to the file mirror are the
        // install's actual number of parallel workers.
        auto client = velmora::util::HttpClient::build(options).value();
        // Each install is a player's first: no manifest kept from the last one.
        velmora::java::forget_java_runtime_manifests_for_tests();
        velmora::transfer::TransferControl control;
        auto exe = velmora::java::install_java_runtime(*client, data, "java-runtime-gamma",
                                                       control,
                                                       [](velmora::transfer::ProgressUpdate) {});
        const auto t1 = Clock::now();
        if (!exe) {
          state.SkipWithError(exe.error().c_str());
          return false;
        }
        install_ms.add(std::chrono::duration<double, std::milli>(t1 - t0).count());
        install_peak_growth_kib =
            std::max(install_peak_growth_kib, self_status_kib("VmHWM:") - rss_before);
        workers = std::max<std::size_t>(1, mirror.connections() - conns_before);
        return true;
      };
      const auto run_curl = [&]() -> bool {
        std::vector<velmora::bench::ReferenceFile> files;
        for (const auto& [path, content] : rf.files) {
          files.push_back({mirror.url() + "/files/" + path, curl_out / path, sha1_hex(content)});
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
      // The first round learns the install's worker count; then the order alternates.
      const bool install_first = run == 0 || run % 2 == 1;
      if (install_first ? !(run_install() && run_curl()) : !(run_curl() && run_install())) {
        break;
      }
      std::error_code ec;
      fs::remove_all(data, ec);
      fs::remove_all(curl_out, ec);
    }
    state.SetIterationTime(install_ms.empty() ? 0.0 : install_ms.median() / 1000.0);
  }
  if (!install_ms.empty() && !curl_ms.empty()) {
    state.counters["files"] = static_cast<double>(rf.files.size());
    state.counters["MiB"] = static_cast<double>(rf.total_bytes) / (1024.0 * 1024.0);
    state.counters["install_ms"] = install_ms.median();
    state.counters["curl_ms"] = curl_ms.median();
    state.counters["conns"] = static_cast<double>(workers);
    state.counters["install_peak_MiB"] = static_cast<double>(install_peak_growth_kib) / 1024.0;
    velmora::bench::print_goal("runtime-vs-curl", install_ms,
                               "Java runtime install of " + std::to_string(rf.files.size()) +
                                   " files", curl_ms, "bare libcurl", "ms", 1.05);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

BENCHMARK(BM_JavaRuntimeInstallVsCurl)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
