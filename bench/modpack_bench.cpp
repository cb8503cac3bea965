// Modpack benchmark: a .mrpack of 150 files (about 60 MB) from a loopback
// mirror answering each request after 20 ms, end to end (archive to
// registered profile, the Fabric version install, and the smart optimizer's
// lookups and mods for this machine served by the same mirror), against two
// references measured in the same run, interleaved round by round:
// - aria2c fetching the same 150 files and the optimizer's jars with the same
//   number of connections;
// - the floor: the bare libcurl reference (bench/curl_reference.hpp) fetching
//   the pack archive, then those files over that many kept connections,
//   writing, hashing and renaming each.
// Everything is written to tmpfs (/dev/shm), so the disk does not decide.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/network.hpp"
#include "curl_reference.hpp"
#include "goal.hpp"
#include "loopback_mirror.hpp"
#include "mods/modpack_install.hpp"
#include "mods/modrinth.hpp"
#include "mods/smart_optimizer.hpp"
#include "storage/installed_versions.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "transfer/transfer.hpp"

// Publishes a set of pack, mod and metadata bodies on one in-memory mirror, then times three
// closures that fetch from it. Set-up has a fixed order: the mirror binds its port, the
// environment points the launcher at it, the JSON bodies embed its URLs and digests, and then
// serving begins. The closures share the URLs, the connection count and the temporary root, and
// add a sample per round to their own spreads. One that fails marks the benchmark skipped and ends
// the run before figures are printed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 150;
constexpr int kRounds = 5;

// Takes the arguments by value because posix_spawnp wants mutable pointers, which stay valid here
// until the child has been waited for. Returns the exit code, or -1 when the spawn fails or a
// signal ended the child.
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

// A xorshift generator: the same seed gives the same bytes, so digests are stable between runs.
// Its state must not be zero, since zero only yields zero; the seeds used here, 7 and 100 to 249,
// leave the 32-bit sum far from wrapping to it.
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

void BM_ModpackInstallAgainstAria2cAndFloor(benchmark::State& state) {
  if (std::system("command -v aria2c >/dev/null 2>&1") != 0) {
    state.SkipWithError("aria2c not found (Debian package aria2)");
    return;
  }
  const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (shm / "velmora-modpack-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const fs::path data = root / "data";
  // This constructor binds and listens but starts no thread, so the port is known for building
  // URLs while bodies may still be added.
  bench::LoopbackMirror mirror(std::chrono::milliseconds(20));
  const std::string base = mirror.url();
  // Must run before the optimizer lookup URLs are built below, as the code there cuts them on the
  // assumption that they start with base.
  for (const char* name :
       {"VELMORA_MOJANG_META_URL", "VELMORA_FABRIC_META_URL", "VELMORA_MODRINTH_API_URL",
        "VELMORA_LIBRARIES_URL", "VELMORA_RESOURCES_URL"}) {
    ::setenv(name, base.c_str(), 1);
  }
  ::setenv("VELMORA_PROBE_TARGETS", ("127.0.0.1:" + base.substr(base.rfind(':') + 1)).c_str(), 1);

  const std::string client = noise(2 * 1024 * 1024, 7);
  // The digests chain upwards: this document carries the client's SHA-1 and size, and the manifest
  // carries this document's SHA-1, so they have to be built in that order.
  const std::string document =
      R"({"id":"1.21.1","javaVersion":{"component":"java-runtime-delta","majorVersion":21},"downloads":{"client":{"sha1":")" +
      testing::sha1_hex(client) + R"(","size":)" + std::to_string(client.size()) +
      R"(,"url":")" + base +
      R"(/client.jar"}},"mainClass":"net.minecraft.client.main.Main","type":"release"})";
  mirror.add(
      "/mc/game/version_manifest_v2.json",
      R"({"latest":{"release":"1.21.1","snapshot":"1.21.1"},"versions":[{"id":"1.21.1","type":"release","url":")" +
          base + R"(/v/1.21.1.json","time":"x","releaseTime":"2024-08-08T12:24:45+00:00","sha1":")" +
          testing::sha1_hex(document) + R"("}]})");
  mirror.add("/v/1.21.1.json", document);
  mirror.add("/client.jar", client);
  mirror.add(
      "/v2/versions/loader/1.21.1/0.16.9/profile/json",
      R"({"id":"fabric-loader-0.16.9-1.21.1","inheritsFrom":"1.21.1","mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient","libraries":[]})");

  // Three records of the same files, filled in step: files becomes the pack index, urls the aria2c
  // input and reference_files the floor's list. An entry missing from one would give that side
  // less work.
  std::string files;
  std::vector<std::string> urls;
  std::vector<bench::ReferenceFile> reference_files;
  std::uint64_t bytes = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string body = noise(400 * 1024, static_cast<std::uint32_t>(i) + 100);
    // Counts the pack's files alone, not the optimizer's jars: 150 times 400 KiB is 61,440,000
    // bytes, printed as 58.6 MiB.
    bytes += body.size();
    const std::string url = base + "/f/mod" + std::to_string(i) + ".jar";
    mirror.add("/f/mod" + std::to_string(i) + ".jar", body);
    urls.push_back(url);
    reference_files.push_back(
        {url, "mods/mod" + std::to_string(i) + ".jar", testing::sha1_hex(body)});
    if (i) files += ",";
    files += R"({"path":"mods/mod)" + std::to_string(i) + R"(.jar","hashes":{"sha1":")" +
             testing::sha1_hex(body) + R"(","sha512":")" + testing::hex_digest(body, EVP_sha512()) +
             R"("},"downloads":[")" + url + R"("]})";
  }
  // The smart optimizer's mods for this machine, answered as the store
  // would: one versions lookup and one small jar each.
  const auto hw = mods::smart_hardware();
  // The id must match the instance folder counted and the version removed in run_pack.
  const storage::InstalledVersion pack_profile{"modpack-bench-b1", "1.21.1", "fabric", "0.16.9",
                                               "", "", ""};
  std::size_t optimizer_mods = 0;
  for (const auto& m : mods::pick_smart_optimizer_mods(hw.cpu_threads, hw.total_memory_mb)) {
    const std::string jar =
        testing::make_zip({{"fabric.mod.json", R"({"id":")" + m.mod_id + R"("})"}});
    const std::string url = base + "/opt/" + m.slug + ".jar";
    mirror.add("/opt/" + m.slug + ".jar", jar);
    urls.push_back(url);
    reference_files.push_back({url, "mods/" + m.slug + ".jar", testing::sha1_hex(jar)});
    // The launcher's own builder makes the URL because the mirror looks up the whole request
    // target, query string included; any difference would be answered with a 404.
    const auto lookup = mods::modrinth_project_versions_url(m.slug, pack_profile, "mod");
    if (!lookup) {
      state.SkipWithError(lookup.error().c_str());
      return;
    }
    mirror.add(
        lookup->substr(base.size()),
        R"([{"id":")" + m.slug + R"(-v","project_id":")" + m.slug + R"(-id","name":")" + m.title +
            R"(","version_number":"1","date_published":"2024-08-08T12:00:00Z","game_versions":["1.21.1"],"loaders":["fabric"],"version_type":"release","dependencies":[],"files":[{"url":")" +
            url + R"(","filename":")" + m.slug + R"(.jar","primary":true,"hashes":{"sha1":")" +
            testing::sha1_hex(jar) + R"(","sha512":")" + testing::hex_digest(jar, EVP_sha512()) +
            R"("}}]}])");
    ++optimizer_mods;
  }
  const std::string archive = testing::make_zip(
      {{"modrinth.index.json",
        R"({"formatVersion":1,"game":"minecraft","versionId":"1","name":"Bench Pack","files":[)" +
            files + R"(],"dependencies":{"minecraft":"1.21.1","fabric-loader":"0.16.9"}})"},
       {"overrides/config/a.txt", "a"}});
  mirror.add("/pack.mrpack", archive);
  const std::string archive_sha1 = testing::sha1_hex(archive);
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
  // Given to aria2c and the curl reference. The install call takes no such argument, so equal
  // connections depend on the launcher arriving at the same count.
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

  bench::Spread pack_ms, aria_ms, floor_ms;
  const auto ms_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  // The clock covers the install call alone; the jar count and clean-up come after it. The new
  // profile is removed so that the next round does not install over a finished copy.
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
    pack_ms.add(ms_since(t0));
    if (!entry) {
      state.SkipWithError(entry.error().c_str());
      return false;
    }
    // A figure without the optimizer's mods would leave out work it stands for.
    std::error_code ec;
    // A missing mods folder sets ec and leaves this at zero, so the check below fails instead of
    // the iterator throwing.
    std::size_t jars = 0;
    for (fs::directory_iterator it(data / "minecraft/versions/modpack-bench-b1/instance/mods", ec),
         end;
         !ec && it != end; it.increment(ec)) {
      ++jars;
    }
    // A lower bound: with four optimizer mods picked, the folder needs at least 154 entries.
    if (jars < kFiles + optimizer_mods) {
      state.SkipWithError("the smart optimizer's mods were not installed");
      return false;
    }
    (void)storage::remove_installed_version(data, "modpack-bench-b1");
    fs::remove_all(work, ec);
    return true;
  };
  const auto run_aria = [&](int round) -> bool {
    const fs::path out = root / ("aria" + std::to_string(round));
    const std::string j = std::to_string(workers);
    const auto t0 = Clock::now();
    // One connection per file (-x 1, -s 1) leaves -j alone to set how many are open. The time
    // includes starting and ending the process.
    const int code = run_child(
        {"aria2c", "-q", "-i", input.string(), "-d", out.string(), "-j", j, "-x", "1", "-s", "1",
         "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
         "--summary-interval=0", "--console-log-level=error", "--async-dns=false"});
    aria_ms.add(ms_since(t0));
    std::error_code ec;
    fs::remove_all(out, ec);
    if (code != 0) state.SkipWithError("aria2c failed");
    return code == 0;
  };
  const auto run_floor = [&](int round) -> bool {
    const fs::path out = root / ("floor" + std::to_string(round));
    // Copied because the targets are rewritten. Joining a folder to an already absolute path keeps
    // that path, so a shared list would send later rounds to the first round's folder.
    std::vector<bench::ReferenceFile> these = reference_files;
    for (auto& f : these) f.target = out / f.target;
    const auto t0 = Clock::now();
    // The archive first: its index names the files.
    const bool ok = bench::curl_reference_download(
                        {{base + "/pack.mrpack", out / "pack.mrpack", archive_sha1}}, 1) &&
                    bench::curl_reference_download(these, workers);
    floor_ms.add(ms_since(t0));
    std::error_code ec;
    fs::remove_all(out, ec);
    if (!ok) state.SkipWithError("the floor's fetch failed");
    return ok;
  };
  for (auto _ : state) {
    // Interleaved, the order turning each round, so no side always runs
    // first on a warm mirror.
    const std::function<bool(int)> sides[] = {run_pack, run_aria, run_floor};
    for (int round = 0; round < kRounds; ++round) {
      // Round 0 runs pack, aria2c, floor; round 1 aria2c, floor, pack; round 2 floor, pack,
      // aria2c; then the cycle repeats.
      for (int k = 0; k < 3; ++k) {
        // The failing side has already called SkipWithError, so a bare return is enough.
        if (!sides[(round + k) % 3](round)) return;
      }
    }
    // Converts to the seconds SetIterationTime expects. The benchmark's reported time is thus the
    // launcher's median, without the two references.
    state.SetIterationTime(pack_ms.median() / 1000.0);
  }
  if (pack_ms.empty()) return;
  std::printf("modpack install of %d files (%.1f MiB) and %zu optimizer mods, %llu connections:\n",
              kFiles, static_cast<double>(bytes) / (1024.0 * 1024.0), optimizer_mods,
              static_cast<unsigned long long>(workers));
  bench::print_goal("modpack-vs-aria2c", pack_ms, "launcher", aria_ms, "aria2c", "ms", 0.9);
  bench::print_goal("modpack-vs-floor", pack_ms, "launcher", floor_ms, "curl reference", "ms", 1.1);
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["pack_ms"] = pack_ms.median();
  state.counters["aria2c_ms"] = aria_ms.median();
  state.counters["floor_ms"] = floor_ms.median();
  std::error_code ec;
  fs::remove_all(root, ec);
}
// Without manual time the library's clock would count all three sides and their clean-up. One
// iteration is enough, as the rounds repeat inside it.
BENCHMARK(BM_ModpackInstallAgainstAria2cAndFloor)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
