// Whether a modpack found by a search fits the profile it was searched for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mods/curseforge.hpp"
#include "mods/modrinth.hpp"
#include "storage/installed_versions.hpp"

namespace velmora::mods {

// None: supported (also for every content type other than "modpack");
// else the message that says why not.
std::optional<std::string> check_modrinth_modpack_compat(std::string_view content_type,
                                                         const storage::InstalledVersion& profile,
                                                         const ModrinthSearchHit& hit);
std::optional<std::string> check_curseforge_modpack_compat(std::string_view content_type,
                                                           const storage::InstalledVersion& profile,
                                                           const CurseForgeProject& project);

// An unsupported pack is left out of a search without query text.
bool keep_search_result(std::string_view content_type, const std::optional<std::string>& message,
                        std::string_view query);

}  // namespace velmora::mods
