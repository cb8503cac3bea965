// Automatic performance tuning: the machine's size, a profile's content and
// the user's performance settings become one OptimizationSummary (Java heap,
// video options, headline, notes), which the launch merges into the
// profile's options.txt and stores beside it as velmora-optimization.json.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora::storage {
struct InstalledVersion;
struct LauncherSettings;
}  // namespace velmora::storage

namespace velmora::launch {

// Field order is the key order of both JSON forms.
struct OptimizationSummary {
  std::string mode;
  std::uint64_t cpu_threads = 0;
  std::uint64_t system_memory_mb = 0;
  std::uint32_t java_major = 0;
  std::uint64_t mod_count = 0;
  std::uint64_t shader_count = 0;
  std::uint32_t heap_mb = 0;
  std::uint32_t min_heap_mb = 0;
  std::uint8_t render_distance = 0;
  std::optional<std::uint8_t> simulation_distance;
  std::uint16_t max_fps = 0;
  std::uint8_t particles = 0;
  std::uint8_t mipmap_levels = 0;
  std::uint8_t biome_blend_radius = 0;
  bool entity_shadows = false;
  bool use_vbo = true;
  std::optional<bool> sync_chunk_writes;
  std::string headline;
  std::vector<std::string> notes;

  bool operator==(const OptimizationSummary&) const = default;
};

// The machine as tuning, the smart optimizer and the launch see it. Field
// order is the key order of the "hardware" object of smart-optimizations.json.
struct SystemProfile {
  std::uint64_t cpu_threads = 0;
  std::uint64_t total_memory_mb = 0;
  std::string cpu_arch;
  std::string os;

  bool operator==(const SystemProfile&) const = default;
};

// Builds a profile from raw readings: a processor count of 0 gives 4, 1 or 2
// give 2; memory is whole MiB of `total_memory_bytes`, at least 4096, and
// 8192 when the query failed (nullopt).
SystemProfile make_system_profile(std::uint64_t reported_processors,
                                  std::optional<std::uint64_t> total_memory_bytes,
                                  std::string cpu_arch, std::string os);

// This machine, read once per process on first use (thread-safe).
const SystemProfile& system_profile();

// The two hardware figures the computation uses; tests pass their own.
struct HardwareSnapshot {
  std::uint64_t cpu_threads = 0;
  std::uint64_t system_memory_mb = 0;
};

HardwareSnapshot hardware_snapshot();  // from system_profile()

// Never fails. `version_json` is the profile's merged version JSON, or
// nullptr (the settings page has none). The first form uses this machine.
OptimizationSummary compute_optimization_summary(const storage::InstalledVersion& profile,
                                                 const json::Value* version_json,
                                                 const storage::LauncherSettings& settings);
OptimizationSummary compute_optimization_summary(const storage::InstalledVersion& profile,
                                                 const json::Value* version_json,
                                                 const storage::LauncherSettings& settings,
                                                 const HardwareSnapshot& hardware);

// Regular files (links followed) in `profile_dir`/instance/`subfolder` whose
// extension is one of `extensions` (ASCII case-insensitive, without the dot).
// A missing or unreadable folder counts 0.
std::uint64_t count_profile_files(const std::filesystem::path& profile_dir,
                                  std::string_view subfolder,
                                  const std::vector<std::string_view>& extensions);

// Compact form for the page.
std::string optimization_summary_json(const OptimizationSummary& summary);
// Pretty form of velmora-optimization.json (two-space indent, no final line feed).
std::string optimization_summary_file_json(const OptimizationSummary& summary);

// Writes `content` atomically unless the file already holds exactly these bytes.
std::expected<void, std::string> write_file_if_changed(const std::filesystem::path& path,
                                                       std::string_view content);

// Merges the summary's video options and the settings' key-binding overrides
// into `instance_dir`/options.txt and stores the summary as
// velmora-optimization.json there. Each file is written only when its bytes
// change. An options.txt that exists but cannot be read is left untouched.
std::expected<void, std::string> apply_optimization_to_profile(
    const std::filesystem::path& instance_dir, std::string_view game_version,
    const OptimizationSummary& summary, const storage::LauncherSettings& settings);

}  // namespace velmora::launch
