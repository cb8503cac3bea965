// The smart optimizer: the performance mods a Fabric profile gets from
// Modrinth for the machine's size, and the record of what was chosen,
// installed and skipped (instance/.velmora/smart-optimizations.json).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/content_install.hpp"
#include "mods/modrinth.hpp"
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

// The optimizer's Modrinth lookups and mod files, fetched ahead while other
// work runs (a pack's own files), before it is known which mods the profile
// will lack.
struct SmartOptimizerPrefetch {
  // By slug: the chosen version, or the lookup's error text.
  std::map<std::string, std::expected<ModrinthVersion, std::string>> lookups;
  // The chosen versions' files, downloaded and checked.
  FetchedContent files;
};

// Looks up every mod chosen for this machine for a profile of `profile`'s
// game version and loader, all at once, and downloads each chosen version's
// file into `folder` as its answer arrives. Nothing when `enabled` is off or
// the loader is not Fabric. A failed download is left out (the install
// fetches it again); a cancel through `control` ends the downloads early.
SmartOptimizerPrefetch prefetch_smart_optimizations(const storage::InstalledVersion& profile,
                                                    bool enabled,
                                                    const std::filesystem::path& folder,
                                                    const transfer::TransferControl& control);

// Installs the chosen mods the profile lacks when `enabled` and the loader is
// Fabric (a failure is recorded under "skipped", never returned), then writes
// the state. A mod is present when a recorded entry, enabled or disabled,
// names it, or a jar in the profile's mod folders declares its mod id. Each
// mod reports "checking" (present) or "optimizing" (installed) through
// `progress(i, n)`. Errors: cancellation seen between mods and a failed
// listing of the profile's mods (no state written then), and the state
// file's. `ahead`: what prefetch_smart_optimizations fetched for this
// profile; its lookups are used instead of asking Modrinth again and its
// files instead of downloading them (those of mods present stay unused).
std::expected<SmartOptimizationState, std::string> install_smart_optimizations(
    const storage::InstalledVersion& profile, bool enabled,
    const transfer::TransferControl& control, const SmartProgressFactory& progress = {},
    const SmartOptimizerPrefetch* ahead = nullptr);

// 0.986 + 0.01 x (p / n + i / n), clamped: where mod i of n reports inside a
// version install's status.
float smart_optimizer_progress(float p, std::size_t i, std::size_t n);

}  // namespace velmora::mods
