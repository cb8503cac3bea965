// A settings save over many profiles in global key-binding mode: every
// profile's options.txt receives the global key bindings, and only files whose
// content changes are rewritten.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "storage/settings.hpp"
#include "storage/settings_commands.hpp"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

constexpr int kProfiles = 200;

// Holds 200 installed profiles on disk and the paths of their options.txt files. options keeps one
// fixed order, which lets two inode snapshots be compared index by index.
struct Fixture {
  fs::path data;
  std::vector<fs::path> options;

  Fixture() {
    data = fs::temp_directory_path() / ("velmora-bench-fanout-" + std::to_string(getpid()));
    fs::remove_all(data);
    storage::InstalledVersions store;
    for (int i = 0; i < kProfiles; ++i) {
      storage::InstalledVersion v;
      v.id = "1.20.1-fabric-" + std::to_string(i);
      v.game_version = "1.20.1";
      v.loader_id = "fabric";
      v.loader_version = "0.15.0";
      v.display_name = "Profile " + std::to_string(i);
      v.installed_at = std::to_string(1700000000 + i);
      v.install_dir = storage::versions_dir(data, v.id).string();
      fs::create_directories(fs::path(v.install_dir) / "instance");
      // The file starts with jump on space, so a first save that binds it to V or B has a line to
      // change in each profile. The stream closes with the statement.
      std::ofstream(fs::path(v.install_dir) / "instance" / "options.txt")
          << "version:3465\r\nfov:0.0\r\nkey_key.jump:key.keyboard.space\r\n";
      options.push_back(fs::path(v.install_dir) / "instance" / "options.txt");
      // v is moved away last, after its install_dir has been read for the paths above.
      store.versions.push_back(std::move(v));
    }
    store.active = store.versions.front().id;
    fs::create_directories(data / "minecraft");
    (void)storage::save_installed_versions(storage::installed_versions_file_path(data), store);
  }
  ~Fixture() { fs::remove_all(data); }

  // A file's inode number stands for its identity: replacing a file by renaming a new one over it
  // changes the number, while writing in place keeps it. files_written therefore counts replaced
  // files.
  std::vector<ino_t> inodes() const {
    std::vector<ino_t> out;
    for (const auto& p : options) {
      struct stat st {};
      ::stat(p.c_str(), &st);
      out.push_back(st.st_ino);
    }
    return out;
  }
};

storage::LauncherSettings settings_with_jump(const std::string& key) {
  storage::LauncherSettings s;
  s.keybinding_overrides.push_back({"key_key.jump", key, std::nullopt});
  return s;
}

// Both lists must come from the same fixture, as after is indexed up to the size of before. Each
// comparison adds 0 or 1.
int changed(const std::vector<ino_t>& before, const std::vector<ino_t>& after) {
  int n = 0;
  for (std::size_t i = 0; i < before.size(); ++i) n += before[i] != after[i];
  return n;
}

void BM_SettingsSaveEveryProfileChanges(benchmark::State& state) {
  Fixture f;
  bool flip = false;
  int written = 0;
  for (auto _ : state) {
    auto before = f.inodes();
    // Alternates between V and B, so each save differs from the one before it; with a constant key
    // only the first round would have anything to change.
    flip = !flip;
    auto ok = storage::store_launcher_settings(
        f.data, settings_with_jump(flip ? "key.keyboard.v" : "key.keyboard.b"));
    if (!ok) state.SkipWithError(ok.error().c_str());
    state.PauseTiming();
    // Overwritten in each round, so the counter shows the last save, not a sum. The second
    // snapshot is taken with the clock paused.
    written = changed(before, f.inodes());
    state.ResumeTiming();
  }
  state.counters["profiles"] = kProfiles;
  state.counters["files_written"] = written;
}
BENCHMARK(BM_SettingsSaveEveryProfileChanges)->Unit(benchmark::kMillisecond);

void BM_SettingsSaveNothingChanges(benchmark::State& state) {
  Fixture f;
  // Stored once before the loop, so that every timed save repeats settings already in place and
  // measures the cost of finding nothing to do.
  auto same = settings_with_jump("key.keyboard.v");
  (void)storage::store_launcher_settings(f.data, same);
  int written = 0;
  for (auto _ : state) {
    auto before = f.inodes();
    auto ok = storage::store_launcher_settings(f.data, same);
    if (!ok) state.SkipWithError(ok.error().c_str());
    state.PauseTiming();
    written = changed(before, f.inodes());
    state.ResumeTiming();
  }
  state.counters["profiles"] = kProfiles;
  state.counters["files_written"] = written;
}
BENCHMARK(BM_SettingsSaveNothingChanges)->Unit(benchmark::kMillisecond);

}  // namespace
