// What the import detects in other launchers' folders, with a recording
// stand-in for the loader metadata services.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "storage/profile_detect.hpp"
#include "storage/profile_import.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;
using testing::write_all;

// Resolves hint folders made under the sandbox root without any network: the lister answers from
// fixed lists and notes each question, so a test can check both the result and whether a build
// list was needed at all.
class ProfileDetect : public testing::SandboxTest {
 protected:
  // Builds: fabric 1.8.9 and 1.20.1 list an unstable build first; forge
  // lists builds, quilt none; any other loader is refused like the service.
  LoaderBuildLister lister =
      [this](const std::string& loader,
             const std::string& gv) -> std::expected<std::vector<LoaderBuild>, std::string> {
    // Noted before the answer is chosen, so a refused loader is recorded too. Entries read
    // "forge/1.20.1".
    asked.push_back(loader + "/" + gv);
    if (loader == "fabric")
      return std::vector<LoaderBuild>{{"0.16.0-beta", false}, {"0.15.11", true}};
    // Neither build is stable, which forces the fallback to the first entry, 47.2.20.
    if (loader == "forge") return std::vector<LoaderBuild>{{"47.2.20", false}, {"47.2.0", false}};
    if (loader == "quilt") return std::vector<LoaderBuild>{};
    return std::unexpected(std::string("Unsupported loader"));
  };
  std::vector<std::string> asked;

  // The game folder is chosen first and passed along with the picked folder, since hints and mods
  // may lie in either. The picked folder also gives the display name when no hint does.
  std::expected<ResolvedImport, std::string> resolve(const fs::path& folder) {
    return resolve_import_request(choose_game_folder(folder), folder, lister);
  }
};

struct Expect {
  std::string name;
  std::string gv;
  std::string loader;
  std::string lv;
};

// The ASSERT leaves only this helper, not the calling test. It has to come first, because the
// lines after it read the value of `r`.
void expect_resolved(const std::expected<ResolvedImport, std::string>& r, const Expect& e) {
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->display_name, e.name);
  // The order is game version, loader, loader version. For vanilla the tests expect the game
  // version again as the loader version.
  EXPECT_EQ(r->request, (ImportRequest{e.gv, e.loader, e.lv}));
}

// The entry marked primary wins wherever it stands: in the first case forge is second in the list
// and still beats fabric. The second case also shows the loader name being lowercased.
TEST_F(ProfileDetect, CurseForgeManifestLoaderChoice) {
  struct Case {
    const char* loaders;
    Expect want;
  };
  for (const Case& c : {
           Case{R"([{"id":"fabric-0.1","primary":false},{"id":"forge-47.2.0","primary":true}])",
                {"CF Pack", "1.20.1", "forge", "47.2.0"}},
           // No primary: the first entry counts even when a later one says false.
           Case{R"([{"id":"Fabric-0.15.11"},{"id":"forge-1","primary":false}])",
                {"CF Pack", "1.20.1", "fabric", "0.15.11"}},
           // A bare name gives no loader; no jars means vanilla.
           Case{R"([{"id":"neoforge","primary":true}])",
                {"CF Pack", "1.20.1", "vanilla", "1.20.1"}},
           Case{R"("not an array")", {"CF Pack", "1.20.1", "vanilla", "1.20.1"}},
       }) {
    SCOPED_TRACE(c.loaders);
    const fs::path dir = root() / "cf";
    // The cases share one folder, so it is emptied first; the display name comes from the
    // manifest, not from the folder.
    fs::remove_all(dir);
    // The loaders text is pasted in as raw JSON, which lets a case put a plain string where an
    // array is expected. That is treated as no loader, not as an error.
    write_all(dir / "manifest.json",
              std::string(R"({"name":"CF Pack","minecraft":{"version":"1.20.1","modLoaders":)") +
                  c.loaders + "}}");
    expect_resolved(resolve(dir), c.want);
  }
}

TEST_F(ProfileDetect, MmcPackAndInstanceCfg) {
  const fs::path mmc = root() / "My Instance";
  // The pack's components outrank instance.cfg: the game version is 1.20.1 although the cfg below
  // says 1.19. The intermediary component has a version as well but must not be taken for the
  // loader.
  write_all(
      mmc / "mmc-pack.json",
      R"({"formatVersion":1,"components":[{"uid":"net.minecraft","version":"1.20.1"},)"
      R"({"uid":"net.fabricmc.intermediary","version":"1.20.1"},{"uid":"net.fabricmc.fabric-loader","version":"0.15.11"}]})");
  // The name still comes from the cfg, since the pack has none. The CRLF line ends must not leave
  // a carriage return in "Prism Pack".
  write_all(mmc / "instance.cfg",
            "InstanceType=OneSix\r\nname=Prism Pack\r\nIntendedVersion=1.19\n");
  write_all(mmc / ".minecraft/mods/a.jar", "jar");
  expect_resolved(resolve(mmc), {"Prism Pack", "1.20.1", "fabric", "0.15.11"});
  EXPECT_EQ(choose_game_folder(mmc), mmc / ".minecraft");
  // The pack names the loader version, so no build list is fetched.
  EXPECT_TRUE(asked.empty());

  // A forge component without a version: the loader build is chosen (no
  // stable one, so the first).
  const fs::path forge = root() / "forge";
  // The loader stands before the game here, so the components cannot be read as if their order
  // were fixed. Without an instance.cfg the folder's name "forge" becomes the display name.
  write_all(
      forge / "mmc-pack.json",
      R"({"components":[{"uid":"net.minecraftforge"},{"uid":"net.minecraft","version":"1.20.1"}]})");
  expect_resolved(resolve(forge), {"forge", "1.20.1", "forge", "47.2.20"});
  EXPECT_EQ(asked, std::vector<std::string>{"forge/1.20.1"});

  // instance.cfg alone with jars: fabric, first stable build for 1.8.9; a
  // "name = x" line has the key "name " and is ignored.
  const fs::path cfg = root() / "legacy";
  // The ignored name line leaves the folder's name "legacy" as the display name. The last line has
  // no line break and must still be read.
  write_all(cfg / "instance.cfg", "name = Not This\nIntendedVersion=1.8.9");
  // The jar is what turns a missing loader into fabric; its ending is matched without regard to
  // case. The unstable 0.16.0-beta is listed first and passed over for 0.15.11.
  write_all(cfg / "minecraft/mods/OptiFine.JAR", "jar");
  expect_resolved(resolve(cfg), {"legacy", "1.8.9", "fabric", "0.15.11"});

  // IntendedVersion= with nothing after it is a (bad) version, not none.
  const fs::path blank = root() / "blank";
  // The name loses the blanks around it. No jar is present, so the loader is vanilla, and its
  // version repeats the empty game version.
  write_all(blank / "instance.cfg", "IntendedVersion=\nname=  Spaced  ");
  expect_resolved(resolve(blank), {"Spaced", "", "vanilla", ""});
}

TEST_F(ProfileDetect, PortableManifestWinsFieldByField) {
  const fs::path dir = root() / "exported";
  // The manifest's game version beats the pack's 1.19.2, yet the pack still fills the gap in the
  // loader version. A format_version of the wrong type does not spoil the other fields.
  write_all(
      dir / "velmora-profile.json",
      R"({"display_name":"   ","game_version":"1.20.1","loader_id":"quilt","format_version":"x"})");
  write_all(
      dir / "mmc-pack.json",
      R"({"components":[{"uid":"net.minecraft","version":"1.19.2"},{"uid":"org.quiltmc.quilt-loader","version":"0.25.0"}]})");
  // Blank display name: the folder's name; the loader version comes from the
  // pack since the manifest lacks it.
  expect_resolved(resolve(dir), {"exported", "1.20.1", "quilt", "0.25.0"});

  // The game folder's manifest comes before the root's.
  const fs::path both = root() / "both";
  // The inner manifest decides the game version, 1.20.1 over 1.19.2, but has no display name, so
  // "Root" is taken from the outer one: precedence holds for each field, not for the whole file.
  write_all(both / "velmora-profile.json", R"({"game_version":"1.19.2","display_name":"Root"})");
  write_all(both / "instance/velmora-profile.json", R"({"game_version":"1.20.1"})");
  expect_resolved(resolve(both), {"Root", "1.20.1", "vanilla", "1.20.1"});

  // A root named .minecraft names the profile ".minecraft".
  const fs::path dot = root() / "x" / ".minecraft";
  write_all(dot / "options.txt", "x");
  write_all(dot / "manifest.json", R"({"minecraft":{"version":"1.20.1"}})");
  expect_resolved(resolve(dot), {".minecraft", "1.20.1", "vanilla", "1.20.1"});
}

TEST_F(ProfileDetect, FailureTexts) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string error;  // a prefix
  };
  // Each case is a folder holding just the listed files. A hint file that exists but cannot be
  // read ends the resolve with its own error; it is not skipped in favour of another hint beside
  // it.
  const std::vector<Case> cases = {
      {"no hint at all", {{"mods/a.jar", "x"}, {"options.txt", "x"}}, kVersionUndetectedText},
      {"invalid manifest beats a usable instance.cfg",
       {{"manifest.json", "{\"minecraft\": }"}, {"instance.cfg", "IntendedVersion=1.20.1"}},
       "Could not read "},
      {"duplicate key",
       {{"manifest.json", R"({"minecraft":{"version":"1.20.1","version":"1.8.9"}})"}},
       "Could not read "},
      {"invalid mmc-pack.json", {{"mmc-pack.json", "[1,"}}, "Could not read "},
      {"instance.cfg not UTF-8",
       {{"instance.cfg", "name=\xff\xfe"}},
       "stream did not contain valid UTF-8"},
      {"an empty loader version is a given one",
       {{"manifest.json", R"({"minecraft":{"version":"1.20.1","modLoaders":[{"id":"quilt-"}]}})"},
        {"mods/a.jar", "x"}},
       ""},
      {"empty build list",
       {{"velmora-profile.json", R"({"game_version":"1.20.1","loader_id":"quilt"})"}},
       "Could not find a quilt loader for Minecraft 1.20.1."},
      {"loader the service does not serve",
       {{"velmora-profile.json", R"({"game_version":"1.20.1","loader_id":"liteloader"})"}},
       "Unsupported loader"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case keeps the hint files of one case from being seen by the next.
    const fs::path dir = root() / ("case" + std::to_string(n++));
    fs::create_directories(dir);
    for (const auto& [name, text] : c.files) write_all(dir / name, text);
    auto r = resolve(dir);
    // An empty error text marks the one case that must succeed. It needs its own branch because
    // starts_with("") holds for any text and would check nothing.
    if (c.error.empty()) {
      // "quilt-" gives quilt with the empty version, which is a given hint.
      ASSERT_TRUE(r) << r.error();
      // The lister knows no quilt builds, so asking it would have ended in the "Could not find a
      // quilt loader" error. Success shows that the empty version was kept and not looked up.
      EXPECT_EQ(r->request, (ImportRequest{"1.20.1", "quilt", ""}));
      continue;
    }
    ASSERT_FALSE(r);
    // Only the start is compared, as the rest can hold the case folder's path and the parser's own
    // wording.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

TEST_F(ProfileDetect, HintFilesAreNotFollowedThroughLinksNorReadBeyondTheCap) {
  // Each of the four hint files: as a link to an outside file that would be
  // a valid hint, and one byte over 1 MiB (a valid hint padded with blanks).
  const fs::path outside = root() / "outside";
  const std::map<std::string, std::string> valid = {
      {"velmora-profile.json", R"({"game_version":"1.20.1"})"},
      {"manifest.json", R"({"minecraft":{"version":"1.20.1"}})"},
      {"mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":"1.20.1"}]})"},
      {"instance.cfg", "IntendedVersion=1.20.1\n"}};
  for (const auto& [name, text] : valid) {
    SCOPED_TRACE(name);
    // The target is a valid hint, so a resolve that followed the link would succeed and fail this
    // test.
    write_all(outside / name, text);
    const fs::path linked = root() / ("linked-" + name);
    fs::create_directories(linked);
    fs::create_symlink(outside / name, linked / name);
    auto r = resolve(linked);
    ASSERT_FALSE(r);
    // The message names the link inside the picked folder, not the file it points to.
    EXPECT_EQ(r.error(), "Could not read " + (linked / name).string() +
                             ": it is a link, and links are not followed.");

    const fs::path big = root() / ("big-" + name);
    // The padding brings the file to exactly one byte over the cap. Trailing blanks do not change
    // what the hint means, so the size alone can be the reason for the refusal.
    write_all(big / name, text + std::string(kMaxHintFileBytes + 1 - text.size(), ' '));
    r = resolve(big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Could not read " + (big / name).string() + ": the file is larger than 1 MiB.");

    // At the cap it is read.
    const fs::path fits = root() / ("fits-" + name);
    // The limit is inclusive: a file of exactly kMaxHintFileBytes is accepted.
    write_all(fits / name, text + std::string(kMaxHintFileBytes - text.size(), ' '));
    r = resolve(fits);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->request.game_version, "1.20.1");
  }
}

TEST_F(ProfileDetect, JsonErrorsNameTheFileLineAndColumn) {
  // The array is still open after its comma, so the parser meets the brace on the third line where
  // it needs a value. The exact column is left unchecked.
  write_all(root() / "bad/manifest.json", "{\n  \"minecraft\": [1,\n}");
  auto bad = read_json_file_if_present(root() / "bad/manifest.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().starts_with("Could not read " + (root() / "bad/manifest.json").string() + ": "));
  EXPECT_NE(bad.error().find(" at line 3 column "), std::string::npos) << bad.error();

  write_all(root() / "dup/manifest.json", "{\"a\": {\"b\": 1,\n \"b\": 2}}");
  auto dup = read_json_file_if_present(root() / "dup/manifest.json");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find(": duplicate field `b` at line 2 column "), std::string::npos)
      << dup.error();

  auto none = read_json_file_if_present(root() / "nothing.json");
  // A missing file is a success holding an empty optional, which lets callers tell "no such hint"
  // from "a hint that cannot be read".
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // A folder under the file's name does not count as missing: it gives the system's error text.
  fs::create_directories(root() / "folder.json");
  EXPECT_EQ(read_json_file_if_present(root() / "folder.json").error(),
            "Is a directory (os error 21)");
}

TEST(ProfileDetectPieces, SplitLoaderIdAndJarScan) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  // The split is at the first hyphen. The loader part is lowercased, while the version keeps its
  // case and any further hyphens, as in "0.15.11-Beta".
  EXPECT_EQ(split_loader_id("forge-47.2.0"), Pair({"forge", "47.2.0"}));
  EXPECT_EQ(split_loader_id("NeoForge-20.4.190"), Pair({"neoforge", "20.4.190"}));
  EXPECT_EQ(split_loader_id("Fabric-0.15.11-Beta"), Pair({"fabric", "0.15.11-Beta"}));
  EXPECT_EQ(split_loader_id("quilt-"), Pair({"quilt", ""}));
  EXPECT_EQ(split_loader_id("forge"), std::nullopt);
  // The whole part before the hyphen must be a known loader; beginning with "forge" is not enough.
  EXPECT_EQ(split_loader_id("forgery-1"), std::nullopt);
  EXPECT_EQ(split_loader_id("liteloader-1"), std::nullopt);

  // This is a plain TEST without the sandbox fixture, so the process id keeps test programs
  // running at the same time out of each other's folder. It is removed by hand at the end.
  const fs::path dir = fs::temp_directory_path() / ("velmora-jars-" + std::to_string(::getpid()));
  fs::create_directories(dir / "a");
  EXPECT_FALSE(folder_has_jar(dir / "a"));
  // std::filesystem treats a name that only begins with a dot as having no extension, so ".jar" is
  // not a jar.
  write_all(dir / "a/.jar", "hidden name, no extension");
  write_all(dir / "a/readme.txt", "");
  EXPECT_FALSE(folder_has_jar(dir / "a"));
  // The scan goes by the name alone: a folder with the ending counts, in any letter case.
  fs::create_directories(dir / "a/unpacked.Jar");
  EXPECT_TRUE(folder_has_jar(dir / "a"));
  EXPECT_FALSE(folder_has_jar(dir / "missing"));
  fs::remove_all(dir);
}

TEST(ProfileImportPath, TrimsWhiteSpaceThenQuotesThenApostrophes) {
  EXPECT_EQ(trim_import_path("  \"/home/a b/pack\" \n"), "/home/a b/pack");
  // The quote step sees an apostrophe at each end and removes nothing; the apostrophe step then
  // uncovers the quotes, but their turn has passed, so they stay.
  EXPECT_EQ(trim_import_path("'\"/x\"'"), "\"/x\"");
  // Nested the other way round, both layers go, because the quotes are outermost when their step
  // runs.
  EXPECT_EQ(trim_import_path("\"'/x'\""), "/x");
  // Blanks inside the quotes survive, since white space is trimmed before the quotes are removed.
  EXPECT_EQ(trim_import_path("\" /x \""), " /x ");
  // Each step removes every such character at the ends, not just one matching pair, so an odd
  // number of quotes also leaves nothing.
  EXPECT_EQ(trim_import_path("\"\"\""), "");
}

}  // namespace
}  // namespace velmora::storage
