// Content benchmarks:
//   1. listing a profile that holds 1,000 content files (the rescan every
//      listing does), warm;
//   2. an update check of 200 installed Modrinth mods, all current, against a
//      loopback mirror answering each request after 20 ms: one lookup at a
//      time (/1) against four ahead of the one handled (/4), five runs each;
//   3. installing a mod with 39 required dependencies (40 jars) from the
//      mirror with 4 ms per request, against aria2c fetching the same 40
//      files over one connection (the install fetches in order).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/network.hpp"
#include "loopback_mirror.hpp"
#include "mods/content_commands.hpp"
#include "mods/content_install.hpp"
#include "mods/content_state.hpp"
#include "mods/modrinth.hpp"
#include "storage/installed_versions.hpp"
#include "test_app.hpp"
#include "test_files.hpp"

// Measures the launcher's content functions on throwaway folders under the temporary directory.
// The two network benchmarks point the Modrinth API variable at a loopback mirror, ask the
// launcher's own URL builder which addresses it will request, and register a canned answer under
// each before starting the mirror. The timed loops then call the launcher as the application
// would, and a result that did not do the intended work ends the run with an error. The
// environment declared here is handed on to the child process that serves as the reference.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

// mkdtemp replaces the six X characters in place, so the template has to be a writable string.
// Each call yields a new folder, which the caller removes.
fs::path make_root(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

// Registers a Fabric 1.21.1 profile under the data folder. The update check later finds it by the
// id "fab", so the two must agree.
storage::InstalledVersion profile_in(const fs::path& data) {
  storage::InstalledVersion v{"fab",
                              "1.21.1",
                              "fabric",
                              "0.16.9",
                              "1.21.1 Fabric",
                              "1700000000",
                              (data / "minecraft" / "versions" / "fab").string()};
  fs::create_directories(v.install_dir);
  (void)storage::upsert_installed_version(data, v);
  return v;
}

// Builds one version object by plain concatenation. Nothing is escaped, so the arguments must not
// contain quotes, and deps must be either empty or a comma-separated run of JSON objects. The game
// version and loader match the profiles used here.
std::string version_json(const std::string& project, const std::string& id, const std::string& url,
                         const std::string& deps) {
  return R"({"id":")" + id + R"(","project_id":")" + project + R"(","name":")" + project +
         R"(","version_number":"1.0","date_published":"2024-01-01T00:00:00Z","version_type":"release",)"
         R"("game_versions":["1.21.1"],"loaders":["fabric"],"featured":false,"dependencies":[)" +
         deps + R"(],"files":[{"url":")" + url + R"(","filename":")" + project +
         R"(.jar","primary":true}]})";
}

// Expects url to start with base and just cuts off that many characters: base + "/v2/x" becomes
// "/v2/x", the form in which the mirror takes its paths.
std::string path_of(const std::string& url, const std::string& base) {
  return url.substr(base.size());
}

void BM_ContentListing1000Files(benchmark::State& state) {
  const fs::path root = make_root("velmora-content-list");
  const fs::path profile = root / "profile";
  // Every fifth file goes to the disabled folder, giving 800 enabled and 200 disabled ones, so a
  // listing has to read both folders.
  for (int i = 0; i < 1000; ++i) {
    testing::write_all(profile / "instance" / (i % 5 == 0 ? "mods-disabled" : "mods") /
                           ("mod-" + std::to_string(i) + ".jar"),
                       "x");
  }
  (void)mods::sync_profile_content(profile, "mod");  // records all: the warm state
  for (auto _ : state) {
    auto list = mods::sync_profile_content(profile, "mod");
    benchmark::DoNotOptimize(list);
  }
  state.counters["files"] = 1000;
  // The error_code overload keeps a failed cleanup from throwing out of the benchmark.
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_ContentListing1000Files)->Unit(benchmark::kMillisecond);

void BM_ContentUpdateCheck200(benchmark::State& state) {
  const fs::path root = make_root("velmora-content-update");
  bench::LoopbackMirror mirror(std::chrono::milliseconds(20));
  const std::string base = mirror.url();
  ::setenv("VELMORA_MODRINTH_API_URL", (base + "/v2").c_str(), 1);
  ::setenv("VELMORA_PROBE_TARGETS", base.substr(std::string("http://").size()).c_str(), 1);
  // Done after the probe targets are set, so that a result cached for earlier targets does not
  // carry over.
  core::reset_probe_cache_for_tests();
  const fs::path data = root / "data";
  const auto profile = profile_in(data);
  std::vector<mods::InstalledMod> entries;
  for (int i = 0; i < 200; ++i) {
    const std::string project = "p" + std::to_string(i);
    // Registering the URL the launcher itself builds makes path and query match its later request
    // exactly.
    const std::string url = *mods::modrinth_project_versions_url(project, profile, "mod");
    mirror.add(path_of(url, base),
               "[" + version_json(project, "v" + project, base + "/f/" + project, "") + "]");
    testing::write_all(fs::path(profile.install_dir) / "instance" / "mods" / (project + ".jar"),
                       "x");
    // The entry's version id equals the single version the mirror offers, which is what makes the
    // mod current: p7 is recorded as modrinth:p7:vp7 and the mirror answers with vp7.
    mods::InstalledMod m = mods::untracked_content_entry(project + ".jar", true, "mod");
    m.id = "modrinth:" + project + ":v" + project;
    m.project_id = project;
    m.version_id = "v" + project;
    m.source = "modrinth";
    m.title = project;
    entries.push_back(m);
  }
  (void)mods::save_profile_mods_state(profile.install_dir, entries);
  mirror.start();
  testing::TestApp app(data);
  const auto lookups = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto summary = mods::update_installed_mods(app, "fab", "mod", lookups);
    // Had a mod not been skipped, the time would include more than lookups. With one lookup at a
    // time the delays alone add up to 200 x 20 ms = 4 s.
    if (!summary || summary->skipped != 200) {
      state.SkipWithError(summary ? "not every mod was current" : summary.error().c_str());
      break;
    }
  }
  state.counters["mods"] = 200;
  state.counters["delay_ms"] = 20;
  std::error_code ec;
  fs::remove_all(root, ec);
}
// Receives one value per repetition. The list must not be empty, since the iterator is
// dereferenced unchecked.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// One iteration is enough because a pass takes long. Each of the five repetitions runs the whole
// function again with a new mirror and data folder.
BENCHMARK(BM_ContentUpdateCheck200)
    ->ArgName("lookups")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of)
    ->ReportAggregatesOnly(true);

// Returns the child's exit code, or -1 if it could not be started or was ended by a signal. The
// arguments are taken by value because the spawn call wants writable char pointers, which point
// into these strings until the child has been waited for.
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

void BM_ContentInstall40VsAria2c(benchmark::State& state) {
  if (std::system("command -v aria2c >/dev/null 2>&1") != 0) {
    state.SkipWithError("aria2c not found (Debian package aria2)");
    return;
  }
  const fs::path root = make_root("velmora-content-install");
  bench::LoopbackMirror mirror(std::chrono::milliseconds(4));
  const std::string base = mirror.url();
  ::setenv("VELMORA_MODRINTH_API_URL", (base + "/v2").c_str(), 1);
  // Serves for building URLs; each run copies it and sets its own install folder.
  const storage::InstalledVersion shape{"fab", "1.21.1", "fabric", "0", "x", "0", "/x"};
  std::vector<std::string> file_urls;
  std::string deps;
  std::uint64_t bytes = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string project = "m" + std::to_string(i);
    // Incompressible bytes, so each jar is about 256 KiB on the wire.
    std::string blob(256 * 1024, '\0');
    // An xorshift generator, which would stay at zero forever if seeded with zero. Adding i gives
    // each jar different contents.
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(i);
    for (char& c : blob) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::string body = testing::make_zip(
        {{"fabric.mod.json", "{\"id\":\"" + project + "\"}"}, {"blob.bin", blob}});
    bytes += body.size();
    const std::string file_url = base + "/f/" + project + ".jar";
    mirror.add("/f/" + project + ".jar", body);
    file_urls.push_back(file_url);
    const std::string url = *mods::modrinth_project_versions_url(project, shape, "mod");
    // m0 is the mod being installed and m1 to m39 are its dependencies. The comma goes before each
    // one except m1, so the list stays valid JSON.
    if (i > 0) {
      if (i > 1) deps += ",";
      deps += R"({"project_id":")" + project + R"(","dependency_type":"required"})";
    }
    if (i > 0)
      mirror.add(path_of(url, base),
                 "[" + version_json(project, "v" + project, file_url, "") + "]");
  }
  // m0 is registered last because its dependency list is complete only after the loop.
  mirror.add(path_of(*mods::modrinth_project_versions_url("m0", shape, "mod"), base),
             "[" + version_json("m0", "vm0", file_urls[0], deps) + "]");
  mirror.start();

  double install_s = 0, aria_s = 0;
  int runs = 0;
  for (auto _ : state) {
    // A new profile folder per run, so no jar is already in place.
    const fs::path profile_dir = root / ("p" + std::to_string(runs));
    storage::InstalledVersion profile = shape;
    profile.install_dir = profile_dir.string();
    const transfer::TransferControl control;
    const auto t0 = Clock::now();
    // Only m0 is requested; the other 39 jars have to come from following its dependencies.
    auto entry = mods::install_modrinth_content(
        profile,
        mods::InstallModRequest{"fab", "modrinth", "m0", "M0", "", "", "mod", std::nullopt},
        control, {});
    const auto t1 = Clock::now();
    if (!entry) {
      state.SkipWithError(entry.error().c_str());
      break;
    }
    const fs::path input = root / "aria2-input.txt";
    {
      std::ofstream out(input);
      for (const auto& u : file_urls) out << u << "\n";
    }
    const fs::path aria_out = root / ("aria" + std::to_string(runs));
    const auto t2 = Clock::now();
    // One download at a time, one connection per server and no splitting, to mirror the in-order
    // install. aria2c gets the file URLs ready-made, while the install must look them up first.
    const int code = run_child(
        {"aria2c", "-q", "-i", input.string(), "-d", aria_out.string(), "-j", "1", "-x", "1", "-s",
         "1", "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
         "--summary-interval=0", "--console-log-level=error", "--async-dns=false"});
    const auto t3 = Clock::now();
    if (code != 0) {
      state.SkipWithError("aria2c failed");
      break;
    }
    const double l = std::chrono::duration<double>(t1 - t0).count();
    // Only the install counts as the benchmark's time; aria2c shows up in the counters.
    state.SetIterationTime(l);
    install_s += l;
    aria_s += std::chrono::duration<double>(t3 - t2).count();
    ++runs;
    std::error_code ec;
    fs::remove_all(profile_dir, ec);
    fs::remove_all(aria_out, ec);
  }
  // Without a completed run the averages below would divide by zero. A ratio under 1 means the
  // install was faster than aria2c.
  if (runs > 0) {
    state.counters["files"] = 40;
    state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["install_ms"] = 1000.0 * install_s / runs;
    state.counters["aria2c_ms"] = 1000.0 * aria_s / runs;
    state.counters["ratio"] = install_s / aria_s;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_ContentInstall40VsAria2c)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
