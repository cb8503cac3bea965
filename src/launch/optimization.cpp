/*
 * Picks heap size, video options and explanatory notes for one game profile, then writes them into
 * the profile's options.txt and a JSON summary beside it. The machine's memory and thread count
 * are measured once per process and cached, and this is the only state kept between calls.
 * compute_optimization_summary turns them into a tier from 0 to 3, takes starting values from
 * tables, then applies the optimization mode and last the manual overrides. It only reads the
 * disk, so its result must be handed to apply_optimization_to_profile before the game's files
 * change.
 */
#include "launch/optimization.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "storage/installed_versions.hpp"
#include "storage/keybindings.hpp"
#include "storage/settings.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::launch {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::string_view kOptionsFile = "options.txt";
constexpr std::string_view kSummaryFile = "velmora-optimization.json";
// Written as the version line when merged_options_text finds no readable one or finds
// kStaleDataVersion; any other readable number in the file stays.
constexpr std::uint32_t kOptionsDataVersion = 4790;
constexpr std::uint32_t kStaleDataVersion = 1343;

// An unsigned 32-bit number with an optional leading '+', nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // Only one '+' is dropped, so "+7" reads as 7 while "++7" fails at the second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// 1.20.4 -> 20, 26.1 -> 26; a piece that does not read counts 0.
std::uint32_t version_key(std::string_view game_version) {
  const auto dot = game_version.find('.');
  const std::string_view first = game_version.substr(0, dot);
  std::string_view second;
  if (dot != std::string_view::npos) {
    // For "1.20.4" this is "20.4", cut to "20" by the next line. Without a dot, second stays empty
    // and reads as 0.
    second = game_version.substr(dot + 1);
    second = second.substr(0, second.find('.'));
  }
  const std::uint32_t major = parse_u32(first).value_or(0);
  const std::uint32_t minor = parse_u32(second).value_or(0);
  return major == 1 ? minor : major;
}

// The version JSON decides if it holds an unsigned majorVersion that fits 32 bits. Anything absent
// or of another kind falls through to the table by version key: 21 and up gives 21, 18 to 20 gives
// 17, 17 gives 16, the rest 8.
std::uint32_t java_major_for(const json::Value* version_json, std::uint32_t key) {
  if (version_json != nullptr && version_json->is_object()) {
    if (const json::Value* java = version_json->find("javaVersion");
        java != nullptr && java->is_object()) {
      if (const json::Value* major = java->find("majorVersion");
          major != nullptr && major->kind == json::Kind::UInt &&
          major->u <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(major->u);
      }
    }
  }
  if (key >= 21) return 21;
  if (key >= 18) return 17;
  if (key == 17) return 16;
  return 8;
}

// Empty text counts as blank; merged_options_text relies on this to treat an empty options file
// like one with only whitespace.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_blank(text.substr(0, 1))) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.substr(text.size() - 1))) text.remove_suffix(1);
  return text;
}

// A line feed or any other control byte in an option would let a value open
// a line of its own in options.txt.
bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// The lines are views into text, without their line ending. A final line feed yields one more
// empty line: "a\r\nb\n" gives "a", "b" and "". Empty text gives a single empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// The key of an options line: the text before its first ':'.
std::optional<std::string_view> option_key(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return line.substr(0, colon);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

void write_summary(json::Writer& w, const OptimizationSummary& s) {
  w.begin_object();
  w.field("mode", s.mode);
  w.field("cpu_threads", s.cpu_threads);
  w.field("system_memory_mb", s.system_memory_mb);
  w.field("java_major", s.java_major);
  w.field("mod_count", s.mod_count);
  w.field("shader_count", s.shader_count);
  w.field("heap_mb", s.heap_mb);
  w.field("min_heap_mb", s.min_heap_mb);
  w.field("render_distance", static_cast<std::uint32_t>(s.render_distance));
  // The key is written even without a value, as null, so readers find the same set of fields for
  // each game version.
  w.key("simulation_distance");
  if (s.simulation_distance)
    w.value(static_cast<std::uint32_t>(*s.simulation_distance));
  else
    w.null();
  w.field("max_fps", static_cast<std::uint32_t>(s.max_fps));
  w.field("particles", static_cast<std::uint32_t>(s.particles));
  w.field("mipmap_levels", static_cast<std::uint32_t>(s.mipmap_levels));
  w.field("biome_blend_radius", static_cast<std::uint32_t>(s.biome_blend_radius));
  w.field("entity_shadows", s.entity_shadows);
  w.field("use_vbo", s.use_vbo);
  w.field("sync_chunk_writes", s.sync_chunk_writes);
  w.field("headline", s.headline);
  w.key("notes").begin_array();
  for (const auto& note : s.notes) w.value(note);
  w.end_array();
  w.end_object();
}

std::optional<std::uint64_t> read_total_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) == 0 && info.totalram > 0) {
    // The kernel counts totalram in units of mem_unit bytes; a unit of 0 is taken as 1 so the
    // product does not become 0.
    return static_cast<std::uint64_t>(info.totalram) * std::max<std::uint64_t>(info.mem_unit, 1);
  }
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    // "MemTotal:" is nine characters long, and the number after it is in KiB.
    std::istringstream fields(line.substr(9));
    std::uint64_t kib = 0;
    if (fields >> kib && kib > 0) return kib * 1024;
    break;
  }
  return std::nullopt;
}

// Returns 0 when neither source knows the count; make_system_profile then substitutes its default.
std::uint64_t read_processor_count() {
  if (const unsigned n = std::thread::hardware_concurrency(); n > 0) return n;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint64_t>(online) : 0;
}

std::string read_cpu_arch() {
  struct utsname name {};
  if (::uname(&name) == 0 && name.machine[0] != '\0') return name.machine;
  return "unknown";
}

}  // namespace

// Replaces unknown or tiny readings with usable ones. Threads: 0 (unknown) becomes 4, 1 becomes 2,
// larger counts stay. Memory is turned into MiB with a floor of 4096, so a 2 GiB machine is
// treated as 4096, and an unknown size becomes 8192.
SystemProfile make_system_profile(std::uint64_t reported_processors,
                                  std::optional<std::uint64_t> total_memory_bytes,
                                  std::string cpu_arch, std::string os) {
  SystemProfile profile;
  if (reported_processors == 0)
    profile.cpu_threads = 4;
  else if (reported_processors <= 2)
    profile.cpu_threads = 2;
  else
    profile.cpu_threads = reported_processors;
  profile.total_memory_mb =
      total_memory_bytes ? std::max<std::uint64_t>(*total_memory_bytes / kMiB, 4096) : 8192;
  profile.cpu_arch = std::move(cpu_arch);
  profile.os = std::move(os);
  return profile;
}

// Measured on the first call and kept for the life of the process; the static's initialisation is
// thread-safe, and the returned reference stays valid.
const SystemProfile& system_profile() {
  static const SystemProfile profile = make_system_profile(
      read_processor_count(), read_total_memory_bytes(), read_cpu_arch(), "linux");
  return profile;
}

HardwareSnapshot hardware_snapshot() {
  const SystemProfile& p = system_profile();
  return HardwareSnapshot{p.cpu_threads, p.total_memory_mb};
}

// Looks only at regular files directly inside the folder, not in subfolders. Only the last
// extension counts, without regard to ASCII case, so "a.JAR" matches "jar" but "a.jar.disabled"
// does not. A folder that is missing or cannot be opened gives 0.
std::uint64_t count_profile_files(const fs::path& profile_dir, std::string_view subfolder,
                                  const std::vector<std::string_view>& extensions) {
  std::error_code ec;
  fs::directory_iterator it(profile_dir / "instance" / subfolder, ec);
  if (ec) return 0;
  std::uint64_t count = 0;
  // A failed increment turns the iterator into the end iterator, so the walk stops and the count
  // so far is returned.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // A separate error code keeps one file whose type cannot be read from ending the whole walk.
    if (!fs::is_regular_file(it->path(), type_ec) || type_ec) continue;  // follows links
    std::string ext = it->path().extension().string();
    if (ext.empty()) continue;
    ext = util::lower_ascii(std::string_view(ext).substr(1));
    for (std::string_view wanted : extensions) {
      if (ext == util::lower_ascii(wanted)) {
        ++count;
        // Stops at the first match so that a file is counted once.
        break;
      }
    }
  }
  return count;
}

// Uses this machine's cached hardware; the overload below takes the hardware as an argument, so
// results for other machines can be computed.
OptimizationSummary compute_optimization_summary(const storage::InstalledVersion& profile,
                                                 const json::Value* version_json,
                                                 const storage::LauncherSettings& settings) {
  return compute_optimization_summary(profile, version_json, settings, hardware_snapshot());
}

OptimizationSummary compute_optimization_summary(const storage::InstalledVersion& profile,
                                                 const json::Value* version_json,
                                                 const storage::LauncherSettings& settings,
                                                 const HardwareSnapshot& hardware) {
  using storage::OptimizationMode;
  const std::uint64_t threads = hardware.cpu_threads;
  const std::uint64_t memory = hardware.system_memory_mb;

  OptimizationSummary s;
  s.cpu_threads = threads;
  s.system_memory_mb = memory;

  const std::uint32_t key = version_key(profile.game_version);
  const fs::path profile_dir(profile.install_dir);
  s.mod_count = count_profile_files(profile_dir, "mods", {"jar"});
  s.shader_count = count_profile_files(profile_dir, "shaderpacks", {"zip", "jar"});
  const bool shaders = s.shader_count > 0;
  s.java_major = java_major_for(version_json, key);

  // Memory and threads must both reach a step: 32768 MB with 6 threads is still tier 1. The tier
  // indexes the four-entry tables below, so it must stay within 0 to 3.
  int tier = 0;
  if (memory >= 24576 && threads >= 12)
    tier = 3;
  else if (memory >= 16384 && threads >= 8)
    tier = 2;
  else if (memory >= 8192 && threads >= 6)
    tier = 1;

  // A vanilla loader with a jar in its mods folder counts as modded too, and so does any other
  // loader without mods.
  const bool modded = !(profile.loader_id == "vanilla" && s.mod_count == 0);
  const bool legacy = key < 13;

  // Shaders and a large mod count each cost one tier, never below 0: tier 3 with shaders and 150
  // mods ends at 1.
  if (shaders && tier > 0) --tier;
  if (tier > 0 && s.mod_count >= 140) --tier;

  static constexpr std::uint32_t kHeapUnmodded[] = {2048, 3072, 4096, 5120};
  static constexpr std::uint32_t kHeapModded[] = {3072, 4096, 6144, 8192};
  std::uint32_t target = modded ? kHeapModded[tier] : kHeapUnmodded[tier];
  if (s.mod_count >= 120) target += 1024;
  if (modded && legacy) target += 512;

  // Memory left to the system and other programs. With 8192 MB, 2048 is reserved and 68 percent of
  // the remaining 6144 gives a cap of 4178 MB.
  const std::uint64_t reserve = memory < 6145 ? 1536 : memory < 12289 ? 2048 : 3072;
  // The values are unsigned, so subtracting without this test would wrap to a huge number when
  // memory is below the reserve.
  const std::uint64_t available = memory > reserve ? memory - reserve : 0;
  const float scaled = std::round(static_cast<float>(available) * 0.68f);
  // Converting a float outside the integer's range is undefined, so the limit is tested before the
  // cast.
  const std::uint32_t cap = scaled >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())
                                ? std::numeric_limits<std::uint32_t>::max()
                                : static_cast<std::uint32_t>(scaled);

  // The floor is applied last and wins over the cap: a modded profile on 4096 MB has target 3072
  // and cap 1741, yet gets 2048.
  s.heap_mb = std::max<std::uint32_t>(std::min(target, cap), modded ? 2048 : 1536);

  static constexpr int kRender[] = {8, 10, 12, 16};
  int render = kRender[tier];
  // The reductions add up. With 32768 MB, 12 threads, 100 mods and shaders, the tier drops from 3
  // to 2, and the distance goes from 12 to 10 for the mods and to 8 for the shaders. This step
  // needs no floor, since the smallest table entry, 8, leaves 6.
  if (s.mod_count >= 80) render -= 2;
  if (shaders) render = std::max(render - 2, 6);
  if (threads < 5) render = std::max(render - 2, 6);

  static constexpr int kSimulation[] = {5, 6, 8, 10};
  // Stays empty for version keys below 18, and without an override no simulationDistance line is
  // then written to options.txt.
  std::optional<int> simulation;
  if (key >= 18) simulation = kSimulation[tier];

  static constexpr int kFrameCap[] = {90, 120, 165, 240};
  int max_fps = kFrameCap[tier];
  if (shaders && tier == 3) max_fps = 165;
  const int compatibility_cap = tier == 0 ? 90 : 120;

  int particles = (tier == 0 || shaders) ? 2 : (s.mod_count < 120 ? 1 : 2);
  const bool rich_textures = !shaders && tier >= 2;
  s.biome_blend_radius = rich_textures ? 1 : 0;
  int mipmaps = rich_textures ? 4 : 2;

  // Empty means the option is left as the game's file has it; a value is chosen only from version
  // key 19 on.
  std::optional<bool> sync_chunk_writes;
  if (key >= 19) sync_chunk_writes = false;

  // The mode adjusts the tier's values and must run before the overrides below, so that a number
  // set by hand wins over the mode. Fps lowers distances but keeps render at 6 and simulation at 5
  // or more; Compatibility only ever lowers the render distance, to at most 10.
  switch (settings.optimization_mode) {
    case OptimizationMode::Auto:
    case OptimizationMode::Balanced: break;
    case OptimizationMode::Fps:
      render = std::max(render - 2, 6);
      if (simulation) simulation = std::max(*simulation - 1, 5);
      max_fps = 240;
      mipmaps = 2;
      particles = 2;
      break;
    case OptimizationMode::Compatibility:
      render = std::min(render, 10);
      max_fps = compatibility_cap;
      sync_chunk_writes = key < 19 ? std::nullopt : std::optional<bool>(true);
      break;
  }

  // A manual heap replaces the automatic one but still obeys the cap: 16384 on an 8192 MB machine
  // gives 4178. Its floor is 1024, lower than the automatic floors.
  if (settings.max_heap_mb_override) {
    s.heap_mb = std::max<std::uint32_t>(std::min(cap, *settings.max_heap_mb_override), 1024);
  }
  // Without an override the initial heap is half the maximum, held between 768 and 2048: a 4178 MB
  // heap gives 2089, clamped to 2048.
  const std::uint32_t initial = settings.min_heap_mb_override
                                    ? *settings.min_heap_mb_override
                                    : std::clamp<std::uint32_t>(s.heap_mb / 2, 768, 2048);
  // Limits the initial heap to the maximum heap. The floor of 512 cannot break this, because
  // heap_mb is at least 1024 by now.
  s.min_heap_mb = std::max<std::uint32_t>(std::min(initial, s.heap_mb), 512);

  s.render_distance = settings.render_distance_override ? *settings.render_distance_override
                                                        : static_cast<std::uint8_t>(render);
  // An override sets the distance even for version keys below 18, where the automatic value is
  // empty.
  if (settings.simulation_distance_override) {
    s.simulation_distance = std::clamp<std::uint8_t>(*settings.simulation_distance_override, 5, 32);
  } else if (simulation) {
    s.simulation_distance = static_cast<std::uint8_t>(*simulation);
  }
  s.max_fps =
      settings.max_fps_override ? *settings.max_fps_override : static_cast<std::uint16_t>(max_fps);
  s.particles = static_cast<std::uint8_t>(particles);
  s.mipmap_levels = static_cast<std::uint8_t>(mipmaps);
  s.entity_shadows = !settings.disable_entity_shadows;
  s.use_vbo = true;
  s.sync_chunk_writes =
      settings.sync_chunk_writes_override ? settings.sync_chunk_writes_override : sync_chunk_writes;

  // From here on the tuned values are final; the notes and headline only describe them.
  if (modded) {
    s.notes.push_back("Detected " + std::to_string(s.mod_count) + " enabled mods in this profile.");
  } else {
    s.notes.emplace_back("Vanilla profile detected, keeping the heap budget lighter.");
  }
  if (shaders) {
    s.notes.emplace_back(
        "Shader packs were found, so render distance and frame cap were trimmed for smoother "
        "pacing.");
  }
  if (memory <= 8192) {
    s.notes.emplace_back(
        "Memory allocation was capped conservatively to avoid OS paging and stutter.");
  }
  if (threads < 5) s.notes.emplace_back("Chunk distances were reduced for a lower-core CPU.");
  // Arguments made of whitespace alone count as none.
  if (!util::trim_unicode(settings.custom_jvm_args).empty()) {
    s.notes.emplace_back(
        "Custom JVM arguments are enabled and will be appended after launcher tuning.");
  }
  if (settings.enable_vsync_override) {
    s.notes.emplace_back(*settings.enable_vsync_override
                             ? "VSync is forced on from launcher settings."
                             : "VSync is forced off from launcher settings.");
  }
  if (settings.fullscreen_on_launch) {
    s.notes.emplace_back("Minecraft will enter fullscreen on launch.");
  }
  if (settings.max_heap_mb_override || settings.render_distance_override ||
      settings.simulation_distance_override || settings.max_fps_override) {
    s.notes.emplace_back("Manual performance overrides are active for this launcher profile.");
  }
  if (modded && legacy) {
    s.notes.emplace_back(
        "Legacy Forge packs often behave best in compatibility mode if startup becomes unstable.");
  }

  // Only an override can reach 260, since the automatic values end at 240. This changes just the
  // headline; max_fps keeps its number.
  const bool unlimited = settings.max_fps_override && *settings.max_fps_override >= 260;
  const std::string cap_text = unlimited ? "Unlimited" : std::to_string(s.max_fps) + " FPS";
  s.headline = "Auto tune ready: " + std::to_string(s.heap_mb) + " MB heap, " +
               std::to_string(s.render_distance) + " chunk render, " + cap_text + " cap";
  s.mode = std::string(storage::optimization_mode_name(settings.optimization_mode));
  return s;
}

// Shares write_summary with the file variant below, so both carry the same fields in the same
// order; only the writer's flag differs.
std::string optimization_summary_json(const OptimizationSummary& summary) {
  json::Writer w(false);
  write_summary(w, summary);
  return w.take();
}

std::string optimization_summary_file_json(const OptimizationSummary& summary) {
  json::Writer w(true);
  write_summary(w, summary);
  return w.take();
}

std::expected<void, std::string> write_file_if_changed(const fs::path& path,
                                                       std::string_view content) {
  // A failed read falls through to the write, so a missing file is created and the caller sees the
  // write's error, if any.
  if (auto current = util::read_file(path); current && *current == content) return {};
  return util::write_file_atomic(path, content);
}

namespace {

// options.txt with the summary's video options and the settings' key
// bindings merged into `text`.
std::string merged_options_text(const std::string& text, std::string_view game_version,
                                const OptimizationSummary& summary,
                                const storage::LauncherSettings& settings) {
  // The map is sorted, so options missing from the file are appended in key order and equal input
  // gives equal text.
  std::map<std::string, std::string> updates;
  updates["maxFps"] = std::to_string(summary.max_fps);
  updates["renderDistance"] = std::to_string(summary.render_distance);
  updates["mipmapLevels"] = std::to_string(summary.mipmap_levels);
  updates["entityShadows"] = bool_text(summary.entity_shadows);
  updates["particles"] = std::to_string(summary.particles);
  updates["biomeBlendRadius"] = std::to_string(summary.biome_blend_radius);
  updates["useVbo"] = bool_text(summary.use_vbo);
  updates["fullscreen"] = bool_text(settings.fullscreen_on_launch);
  // Optional settings without a value add no entry, which leaves the player's own line in the file
  // untouched.
  if (settings.enable_vsync_override) {
    updates["enableVsync"] = bool_text(*settings.enable_vsync_override);
  }
  if (summary.simulation_distance) {
    updates["simulationDistance"] = std::to_string(*summary.simulation_distance);
  }
  if (summary.sync_chunk_writes) {
    updates["syncChunkWrites"] = bool_text(*summary.sync_chunk_writes);
  }
  for (const auto& binding :
       storage::sanitize_keybinding_overrides(settings.keybinding_overrides)) {
    if (has_control_char(binding.option_key) || has_control_char(binding.value)) continue;
    updates[binding.option_key] = binding.value;
  }

  const std::vector<std::string_view> lines = split_lines(text);
  // Judged by the values, not the option names: a single key or mouse name among the updates is
  // enough to make the version line matter.
  const bool binds_keys = std::any_of(updates.begin(), updates.end(), [](const auto& kv) {
    return kv.second.starts_with("key.keyboard.") || kv.second.starts_with("key.mouse.");
  });
  bool version_needed = false;
  if (version_key(game_version) >= 13 && binds_keys) {
    std::optional<std::uint32_t> data_version;
    for (std::string_view line : lines) {
      const auto k = option_key(line);
      if (!k || *k != "version") continue;
      // Skips the key and its colon, so "version: 4790" reads as 4790. A version line that does
      // not read is passed over and the search goes on to the next one.
      data_version = parse_u32(trim_ascii(line.substr(k->size() + 1)));
      if (data_version) break;
    }
    version_needed = !data_version || *data_version == kStaleDataVersion;
  }
  const std::string version_line = "version:" + std::to_string(kOptionsDataVersion);

  std::vector<std::string> out;
  bool version_written = false;
  // A blank file gets the version line first; the loop below then drops its blank lines and the
  // options follow.
  if (version_needed && is_blank(text)) {
    out.push_back(version_line);
    version_written = true;
  }
  std::set<std::string> written;
  // Known options are replaced where they stand, other lines keep their place and blank ones are
  // dropped. With maxFps 120, "fov:0.5\nmaxFps:60\n" becomes "fov:0.5", "maxFps:120" and then the
  // options the file lacked. A key that appears twice gets the new value in both places.
  for (std::string_view line : lines) {
    const auto k = option_key(line);
    if (k && *k == "version" && version_needed) {
      out.push_back(version_line);
      version_written = true;
    } else if (auto found = k ? updates.find(std::string(*k)) : updates.end();
               found != updates.end()) {
      out.push_back(found->first + ":" + found->second);
      written.insert(found->first);
    } else if (!is_blank(line)) {
      out.emplace_back(line);
    }
  }
  // The file had other content but no version line, so the line goes in front.
  if (version_needed && !version_written) out.insert(out.begin(), version_line);
  for (const auto& [k, v] : updates) {
    if (!written.contains(k)) out.push_back(k + ":" + v);
  }

  std::string merged;
  // Each line ends with a line feed, so a file with CRLF endings comes out with LF only.
  for (const auto& line : out) {
    merged += line;
    merged += '\n';
  }
  return merged;
}

}  // namespace

// Takes the folder that directly holds options.txt, whereas count_profile_files adds "instance" to
// the profile folder itself. Steps run in order and the first error is returned, so the summary is
// written only after the options merge has succeeded.
std::expected<void, std::string> apply_optimization_to_profile(
    const fs::path& instance_dir, std::string_view game_version, const OptimizationSummary& summary,
    const storage::LauncherSettings& settings) {
  if (auto made = util::create_dir_all(instance_dir); !made) return made;

  const fs::path options_path = instance_dir / kOptionsFile;
  // Only a missing file counts as empty: rewriting one that could not be read
  // would throw away the game's other options, so such a file is left alone.
  auto merged_options = storage::merge_options_file(
      options_path,
      [&](const std::string& text) -> std::expected<std::string, std::string> {
        return merged_options_text(text, game_version, summary, settings);
      },
      /*skip_unreadable=*/true);
  if (!merged_options) return merged_options;

  return write_file_if_changed(instance_dir / kSummaryFile,
                               optimization_summary_file_json(summary));
}

}  // namespace velmora::launch
