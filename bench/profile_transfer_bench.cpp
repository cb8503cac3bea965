// Export and import of a large profile (2,000 files, 300 MB, mostly mods and a
// world) against `cp -r` of the same tree, warm. The import's install step is
// a stand-in that only registers the profile, so the figure is the content
// copy and move. Peak resident memory is reported as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/app_handle.hpp"
#include "platform/platform.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "storage/profile_export.hpp"
#include "storage/profile_import.hpp"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

// Carries the data folder into the import. context() and states() abort, so a code path that
// starts to use them ends the whole run. run_on_main and spawn_task call fn at once on the calling
// thread, so work passed to them is finished, and counted in the time, before the call returns.
class BenchApp final : public core::AppHandle {
 public:
  explicit BenchApp(fs::path data) : data_(std::move(data)) {}
  const core::AppContext& context() const override { std::abort(); }
  core::ManagedStates& states() override { std::abort(); }
  fs::path data_dir() const override { return data_; }
  void emit(std::string_view, std::string) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  void spawn_task(std::function<void()> fn) override { fn(); }
  bool has_main_window() const override { return false; }
  std::expected<void, std::string> close_main_window() override { return {}; }
  std::expected<void, std::string> create_main_window() override { return {}; }

 private:
  fs::path data_;
};

// Writes blocks of 64 KiB and cuts the last one to what remains: 1200 * 1024 bytes become 18 full
// blocks and one of 49,152 bytes. A size of 0 leaves an empty file.
void write_file(const fs::path& path, std::size_t size, char fill) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(64 * 1024, fill);
  for (std::size_t done = 0; done < size; done += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
  }
}

struct Fixture {
  fs::path root;
  fs::path data;
  fs::path instance;

  Fixture() {
    // The process id keeps runs that overlap in separate trees; remove_all clears what an earlier
    // process with the same id may have left.
    root = fs::temp_directory_path() / ("velmora-bench-profile-" + std::to_string(getpid()));
    fs::remove_all(root);
    data = root / "data";
    const fs::path install = storage::versions_dir(data, "big");
    instance = install / "instance";
    // 150 mods of 1.2 MB, 100 region files of 1.1 MB, 1,750 small files.
    for (int i = 0; i < 150; ++i)
      write_file(instance / "mods" / ("mod-" + std::to_string(i) + ".jar"), 1200 * 1024, 'm');
    for (int i = 0; i < 100; ++i) {
      write_file(instance / "saves/World/region" / ("r." + std::to_string(i) + ".0.mca"),
                 1100 * 1024, 'r');
    }
    // The modulus spreads the small files over 40 folders, 43 or 44 in each, so the copy also has
    // many directory entries to walk.
    for (int i = 0; i < 1750; ++i) {
      write_file(
          instance / "config" / std::to_string(i % 40) / ("option-" + std::to_string(i) + ".toml"),
          2048, 'c');
    }
    write_file(instance / "options.txt", 4096, 'o');
    // The id must equal the name given to versions_dir above and the one BM_ExportProfile asks
    // for, since the export is told nothing but "big".
    storage::InstalledVersion v{"big",      "1.20.1",     "vanilla",       "1.20.1",
                                "Big Pack", "1700000000", install.string()};
    (void)storage::upsert_installed_version(data, v);
    // Moves the XDG download folder under root, so that files placed there go when the fixture is
    // destroyed. The 1 replaces a value inherited from the user's environment.
    setenv("XDG_DOWNLOAD_DIR", (root / "Downloads").c_str(), 1);
    fs::create_directories(root / "Downloads");
  }
  ~Fixture() { fs::remove_all(root); }
};

// Built on the first call, which each benchmark makes before its timed loop, and then shared, so
// the tree is written once. The destructor removes it when the program exits.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void report_peak(benchmark::State& state) {
  // Linux gives ru_maxrss in KiB, hence the division by 1024 for MiB. It is the highest value
  // since the process began, so a later benchmark's figure also covers the earlier ones; child
  // processes such as cp are not in RUSAGE_SELF.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CopyWithCpR(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path target = f.root / "cp-copy";
  for (auto _ : state) {
    platform::ProcessSpec spec;
    spec.program = "cp";
    spec.args = {"-r", f.instance.string(), target.string()};
    auto ran = platform::run_captured(spec);
    if (!ran || !ran->status.success()) state.SkipWithError("cp -r failed");
    state.PauseTiming();
    // The target must be gone before the next round: cp -r into an existing folder would create
    // the copy one level deeper, as cp-copy/instance.
    fs::remove_all(target);
    state.ResumeTiming();
  }
}

void BM_ExportProfile(benchmark::State& state) {
  Fixture& f = fixture();
  int n = 0;
  // The callback reads n by reference, so each export sees a new time: 1800000000, then
  // 1800000001. The last callback does nothing and reports success.
  storage::ExportEnvironment env{
      f.data, [&] { return std::to_string(1800000000 + n); },
      [](const std::string&) -> std::expected<void, std::string> { return {}; }};
  for (auto _ : state) {
    auto done = storage::export_installed_profile(env, "big");
    if (!done) state.SkipWithError(done.error().c_str());
    state.PauseTiming();
    fs::remove_all(*done);
    ++n;
    state.ResumeTiming();
  }
  report_peak(state);
}

void BM_ImportProfileContent(benchmark::State& state) {
  Fixture& f = fixture();
  BenchApp app(f.data);
  // The source: the instance with a portable manifest, as an export leaves it.
  const fs::path source = f.root / "source";
  fs::remove_all(source);
  fs::create_directories(source);
  platform::ProcessSpec spec;
  spec.program = "cp";
  // The trailing "/." copies the contents of instance, not the folder itself, so that mods and
  // saves sit directly in source next to the manifest written below.
  spec.args = {"-r", (f.instance / ".").string(), source.string()};
  (void)platform::run_captured(spec);
  // The temporary stream closes at the end of this statement, so the manifest is complete on disk
  // before the import reads it.
  std::ofstream(source / "velmora-profile.json")
      << R"({"game_version":"1.20.1","loader_id":"vanilla","loader_version":"1.20.1","display_name":"Copy"})";

  storage::ProfileImportServices services;
  services.loader_builds = [](const std::string&, const std::string&) {
    return std::expected<std::vector<storage::LoaderBuild>, std::string>(
        std::vector<storage::LoaderBuild>{});
  };
  // Creates an empty instance folder for the id and records it, with no download. A failed upsert
  // goes back to the import as its error.
  services.install =
      [](const core::AppHandle& a, const storage::ImportRequest& r, const std::string& id,
         const std::string& name) -> std::expected<storage::InstalledVersion, std::string> {
    const fs::path dir = storage::versions_dir(a.data_dir(), id);
    fs::create_directories(dir / "instance");
    storage::InstalledVersion v{id,  r.game_version, r.loader_id, r.loader_version, name,
                                "1", dir.string()};
    if (auto up = storage::upsert_installed_version(a.data_dir(), v); !up)
      return std::unexpected(up.error());
    return v;
  };
  int n = 0;
  for (auto _ : state) {
    auto done = storage::import_external_profile(app, source.string(), services,
                                                 [&] { return std::to_string(1900000000 + n); });
    if (!done) state.SkipWithError(done.error().c_str());
    state.PauseTiming();
    (void)storage::remove_installed_version(f.data, done->id);
    ++n;
    state.ResumeTiming();
  }
  report_peak(state);
}

}  // namespace

// Wall time is needed because cp works in a child process, whose CPU time is not the benchmark
// thread's. Five fixed iterations bound the amount of data copied.
BENCHMARK(BM_CopyWithCpR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ExportProfile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ImportProfileContent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
