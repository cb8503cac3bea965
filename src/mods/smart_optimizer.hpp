// The smart optimizer: the performance mods a Fabric profile gets from
// Modrinth for the machine's size, and the record of what was chosen,
// installed and skipped (instance/.velmora/smart-optimizations.json).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/installed_versions.hpp"
#include "transfer/transfer.hpp"

namespace velmora::mods {

struct SmartOptimizerMod {
  std::string slug;
  std::string title;
  std::string reason;
  // The id the mod declares inside its jar (not written to the state).
  std::string mod_id;
};

// The mod ids a jar declares: fabric.mod.json "id", quilt.mod.json
// "quilt_loader"."id", META-INF/mods.toml "modId" (every [[mods]] entry).
// An unreadable jar declares none.
std::vector<std::string> jar_mod_ids(const std::filesystem::path& jar);

struct SmartHardware {
  std::uint64_t cpu_threads = 0;
  std::uint64_t total_memory_mb = 0;
};
// This machine, read once: threads (0 read as 4, 1 or 2 as 2), memory in MiB
// (at least 4096; 8192 when it cannot be read).
SmartHardware smart_hardware();

std::vector<SmartOptimizerMod> pick_smart_optimizer_mods(std::uint64_t threads,
                                                         std::uint64_t memory_mb);

struct SmartOptimizationState {
  bool enabled = false;
  std::string loader_id;
  std::string game_version;
  SmartHardware hardware;
  std::vector<SmartOptimizerMod> selected;
  std::vector<std::string> installed;
  std::vector<std::string> skipped;
};
std::string smart_optimization_state_text(const SmartOptimizationState& state);
std::filesystem::path smart_optimization_state_path(const std::filesystem::path& profile_dir);
std::expected<void, std::string> write_smart_optimization_state(
    const std::filesystem::path& profile_dir, const SmartOptimizationState& state);

// The progress callback for mod i of n (empty: no reports).
using SmartProgressFactory =
    std::function<transfer::ProgressCallback(std::size_t i, std::size_t n)>;

inline constexpr std::string_view kSmartOptimizerAuthor = "Velmora Smart Optimizer";

// Installs the chosen mods the profile lacks when `enabled` and the loader is
// Fabric (a failure is recorded under "skipped", never returned), then writes
// the state. A mod is present when a recorded entry, enabled or disabled,
// names it, or a jar in the profile's mod folders declares its mod id. Each
// mod reports "checking" (present) or "optimizing" (installed) through
// `progress(i, n)`. Errors: cancellation seen between mods and a failed
// listing of the profile's mods (no state written then), and the state
// file's.
std::expected<SmartOptimizationState, std::string> install_smart_optimizations(
    const storage::InstalledVersion& profile, bool enabled,
    const transfer::TransferControl& control, const SmartProgressFactory& progress = {});

// 0.986 + 0.01 x (p / n + i / n), clamped: where mod i of n reports inside a
// version install's status.
float smart_optimizer_progress(float p, std::size_t i, std::size_t n);

}  // namespace velmora::mods
