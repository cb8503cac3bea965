#include "mods/smart_optimizer.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "mods/content_install.hpp"
#include "mods/content_state.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::mods {

namespace fs = std::filesystem;

SmartHardware smart_hardware() {
  static const SmartHardware hw = [] {
    SmartHardware h;
    unsigned threads = std::thread::hardware_concurrency();
    h.cpu_threads = threads == 0 ? 4 : (threads <= 2 ? 2 : threads);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
      h.total_memory_mb = 8192;
    } else {
      const std::uint64_t mb = static_cast<std::uint64_t>(pages) *
                               static_cast<std::uint64_t>(page_size) / (1024ull * 1024ull);
      h.total_memory_mb = mb > 4096 ? mb : 4096;
    }
    return h;
  }();
  return hw;
}

std::vector<SmartOptimizerMod> pick_smart_optimizer_mods(std::uint64_t t, std::uint64_t m) {
  std::vector<SmartOptimizerMod> out{{"sodium", "Sodium", "Rendering engine optimization"},
                                     {"lithium", "Lithium", "Server and client tick optimization"}};
  if (m < 12289)
    out.push_back({"ferrite-core", "FerriteCore", "Memory use reduction for lower-RAM systems"});
  if (!(t >= 9 && m >= 16385)) {
    out.push_back({"entityculling", "EntityCulling", "Avoids rendering hidden entities"});
  }
  if (t >= 4 && m >= 6144) {
    out.push_back(
        {"immediatelyfast", "ImmediatelyFast", "Fast UI and rendering path improvements"});
  }
  return out;
}

std::string smart_optimization_state_text(const SmartOptimizationState& s) {
  json::Writer w(true);
  w.begin_object();
  w.field("enabled", s.enabled);
  w.field("loader_id", s.loader_id);
  w.field("game_version", s.game_version);
  w.key("hardware").begin_object();
  w.field("cpu_threads", s.hardware.cpu_threads);
  w.field("total_memory_mb", s.hardware.total_memory_mb);
  w.field("cpu_arch", "x86_64");
  w.field("os", "linux");
  w.end_object();
  w.key("selected").begin_array();
  for (const auto& m : s.selected) {
    w.begin_object();
    w.field("slug", m.slug);
    w.field("title", m.title);
    w.field("reason", m.reason);
    w.end_object();
  }
  w.end_array();
  w.key("installed").begin_array();
  for (const auto& t : s.installed) w.value(t);
  w.end_array();
  w.key("skipped").begin_array();
  for (const auto& t : s.skipped) w.value(t);
  w.end_array();
  w.end_object();
  return w.take();
}

fs::path smart_optimization_state_path(const fs::path& profile_dir) {
  return profile_dir / "instance" / ".velmora" / "smart-optimizations.json";
}

std::expected<void, std::string> write_smart_optimization_state(
    const fs::path& profile_dir, const SmartOptimizationState& state) {
  const fs::path path = smart_optimization_state_path(profile_dir);
  if (auto made = util::create_dir_all(path.parent_path()); !made) return made;
  return util::write_file_atomic(path, smart_optimization_state_text(state));
}

float smart_optimizer_progress(float p, std::size_t i, std::size_t n) {
  if (n == 0) return 0.986f;
  const float overall =
      std::clamp(p * (1.0f / static_cast<float>(n)) + static_cast<float>(i) / static_cast<float>(n),
                 0.0f, 1.0f);
  return std::clamp(0.986f + 0.01f * overall, 0.986f, 0.996f);
}

namespace {

// Matched by the slug the set names it by, by its API id once recorded under
// the same title, so a second run installs nothing.
bool profile_has(const std::vector<InstalledMod>& mods, const SmartOptimizerMod& m) {
  for (const auto& e : mods) {
    if (e.project_id == m.slug || util::lower_ascii(e.title) == util::lower_ascii(m.title))
      return true;
  }
  return false;
}

}  // namespace

std::expected<SmartOptimizationState, std::string> install_smart_optimizations(
    const storage::InstalledVersion& profile, bool enabled,
    const transfer::TransferControl& control, const SmartProgressFactory& progress) {
  SmartOptimizationState state;
  state.enabled = enabled;
  state.loader_id = profile.loader_id;
  state.game_version = profile.game_version;
  state.hardware = smart_hardware();
  if (enabled && profile.loader_id == "fabric") {
    state.selected =
        pick_smart_optimizer_mods(state.hardware.cpu_threads, state.hardware.total_memory_mb);
    auto current = sync_profile_content(profile.install_dir, "mod");
    std::vector<SmartOptimizerMod> wanted;
    for (const auto& m : state.selected) {
      if (current && profile_has(*current, m))
        state.skipped.push_back(m.title + " already installed");
      else
        wanted.push_back(m);
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const auto& m = wanted[i];
      InstallModRequest request{profile.id, "modrinth", m.slug, m.title,
                                m.reason,   "",         "mod",  std::nullopt};
      const transfer::ProgressCallback report =
          progress ? progress(i, wanted.size()) : transfer::ProgressCallback{};
      auto installed = install_modrinth_content(profile, request, control, report);
      if (installed)
        state.installed.push_back(m.title);
      else
        state.skipped.push_back(m.title + ": " + installed.error());
    }
  }
  if (auto written = write_smart_optimization_state(profile.install_dir, state); !written) {
    return std::unexpected(written.error());
  }
  return state;
}

}  // namespace velmora::mods
