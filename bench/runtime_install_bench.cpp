// Managed Java runtime install against aria2c, both fetching the same ~600
// files from a loopback mirror that waits a fixed few milliseconds before each
// answer (so concurrency matters), with the same number of parallel
// connections. Reports the time ratio install/aria2c and peak memory.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "java/runtime_install.hpp"
#include "loopback_mirror.hpp"
#include "test_files.hpp"
#include "transfer/transfer.hpp"
#include "util/http.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFileCount = 600;
constexpr auto kRequestDelay = std::chrono::milliseconds(4);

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

// Peak resident set of a child, polled from /proc while it runs (KiB).
struct ChildRun {
  int exit_code = -1;
  long peak_kib = 0;
};

ChildRun run_and_watch(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  ChildRun run;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return run;
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    std::ifstream status(status_path);
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0)
        run.peak_kib = std::max(run.peak_kib, std::atol(line.c_str() + 6));
    }
    int wstatus = 0;
    const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) {
      run.exit_code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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

void BM_JavaRuntimeInstallVsAria2c(benchmark::State& state) {
  if (std::system("command -v aria2c >/dev/null 2>&1") != 0) {
    state.SkipWithError("aria2c not found (Debian package aria2)");
    return;
  }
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
  meta_bodies[std::string(velmora::java::kJavaRuntimeIndexPath)] =
      R"({"linux":{"java-runtime-gamma":[{"manifest":{"url":")" + manifest_mirror.url() +
      R"(/manifest.json"},"version":{"name":"17.0.8"}}]}})";
  LoopbackMirror index_mirror(kRequestDelay, meta_bodies);
  ::setenv("VELMORA_MOJANG_META_URL", index_mirror.url().c_str(), 1);

  char tmpl[] = "/tmp/velmora-runtime-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  velmora::util::HttpClientOptions options;
  options.user_agent = "VelmoraClient/1";

  // aria2c input: same URLs, same SHA-1 checks.
  const fs::path input = root / "aria2-input.txt";
  {
    std::ofstream out(input);
    for (const auto& [path, content] : rf.files) {
      out << mirror.url() << "/files/" << path << "\n  out=" << path
          << "\n  checksum=sha-1=" << sha1_hex(content) << "\n";
    }
  }

  double install_s = 0, aria_s = 0;
  long install_peak_growth_kib = 0, aria_peak_kib = 0;
  int runs = 0;
  std::size_t install_connections = 0, aria_connections = 0;
  for (auto _ : state) {
    const fs::path data = root / ("data" + std::to_string(runs));
    const fs::path aria_out = root / ("aria" + std::to_string(runs));
    {
      std::ofstream("/proc/self/clear_refs") << "5";  // reset VmHWM
    }
    const std::size_t conns_before = mirror.connections();
    const long rss_before = self_status_kib("VmRSS:");
    const auto t0 = Clock::now();
    // A fresh client per run: its connections to the file mirror are the
    // install's actual number of parallel workers.
    auto client = velmora::util::HttpClient::build(options).value();
    velmora::transfer::TransferControl control;
    auto exe = velmora::java::install_java_runtime(*client, data, "java-runtime-gamma", control,
                                                   [](velmora::transfer::ProgressUpdate) {});
    const auto t1 = Clock::now();
    if (!exe) {
      state.SkipWithError(exe.error().c_str());
      break;
    }
    install_peak_growth_kib =
        std::max(install_peak_growth_kib, self_status_kib("VmHWM:") - rss_before);

    const std::size_t conns_install = mirror.connections();
    const std::size_t workers = std::max<std::size_t>(1, conns_install - conns_before);
    const auto t2 = Clock::now();
    const ChildRun aria =
        run_and_watch({"aria2c", "-q", "-i", input.string(), "-d", aria_out.string(), "-j",
                       std::to_string(workers), "-x", "1", "-s", "1", "--file-allocation=none",
                       "--allow-overwrite=true", "--auto-file-renaming=false",
                       "--summary-interval=0", "--console-log-level=error", "--async-dns=false"});
    const auto t3 = Clock::now();
    if (aria.exit_code != 0) {
      state.SkipWithError("aria2c failed");
      break;
    }
    aria_peak_kib = std::max(aria_peak_kib, aria.peak_kib);
    install_connections = workers;
    aria_connections = mirror.connections() - conns_install;
    const double install = std::chrono::duration<double>(t1 - t0).count();
    const double a = std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(install);
    install_s += install;
    aria_s += a;
    ++runs;
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::remove_all(aria_out, ec);
  }
  if (runs > 0) {
    state.counters["files"] = static_cast<double>(rf.files.size());
    state.counters["MiB"] = static_cast<double>(rf.total_bytes) / (1024.0 * 1024.0);
    state.counters["install_ms"] = 1000.0 * install_s / runs;
    state.counters["aria2c_ms"] = 1000.0 * aria_s / runs;
    state.counters["ratio"] = install_s / aria_s;
    state.counters["requests"] = static_cast<double>(mirror.requests());
    state.counters["install_conns"] = static_cast<double>(install_connections);
    state.counters["aria2c_conns"] = static_cast<double>(aria_connections);
    state.counters["install_peak_MiB"] = static_cast<double>(install_peak_growth_kib) / 1024.0;
    state.counters["aria2c_peak_MiB"] = static_cast<double>(aria_peak_kib) / 1024.0;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

BENCHMARK(BM_JavaRuntimeInstallVsAria2c)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
