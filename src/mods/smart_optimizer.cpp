/*
 * Picks performance mods for a Fabric profile by the machine's threads and memory, installs those
 * not yet present and writes the outcome to a state file in the profile.
 * prefetch_smart_optimizations can run first: it looks up the mods and downloads their files, and
 * its result goes to install_smart_optimizations, which asks only for what is still unknown. Both
 * take their choice from the same hardware reading, made once per process, so their lists agree. A
 * mod that cannot be looked up or installed is noted as skipped, while a cancel or a failed
 * profile read or state write ends the run with an error.
 */
#include "mods/smart_optimizer.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "core/network.hpp"
#include "mods/content_install.hpp"
#include "mods/content_state.hpp"
#include "mods/modpack_files.hpp"
#include "mods/modrinth.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::mods {

namespace fs = std::filesystem;

// The reading is made on the first call and kept, so later calls see the same values even if the
// machine's figures change.
SmartHardware smart_hardware() {
  static const SmartHardware hw = [] {
    SmartHardware h;
    unsigned threads = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, which becomes 4. One thread is
    // raised to 2; from 3 up the count is kept.
    h.cpu_threads = threads == 0 ? 4 : (threads <= 2 ? 2 : threads);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
      h.total_memory_mb = 8192;
    } else {
      // Both factors are widened before multiplying, so the byte count does not depend on the
      // width of long. For example, 4194304 pages of 4096 bytes give 16384 MB.
      const std::uint64_t mb = static_cast<std::uint64_t>(pages) *
                               static_cast<std::uint64_t>(page_size) / (1024ull * 1024ull);
      // Values below 4096 are raised to it, so the selection never sees less from this function.
      h.total_memory_mb = mb > 4096 ? mb : 4096;
    }
    return h;
  }();
  return hw;
}

// With 8 threads and 8192 MB all five mods are chosen. With 16 threads and 32768 MB only Sodium,
// Lithium and ImmediatelyFast remain, and with 2 threads and 4096 MB ImmediatelyFast is the one
// left out.
std::vector<SmartOptimizerMod> pick_smart_optimizer_mods(std::uint64_t t, std::uint64_t m) {
  std::vector<SmartOptimizerMod> out{
      {"sodium", "Sodium", "Rendering engine optimization", "sodium"},
      {"lithium", "Lithium", "Server and client tick optimization", "lithium"}};
  // The bound includes exactly 12288 MB, so a machine reporting 12 GiB still gets this mod.
  if (m < 12289) {
    out.push_back({"ferrite-core", "FerriteCore", "Memory use reduction for lower-RAM systems",
                   "ferritecore"});
  }
  // Left out only when both figures are high: 16 threads with exactly 16384 MB still get it, as
  // 16385 is needed.
  if (!(t >= 9 && m >= 16385)) {
    out.push_back(
        {"entityculling", "EntityCulling", "Avoids rendering hidden entities", "entityculling"});
  }
  if (t >= 4 && m >= 6144) {
    out.push_back({"immediatelyfast", "ImmediatelyFast", "Fast UI and rendering path improvements",
                   "immediatelyfast"});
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
  // Only slug, title and reason are written for a mod; the mod id used to search the jars is not
  // part of the state.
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
  // The folder is made first because a fresh profile may not have it yet, and the write needs an
  // existing parent.
  if (auto made = util::create_dir_all(path.parent_path()); !made) return made;
  return util::write_file_atomic(path, smart_optimization_state_text(state));
}

// Maps the progress of mod i of n onto the last stretch of a larger bar. With p 0.5, i 1 and n 4
// the share done is 0.375, which gives 0.98975.
float smart_optimizer_progress(float p, std::size_t i, std::size_t n) {
  // Returns early because the shares below divide by n.
  if (n == 0) return 0.986f;
  const float overall =
      std::clamp(p * (1.0f / static_cast<float>(n)) + static_cast<float>(i) / static_cast<float>(n),
                 0.0f, 1.0f);
  return std::clamp(0.986f + 0.01f * overall, 0.986f, 0.996f);
}

namespace {

// The carriage return is trimmed too, so lines with Windows endings parse alike. A line of blanks
// gives an empty view, and the result points into the caller's text.
std::string_view trim_spaces(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

// Collects ids from whichever descriptors the jar holds, so one jar may yield several. A missing
// or unparsable JSON descriptor adds nothing and does not stop the others from being read.
std::vector<std::string> jar_mod_ids(const fs::path& jar) {
  // Mod descriptors are small; a larger one is not read.
  constexpr std::size_t kMaxDescriptor = 1 << 20;
  const auto texts = read_zip_entry_texts(
      jar, {"fabric.mod.json", "quilt.mod.json", "META-INF/mods.toml"}, kMaxDescriptor);
  std::vector<std::string> ids;
  const auto json_id = [&](const char* name, const char* section) {
    const auto it = texts.find(name);
    if (it == texts.end()) return;
    auto doc = json::parse(it->second);
    if (!doc) return;
    // Fabric keeps its id at the top level, Quilt inside quilt_loader; a null section selects the
    // top level.
    const json::Value* holder = section ? doc->find(section) : &*doc;
    const json::Value* id = holder ? holder->find("id") : nullptr;
    if (id && id->kind == json::Kind::String && !id->s.empty()) ids.push_back(id->s);
  };
  json_id("fabric.mod.json", nullptr);
  json_id("quilt.mod.json", "quilt_loader");
  if (const auto it = texts.find("META-INF/mods.toml"); it != texts.end()) {
    // modId = "name" lines; a full TOML reader is not needed for one key.
    std::string_view rest = it->second;
    while (!rest.empty()) {
      const auto eol = rest.find('\n');
      std::string_view line = trim_spaces(rest.substr(0, eol));
      // The last line may have no newline; the rest is then emptied so that the loop ends.
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (!line.starts_with("modId")) continue;
      line = trim_spaces(line.substr(5));
      // Rejects longer keys that merely start with modId: for modIdentifier the remaining text
      // begins with a letter, not an equals sign.
      if (!line.starts_with('=')) continue;
      line = trim_spaces(line.substr(1));
      if (line.size() < 2 || (line.front() != '"' && line.front() != '\'')) continue;
      // The value ends at the same kind of quote that opened it, so modId = "sodium" # core gives
      // sodium and the trailing note is ignored. An empty or unclosed value is skipped.
      const auto close = line.find(line.front(), 1);
      if (close == std::string_view::npos || close == 1) continue;
      ids.emplace_back(line.substr(1, close - 1));
    }
  }
  return ids;
}

namespace {

// Recorded entries name a mod by its slug (as project id or inside the
// entry id) or its title; disabled entries count, so a mod the player turned
// off is not brought back beside it.
bool recorded(const std::vector<InstalledMod>& mods, const SmartOptimizerMod& m) {
  const std::string title = util::lower_ascii(m.title);
  for (const auto& e : mods) {
    // One match is enough. Titles are compared in lower case on both sides, the slug as it stands.
    if (e.project_id == m.slug || e.id.find(m.slug) != std::string::npos ||
        util::lower_ascii(e.title) == title)
      return true;
  }
  return false;
}

// The mod ids declared by the jars in the profile's mod folders (enabled and
// disabled), read once per run: two copies of one mod id make the loader
// refuse to start.
std::set<std::string> declared_mod_ids(const fs::path& profile_dir) {
  std::set<std::string> ids;
  const auto folders = content_folders(profile_dir, "mod");
  // When the folders cannot be determined the set stays empty, and presence is then judged by the
  // recorded entries alone.
  if (!folders) return ids;
  for (const fs::path& folder : {folders->first, folders->second}) {
    std::error_code ec;
    // The error code keeps a missing folder from throwing: the loop just does not run. A failed
    // status check skips one entry, because increment sets the code anew before it is tested
    // again.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // Links are not followed, so a linked jar is not a regular file here and is passed over.
      const auto st = it->symlink_status(ec);
      if (ec || !fs::is_regular_file(st)) continue;
      for (auto& id : jar_mod_ids(it->path())) ids.insert(std::move(id));
    }
  }
  return ids;
}

// The Modrinth lookups of the mods to install, all at once: each is one
// round trip that does not depend on the others. Each mod's chosen version
// goes to its install, so no mod is looked up twice. `then` runs on the
// lookup's own thread as soon as its answer is in; `keep_going` false gives
// up the answers still awaited.
using Lookup = std::expected<ModrinthVersion, std::string>;
// Results stand in the order of `mods`, whichever answer comes first. `then` may run on several
// threads at once, so state it shares must be locked by the caller.
std::vector<Lookup> look_up_concurrently(
    const storage::InstalledVersion& profile, const std::vector<const SmartOptimizerMod*>& mods,
    const std::function<void(std::size_t, const Lookup&)>& then = {},
    const std::function<bool()>& keep_going = {}) {
  auto client = core::content_http_client();
  // Without a client every mod gets the same error, and `then` is not called at all.
  if (!client) return std::vector<Lookup>(mods.size(), std::unexpected(client.error()));
  // The full size is set before any thread starts: each thread writes only its own element, so no
  // lock is needed and nothing is reallocated under it.
  std::vector<Lookup> found(mods.size(), std::unexpected(std::string()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < mods.size(); ++i) {
    threads.emplace_back([&, i] {
      auto versions =
          fetch_modrinth_project_versions(**client, mods[i]->slug, profile, "mod", keep_going);
      if (!versions) {
        found[i] = std::unexpected(versions.error());
      } else {
        found[i] = pick_best_modrinth_version(std::move(*versions));
      }
      if (then) then(i, found[i]);
    });
  }
  // The threads hold references to the arguments and to `found`, so all must end before this
  // function returns.
  for (auto& t : threads) t.join();
  return found;
}

std::vector<SmartOptimizerMod> chosen_mods() {
  const SmartHardware hw = smart_hardware();
  return pick_smart_optimizer_mods(hw.cpu_threads, hw.total_memory_mb);
}

}  // namespace

SmartOptimizerPrefetch prefetch_smart_optimizations(const storage::InstalledVersion& profile,
                                                    bool enabled, const fs::path& folder,
                                                    const transfer::TransferControl& control) {
  SmartOptimizerPrefetch out;
  // An empty result is not an error: the install then does its own lookups.
  if (!enabled || profile.loader_id != "fabric") return out;
  const std::vector<SmartOptimizerMod> mods = chosen_mods();
  std::vector<const SmartOptimizerMod*> all;
  for (const auto& m : mods) all.push_back(&m);
  auto client = core::content_http_client();
  if (!client || !util::create_dir_all(folder)) return out;
  std::mutex mutex;
  const auto fetch_file = [&](std::size_t i, const Lookup& lookup) {
    // A failed lookup or download leaves no file entry here, but the lookup itself is still handed
    // over below.
    if (!lookup) return;
    auto file = pick_modrinth_file(lookup->files, "mod");
    if (!file) return;
    // Named by position: the store's file name is applied when it is installed.
    const fs::path target = folder / (std::to_string(i) + ".jar");
    // The digests go with the download and are kept beside the file, so the install receives both
    // together.
    const ContentDigests digests{file->sha1, file->sha512};
    if (!download_content_file(**client, file->url, target, control, 0.0f, 1.0f, "", {}, digests)) {
      return;
    }
    // Downloads finish on different threads and share this map; the lock is taken only after the
    // transfer, so they still run side by side.
    std::lock_guard lock(mutex);
    out.files.emplace(file->url, FetchedContentFile{target, digests});
  };
  // A cancelled or failed pack does not wait for the store's answers.
  auto lookups = look_up_concurrently(profile, all, fetch_file, [&control] {
    return transfer::check_transfer_cancelled(control).has_value();
  });
  for (std::size_t i = 0; i < mods.size(); ++i) {
    // All lookup threads have been joined by now, so this map needs no lock. The slug is the key
    // because the install may need only some of the mods, at other positions.
    out.lookups.emplace(mods[i].slug, std::move(lookups[i]));
  }
  return out;
}

std::expected<SmartOptimizationState, std::string> install_smart_optimizations(
    const storage::InstalledVersion& profile, bool enabled,
    const transfer::TransferControl& control, const SmartProgressFactory& progress,
    const SmartOptimizerPrefetch* ahead) {
  SmartOptimizationState state;
  state.enabled = enabled;
  state.loader_id = profile.loader_id;
  state.game_version = profile.game_version;
  state.hardware = smart_hardware();
  // When disabled or on another loader, nothing is selected, but the state is still written below
  // with empty lists.
  if (enabled && profile.loader_id == "fabric") {
    state.selected = chosen_mods();
    const std::size_t n = state.selected.size();
    const auto report = [&](std::size_t i, const std::string& phase, const std::string& step,
                            float p) {
      if (!progress) return;
      // The factory may be unset or return an empty callback, so both are checked before
      // reporting.
      if (auto callback = progress(i, n)) callback(transfer::ProgressUpdate{phase, step, p, 0, {}});
    };
    auto current = sync_profile_content(profile.install_dir, "mod");
    if (!current) return std::unexpected(current.error());
    // Read once before the loop; mods installed during this run are noticed through the refreshed
    // entries instead.
    const std::set<std::string> in_jars = declared_mod_ids(profile.install_dir);
    const auto present = [&](const std::vector<InstalledMod>& entries, const SmartOptimizerMod& m) {
      return recorded(entries, m) || in_jars.contains(m.mod_id);
    };
    // Holds pointers into state.selected, which must not grow or be reordered from here on.
    std::vector<const SmartOptimizerMod*> missing;
    for (const auto& m : state.selected) {
      if (!present(*current, m)) missing.push_back(&m);
    }
    // Looked up ahead where the caller did so, the rest now.
    std::vector<Lookup> lookups(missing.size(), std::unexpected(std::string()));
    std::vector<const SmartOptimizerMod*> to_ask;
    // Remembers where each answer belongs. If A, B and C are missing and only B was looked up
    // ahead, A and C are asked and asked_at is 0, 2, so their answers land around B's.
    std::vector<std::size_t> asked_at;
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (ahead != nullptr) {
        if (const auto it = ahead->lookups.find(missing[k]->slug); it != ahead->lookups.end()) {
          // An error found ahead is taken over as well, so that mod is not asked for again and
          // ends up skipped.
          lookups[k] = it->second;
          continue;
        }
      }
      to_ask.push_back(missing[k]);
      asked_at.push_back(k);
    }
    auto asked = look_up_concurrently(profile, to_ask);
    for (std::size_t k = 0; k < asked.size(); ++k) lookups[asked_at[k]] = std::move(asked[k]);
    for (std::size_t i = 0; i < n; ++i) {
      const SmartOptimizerMod& m = state.selected[i];
      // Checked before each mod, so a cancel stops between installs. It returns before the state
      // file is written.
      if (auto c = transfer::check_transfer_cancelled(control); !c)
        return std::unexpected(c.error());
      // Read again, so mods installed earlier in this run count.
      if (i > 0) {
        current = sync_profile_content(profile.install_dir, "mod");
        if (!current) return std::unexpected(current.error());
      }
      if (present(*current, m)) {
        state.skipped.push_back(m.title + " already installed");
        report(i, "checking", m.title + " already installed", 1.0f);
        continue;
      }
      report(i, "optimizing", "Installing " + m.title, 0.0f);
      // Every mod installed here was missing at the start: looked up above.
      const auto looked = std::find(missing.begin(), missing.end(), &m);
      const Lookup* lookup = looked == missing.end()
                                 ? nullptr
                                 : &lookups[static_cast<std::size_t>(looked - missing.begin())];
      // One failed lookup costs only its own mod; the reason is kept in the state and the loop
      // goes on.
      if (lookup != nullptr && !*lookup) {
        state.skipped.push_back(m.title + ": " + lookup->error());
        continue;
      }
      InstallModRequest request{profile.id, "modrinth",  m.slug,
                                m.title,    m.reason,    std::string(kSmartOptimizerAuthor),
                                "mod",      std::nullopt};
      const transfer::ProgressCallback mod_report =
          progress ? progress(i, n) : transfer::ProgressCallback{};
      // Passes the version already chosen and the files fetched ahead, or null for either when
      // there is none.
      auto installed = install_modrinth_content(profile, request, control, mod_report,
                                                lookup != nullptr ? &**lookup : nullptr,
                                                ahead ? &ahead->files : nullptr);
      if (installed)
        state.installed.push_back(installed->title);
      else
        state.skipped.push_back(m.title + ": " + installed.error());
    }
  }
  // Reached also when mods were skipped, so the file shows partial results. If it cannot be
  // written the whole call fails, though the mods stay installed.
  if (auto written = write_smart_optimization_state(profile.install_dir, state); !written) {
    return std::unexpected(written.error());
  }
  return state;
}

}  // namespace velmora::mods
