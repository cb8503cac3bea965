/*
 * Decides whether a modpack from a search fits a profile and words the reason when it does not.
 * Both checks let other content types through, then test the game version, then the loader, and
 * the first failure supplies the message. The Modrinth check reads the hit's own lists, while the
 * CurseForge check combines index rows with file records. The search filter then uses that
 * message, together with the query text, to keep or drop the result.
 */
#include "mods/modpack_compat.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "mods/content_sources.hpp"
#include "util/text.hpp"

namespace velmora::mods {

namespace {

// One loader in the three spellings the checks compare: the profile's id, the code in CurseForge
// index rows and the name found among a file's game versions.
struct PackLoader {
  std::string_view id;
  std::uint8_t curseforge_code;
  std::string_view curseforge_name;
};
// A profile whose loader is not in this table gets the "not supported" message. The row order is
// also the order in which the Modrinth message names loaders.
constexpr std::array<PackLoader, 4> kPackLoaders{{{"fabric", 4, "Fabric"},
                                                  {"forge", 1, "Forge"},
                                                  {"neoforge", 6, "NeoForge"},
                                                  {"quilt", 5, "Quilt"}}};

// The match is exact, so "Fabric" is not found. The pointer refers to the static table and stays
// valid; null means the loader is not listed.
const PackLoader* pack_loader(std::string_view id) {
  for (const auto& l : kPackLoaders) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " / ") + p;
  return out;
}

std::string not_game_version(const storage::InstalledVersion& p) {
  return "This modpack does not support Minecraft " + p.game_version + ".";
}

std::string loader_unsupported(const storage::InstalledVersion& p) {
  return loader_display_name(p.loader_id) + " modpacks are not supported by this launcher build.";
}

}  // namespace

std::optional<std::string> check_modrinth_modpack_compat(std::string_view content_type,
                                                         const storage::InstalledVersion& profile,
                                                         const ModrinthSearchHit& hit) {
  if (content_type != "modpack") return std::nullopt;
  // An empty version list passes as no statement about versions. A filled one must hold the exact
  // text, so "1.20" does not cover a 1.20.1 profile.
  if (!hit.versions.empty() && !contains(hit.versions, profile.game_version))
    return not_game_version(profile);
  if (!pack_loader(profile.loader_id)) return loader_unsupported(profile);
  std::vector<std::string> names;
  bool fits = false;
  for (const auto& l : kPackLoaders) {
    if (!contains(hit.categories, l.id)) continue;
    names.push_back(loader_display_name(l.id));
    fits = fits || l.id == profile.loader_id;
  }
  // A hit that names none of the known loaders passes too. One tagged fabric and quilt fits a
  // quilt profile and is refused for a forge one.
  if (names.empty() || fits) return std::nullopt;
  return "This modpack targets " + join(names) + ", not " + loader_display_name(profile.loader_id) +
         ".";
}

std::optional<std::string> check_curseforge_modpack_compat(std::string_view content_type,
                                                           const storage::InstalledVersion& profile,
                                                           const CurseForgeProject& project) {
  if (content_type != "modpack") return std::nullopt;
  const auto& gv = profile.game_version;
  auto file_of = [&](std::uint64_t id) -> const CurseForgeFile* {
    for (const auto& f : project.latest_files) {
      if (f.id == id) return &f;
    }
    return nullptr;
  };
  // A row counts through its own version or through the versions of the file it points to. Without
  // any rows this is false, so unlike the Modrinth check an empty index refuses the pack.
  const bool game_fits = std::any_of(project.latest_files_indexes.begin(),
                                     project.latest_files_indexes.end(), [&](const auto& e) {
                                       if (e.game_version == gv) return true;
                                       const auto* f = file_of(e.file_id);
                                       return f && contains(f->game_versions, gv);
                                     });
  if (!game_fits) return not_game_version(profile);
  const PackLoader* loader = pack_loader(profile.loader_id);
  if (!loader) return loader_unsupported(profile);
  // Version and loader must match in the same row: a 1.20.1 Forge row and a 1.21 Fabric row do not
  // add up to a 1.20.1 Fabric pack.
  for (const auto& e : project.latest_files_indexes) {
    if (e.game_version == gv && e.mod_loader && *e.mod_loader == loader->curseforge_code)
      return std::nullopt;
  }
  // Second chance for packs whose rows carry no loader code: one file has to list both the version
  // and the loader name.
  for (const auto& f : project.latest_files) {
    if (contains(f.game_versions, gv) && contains(f.game_versions, loader->curseforge_name))
      return std::nullopt;
  }
  std::set<std::string> found;
  for (const auto& f : project.latest_files) {
    for (const auto& v : f.game_versions) {
      // Repeats the names in kPackLoaders, so a loader added there needs its name here to appear
      // in the message. The set drops repeats and sorts them.
      if (v == "Forge" || v == "Quilt" || v == "NeoForge" || v == "Fabric") found.insert(v);
    }
  }
  const std::string own = loader_display_name(profile.loader_id);
  if (found.empty()) return "This modpack does not support " + own + ".";
  return "This modpack targets " + join({found.begin(), found.end()}) + ", not " + own + ".";
}

bool keep_search_result(std::string_view content_type, const std::optional<std::string>& message,
                        std::string_view query) {
  // A query of nothing but blanks counts as no query, because it is trimmed first.
  return !(content_type == "modpack" && message && util::trim_unicode(query).empty());
}

}  // namespace velmora::mods
