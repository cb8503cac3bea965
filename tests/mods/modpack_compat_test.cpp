// Modpack compatibility with the searched profile, for both stores.
#include <gtest/gtest.h>

#include "mods/modpack_compat.hpp"

namespace velmora::mods {
namespace {

// Sets only the game version and loader, the two profile values these cases vary; the rest stays
// at its defaults.
storage::InstalledVersion profile(const std::string& game, const std::string& loader) {
  storage::InstalledVersion p;
  p.game_version = game;
  p.loader_id = loader;
  return p;
}

TEST(ModpackCompat, ModrinthHits) {
  struct Case {
    const char* label;
    std::vector<std::string> versions, categories;
    std::string game, loader, type;
    std::optional<std::string> want;
  };
  // The rows pin down the order of checks: content type, then game version, then vanilla, then
  // loader names. "game first" fails on both version and vanilla but reports the version. An empty
  // version list does not count as a mismatch, and a hit naming no loader passes. Categories such
  // as "adventure" are left out of the message, and loaders appear in a fixed order, not the
  // hit's.
  const std::vector<Case> cases = {
      {"not a modpack", {"1.19"}, {"forge"}, "1.20.1", "fabric", "mod", std::nullopt},
      {"other loaders",
       {"1.20.1"},
       {"forge", "quilt", "adventure"},
       "1.20.1",
       "fabric",
       "modpack",
       "This modpack targets Forge / Quilt, not Fabric."},
      {"table order",
       {},
       {"quilt", "fabric"},
       "1.20.1",
       "forge",
       "modpack",
       "This modpack targets Fabric / Quilt, not Forge."},
      {"no loader named", {}, {"adventure"}, "1.20.1", "fabric", "modpack", std::nullopt},
      {"fits", {"1.20.1"}, {"fabric"}, "1.20.1", "fabric", "modpack", std::nullopt},
      {"vanilla profile",
       {"1.20.1"},
       {"fabric"},
       "1.20.1",
       "vanilla",
       "modpack",
       "Vanilla modpacks are not supported by this launcher build."},
      {"game first",
       {"1.19"},
       {"fabric"},
       "1.20.1",
       "vanilla",
       "modpack",
       "This modpack does not support Minecraft 1.20.1."},
  };
  for (const auto& c : cases) {
    ModrinthSearchHit hit;
    hit.versions = c.versions;
    hit.categories = c.categories;
    EXPECT_EQ(check_modrinth_modpack_compat(c.type, profile(c.game, c.loader), hit), c.want)
        << c.label;
  }
}

TEST(ModpackCompat, CurseForgeProjects) {
  // Files are numbered from 1 in the order given, so the first file has the number with which the
  // index rows below begin.
  auto project = [](std::vector<CurseForgeFileIndex> indexes,
                    std::vector<std::vector<std::string>> files) {
    CurseForgeProject p;
    p.latest_files_indexes = std::move(indexes);
    std::uint64_t id = 1;
    for (auto& gv : files) {
      CurseForgeFile f;
      f.id = id++;
      f.game_versions = std::move(gv);
      p.latest_files.push_back(std::move(f));
    }
    return p;
  };
  struct Case {
    const char* label;
    CurseForgeProject p;
    std::string loader;
    std::optional<std::string> want;
  };
  // Loader names in the message come from the files' version lists. "forge pack" can therefore
  // name Forge, while "no loader names" falls back to saying that Fabric is unsupported. Without
  // indexes a pack is refused on the game version even if a file lists it, but an index row for
  // 1.18 passes when its file lists 1.19.2 and Fabric.
  const std::vector<Case> cases = {
      {"index match", project({{1, "1.19.2", 4}}, {{"1.19.2"}}), "fabric", std::nullopt},
      {"forge pack", project({{1, "1.19.2", 1}}, {{"1.19.2", "Forge"}}), "fabric",
       "This modpack targets Forge, not Fabric."},
      {"no loader names", project({{1, "1.19.2", 1}, {1, "1.19.2", std::nullopt}}, {{"1.19.2"}}),
       "fabric", "This modpack does not support Fabric."},
      {"no indexes", project({}, {{"1.19.2", "Fabric"}}), "fabric",
       "This modpack does not support Minecraft 1.19.2."},
      {"game version through the file", project({{1, "1.18", 1}}, {{"1.19.2", "Fabric"}}), "fabric",
       std::nullopt},
      {"vanilla", project({{1, "1.19.2", 4}}, {{"1.19.2"}}), "vanilla",
       "Vanilla modpacks are not supported by this launcher build."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_curseforge_modpack_compat("modpack", profile("1.19.2", c.loader), c.p), c.want)
        << c.label;
  }
}

// A result is hidden only when three things hold together: it is a modpack, it has an
// incompatibility message, and the query is blank. Spaces and tabs count as blank, and a typed
// query such as "sky" keeps the pack in the results.
TEST(ModpackCompat, UnsupportedPacksLeaveOnlyQueryFreeSearches) {
  const std::optional<std::string> msg = "x";
  EXPECT_FALSE(keep_search_result("modpack", msg, ""));
  EXPECT_FALSE(keep_search_result("modpack", msg, "  \t"));
  EXPECT_TRUE(keep_search_result("modpack", msg, "sky"));
  EXPECT_TRUE(keep_search_result("modpack", std::nullopt, ""));
  EXPECT_TRUE(keep_search_result("mod", msg, ""));
}

}  // namespace
}  // namespace velmora::mods
