// The launcher's own cosmetics mod: carried inside the program, placed into
// every Fabric profile of game version 26.1 (with its launcher-owned content
// entry) and taken out of Fabric profiles of other versions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mods/content_state.hpp"
#include "storage/installed_versions.hpp"

namespace velmora::mods {

inline constexpr std::string_view kCosmeticsVersionLabel = "0.0.1-dev+26.1";
inline constexpr std::string_view kCosmeticsFileName = "velmora-cosmetics-fabric.jar";
inline constexpr std::string_view kCosmeticsProjectId = "velmora-cosmetics";
inline constexpr std::string_view kCosmeticsEntryId = "builtin:mod:velmora-cosmetics";
inline constexpr std::string_view kCosmeticsTitle = "Velmora Cosmetics";
inline constexpr std::string_view kCosmeticsGameVersion = "26.1";

// The embedded mod archive (a Fabric mod jar), as built with the program.
std::string_view cosmetics_mod_archive();

// Whether the mod belongs in a profile of this game version: exactly "26.1"
// or "26.1." followed by anything.
bool cosmetics_mod_applies(std::string_view game_version);

// The content entry of the mod for a profile.
mods::InstalledMod cosmetics_content_entry(const storage::InstalledVersion& profile);

// Puts a Fabric profile in order: for 26.1 the archive in instance/mods
// (identical to the embedded one, none in mods-disabled) and exactly one
// cosmetics entry in content_state.json; for other versions neither.
// Profiles of other loaders are not touched. Answers whether anything was
// changed, or the first failure's text (earlier steps stay done).
std::expected<bool, std::string> ensure_cosmetics_mod(const storage::InstalledVersion& profile);

// The entry is the cosmetics mod (project id, file name or entry id; exact).
bool is_cosmetics_mod(const mods::InstalledMod& mod);

// Removes every entry with the mod's project id or file name, keeping the
// order of the others. Answers whether anything was removed.
bool remove_cosmetics_entries(std::vector<mods::InstalledMod>& mods);

}  // namespace velmora::mods
