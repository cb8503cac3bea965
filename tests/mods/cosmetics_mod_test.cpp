/*
 * Checks that ensure_cosmetics_mod brings a profile directory into the right state: a matching
 * Fabric profile gets the embedded jar and its content entry, another Fabric version loses both,
 * and a profile of another loader is left as it was. The tests of that call prepare files, and
 * sometimes a stored state, under the sandboxed profile, make the call, then compare the files and
 * the state read back from disk. The call's boolean says whether something changed, while failures
 * come back as an error string. The remaining tests check the embedded archive, the matching
 * rules, and the load, scan and sort helpers of the content state directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mods/content_state.hpp"
#include "mods/cosmetics_mod.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "util/json.hpp"

namespace velmora::mods {
namespace {

namespace fs = std::filesystem;
using mods::InstalledMod;

// Lets a test tell a file left alone from one replaced by a new file, which content alone cannot
// show when both hold the same bytes. A failed stat gives 0, so compare the result only for a path
// known to exist.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every entry of a zip held in memory, by name.
std::vector<std::pair<std::string, std::string>> unzip(std::string_view bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  zip_error_t err;
  zip_error_init(&err);
  // The third argument 0 keeps libzip from freeing the buffer, so the bytes stay with the caller
  // and must outlive the open archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return out;
  // ZIP_CHECKCONS makes the open fail on an archive whose headers disagree, so a malformed zip
  // comes back as an empty list. A successful open takes over the source and zip_close releases
  // it; after a failed open it still belongs to this function, hence the zip_source_free.
  zip_t* za = zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    return out;
  }
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // The buffer has its full size before the read because zip_fread writes straight into it. An
    // entry that cannot be opened is still listed, filled with zero bytes.
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (f != nullptr) {
      zip_fread(f, content.data(), st.size);
      zip_fclose(f);
    }
    out.emplace_back(st.name, std::move(content));
  }
  zip_close(za);
  return out;
}

// Builds a complete third-party entry that by default has nothing in common with the cosmetics
// mod; tests then change single fields. Fields not set here, such as enabled and content_type,
// keep the struct's defaults.
InstalledMod mod_entry(std::string id, std::string file_name, std::string title = "Some Mod") {
  InstalledMod m;
  m.id = std::move(id);
  // Has to come before file_name is moved from below. For "sodium.jar" the project id becomes
  // "p-sodium.jar", so entries with different files never share a project id.
  m.project_id = "p-" + file_name;
  m.version_id = "v1";
  m.title = std::move(title);
  m.description = "";
  m.author = "someone";
  m.version_number = "1.0";
  m.file_name = std::move(file_name);
  m.source = "modrinth";
  m.installed_at = "1";
  m.loaders = {"fabric"};
  m.game_versions = {"26.1"};
  return m;
}

// Supplies a Fabric 26.1.2 profile, to which the mod applies, and the paths of its enabled and
// disabled jar. It only names the install directory and does not create it, so a test can check
// that a call left the disk untouched.
class Cosmetics : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    profile_.id = "fabric-26";
    profile_.game_version = "26.1.2";
    profile_.loader_id = "fabric";
    profile_.loader_version = "0.18.2";
    profile_.display_name = "Fabric 26.1.2";
    profile_.installed_at = "1760000000";
    profile_.install_dir = (root() / "profile").string();
  }
  fs::path dir() const { return profile_.install_dir; }
  fs::path mods_dir() const { return dir() / "instance" / "mods"; }
  fs::path disabled_dir() const { return dir() / "instance" / "mods-disabled"; }
  fs::path jar() const { return mods_dir() / "velmora-cosmetics-fabric.jar"; }
  fs::path disabled_jar() const { return disabled_dir() / "velmora-cosmetics-fabric.jar"; }
  // Reads the state from disk again, so tests see what was really saved. A load error is recorded
  // as a failure and gives an empty list. The error text is streamed only when the expectation
  // fails, so error() is not called on a result that holds a value.
  std::vector<InstalledMod> stored() const {
    auto state = mods::load_profile_mods_state(dir());
    EXPECT_TRUE(state.has_value()) << state.error();
    return state ? state->mods : std::vector<InstalledMod>{};
  }
  storage::InstalledVersion profile_;
};

TEST_F(Cosmetics, EmbeddedArchiveIsALoadableFabricModJar) {
  const std::string_view archive = cosmetics_mod_archive();
  ASSERT_FALSE(archive.empty()) << "the program was built without the cosmetics mod archive";
  // These four bytes are the signature of a zip local file header, so the archive must start
  // directly with an entry.
  ASSERT_TRUE(archive.starts_with("PK\x03\x04"));
  const auto entries = unzip(archive);
  // The map serves lookups by name. Its operator[] inserts an empty string for an absent key, so
  // each lookup below comes after an assertion that the key exists.
  std::map<std::string, std::string> by_name(entries.begin(), entries.end());
  ASSERT_TRUE(by_name.contains("fabric.mod.json"));
  EXPECT_TRUE(by_name.contains("META-INF/MANIFEST.MF"));

  auto meta = json::parse(by_name["fabric.mod.json"]);
  ASSERT_TRUE(meta.has_value()) << meta.error();
  // An absent key and a value of another type both become "<missing>", so the comparison fails
  // with a readable message instead of dereferencing null.
  const auto text = [&](std::string_view key) {
    const json::Value* v = meta->find(key);
    return v != nullptr && v->kind == json::Kind::String ? v->s : std::string("<missing>");
  };
  EXPECT_EQ(text("id"), "velmora_cosmetics");
  EXPECT_EQ(text("version"), "0.0.1-dev");
  EXPECT_EQ(text("name"), "Velmora Cosmetics");
  EXPECT_EQ(text("environment"), "client");
  const json::Value* schema = meta->find("schemaVersion");
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->u, 1u);

  // Every declared entry point is a class inside the jar.
  const json::Value* entrypoints = meta->find("entrypoints");
  ASSERT_NE(entrypoints, nullptr);
  for (std::string_view kind : {"main", "client"}) {
    const json::Value* list = entrypoints->find(kind);
    ASSERT_NE(list, nullptr) << kind;
    ASSERT_EQ(list->items.size(), 1u) << kind;
    std::string cls = list->items[0].s;
    // Turns a class name into its path in the jar: "a.b.Main" becomes "a/b/Main", and with the
    // suffix "a/b/Main.class".
    std::replace(cls.begin(), cls.end(), '.', '/');
    ASSERT_TRUE(by_name.contains(cls + ".class")) << cls;
    // A compiled Java class starts with the bytes CA FE BA BE, so an empty or placeholder file
    // under the right name does not pass.
    EXPECT_TRUE(by_name[cls + ".class"].starts_with("\xCA\xFE\xBA\xBE")) << cls;
  }
  // The loader's own API types are not shipped with the mod.
  for (const auto& [name, content] : entries)
    EXPECT_FALSE(name.starts_with("net/fabricmc/")) << name;
}

TEST_F(Cosmetics, AppliesOnlyTo261AndItsPatchReleases) {
  // The accepted versions are "26.1" itself and whatever starts with "26.1." including the dot.
  // That dot keeps "26.10" and "26.11.1" out although both begin with "26.1", and it lets the bare
  // "26.1." through.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"26.1", true},     {"26.1.2", true}, {"26.1.", true}, {"26.10", false}, {"26.1-pre1", false},
      {"26.11.1", false}, {"26", false},    {"", false},     {" 26.1", false}, {"1.21.4", false}};
  for (const auto& [version, applies] : cases) {
    EXPECT_EQ(cosmetics_mod_applies(version), applies) << version;
  }
}

TEST_F(Cosmetics, OtherLoadersAreNeverTouched) {
  // The version is one the mod applies to, so the loader alone decides here. "Fabric" is in the
  // list because the loader id is compared with case.
  for (std::string loader : {"quilt", "forge", "neoforge", "vanilla", "Fabric"}) {
    profile_.loader_id = loader;
    profile_.game_version = "26.1";
    auto result = ensure_cosmetics_mod(profile_);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(*result) << loader;
    EXPECT_FALSE(fs::exists(dir())) << loader;
  }
  // A leftover archive in another loader's profile stays.
  profile_.loader_id = "quilt";
  // On a Fabric profile this version would cause the jar to be removed, so the surviving file
  // shows that the loader is checked before any cleanup.
  profile_.game_version = "1.20.1";
  velmora::testing::write_all(jar(), "left over");
  ASSERT_TRUE(ensure_cosmetics_mod(profile_).has_value());
  EXPECT_EQ(velmora::testing::read_all(jar()), "left over");
  EXPECT_FALSE(fs::exists(mods::content_state_path(dir())));
}

TEST_F(Cosmetics, FirstCallWritesArchiveAndEntrySecondLeavesFileAlone) {
  auto first = ensure_cosmetics_mod(profile_);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_EQ(velmora::testing::read_all(jar()), cosmetics_mod_archive());
  for (auto folder : {"mods", "mods-disabled", "shaderpacks", "shaderpacks-disabled",
                      "resourcepacks", "resourcepacks-disabled", "modpacks", "modpacks-disabled"}) {
    EXPECT_TRUE(fs::is_directory(dir() / "instance" / folder)) << folder;
  }

  // The state file is compared byte for byte, which fixes field order, indentation, the explicit
  // null icon and the absence of a final newline. The entry's installed_at and game_versions come
  // from the profile, so the latter holds the full "26.1.2" while the version id ends in "+26.1".
  const std::string expected_file =
      "{\n"
      "  \"mods\": [\n"
      "    {\n"
      "      \"id\": \"builtin:mod:velmora-cosmetics\",\n"
      "      \"project_id\": \"velmora-cosmetics\",\n"
      "      \"version_id\": \"0.0.1-dev+26.1\",\n"
      "      \"title\": \"Velmora Cosmetics\",\n"
      "      \"description\": \"Launcher-managed cosmetics runtime required for Velmora cape "
      "rendering.\",\n"
      "      \"author\": \"Velmora Client\",\n"
      "      \"icon_url\": null,\n"
      "      \"version_number\": \"0.0.1-dev+26.1\",\n"
      "      \"file_name\": \"velmora-cosmetics-fabric.jar\",\n"
      "      \"source\": \"launcher\",\n"
      "      \"enabled\": true,\n"
      "      \"installed_at\": \"1760000000\",\n"
      "      \"loaders\": [\n"
      "        \"fabric\"\n"
      "      ],\n"
      "      \"game_versions\": [\n"
      "        \"26.1.2\"\n"
      "      ],\n"
      "      \"content_type\": \"mod\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(velmora::testing::read_all(mods::content_state_path(dir())), expected_file);

  // The second call keeps the identical file but registers the entry again,
  // with the profile's current install time.
  const ino_t before = inode_of(jar());
  profile_.installed_at = "1770000000";
  auto second = ensure_cosmetics_mod(profile_);
  ASSERT_TRUE(second.has_value()) << second.error();
  // True although the jar was not rewritten: registering the entry counts as a change too.
  EXPECT_TRUE(*second);
  EXPECT_EQ(inode_of(jar()), before);
  const auto entries = stored();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].installed_at, "1770000000");
}

TEST_F(Cosmetics, RepairsDisabledAlteredAndUntrackedCopies) {
  const std::string archive(cosmetics_mod_archive());
  ASSERT_FALSE(archive.empty());
  // One starting state of the profile directory. With no enabled_content there is no jar in the
  // mods folder; disabled_copy puts an intact archive in the disabled folder.
  struct Case {
    const char* name;
    std::optional<std::string> enabled_content;
    bool disabled_copy;
    bool expect_change;
  };
  // The altered copy has the same length as the archive and differs only in its last byte, so
  // comparing sizes would not be enough to notice it.
  const std::vector<Case> cases = {
      {"truncated", archive.substr(0, archive.size() / 2), false, true},
      {"altered", archive.substr(0, archive.size() - 1) + "x", false, true},
      {"disabled copy", std::nullopt, true, true},
      // The scan's local entry for the file is replaced: a re-registration.
      {"identical but untracked", archive, false, true},
  };
  for (const auto& c : cases) {
    // The cases share one profile directory, so files and state from the previous case have to go
    // first.
    fs::remove_all(dir());
    if (c.enabled_content) velmora::testing::write_all(jar(), *c.enabled_content);
    if (c.disabled_copy) velmora::testing::write_all(disabled_jar(), archive);
    auto result = ensure_cosmetics_mod(profile_);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(*result, c.expect_change) << c.name;
    EXPECT_EQ(velmora::testing::read_all(jar()), archive) << c.name;
    EXPECT_FALSE(fs::exists(disabled_jar())) << c.name;
    const auto entries = stored();
    // Exactly one entry means that the local entry found by the scan was replaced and not kept
    // beside the built-in one.
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].id, "builtin:mod:velmora-cosmetics") << c.name;
    EXPECT_TRUE(entries[0].enabled) << c.name;
  }
}

TEST_F(Cosmetics, KeepsOtherContentAndReplacesEarlierCosmeticsEntries) {
  velmora::testing::write_all(mods_dir() / "sodium.jar", "sodium");
  velmora::testing::write_all(dir() / "instance" / "shaderpacks" / "bsl.zip", "bsl");
  InstalledMod sodium = mod_entry("modrinth:sodium:1", "sodium.jar", "Sodium");
  InstalledMod shader = mod_entry("modrinth:bsl:1", "bsl.zip", "BSL");
  shader.content_type = "shader";
  // Starts from the real entry and changes only its id and version, so project id and file name
  // still mark it as the cosmetics mod.
  InstalledMod old = cosmetics_content_entry(profile_);
  old.version_id = "0.0.0-old";
  old.id = "something-else";
  // Saved as old, sodium, shader and expected back as shader, sodium, cosmetics: the mods are
  // rebuilt as a sorted group behind the other types, and "Sodium" sorts before "Velmora
  // Cosmetics".
  ASSERT_TRUE(mods::save_profile_mods_state(dir(), {old, sodium, shader}).has_value());
  velmora::testing::write_all(jar(), "old jar");

  auto result = ensure_cosmetics_mod(profile_);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(*result);
  const auto entries = stored();
  ASSERT_EQ(entries.size(), 3u);
  // Other types first as they were, then the mod list sorted by title.
  EXPECT_EQ(entries[0], shader);
  EXPECT_EQ(entries[1], sodium);
  EXPECT_EQ(entries[2], cosmetics_content_entry(profile_));
}

TEST_F(Cosmetics, OtherFabricVersionsLoseTheModAndItsEntries) {
  // Still Fabric, but not a 26.1 release, which selects removal. Both the enabled and the disabled
  // jar exist, so both folders have to be cleaned.
  profile_.game_version = "26.10";
  velmora::testing::write_all(jar(), "jar");
  velmora::testing::write_all(disabled_jar(), "jar");
  velmora::testing::write_all(mods_dir() / "sodium.jar", "sodium");
  InstalledMod by_id = mod_entry("builtin:mod:velmora-cosmetics", "velmora-cosmetics-fabric.jar");
  InstalledMod sodium = mod_entry("modrinth:sodium:1", "sodium.jar", "Sodium");
  ASSERT_TRUE(mods::save_profile_mods_state(dir(), {by_id, sodium}).has_value());

  auto result = ensure_cosmetics_mod(profile_);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_FALSE(fs::exists(jar()));
  EXPECT_FALSE(fs::exists(disabled_jar()));
  EXPECT_EQ(stored(), std::vector<InstalledMod>{sodium});

  // Nothing left to remove: no change.
  result = ensure_cosmetics_mod(profile_);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
}

// Fixes the order of work: the jar is written before the state is read, so a state that cannot be
// parsed leaves the new jar in place and the damaged file unchanged. The parser's message is
// passed on as it is; column 10 is the opening bracket, the last character of the text.
TEST_F(Cosmetics, DamagedContentStateFailsAfterTheArchiveIsWritten) {
  velmora::testing::write_all(mods::content_state_path(dir()), "{\"mods\": [");
  auto result = ensure_cosmetics_mod(profile_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "EOF while parsing a list at line 1 column 10");
  EXPECT_EQ(velmora::testing::read_all(jar()), cosmetics_mod_archive());
  EXPECT_EQ(velmora::testing::read_all(mods::content_state_path(dir())), "{\"mods\": [");
}

// Each positive entry matches through one field only: project id, file name or entry id. Title is
// not considered, and the comparison is case-sensitive, so the upper-case variant fails on all
// three.
TEST_F(Cosmetics, RecognisesItsEntryExactly) {
  InstalledMod by_project = mod_entry("x", "x.jar");
  by_project.project_id = "velmora-cosmetics";
  InstalledMod by_file =
      mod_entry("local:mod:velmora-cosmetics-fabric.jar", "velmora-cosmetics-fabric.jar");
  InstalledMod by_id = mod_entry("builtin:mod:velmora-cosmetics", "other.jar");
  InstalledMod by_title = mod_entry("y", "y.jar", "Velmora Cosmetics");
  InstalledMod upper = mod_entry("BUILTIN:MOD:VELMORA-COSMETICS", "Velmora-Cosmetics-Fabric.jar");
  upper.project_id = "Velmora-Cosmetics";
  EXPECT_TRUE(is_cosmetics_mod(by_project));
  EXPECT_TRUE(is_cosmetics_mod(by_file));
  EXPECT_TRUE(is_cosmetics_mod(by_id));
  EXPECT_FALSE(is_cosmetics_mod(by_title));
  EXPECT_FALSE(is_cosmetics_mod(upper));

  // The filter ignores the entry id and keeps the order of the rest.
  InstalledMod a = mod_entry("a", "a.jar");
  InstalledMod b = mod_entry("b", "b.jar");
  // by_project and by_file are dropped, while by_id stays because its project id and file name
  // belong to something else. The second call therefore returns false even though is_cosmetics_mod
  // still accepts an entry in the list.
  std::vector<InstalledMod> list = {a, by_project, by_id, by_file, b};
  EXPECT_TRUE(remove_cosmetics_entries(list));
  EXPECT_EQ(list, (std::vector<InstalledMod>{a, by_id, b}));
  EXPECT_FALSE(remove_cosmetics_entries(list));
}

// ---- the content-state helpers the mod relies on ----------------------------------------

TEST_F(Cosmetics, ContentStateReadsDefaultsAndRefusesMissingFields) {
  // Leaves out content_type and icon_url, which have defaults, and adds an unknown key, which must
  // be ignored.
  const std::string entry_without_type =
      R"({"id":"i","project_id":"p","version_id":"v","title":"t","description":"d","author":"a",)"
      R"("version_number":"n","file_name":"f.jar","source":"local","enabled":true,)"
      R"("installed_at":"1","loaders":[],"game_versions":[],"extra":1})";
  velmora::testing::write_all(mods::content_state_path(dir()),
                              "{\"mods\":[" + entry_without_type + "]}");
  auto state = mods::load_profile_mods_state(dir());
  ASSERT_TRUE(state.has_value()) << state.error();
  ASSERT_EQ(state->mods.size(), 1u);
  EXPECT_EQ(state->mods[0].content_type, "mod");
  EXPECT_EQ(state->mods[0].icon_url, std::nullopt);

  std::string without_loaders = entry_without_type;
  // Cuts 13 characters, the length of the key, its empty array and the trailing comma. Taking the
  // comma as well keeps the JSON valid, so the error concerns the missing field and not the
  // syntax.
  without_loaders.replace(without_loaders.find("\"loaders\":[],"), 13, "");
  velmora::testing::write_all(mods::content_state_path(dir()),
                              "{\"mods\":[" + without_loaders + "]}");
  state = mods::load_profile_mods_state(dir());
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(state.error().starts_with("missing field `loaders` at line 1")) << state.error();

  velmora::testing::write_all(mods::content_state_path(dir()), "{\"mods\":[],\"mods\":[]}");
  state = mods::load_profile_mods_state(dir());
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(state.error().starts_with("duplicate field `mods`")) << state.error();

  // A missing state file counts as an empty list, unlike a damaged one, so a new profile needs no
  // preparation.
  fs::remove(mods::content_state_path(dir()));
  state = mods::load_profile_mods_state(dir());
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->mods.empty());
}

TEST_F(Cosmetics, ContentScanNamesUntrackedFilesAndSorts) {
  // Titles of untracked files come from their names: ".jar" is dropped and "_" and "-" become
  // spaces, while "Pack.ZIP" keeps its extension. The file present in both folders yields a single
  // enabled entry, and the folder named like a jar is skipped, so five files give four entries.
  velmora::testing::write_all(mods_dir() / "Fancy_Mod-1.2.jar", "x");
  velmora::testing::write_all(mods_dir() / "Pack.ZIP", "x");
  velmora::testing::write_all(disabled_dir() / "both.jar", "x");
  velmora::testing::write_all(mods_dir() / "both.jar", "x");
  velmora::testing::write_all(disabled_dir() / "Alpha.jar", "x");
  fs::create_directories(mods_dir() / "a-folder.jar");
  auto entries = mods::sync_profile_content(dir(), "mod");
  ASSERT_TRUE(entries.has_value()) << entries.error();
  std::vector<std::string> summary;
  for (const auto& e : *entries) {
    summary.push_back(e.title + "|" + e.id + "|" + (e.enabled ? "on" : "off"));
  }
  EXPECT_EQ(summary, (std::vector<std::string>{
                         "both|local:mod:both.jar|on",
                         "Fancy Mod 1.2|local:mod:Fancy_Mod-1.2.jar|on",
                         "Pack.ZIP|local:mod:Pack.ZIP|on",
                         "Alpha|local:mod:Alpha.jar|off",
                     }));
  // The scan also saves what it found, not just returns it.
  EXPECT_EQ(stored().size(), 4u);

  // Enabled first, Unicode lower-case titles, then file names.
  std::vector<InstalledMod> list = {mod_entry("1", "z.jar", "Alpha"),
                                    mod_entry("2", "b.jar", "Zeta"),
                                    mod_entry("3", "c.jar",
                                              "\xC3\x89"
                                              "clair"),
                                    mod_entry("4", "d.jar", "Banana"),
                                    mod_entry("5", "e.jar", "apple"),
                                    mod_entry("6", "a.jar", "APPLE")};
  list[0].enabled = false;
  mods::sort_installed_mods(list);
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.id);
  // "APPLE" and "apple" tie once lower-cased, so a.jar goes before e.jar, giving 6 then 5. Banana
  // and Zeta follow, then the title with the accented E, which sorts after z. Alpha would lead by
  // title but is disabled, so it comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"6", "5", "4", "2", "3", "1"}));
}

}  // namespace
}  // namespace velmora::mods
