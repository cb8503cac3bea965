// Modpack benchmark: a .mrpack of 150 files (about 60 MB) from a loopback
// mirror answering each request after 20 ms, end to end (archive to
// registered profile, the Fabric version install and the smart optimizer's
// lookups served by the same mirror), against two references measured in the
// same run, interleaved round by round:
// - aria2c fetching the same 150 files with the same number of connections;
// - the floor: a bare libcurl client fetching the pack archive, then the 150
//   files over that many reused connections, discarding the bytes (what the
//   mirror's delays and the loopback cost, and nothing else).
// Everything is written to tmpfs (/dev/shm), so the disk does not decide.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/network.hpp"
#include "loopback_mirror.hpp"
#include "mods/modpack_install.hpp"
#include "storage/installed_versions.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "transfer/transfer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 150;
constexpr int kRounds = 5;

int run_child(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string blob(size, '\0');
  std::uint32_t x = 2463534242u + seed;
  for (char& c : blob) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return blob;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The floor: one request for the archive, then the files over `connections`
// reused handles. True when every answer was 200.
bool fetch_floor(const std::string& archive_url, const std::vector<std::string>& urls,
                 std::size_t connections) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  const auto fetch = [&](CURL* h, const std::string& url) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK ||
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
      ok = false;
  };
  const auto handle = [] {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    return h;
  };
  {
    CURL* h = handle();
    fetch(h, archive_url);
    curl_easy_cleanup(h);
  }
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < connections; ++w) {
    workers.emplace_back([&] {
      CURL* h = handle();
      for (std::size_t i; (i = next++) < urls.size();) fetch(h, urls[i]);
      curl_easy_cleanup(h);
    });
  }
  for (auto& t : workers) t.join();
  return ok;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void print_goal(const char* name, double measured, double reference, double limit) {
  const double ratio = measured / reference;
  std::printf("goal %s: %.0f ms against %.0f ms = %.2f (goal <= %.1f) %s\n", name, measured,
              reference, ratio, limit, ratio <= limit ? "met" : "missed");
}

void BM_ModpackInstallAgainstAria2cAndFloor(benchmark::State& state) {
  if (std::system("command -v aria2c >/dev/null 2>&1") != 0) {
    state.SkipWithError("aria2c not found (Debian package aria2)");
    return;
  }
  const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (shm / "velmora-modpack-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const fs::path data = root / "data";
  bench::LoopbackMirror mirror(std::chrono::milliseconds(20));
  const std::string base = mirror.url();
  for (const char* name :
       {"VELMORA_MOJANG_META_URL", "VELMORA_FABRIC_META_URL", "VELMORA_MODRINTH_API_URL",
        "VELMORA_LIBRARIES_URL", "VELMORA_RESOURCES_URL"}) {
    ::setenv(name, base.c_str(), 1);
  }
  ::setenv("VELMORA_PROBE_TARGETS", ("127.0.0.1:" + base.substr(base.rfind(':') + 1)).c_str(), 1);

  const std::string client = noise(2 * 1024 * 1024, 7);
  mirror.add(
      "/mc/game/version_manifest_v2.json",
      R"({"latest":{"release":"1.21.1","snapshot":"1.21.1"},"versions":[{"id":"1.21.1","type":"release","url":")" +
          base + R"(/v/1.21.1.json","time":"x","releaseTime":"2024-08-08T12:24:45+00:00"}]})");
  mirror.add(
      "/v/1.21.1.json",
      R"({"id":"1.21.1","javaVersion":{"component":"java-runtime-delta","majorVersion":21},"downloads":{"client":{"sha1":")" +
          testing::sha1_hex(client) + R"(","size":)" + std::to_string(client.size()) +
          R"(,"url":")" + base +
          R"(/client.jar"}},"mainClass":"net.minecraft.client.main.Main","type":"release"})");
  mirror.add("/client.jar", client);
  mirror.add(
      "/v2/versions/loader/1.21.1/0.16.9/profile/json",
      R"({"id":"fabric-loader-0.16.9-1.21.1","inheritsFrom":"1.21.1","mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient","libraries":[]})");

  std::string files;
  std::vector<std::string> urls;
  std::uint64_t bytes = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string body = noise(400 * 1024, static_cast<std::uint32_t>(i) + 100);
    bytes += body.size();
    const std::string url = base + "/f/mod" + std::to_string(i) + ".jar";
    mirror.add("/f/mod" + std::to_string(i) + ".jar", body);
    urls.push_back(url);
    if (i) files += ",";
    files += R"({"path":"mods/mod)" + std::to_string(i) + R"(.jar","hashes":{"sha1":")" +
             testing::sha1_hex(body) + R"(","sha512":")" + testing::hex_digest(body, EVP_sha512()) +
             R"("},"downloads":[")" + url + R"("]})";
  }
  const std::string archive = testing::make_zip(
      {{"modrinth.index.json",
        R"({"formatVersion":1,"game":"minecraft","versionId":"1","name":"Bench Pack","files":[)" +
            files + R"(],"dependencies":{"minecraft":"1.21.1","fabric-loader":"0.16.9"}})"},
       {"overrides/config/a.txt", "a"}});
  mirror.add("/pack.mrpack", archive);
  mirror.start();

  testing::TestApp app(data);
  storage::InstalledVersion start{"fab",
                                  "1.21.1",
                                  "fabric",
                                  "0.16.9",
                                  "1.21.1 Fabric",
                                  "1700000000",
                                  (data / "minecraft" / "versions" / "fab").string()};
  fs::create_directories(start.install_dir);
  (void)storage::upsert_installed_version(data, start);
  auto http = core::content_http_client();
  if (!http) {
    state.SkipWithError(http.error().c_str());
    return;
  }
  const auto workers = transfer::parallel_download_count(kFiles, root);
  mods::ModrinthFile file{base + "/pack.mrpack", "bench.mrpack", true, std::nullopt, std::nullopt};
  mods::ModrinthVersion version;
  version.id = "b1";
  version.project_id = "bench";
  version.version_number = "1";
  const fs::path input = root / "aria2-input.txt";
  {
    std::ofstream out(input);
    for (const auto& u : urls) out << u << "\n";
  }

  std::vector<double> pack_ms, aria_ms, floor_ms;
  const auto ms_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  const auto run_pack = [&](int round) -> bool {
    const fs::path work = root / ("work" + std::to_string(round));
    std::optional<std::string> created;
    const transfer::TransferControl control;
    const auto t0 = Clock::now();
    auto entry = mods::install_modrinth_modpack(
        {}, **http, file, work / "bench.mrpack", control, work / "extract", start,
        mods::InstallModRequest{"fab", "modrinth", "bench", "Bench", "", "", "modpack",
                                std::nullopt},
        version, app, created);
    pack_ms.push_back(ms_since(t0));
    if (!entry) {
      state.SkipWithError(entry.error().c_str());
      return false;
    }
    (void)storage::remove_installed_version(data, "modpack-bench-b1");
    std::error_code ec;
    fs::remove_all(work, ec);
    return true;
  };
  const auto run_aria = [&](int round) -> bool {
    const fs::path out = root / ("aria" + std::to_string(round));
    const std::string j = std::to_string(workers);
    const auto t0 = Clock::now();
    const int code = run_child(
        {"aria2c", "-q", "-i", input.string(), "-d", out.string(), "-j", j, "-x", "1", "-s", "1",
         "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
         "--summary-interval=0", "--console-log-level=error", "--async-dns=false"});
    aria_ms.push_back(ms_since(t0));
    std::error_code ec;
    fs::remove_all(out, ec);
    if (code != 0) state.SkipWithError("aria2c failed");
    return code == 0;
  };
  const auto run_floor = [&](int) -> bool {
    const auto t0 = Clock::now();
    const bool ok = fetch_floor(base + "/pack.mrpack", urls, workers);
    floor_ms.push_back(ms_since(t0));
    if (!ok) state.SkipWithError("the floor's fetch failed");
    return ok;
  };
  for (auto _ : state) {
    // Interleaved, the order turning each round, so no side always runs
    // first on a warm mirror.
    const std::function<bool(int)> sides[] = {run_pack, run_aria, run_floor};
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        if (!sides[(round + k) % 3](round)) return;
      }
    }
    state.SetIterationTime(spread(pack_ms).median / 1000.0);
  }
  if (pack_ms.empty()) return;
  const Spread p = spread(pack_ms), a = spread(aria_ms), f = spread(floor_ms);
  std::printf(
      "modpack install of %d files (%.1f MiB), %llu connections, %d rounds:\n"
      "  launcher min %.0f / median %.0f / max %.0f ms\n"
      "  aria2c   min %.0f / median %.0f / max %.0f ms\n"
      "  floor    min %.0f / median %.0f / max %.0f ms\n",
      kFiles, static_cast<double>(bytes) / (1024.0 * 1024.0),
      static_cast<unsigned long long>(workers), kRounds, p.min, p.median, p.max, a.min, a.median,
      a.max, f.min, f.median, f.max);
  print_goal("modpack-vs-aria2c", p.median, a.median, 0.9);
  print_goal("modpack-vs-floor", p.median, f.median, 1.1);
  std::fflush(stdout);
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["pack_ms"] = p.median;
  state.counters["aria2c_ms"] = a.median;
  state.counters["floor_ms"] = f.median;
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_ModpackInstallAgainstAria2cAndFloor)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
