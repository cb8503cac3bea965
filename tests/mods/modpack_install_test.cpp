// Modpack installs end to end: real-format .mrpack and CurseForge pack
// archives built here, served with their files by the fake services, turned
// into profiles by the real version installer; failures leave nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "fakes/content_fakes.hpp"
#include "headless_process.hpp"
#include "install_fixture.hpp"
#include "mods/content_search.hpp"
#include "mods/content_state.hpp"
#include "mods/mod_install_status.hpp"
#include "mods/modpack_files.hpp"
#include "mods/modpack_install.hpp"
#include "mods/smart_optimizer.hpp"
#include "small_disk.hpp"
#include "storage/installed_versions.hpp"
#include "storage/settings.hpp"
#include "test_files.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Runs modpack installs against a fake HTTP server and checks the resulting profile, the error
// texts, the progress reports and what stays on disk. A test builds an index or manifest, packs it
// into an archive, registers answers for the version list, the archive and its files on `server`,
// then calls install, which records the progress updates in `updates`. fabric_index must run
// before a test reads `jars` or replaces a mod's route, because it fills the one and registers the
// other. CurseForgePackTest adds the CurseForge side, and the two plain tests at the end check
// progress mapping and manifest parsing without a server.
class ModpackInstallTest : public InstallServiceTest {
 protected:
  // The base SetUp goes first: the addresses below come from its server and the start profile is
  // written under its data folder. The suffixes /v2 and /cdn are the beginnings of the routes the
  // tests register, so changing one here means changing those routes too.
  void SetUp() override {
    InstallServiceTest::SetUp();
    set_env("VELMORA_MODRINTH_API_URL", server.url() + "/v2");
    set_env("VELMORA_CURSEFORGE_CDN_URL", server.url() + "/cdn");
    set_env("VELMORA_CURSEFORGE_API_KEY", std::string(ContentFakes::kApiKey));
    start = add_start_profile("start", "fabric");
  }

  // Creates the folder and the list entry together, so the profile counts as installed. The loader
  // id matters to the tests: a pack for another loader than the start profile's is refused, as is
  // one for another game version than 1.20.1. The check on the upsert is an EXPECT because gtest's
  // fatal asserts do not compile in a function that returns a value.
  storage::InstalledVersion add_start_profile(const std::string& id, const std::string& loader) {
    storage::InstalledVersion v;
    v.id = id;
    v.game_version = "1.20.1";
    v.loader_id = loader;
    v.loader_version = "x";
    v.display_name = id;
    v.installed_at = "1700000000";
    v.install_dir = (data_dir_ / "minecraft" / "versions" / id).string();
    fs::create_directories(v.install_dir);
    EXPECT_TRUE(storage::upsert_installed_version(data_dir_, v));
    return v;
  }

  // A Fabric .mrpack: `count` mods with digests, a config file, a server-only
  // file, overrides and client-overrides sharing one name.
  nlohmann::json fabric_index(int count) {
    // The order of the array is relied on by tests that edit it by position: entries 0 to count-1
    // are the mods, then comes config/example.json, then the server-only file. With count 3,
    // files[2] is mods/mod2.jar and files[3] is the config file.
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      // A jar already in the map is kept. That lets a test put its own jar into a slot before the
      // call, and it keeps the digests of a second index equal to those of the first.
      if (!jars.contains(i)) jars[i] = fabric_jar("packmod" + std::to_string(i));
      const std::string& bytes = jars[i];
      const std::string path = "/files/mod" + std::to_string(i) + ".jar";
      server.on("GET", path, FakeResponse::text(bytes));
      // The digests are computed from the very bytes the route serves, so an untouched entry
      // passes its check. Only mod 1 is optional on the client, and the tests expect it to be
      // installed like the required ones.
      files.push_back(
          {{"path", "mods/mod" + std::to_string(i) + ".jar"},
           {"hashes", {{"sha1", sha1_hex(bytes)}, {"sha512", sha512_hex(bytes)}}},
           {"env", {{"client", i == 1 ? "optional" : "required"}, {"server", "required"}}},
           {"downloads", {server.url() + path}},
           {"fileSize", bytes.size()}});
    }
    server.on("GET", "/files/example.json", FakeResponse::json(R"({"a":1})"));
    const std::string example = R"({"a":1})";
    // This entry has neither an env nor a fileSize and is still expected in the profile, so both
    // fields count as optional in an index.
    files.push_back({{"path", "config/example.json"},
                     {"hashes", {{"sha1", sha1_hex(example)}, {"sha512", sha512_hex(example)}}},
                     {"downloads", {server.url() + "/files/example.json"}}});
    // The address has no route and the entry has no digests, so an install that tried to fetch or
    // check it would fail. A pack built from this index installs only because files unsupported on
    // the client are dropped before either step.
    files.push_back({{"path", "mods/server-only.jar"},
                     {"env", {{"client", "unsupported"}, {"server", "required"}}},
                     {"downloads", {server.url() + "/files/absent.jar"}}});
    // The blanks around the name are deliberate: the profile's display name is expected to be
    // "Test Pack [1.20.1 Fabric]", trimmed and followed by game version and loader.
    return {{"formatVersion", 1},
            {"game", "minecraft"},
            {"versionId", "1.0.0"},
            {"name", "  Test Pack  "},
            {"files", files},
            {"dependencies", {{"minecraft", "1.20.1"}, {"fabric-loader", kFabricVersion}}}};
  }

  // Takes the index as text, not as a JSON value, so a test can pass what a JSON object cannot
  // hold, such as one key twice. config/shared.txt differs between the two override folders, and
  // its final content shows which of them was applied last.
  std::string mrpack(const std::string& index_text) {
    return make_zip({{"modrinth.index.json", index_text},
                     {"overrides/config/shared.txt", "from overrides"},
                     {"overrides/options.txt", "gamma:1.0"},
                     {"client-overrides/config/shared.txt", "from client overrides"}});
  }

  // Serves the archive as the project's one version on the fake Modrinth.
  void serve_pack(const std::string& archive, const std::string& version_id = "ver1") {
    // The version below carries the SHA-1 of exactly these bytes, so the archive and its version
    // entry have to be registered together whenever a test changes the pack.
    server.on("GET", "/packs/test-pack.mrpack", FakeResponse::text(archive));
    nlohmann::json version = {{"id", version_id},
                              {"project_id", "PackProj"},
                              {"name", "Test Pack 1.0"},
                              {"version_number", "1.0.0"},
                              {"date_published", "2024-01-01T00:00:00Z"},
                              {"game_versions", {"1.20.1"}},
                              {"loaders", {"fabric"}},
                              {"version_type", "release"},
                              {"files",
                               {{{"url", server.url() + "/packs/test-pack.mrpack"},
                                 {"filename", "test-pack.mrpack"},
                                 {"primary", true},
                                 {"hashes", {{"sha1", sha1_hex(archive)}}}}}}};
    // Tests call this several times in one run and also register single paths again. They depend
    // on the later answer for a path being the one the server gives.
    server.on("GET", "/v2/project/PackProj/version",
              FakeResponse::json(nlohmann::json::array({version}).dump()));
  }

  // A Fabric 1.20.1 release of a mod on the fake Modrinth, `jar` its one file.
  static nlohmann::json mod_version(const std::string& id, const std::string& project_id,
                                    const std::string& name, const std::string& version_number,
                                    const std::string& url, const std::string& filename,
                                    const std::string& jar) {
    // The project id is a parameter of its own because the tests look a mod up by its slug while
    // the answer carries another id, as with slug "sodium" and project "AANobbMI". Both digests
    // come from `jar`, which must be the bytes served at `url`.
    return {{"id", id},
            {"project_id", project_id},
            {"name", name},
            {"version_number", version_number},
            {"date_published", "2024-01-01T00:00:00Z"},
            {"game_versions", {"1.20.1"}},
            {"loaders", {"fabric"}},
            {"version_type", "release"},
            {"dependencies", nlohmann::json::array()},
            {"files",
             {{{"url", url},
               {"filename", filename},
               {"primary", true},
               {"hashes", {{"sha1", sha1_hex(jar)}, {"sha512", sha512_hex(jar)}}}}}}};
  }

  // The title and author here differ from those inside the packs, so a test can tell which source
  // a field of the result came from.
  mods::InstallModRequest request(const std::string& source = "modrinth",
                                  const std::string& project = "PackProj") {
    return mods::InstallModRequest{"start", source,       project,   "Requested Title",
                                   "desc",  "req author", "modpack", std::nullopt};
  }

  // Clears the recorded updates first, so checks after a call see that run alone, and checks on an
  // earlier run must stand before the next call. `control` is not reset: a cancel flag set during
  // one install would still be set for the next in the same test.
  std::expected<mods::InstalledMod, std::string> install(const mods::InstallModRequest& r) {
    updates.clear();
    // on_update sees the update before it is stored, because storing moves it away. A hook that
    // sets the cancel flag or waits here does so in the middle of the install, which the cancel
    // tests use.
    const transfer::ProgressCallback report = [this](transfer::ProgressUpdate u) {
      if (on_update) on_update(u);
      updates.push_back(std::move(u));
    };
    return mods::install_modpack_content(*app_, start, r, control, report);
  }

  // Asks storage anew on each call and keeps no copy, so the answer also follows changes made by
  // another process, as the test that kills a real launcher needs.
  bool registered(const std::string& id) {
    for (const auto& v : storage::list_installed_versions(data_dir_)) {
      if (v.id == id) return true;
    }
    return false;
  }

  // Nothing of a failed install may stay: no entry, no folder, no work folder.
  void expect_nothing_left(const std::string& id) {
    EXPECT_FALSE(registered(id));
    EXPECT_FALSE(fs::exists(data_dir_ / "minecraft" / "versions" / id));
    // The tmp folder may never have been created, when an install failed early, or it may be there
    // and empty; both count as nothing left. On an error the error_code form of is_empty returns
    // false instead of throwing, so an unreadable folder fails the check.
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(data_dir_ / "tmp") || fs::is_empty(data_dir_ / "tmp", ec));
  }

  // The profile handed to the install as its starting point. A test may replace it, as the Forge
  // test does to match its pack's loader.
  storage::InstalledVersion start;
  transfer::TransferControl control;
  std::vector<transfer::ProgressUpdate> updates;
  // An optional hook called with each update while the install is running; left empty, updates are
  // only recorded.
  std::function<void(const transfer::ProgressUpdate&)> on_update;
  std::map<int, std::string> jars;  // jar bytes carry a time stamp: made once
};

TEST_F(ModpackInstallTest, FabricMrpackBecomesARegisteredCompleteProfile) {
  const std::string archive = mrpack(fabric_index(20).dump());
  serve_pack(archive);
  auto entry = install(request());
  ASSERT_TRUE(entry) << entry.error();

  // The id is built from the lower-cased project id and version id: PackProj and ver1 give
  // modpack-packproj-ver1. The same string names the folder under versions and the entry in the
  // list.
  const std::string id = "modpack-packproj-ver1";
  const auto active = storage::active_installed_version(data_dir_);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, id);
  EXPECT_EQ(active->display_name, "Test Pack [1.20.1 Fabric]");
  EXPECT_EQ(active->loader_id, "fabric");
  EXPECT_EQ(active->loader_version, kFabricVersion);
  const fs::path dir = active->install_dir, instance = dir / "instance";
  // The loop includes mod 1, the optional one, and compares whole contents, so a truncated or
  // swapped jar fails as well as an absent one.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(read_all(instance / "mods" / ("mod" + std::to_string(i) + ".jar")), jars[i]);
  }
  EXPECT_FALSE(fs::exists(instance / "mods" / "server-only.jar"));
  EXPECT_EQ(read_all(instance / "config" / "example.json"), R"({"a":1})");
  // Both override folders ship this file. The client's text wins, so client-overrides must be
  // copied after overrides; the reverse order would leave "from overrides" here.
  EXPECT_EQ(read_all(instance / "config" / "shared.txt"), "from client overrides");
  EXPECT_EQ(read_all(instance / "options.txt"), "gamma:1.0");
  EXPECT_EQ(read_all(instance / "modpacks" / "test-pack.mrpack"), archive);

  auto meta = mods::read_modpack_meta(dir);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->project_id, "PackProj");
  EXPECT_EQ(meta->version_id, "ver1");
  EXPECT_EQ(meta->title, "Test Pack [1.20.1 Fabric]");
  EXPECT_EQ(meta->version_number, "1.0.0");
  EXPECT_EQ(meta->loader_id, "fabric");
  // The meta file and the returned entry must carry one and the same time, so it has to be taken
  // once per install and passed to both.
  EXPECT_EQ(meta->installed_at, entry->installed_at);
  EXPECT_EQ(mods::installed_modpacks_by_project(data_dir_), std::set<std::string>{"PackProj"});

  // The pack's own entry (its mods are listed from the folder as they are).
  auto state = mods::load_profile_mods_state(dir);
  ASSERT_TRUE(state) << state.error();
  std::vector<mods::InstalledMod> packs;
  // Only entries of type modpack are counted, so the size check below means exactly one record for
  // the pack, whatever other content is recorded. Its id joins source, project and version with
  // colons.
  for (const auto& m : state->mods) {
    if (m.content_type == "modpack") packs.push_back(m);
  }
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].id, "modrinth:PackProj:ver1");
  EXPECT_EQ(packs[0].file_name, "test-pack.mrpack");

  // The phases in order, progress never going back (the version install
  // and the pack's files run side by side and share one progress), and never
  // an inactive phase inside the pack install.
  std::vector<std::string> phases;
  float last = 0.0f;
  for (const auto& u : updates) {
    // The small tolerance absorbs float rounding when the shares of two parallel jobs are added; a
    // real step back is larger and fails.
    EXPECT_GE(u.progress + 1e-6f, last) << u.phase << " " << u.step;
    last = u.progress;
    EXPECT_LE(u.progress, 1.0f);
    // The version installer ends with its own "completed" phase, which would tell a listener that
    // the whole install is over. The pack install has to rewrite it, as the ModpackProgress test
    // below checks on the mapping alone.
    EXPECT_NE(u.phase, "completed") << u.step;
    if (phases.empty() || phases.back() != u.phase) phases.push_back(u.phase);
  }
  EXPECT_EQ(phases.front(), "resolving");
  EXPECT_EQ(updates.back().step, "Finalizing modpack profile");
  // The pack install's own last report stops at 0.99, short of 1.0, and it is the finalizing step
  // that carries it.
  EXPECT_FLOAT_EQ(updates.back().progress, 0.99f);
  // Compares progress for exact equality, which holds only for steps reported at a fixed constant.
  // Steps whose progress is computed from shares are checked against a range further down.
  auto has_step = [&](const std::string& step, float at) {
    return std::any_of(updates.begin(), updates.end(),
                       [&](const auto& u) { return u.step == step && u.progress == at; });
  };
  EXPECT_TRUE(has_step("Extracting modpack archive", 0.38f));
  EXPECT_TRUE(has_step("Applying modpack overrides", 0.96f));
  // The version and the files share 0.42..0.94; once both are done the
  // whole range is reached.
  std::set<std::string> named;
  // Holds the progress of the last update seen before the overrides step, because the loop stops
  // there. It has to be 0.94 within rounding, which shows that the version install and the files
  // used up their whole common range.
  float before_overrides = 0.0f;
  for (const auto& u : updates) {
    if (u.step == "Applying modpack overrides") break;
    before_overrides = u.progress;
    if (!u.step.starts_with("Downloading modpack file ")) continue;
    EXPECT_GE(u.progress, 0.42f) << u.step;
    EXPECT_LE(u.progress, 0.9401f) << u.step;
    // "Downloading modpack file " is 25 characters long, so what remains is the file's path in the
    // pack, for example mods/mod19.jar. The set drops the repeats that come from several reports
    // on one file.
    named.insert(u.step.substr(25));
  }
  EXPECT_NEAR(before_overrides, 0.94f, 1e-5f);
  EXPECT_TRUE(named.contains("mods/mod19.jar"));
  EXPECT_TRUE(named.contains("config/example.json"));
  EXPECT_FALSE(named.contains("mods/server-only.jar"));
  // The folder must exist and be empty here: is_empty returns false on an error, so a missing tmp
  // folder would fail this check too.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(data_dir_ / "tmp", ec));

  // A modpack search from the starting profile marks the pack installed and
  // leaves out, without query text, a pack for another loader.
  const auto hit = [](const std::string& id, const std::string& loader) {
    // A search hit with only the loader varying. The project id doubles as slug and title, so the
    // pack installed above can be recognised by "PackProj".
    return nlohmann::json{{"slug", id},
                          {"title", id},
                          {"description", "d"},
                          {"author", "a"},
                          {"project_id", id},
                          {"downloads", 1},
                          {"follows", 1},
                          {"categories", {loader}},
                          {"versions", {"1.20.1"}}};
  };
  server.on(
      "GET", "/v2/search",
      FakeResponse::json(
          nlohmann::json{{"hits", {hit("PackProj", "fabric"), hit("ForgeOnly", "forge")}}}.dump()));
  // The server answers both searches with the same two hits, so the difference in size comes from
  // the launcher's own filter: an empty query drops the Forge pack, a typed one keeps it but marks
  // it unsupported with the reason.
  auto found = mods::search_modrinth(start, "", "modpack");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].project_id, "PackProj");
  EXPECT_TRUE((*found)[0].installed);
  auto with_text = mods::search_modrinth(start, "pack", "modpack");
  ASSERT_TRUE(with_text) << with_text.error();
  ASSERT_EQ(with_text->size(), 2u);
  for (const auto& r : *with_text) {
    if (r.project_id != "ForgeOnly") continue;
    EXPECT_FALSE(r.supported_for_profile);
    EXPECT_EQ(r.support_message, "This modpack targets Forge, not Fabric.");
    EXPECT_FALSE(r.installed);
  }

  // Installing it again is refused; the profile stays as it was.
  auto again = install(request());
  // The refusal rests on the profile being complete, kept archive included; the rebuild test below
  // deletes that archive and the same request then goes through. This call also clears `updates`,
  // so it has to follow the progress checks.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This modpack is already installed.");
  EXPECT_TRUE(registered(id));
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  // Keys are paths relative to `dir` with forward slashes, so two snapshots can be compared with
  // one ==. Only regular files are recorded, so the comparison covers names and bytes but not
  // empty folders, times or permissions.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      out[e.path().lexically_relative(dir).generic_string()] = read_all(e.path());
  }
  return out;
}

// A played pack profile whose kept archive the player deleted, installed
// again. A rebuild that fails (one of the pack's files is gone from its
// host) leaves the profile listed, active and in its folder exactly as it
// was; one that succeeds holds every file the player made that the pack does
// not ship, with its bytes, and the pack's own files as the pack ships them.
TEST_F(ModpackInstallTest, RebuildKeepsEveryFileThePackDoesNotShip) {
  serve_pack(mrpack(fabric_index(2).dump()));
  ASSERT_TRUE(install(request()));
  const std::string id = "modpack-packproj-ver1";
  const fs::path dir = data_dir_ / "minecraft" / "versions" / id, instance = dir / "instance";
  // None of these paths is shipped by the pack, which is why each must survive the rebuild. They
  // cover folders the pack also writes to, such as mods and config, folders it does not know, and
  // names with blanks, % and $ that a copy must not alter.
  const std::map<std::string, std::string> players = {
      {"saves/World/level.dat", "my world"},
      {"saves/World/region/r.0.0.mca", "region"},
      {"servers.dat", "my servers"},
      {"mods/hand-added.jar", "my mod"},
      {"mods-disabled/switched-off.jar", "off"},
      {"resourcepacks/Faithful.zip", "resource pack"},
      {"shaderpacks/BSL.zip", "shader pack"},
      {"journeymap/data/mp/My Server/waypoints/home.json", R"({"x":1})"},
      {"XaeroWaypoints/Multiplayer_server/dim%0/mw$default_1.txt", "waypoint:home:1:2:3"},
      {"config/made-by-the-game.toml", "mine"},
      {"screenshots/2024-01-01.png", "shot"},
  };
  for (const auto& [rel, bytes] : players) write_all(instance / rel, bytes);
  // A file the pack ships, changed in the game; a mod the player installed
  // from a store, with its record.
  write_all(instance / "config" / "shared.txt", "changed in the game");
  // The record belongs to the hand-added.jar written above. Keeping the file without the record
  // would lose where the mod came from, so the end of the test looks for the two together.
  mods::InstalledMod store_mod;
  store_mod.id = "modrinth:hand:h1";
  store_mod.project_id = "hand";
  store_mod.version_id = "h1";
  store_mod.title = "Hand";
  store_mod.file_name = "hand-added.jar";
  store_mod.source = "modrinth";
  store_mod.installed_at = "1700000000";
  // Loads, appends and saves instead of writing a new list, because the state already holds the
  // pack's own entry and a list with just this mod would drop it.
  auto state = mods::load_profile_mods_state(dir);
  ASSERT_TRUE(state);
  state->mods.push_back(store_mod);
  ASSERT_TRUE(mods::save_profile_mods_state(dir, state->mods));
  // Removing the kept archive is what makes the next request a rebuild; with it in place the
  // answer would be "This modpack is already installed."
  fs::remove(instance / "modpacks" / "test-pack.mrpack");
  // Both snapshots are taken after the changes and the removal, so the failed rebuild may not even
  // put the archive back: the tree has to match to the byte.
  const auto listed_before = storage::list_installed_versions(data_dir_);
  const auto before = tree_of(dir);

  // mod1.jar is fetched in the middle of the rebuild, when the old profile could already have been
  // touched. The index and the archive stay valid, so the failure comes from this one file.
  server.on("GET", "/files/mod1.jar", FakeResponse::text("gone", 404));
  auto failed = install(request());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("404"), std::string::npos) << failed.error();
  // Compares the whole list and not just the presence of the id, so a changed name, time or order
  // of entries fails as well.
  EXPECT_EQ(storage::list_installed_versions(data_dir_), listed_before);
  EXPECT_EQ(storage::active_installed_version(data_dir_)->id, id);
  EXPECT_EQ(tree_of(dir), before);
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(data_dir_ / "tmp", ec));
  EXPECT_FALSE(fs::exists(data_dir_ / "minecraft" / "modpack-rebuild" / id));

  // The same bytes as before have to come back, because the archive still carries their digests.
  server.on("GET", "/files/mod1.jar", FakeResponse::text(jars[1]));
  auto rebuilt = install(request());
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_TRUE(registered(id));
  for (const auto& [rel, bytes] : players) EXPECT_EQ(read_all(instance / rel), bytes) << rel;
  // This file was changed in the game, but the pack ships it, so the pack's version wins. Only
  // files the pack does not ship are carried over with the player's bytes.
  EXPECT_EQ(read_all(instance / "config" / "shared.txt"), "from client overrides");
  EXPECT_EQ(read_all(instance / "mods" / "mod1.jar"), jars[1]);
  EXPECT_TRUE(fs::exists(instance / "modpacks" / "test-pack.mrpack"));
  EXPECT_TRUE(mods::read_modpack_meta(dir));
  auto after = mods::sync_profile_content(dir, "mod");
  // Asks through the sync that compares records with the folder, so the carried-over record must
  // still name a file that is really there.
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(std::any_of(after->begin(), after->end(), [](const mods::InstalledMod& m) {
    return m.id == "modrinth:hand:h1" && m.file_name == "hand-added.jar";
  }));
  // Nothing of the old build is left anywhere else.
  EXPECT_FALSE(fs::exists(data_dir_ / "minecraft" / "modpack-rebuild" / id));
  EXPECT_TRUE(fs::is_empty(data_dir_ / "tmp", ec));
}

TEST_F(ModpackInstallTest, FailuresLeaveNoProfileAndNoFolder) {
  // `archive` is a function, so its routes are registered only when its case runs. Several cases
  // use the same paths and would overwrite each other's answers if the packs were all built up
  // front.
  struct Case {
    const char* label;
    std::function<std::string()> archive;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"pack file 404",
       [this] {
         // No route exists for missing.jar, so the server answers 404. The other files of the pack
         // are fine, which shows that one missing file is enough to undo the whole profile.
         auto index = this->fabric_index(3);
         index["files"][2]["downloads"] = {this->server.url() + "/files/missing.jar"};
         return this->mrpack(index.dump());
       },
       "HTTP status client error (404 Not Found)"},
      {"file without digests (the host serves other bytes)",
       [this] {
         // The digests are removed along with the changed address. A file that cannot be checked
         // is refused for that reason, before its differing bytes could matter.
         auto index = this->fabric_index(3);
         this->server.on("GET", "/files/other.jar", FakeResponse::text("other bytes"));
         index["files"][2]["downloads"] = {this->server.url() + "/files/other.jar"};
         index["files"][2]["hashes"] = nlohmann::json::object();
         return this->mrpack(index.dump());
       },
       "The modpack file mods/mod2.jar has no sha1 and sha512 digests to check it against."},
      {"file with a SHA-1 only",
       [this] {
         // For a Modrinth pack both digests are required, so a correct SHA-1 alone does not pass.
         auto index = this->fabric_index(2);
         index["files"][0]["hashes"].erase("sha512");
         return this->mrpack(index.dump());
       },
       "The modpack file mods/mod0.jar has no sha1 and sha512 digests"},
      {"hash mismatch (host answers HTML)",
       [this] {
         // The answer has status 200 and a plausible name; only the digest gives it away. The
         // entry is the optional mod, so an optional file that fails its check also ends the
         // install.
         auto index = this->fabric_index(3);
         this->server.on("GET", "/files/html.jar", FakeResponse::text("<html>sorry</html>"));
         index["files"][1]["downloads"] = {this->server.url() + "/files/html.jar"};
         return this->mrpack(index.dump());
       },
       "mismatch"},
      {"no index",
       [] {
         // A valid zip that merely lacks modrinth.index.json. The error is the system's "no such
         // file" from opening the index after unpacking, not a zip error.
         return make_zip({{"overrides/a.txt", "a"}});
       },
       "(os error 2)"},
      {"duplicate key",
       [this] {
         // Written as text because a JSON object built in code keeps one value per key. The reader
         // has to refuse the repeat and not silently pick 1.20.1 or 1.20.4.
         return this->mrpack(
             R"({"files":[],"dependencies":{"minecraft":"1.20.1","minecraft":"1.20.4","fabric-loader":"0.15.11"}})");
       },
       "duplicate field `minecraft` at line 1"},
      {"unknown loader",
       [this] {
         return this->mrpack(
             R"({"files":[],"dependencies":{"minecraft":"1.20.1","liteloader":"1"}})");
       },
       "This modpack loader is not supported by the launcher."},
      {"no minecraft",
       [this] { return this->mrpack(R"({"dependencies":{"fabric-loader":"0.15.11"}})"); },
       "This modpack is missing its Minecraft dependency."},
      {"other game version",
       [this] {
         // There is no "files" key here, and the error is still about the game version, so leaving
         // the list out is not what stops this pack.
         return this->mrpack(R"({"dependencies":{"minecraft":"1.20.4","fabric-loader":"1"}})");
       },
       "This modpack does not support Minecraft 1.20.1."},
      {"other loader",
       [this] {
         // The game version matches the start profile on purpose, so the check gets as far as the
         // loader.
         return this->mrpack(R"({"dependencies":{"minecraft":"1.20.1","forge":"47.2.0"}})");
       },
       "This modpack targets Forge, not Fabric."},
      {"path escaping the profile",
       [this] {
         // Seen from the instance folder, two steps up is the versions folder, so the file would
         // land beside the profiles. The digests are correct, so only the path check can stop it.
         auto index = this->fabric_index(1);
         index["files"][0]["path"] = "../../evil.jar";
         return this->mrpack(index.dump());
       },
       "is not a plain relative path"},
      {"archive that is not a zip", [] { return std::string("<html>not a pack</html>"); },
       "invalid Zip archive"},
      {"file without address",
       [this] {
         auto index = this->fabric_index(2);
         index["files"][1]["downloads"] = nlohmann::json::array();
         return this->mrpack(index.dump());
       },
       "The modpack file mods/mod1.jar is missing a download URL."},
      {"overrides nested 300 levels deep",
       [this] {
         // Each "d/" adds one level: 300 of them under overrides pass the limit of 256 named in
         // the error. The index is valid, so the install fails at the overrides and not while
         // reading the pack.
         std::string deep = "overrides/";
         for (int i = 0; i < 300; ++i) deep += "d/";
         return make_zip(
             {{"modrinth.index.json", this->fabric_index(1).dump()}, {deep + "deep.txt", "x"}});
       },
       "are nested more than 256 levels deep; they are not copied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    serve_pack(c.archive());
    auto r = install(request());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    // Checked after each case and not once at the end, because the cases share one id and a
    // leftover from one would change how the next runs.
    expect_nothing_left("modpack-packproj-ver1");
    EXPECT_TRUE(registered("start"));
  }
}

// A folder of the pack's id that the list lost (a damaged installed_versions.json)
// is moved aside before the work folder names that id: a kill from then on
// makes the start-up sweep remove only what this install built.
TEST_F(ModpackInstallTest, AFolderTheListLostIsKeptAsideBeforeTheWorkFolderNamesIt) {
  const std::string id = "modpack-packproj-ver1";
  const fs::path dir = data_dir_ / "minecraft" / "versions" / id;
  // The folder is written without an entry in the list, which is the state a damaged list leaves:
  // the files are there and the launcher does not know them.
  write_all(dir / "instance" / "saves" / "World" / "level.dat", "my world");
  write_all(dir / "instance" / "servers.dat", "my servers");
  std::optional<bool> world_in_named_folder;
  // The installer is set for the whole process. The destructor puts the real one back even when an
  // ASSERT leaves the test early; without it, later tests would call a lambda whose captured
  // locals are gone.
  struct Rewire {
    ~Rewire() { app::connect_subsystems(); }
  } rewire;
  // Stands in for the version install, which runs once the work folder has named the profile id.
  // Looking at the folder from here shows what a start-up sweep would delete after a kill at this
  // moment.
  mods::set_pack_version_installer(
      [&](const core::AppHandle& app, const mods::PackGameVersion&, const std::string& profile_id,
          const std::string&, const transfer::TransferControl&, const transfer::ProgressCallback&)
          -> std::expected<storage::InstalledVersion, std::string> {
        // What the sweep after a kill here would remove.
        world_in_named_folder = fs::exists(storage::versions_dir(app.data_dir(), profile_id) /
                                           "instance" / "saves" / "World" / "level.dat");
        return std::unexpected(std::string("stopped here"));
      });
  serve_pack(mrpack(fabric_index(1).dump()));
  auto r = install(request());
  ASSERT_FALSE(r);
  ASSERT_TRUE(world_in_named_folder.has_value());
  // False means that the world was already out of the way when the installer was called, so the
  // folder under the named id held nothing of the player's.
  EXPECT_FALSE(*world_in_named_folder);
  // The old folder keeps its name with ".kept" added and stays there after the failure; the
  // player's files are not moved back and not deleted.
  const fs::path kept = data_dir_ / "minecraft" / "versions" / (id + ".kept");
  EXPECT_EQ(read_all(kept / "instance" / "saves" / "World" / "level.dat"), "my world");
  EXPECT_EQ(read_all(kept / "instance" / "servers.dat"), "my servers");
}

// A pack of many small files on a nearly full disk: their declared bytes
// fit, the blocks they take do not. The install fails in the disk's words,
// never reports success, and leaves nothing.
TEST_F(ModpackInstallTest, APackWhoseSmallFilesDoNotFitFailsNamingTheDiskAndLeavesNothing) {
  // The small disk is mounted over tmp only, so the work folder runs out of room while the profile
  // folder and the list stay on the normal disk. Where the mount cannot be made, the test is
  // skipped.
  SmallDisk disk(data_dir_ / "tmp", 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  std::vector<std::pair<std::string, std::string>> entries = {
      {"modrinth.index.json", fabric_index(1).dump()}};
  // Each file is about 210 bytes, so 300 of them declare some 63,000 bytes and would fit into the
  // 524,288 left free. At 4,096 bytes a block they take 1,228,800, which does not fit.
  for (int i = 0; i < 300; ++i) {
    entries.push_back({"overrides/config/small/f" + std::to_string(i) + ".toml",
                       "value = " + std::to_string(i) + std::string(200, ' ')});
  }
  serve_pack(make_zip(entries));
  ASSERT_TRUE(disk.fill(512 * 1024));
  auto r = install(request());
  disk.free_filler();
  ASSERT_FALSE(r) << "the install reported success";
  // Named by the data folder the player knows, not the work folder that is gone.
  EXPECT_EQ(r.error(),
            "The disk holding " + data_dir_.string() + " is full: free some space and try again.");
  expect_nothing_left("modpack-packproj-ver1");
  EXPECT_TRUE(registered("start"));
}

// The pack's version install fails at its last step, the key bindings (a
// folder stands where options.txt goes): nothing of the profile stays, and
// installing again builds it. At no report before the pack's last is the
// profile listed, so a kill anywhere on the way cannot leave it there.
TEST_F(ModpackInstallTest, AVersionInstallFailingAtItsLastStepLeavesNothingAndAgainInstalls) {
  // A key binding override gives the version install something to write into options.txt; that
  // write is the step this test makes fail.
  storage::LauncherSettings settings;
  settings.keybinding_overrides = {{"key_key.jump", "key.keyboard.space", std::nullopt}};
  ASSERT_TRUE(
      storage::save_launcher_settings(storage::launcher_settings_file_path(data_dir_), settings));
  const std::string id = "modpack-packproj-ver1";
  const fs::path options = data_dir_ / "minecraft" / "versions" / id / "instance" / "options.txt";
  // Shared with the route handler, which the server runs on its own side and which stays
  // registered after the test body has ended. The atomic lets the test switch the obstacle off
  // between the two installs.
  auto block = std::make_shared<std::atomic<bool>>(true);
  // The client jar is fetched once the profile's folders exist.
  server.on("GET", "/client/1\\.20\\.1\\.jar", [this, block, options](const RecordedRequest&) {
    // Creates a folder with the name of the file, so opening options.txt for writing fails with
    // the system's "Is a directory". The version install gets through its earlier steps first.
    if (block->load()) fs::create_directories(options);
    return client_response();
  });
  std::vector<std::string> listed_at;
  // Collects the steps instead of asserting inside the callback, so both installs run to their
  // end. The finalizing step is left out because the profile may be listed from there on.
  on_update = [&](const transfer::ProgressUpdate& u) {
    if (u.step != "Finalizing modpack profile" && registered(id)) listed_at.push_back(u.step);
  };
  serve_pack(mrpack(fabric_index(2).dump()));

  auto failed = install(request());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("Is a directory (os error 21)"), std::string::npos)
      << failed.error();
  expect_nothing_left(id);
  EXPECT_TRUE(registered("start"));

  // The first failure removed the profile folder, and with it the folder named options.txt, so the
  // second install begins from nothing and needs only the handler to stop making it.
  block->store(false);
  auto again = install(request());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(registered(id));
  EXPECT_EQ(read_all(options), "gamma:1.0");  // the pack's own options over the launcher's
  // The list was not cleared between the two calls, so it speaks for the failed install and the
  // good one. The message is built only on failure, so front() is not reached on an empty list.
  EXPECT_TRUE(listed_at.empty()) << "listed while building at: " << listed_at.front();
}

TEST_F(ModpackInstallTest, FlakyFileHostIsRetried) {
  auto index = fabric_index(3);
  // The host fails twice (a server error, then a cut body), then answers.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Both the copy and the route below have to follow fabric_index: before it there is no jars[2],
  // and its own plain route for mod2.jar would replace this one.
  const std::string bytes = jars[2];
  server.on("GET", "/files/mod2.jar", [calls, bytes](const RecordedRequest&) {
    // Request 1 gets a 503, request 2 a body cut at half its length, request 3 the whole jar. The
    // count of exactly 3 below shows that each failure was retried once and nothing was asked for
    // after the success.
    const int n = ++*calls;
    if (n == 1) return FakeResponse::text("busy", 503);
    FakeResponse r = FakeResponse::text(bytes);
    if (n == 2) r.cut_after = bytes.size() / 2;
    return r;
  });
  serve_pack(mrpack(index.dump()));
  auto entry = install(request());
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(calls->load(), 3);
  EXPECT_EQ(read_all(data_dir_ / "minecraft" / "versions" / "modpack-packproj-ver1" / "instance" /
                     "mods" / "mod2.jar"),
            bytes);
}

TEST_F(ModpackInstallTest, CancelDuringPackFilesEndsCancelledWithNothingLeft) {
  serve_pack(mrpack(fabric_index(5).dump()));
  on_update = [this](const transfer::ProgressUpdate& u) {
    // The flag is set from inside the progress report, while other files of the pack may be on
    // their way. The prefix matches just one of the five mods; from 21 mods on it would also match
    // mod20.
    if (u.step.starts_with("Downloading modpack file mods/mod2")) control.cancelled->store(true);
  };
  auto r = install(request());
  ASSERT_FALSE(r);
  // A cancel ends in this fixed marker and not in a sentence, so callers can tell it from a real
  // failure by comparing the text.
  EXPECT_EQ(r.error(), "__velmora_transfer_cancelled__");
  expect_nothing_left("modpack-packproj-ver1");
}

// A pack file host that holds its answer until the test lets it go.
class HeldAnswer {
 public:
  // Runs on the server's side: it announces the request, then waits. The wait gives up the lock,
  // so wait_arrived and release can get in meanwhile. After two minutes the answer goes out
  // anyway, so a test that never releases cannot block the server for good.
  FakeResponse wait_and_answer(FakeResponse answer) {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::minutes(2), [this] { return released_; });
    return answer;
  }
  // Returns false when no request came within the limit. A request that arrived before this call
  // counts too, because the flag is looked at before any waiting.
  bool wait_arrived(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return arrived_; });
  }
  // May be called early or more than once. The flag stays set, so a request that comes after the
  // release is answered without waiting.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are read and written under the mutex and go from false to true once. An instance
  // therefore holds back requests until one release and cannot be armed again.
  bool arrived_ = false;
  bool released_ = false;
};

// A real launcher killed while a pack file is still on its way: the
// half-built profile is out of the player's list from the moment the version
// install made it, and the next start removes it with the work folder and
// leaves the player's other profiles alone.
TEST_F(ModpackInstallTest, AKillWhileAPackFileArrivesLeavesNoHalfBuiltProfile) {
  const std::string jar = fabric_jar("held");
  auto held = std::make_shared<HeldAnswer>();
  server.on("GET", "/files/held\\.jar", [held, jar](const RecordedRequest&) {
    return held->wait_and_answer(FakeResponse::text(jar));
  });
  // An ASSERT that fails leaves the test at once; the destructor then still lets the held request
  // go, so the server need not sit out the two-minute limit.
  struct Release {
    std::shared_ptr<HeldAnswer> held;
    ~Release() { held->release(); }
  } release{held};
  // A pack with a single file, built by hand because fabric_index adds others. While that file is
  // held, the pack cannot get past its downloads, whatever the version install does.
  const nlohmann::json index = {
      {"formatVersion", 1},
      {"game", "minecraft"},
      {"versionId", "1.0.0"},
      {"name", "Held Pack"},
      {"files",
       {{{"path", "mods/held.jar"},
         {"hashes", {{"sha1", sha1_hex(jar)}, {"sha512", sha512_hex(jar)}}},
         {"downloads", {server.url() + "/files/held.jar"}}}}},
      {"dependencies", {{"minecraft", "1.20.1"}, {"fabric-loader", kFabricVersion}}}};
  serve_pack(mrpack(index.dump()));
  // A second profile with a world of its own, in the same versions folder as the half-built one.
  // It shows that the clean-up picks its target by id and does not clear the folder.
  const auto other = add_start_profile("other", "vanilla");
  write_all(fs::path(other.install_dir) / "instance" / "saves" / "World" / "level.dat", "mine");
  const std::string id = "modpack-packproj-ver1";
  const fs::path half_built = data_dir_ / "minecraft" / "versions" / id;

  {
    // A process of its own, since a kill must end the launcher and not the test. The block ends
    // its life before the next launcher starts on the same data folder.
    HeadlessProcess launcher(root(), {});
    int call = 1;
    const std::string started = launcher.call(
        call++, "start_profile_mod_install",
        R"({"request":{"profile_id":"start","source":"modrinth","project_id":"PackProj","title":"Held Pack","description":"d","author":"a","content_type":"modpack","icon_url":null}})");
    ASSERT_NE(started.find(R"("ok")"), std::string::npos) << started;
    // From here on the pack is known to be waiting for its file, so what follows cannot be
    // overtaken by the install finishing.
    ASSERT_TRUE(held->wait_arrived(std::chrono::seconds(120)));
    // The version install's last report: the profile exists from here on.
    std::string status;
    // Polls for at least two minutes in all, 6,000 rounds with 20 ms of sleep each. An inactive
    // status means that the install ended early, so the test stops there instead of waiting out
    // the limit.
    for (int i = 0; i < 6000; ++i) {
      status = launcher.call(call++, "get_mod_install_status");
      if (status.find(R"("step":"Install complete")") != std::string::npos) break;
      ASSERT_EQ(status.find(R"("active":false)"), std::string::npos) << status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(status.find(R"("step":"Install complete")"), std::string::npos) << status;
    // The entry disappears a moment after the last report, not together with it, so the list is
    // polled. The test reads the launcher's file from outside while the launcher is running.
    ASSERT_TRUE(wait_until([&] { return !registered(id); }, std::chrono::seconds(30)))
        << "the half-built profile stays in installed_versions.json";
    // Proves that the version install did leave a profile on disk. Without this, finding no folder
    // after the next start would show nothing.
    ASSERT_TRUE(fs::exists(half_built / "fabric-profile.json"));
    ::kill(launcher.pid(), SIGKILL);
    // Waits until the killed process is really gone. The sweep removes a work folder only when its
    // writer no longer lives, so starting the next launcher too early could make it spare this
    // one.
    ASSERT_TRUE(launcher.wait_exit().has_value());
  }
  EXPECT_FALSE(registered(id));
  std::error_code ec;
  // The work folder and the half-built profile must both still be there after the kill; they are
  // what the next start has to find and remove.
  ASSERT_FALSE(fs::is_empty(data_dir_ / "tmp", ec));
  ASSERT_TRUE(fs::exists(half_built));

  HeadlessProcess next(root(), {});
  const std::string listed = next.call(1, "get_installed_versions");
  EXPECT_EQ(listed.find(id), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("other")"), std::string::npos) << listed;
  // The clean-up follows the first answer and comes before the second.
  EXPECT_NE(next.call(2, "get_launcher_meta").find(R"("ok")"), std::string::npos);
  EXPECT_FALSE(fs::exists(half_built));
  EXPECT_TRUE(fs::is_empty(data_dir_ / "tmp", ec));
  EXPECT_TRUE(registered("start"));
  EXPECT_TRUE(registered("other"));
  EXPECT_EQ(read_all(fs::path(other.install_dir) / "instance" / "saves" / "World" / "level.dat"),
            "mine");
  // Only its end is awaited: the sweep is what this test is about.
  EXPECT_TRUE(next.wait_exit().has_value());
}

// A CurseForge Forge pack: the real manifest form ("fileID"), the file batch
// and a required dependency resolved through the API, each file placed by
// its kind, overrides applied, the Forge installer run for the new profile.
TEST_F(ModpackInstallTest, CurseForgeForgePackPlacesEachFileByItsKind) {
  if (!jars_available()) return;
  serve_installer(kForgePath, installer_jar("ok", "1.20.1-forge-47.2.0", "1.20.1"), "sha256");
  // The pack is for Forge, so the install has to begin from a Forge profile. The request still
  // names "start"; the loader is judged by the profile passed along with it.
  start = add_start_profile("forge-start", "forge");

  std::map<std::uint64_t, std::string> bytes;
  // Registers the file on the CDN and returns its API entry. The CDN path splits the id by
  // thousands without padding: 5001 becomes files/5/1 and 4567890 becomes files/4567/890. The
  // entry's downloadUrl is null, so the launcher has to build that same path itself.
  auto cf_file = [&](std::uint64_t id, const std::string& name, const std::string& content,
                     std::vector<std::uint64_t> requires_mods = {}) {
    bytes[id] = content;
    server.on(
        "GET",
        "/cdn/files/" + std::to_string(id / 1000) + "/" + std::to_string(id % 1000) + "/" + name,
        FakeResponse::text(content));
    nlohmann::json deps = nlohmann::json::array();
    // Relation type 3 marks a required dependency in the CurseForge API. Mod 900 is not in the
    // manifest, so library.jar can reach the profile only by following this link.
    for (auto m : requires_mods) deps.push_back({{"modId", m}, {"relationType", 3}});
    return nlohmann::json{{"id", id},
                          {"displayName", name},
                          {"fileName", name},
                          {"releaseType", 1},
                          {"fileDate", "2024-01-01T00:00:00Z"},
                          {"downloadUrl", nullptr},
                          {"hashes", {{{"value", sha1_hex(content)}, {"algo", 1}}}},
                          {"gameVersions", {"1.20.1", "Forge"}},
                          {"dependencies", deps}};
  };
  const auto jar = fabric_jar("forgemod");
  // The API entries have no field for the kind of a file, so it has to be told from the file
  // itself: this archive holds a shaders folder, the next one a pack.mcmeta.
  const auto shader = make_zip({{"shaders/composite.fsh", "void main(){}"}});
  const auto textures = make_zip({{"pack.mcmeta", "{}"}, {"assets/minecraft/x.png", "png"}});
  const auto library = fabric_jar("library");
  nlohmann::json batch = nlohmann::json::array({cf_file(5001, "forgemod.jar", jar, {900}),
                                                cf_file(5002, "Shiny-Shaders.zip", shader),
                                                cf_file(5003, "Crisp-Textures.zip", textures)});
  server.on(
      "GET", "/v1/mods/900/files",
      FakeResponse::json(nlohmann::json{{"data", {cf_file(7001, "library.jar", library)}}}.dump()));
  server.on("POST", "/v1/mods/files", FakeResponse::json(nlohmann::json{{"data", batch}}.dump()));

  // The primary loader stands second on purpose: taking the first would give 47.1.0. The blank
  // author has to fall back to the request's, and file 5004 is not required, so it must not be
  // asked for.
  const nlohmann::json manifest = {{"minecraft",
                                    {{"version", "1.20.1"},
                                     {"modLoaders",
                                      {{{"id", "forge-47.1.0"}, {"primary", false}},
                                       {{"id", "forge-47.2.0"}, {"primary", true}}}}}},
                                   {"manifestType", "minecraftModpack"},
                                   {"manifestVersion", 1},
                                   {"name", "  Forge Pack "},
                                   {"version", "2.0"},
                                   {"author", "  "},
                                   {"files",
                                    {{{"projectID", 1}, {"fileID", 5001}, {"required", true}},
                                     {{"projectID", 2}, {"fileID", 5002}, {"required", true}},
                                     {{"projectID", 3}, {"fileID", 5003}, {"required", true}},
                                     {{"projectID", 4}, {"fileID", 5004}, {"required", false}}}},
                                   {"overrides", "overrides"}};
  const std::string archive =
      make_zip({{"manifest.json", manifest.dump()}, {"overrides/config/forge.toml", "x=1"}});
  // The pack's archive is a CurseForge file like the others, so the same helper serves it. Its id
  // becomes the last part of the profile id, cf-pack-12345-4567890.
  const nlohmann::json pack_file = cf_file(4567890, "Forge-Pack-2.0.zip", archive);
  server.on("GET", "/v1/mods/12345/files",
            FakeResponse::json(nlohmann::json{{"data", {pack_file}}}.dump()));

  auto entry = install(request("curseforge", "12345"));
  ASSERT_TRUE(entry) << entry.error();
  const auto active = storage::active_installed_version(data_dir_);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, "cf-pack-12345-4567890");
  EXPECT_EQ(active->display_name, "Forge Pack [1.20.1 Forge]");
  EXPECT_EQ(active->loader_version, "47.2.0");
  const fs::path instance = fs::path(active->install_dir) / "instance";
  EXPECT_EQ(read_all(instance / "mods" / "forgemod.jar"), jar);
  EXPECT_EQ(read_all(instance / "mods" / "library.jar"), library);
  EXPECT_EQ(read_all(instance / "shaderpacks" / "Shiny-Shaders.zip"), shader);
  EXPECT_EQ(read_all(instance / "resourcepacks" / "Crisp-Textures.zip"), textures);
  EXPECT_FALSE(fs::exists(instance / "mods" / "Shiny-Shaders.zip"));
  // This folder must not stay behind in the finished instance once the files have been placed by
  // their kind.
  EXPECT_FALSE(fs::exists(instance / ".velmora-pack-files"));
  EXPECT_EQ(read_all(instance / "config" / "forge.toml"), "x=1");
  EXPECT_EQ(read_all(instance / "modpacks" / "Forge-Pack-2.0.zip"), archive);
  EXPECT_EQ(entry->author, "req author");
  EXPECT_EQ(entry->id, "curseforge:12345:4567890");
  auto meta = mods::read_modpack_meta(active->install_dir);
  ASSERT_TRUE(meta);
  // For CurseForge the version id is the file id, while the version number comes from the
  // manifest's "version".
  EXPECT_EQ(meta->version_id, "4567890");
  EXPECT_EQ(meta->version_number, "2.0");
  EXPECT_EQ(meta->loader_id, "forge");
  // The batch asked for the required files only, as integers.
  bool posted = false;
  // Goes through what the server recorded, because the fake answers the batch whatever it is
  // asked. The exact body pins the key's spelling and the numbers without quotes; `posted` makes
  // the check fail when no such request was made.
  for (const auto& r : server.requests()) {
    if (r.method == "POST" && r.path == "/v1/mods/files") {
      posted = true;
      EXPECT_EQ(r.body, R"({"fileIds":[5001,5002,5003]})");
    }
  }
  EXPECT_TRUE(posted);
  // A CurseForge pack reports its files between 0.34 and 0.92, a range of its own beside the
  // Modrinth one. The upper bound has a little room for float rounding.
  EXPECT_TRUE(std::any_of(updates.begin(), updates.end(), [](const auto& u) {
    return u.step == "Downloading modpack file Crisp-Textures.zip" && u.progress >= 0.34f &&
           u.progress <= 0.9201f;
  }));

  auto again = install(request("curseforge", "12345"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This modpack is already installed.");
}

// A Fabric pack that ships its own Sodium under a name without the slug:
// the smart optimizer runs once the pack's files are in and finds it by the
// mod id inside the jar, so the profile never holds two copies of one mod.
TEST_F(ModpackInstallTest, PackOwnSodiumIsNotJoinedByASecondOne) {
  // Set before fabric_index, which keeps a jar it finds in the map. The pack thus ships mod0.jar
  // with the mod id sodium inside, and only reading the jar can reveal that.
  jars[0] = fabric_jar("sodium");
  serve_pack(mrpack(fabric_index(2).dump()));
  const std::string sodium = fabric_jar("sodium");
  server.on("GET", "/files/sodium-fabric-0.6.0.jar", FakeResponse::text(sodium));
  const nlohmann::json version = mod_version("sodium-v", "AANobbMI", "Sodium 0.6.0", "0.6.0",
                                             server.url() + "/files/sodium-fabric-0.6.0.jar",
                                             "sodium-fabric-0.6.0.jar", sodium);
  // The store can deliver a Sodium that fits, so its absence from the folder below is the
  // optimizer's decision and not the result of a failed lookup.
  server.on("GET", "/v2/project/sodium/version",
            FakeResponse::json(nlohmann::json::array({version}).dump()));
  auto entry = install(request());
  ASSERT_TRUE(entry) << entry.error();
  const fs::path dir = data_dir_ / "minecraft" / "versions" / "modpack-packproj-ver1";
  EXPECT_EQ(read_all(dir / "instance" / "mods" / "mod0.jar"), jars[0]);
  EXPECT_FALSE(fs::exists(dir / "instance" / "mods" / "sodium-fabric-0.6.0.jar"));
  const std::string state = read_all(mods::smart_optimization_state_path(dir));
  EXPECT_NE(state.find("Sodium already installed"), std::string::npos) << state;
  EXPECT_TRUE(std::any_of(updates.begin(), updates.end(), [](const auto& u) {
    return u.step == "Sodium already installed" && u.phase == "checking";
  }));
}

// With the optimizer on, each of its mods costs the pack one versions
// request at Modrinth: the lookups are made at once (the fake sees them all
// waiting together) and their answers are what the installs use.
TEST_F(ModpackInstallTest, OptimizerModsAreLookedUpOnceEachAndAllAtOnce) {
  serve_pack(mrpack(fabric_index(2).dump()));
  // The optimizer's choice depends on the threads and memory of the machine running the test.
  // Asking the same functions gives the list the install will use, where a fixed list would hold
  // on some machines only.
  const auto hw = mods::smart_hardware();
  const auto chosen = mods::pick_smart_optimizer_mods(hw.cpu_threads, hw.total_memory_mb);
  // Shared by the handlers of all lookups, which may run side by side, so each access takes the
  // mutex. `arrived` only grows, `in_flight` rises and falls, and `most_in_flight` keeps the
  // highest value reached.
  struct Lookups {
    std::mutex mutex;
    std::condition_variable all_in;
    std::map<std::string, int> per_slug;
    std::size_t arrived = 0, in_flight = 0, most_in_flight = 0;
  };
  auto lookups = std::make_shared<Lookups>();
  const std::size_t n = chosen.size();
  std::map<std::string, std::string> fabric_jars;
  for (const auto& m : chosen) {
    const std::string jar = fabric_jars[m.slug] = fabric_jar(m.mod_id);
    server.on("GET", "/files/" + m.slug + "\\.jar", FakeResponse::text(jar));
    const nlohmann::json version =
        mod_version(m.slug + "-v", m.slug + "-id", m.title + " 1.0", "1.0",
                    server.url() + "/files/" + m.slug + ".jar", m.slug + ".jar", jar);
    const std::string answer = nlohmann::json::array({version}).dump();
    const std::string slug = m.slug;
    server.on("GET", "/v2/project/" + slug + "/version",
              [lookups, answer, slug, n](const RecordedRequest&) {
                std::unique_lock lock(lookups->mutex);
                ++lookups->per_slug[slug];
                ++lookups->in_flight;
                lookups->most_in_flight = std::max(lookups->most_in_flight, lookups->in_flight);
                // The first n wait for each other: only lookups made at once
                // are all in flight together.
                if (++lookups->arrived <= n) {
                  lookups->all_in.notify_all();
                  lookups->all_in.wait_for(lock, std::chrono::seconds(20),
                                           [&] { return lookups->arrived >= n; });
                }
                --lookups->in_flight;
                return FakeResponse::json(answer);
              });
  }
  auto entry = install(request());
  ASSERT_TRUE(entry) << entry.error();
  const fs::path dir = data_dir_ / "minecraft" / "versions" / "modpack-packproj-ver1";
  const std::string state = read_all(mods::smart_optimization_state_path(dir));
  // A handler may still be finishing when the install returns, so the counters are read under the
  // lock as well.
  std::lock_guard lock(lookups->mutex);
  for (const auto& m : chosen) {
    // A slug that was never asked for reads as 0 through the map's [], so this catches a missing
    // lookup as well as a repeated one.
    EXPECT_EQ(lookups->per_slug[m.slug], 1) << m.slug;
    EXPECT_EQ(read_all(dir / "instance" / "mods" / (m.slug + ".jar")), fabric_jars[m.slug])
        << state;
  }
  EXPECT_EQ(lookups->most_in_flight, n);
}

// The optimizer's lookups and mods are fetched while the pack's own files
// still arrive: the fake holds a pack file until it has seen every lookup
// and every optimizer jar asked for. Once the pack's files are in, a mod the
// pack ships (Sodium, in a jar named without the slug) is left out, and the
// others are installed from what was fetched, without asking again.
TEST_F(ModpackInstallTest, OptimizerFetchesBesideThePackFilesAndAddsOnlyWhatThePackLacks) {
  jars[0] = fabric_jar("sodium");
  const nlohmann::json index = fabric_index(3);
  const auto hw = mods::smart_hardware();
  const auto chosen = mods::pick_smart_optimizer_mods(hw.cpu_threads, hw.total_memory_mb);
  // Counts requests per slug, lookups apart from jars, with a common total. The held pack file
  // waits on the condition variable until that total is high enough.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> lookups, jars;
    std::size_t total = 0;
  };
  auto seen = std::make_shared<Seen>();
  // The pointer to member picks which of the two maps to count in, so both kinds of handler share
  // one locked path. Each count wakes the waiting pack file to look at the total again.
  const auto count = [seen](std::map<std::string, int> Seen::*which, const std::string& slug) {
    std::lock_guard lock(seen->mutex);
    ++((*seen).*which)[slug];
    ++seen->total;
    seen->changed.notify_all();
  };
  std::map<std::string, std::string> optimizer_jars;
  for (const auto& m : chosen) {
    const std::string jar = optimizer_jars[m.slug] = fabric_jar(m.mod_id);
    const std::string slug = m.slug;
    // The prefix in the address keeps the optimizer's jars apart from the pack's own under /files.
    // The file name stays slug.jar, which is the name looked for in the mods folder.
    server.on("GET", "/files/opt-" + slug + "\\.jar", [count, jar, slug](const RecordedRequest&) {
      count(&Seen::jars, slug);
      return FakeResponse::text(jar);
    });
    const nlohmann::json version =
        mod_version(slug + "-v", slug + "-id", m.title + " 1.0", "1.0",
                    server.url() + "/files/opt-" + slug + ".jar", slug + ".jar", jar);
    const std::string answer = nlohmann::json::array({version}).dump();
    server.on("GET", "/v2/project/" + slug + "/version",
              [count, answer, slug](const RecordedRequest&) {
                count(&Seen::lookups, slug);
                return FakeResponse::json(answer);
              });
  }
  // A pack file held until every lookup and every optimizer jar was asked
  // for (bounded, so that an install that asks for none after the pack's
  // files still ends).
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  // One lookup and one jar for each chosen mod: five mods make 10 requests. Sodium is included,
  // because its jar is fetched before anyone can know that the pack ships it.
  const std::size_t wanted = 2 * chosen.size();
  const std::string held = jars[2];
  // Has to be registered after fabric_index, whose own route for this jar answers at once.
  // wait_for returns the state of the condition, so `overlapped` is false when the 20 seconds pass
  // first, and the jar is sent in either case.
  server.on("GET", "/files/mod2\\.jar", [seen, overlapped, wanted, held](const RecordedRequest&) {
    std::unique_lock lock(seen->mutex);
    *overlapped = seen->changed.wait_for(lock, std::chrono::seconds(20),
                                         [&] { return seen->total >= wanted; });
    return FakeResponse::text(held);
  });
  serve_pack(mrpack(index.dump()));

  auto entry = install(request());
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_TRUE(overlapped->load()) << "the optimizer waited for the pack's files";
  const fs::path dir = data_dir_ / "minecraft" / "versions" / "modpack-packproj-ver1";
  const fs::path mods_dir = dir / "instance" / "mods";
  EXPECT_EQ(read_all(mods_dir / "mod0.jar"), jars[0]);
  EXPECT_EQ(read_all(mods_dir / "mod2.jar"), held);
  EXPECT_FALSE(fs::exists(mods_dir / "sodium.jar"));
  const std::string state = read_all(mods::smart_optimization_state_path(dir));
  EXPECT_NE(state.find("Sodium already installed"), std::string::npos) << state;
  auto recorded = mods::load_profile_mods_state(dir);
  ASSERT_TRUE(recorded) << recorded.error();
  std::set<std::string> by_optimizer;
  // The author field marks what the optimizer installed. Going by it separates its mods from the
  // pack's own, which may be recorded in the same state.
  for (const auto& m : recorded->mods) {
    if (m.author == mods::kSmartOptimizerAuthor) by_optimizer.insert(m.project_id);
  }
  std::lock_guard lock(seen->mutex);
  for (const auto& m : chosen) {
    EXPECT_EQ(seen->lookups[m.slug], 1) << m.slug;
    EXPECT_EQ(seen->jars[m.slug], 1) << m.slug;
    // The two counts above hold for Sodium as well: looked up once and fetched once. The rest does
    // not, since its jar is dropped in favour of the pack's.
    if (m.slug == "sodium") continue;
    EXPECT_EQ(read_all(mods_dir / (m.slug + ".jar")), optimizer_jars[m.slug]) << state;
    EXPECT_TRUE(by_optimizer.contains(m.slug + "-id")) << m.slug;
  }
  EXPECT_FALSE(by_optimizer.contains("sodium-id"));
  // The fetched jar nobody needed went with the work folder.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(data_dir_ / "tmp", ec));
  // The player sees the optimizer's steps after the pack's overrides.
  const auto step_at = [&](const std::string& step) {
    // Gives the position of the first update with that step, or the size of the list when there is
    // none. The chain of comparisons below ends at the size, so it proves that all three steps are
    // present as well as their order.
    return std::find_if(updates.begin(), updates.end(),
                        [&](const auto& u) { return u.step == step; }) -
           updates.begin();
  };
  EXPECT_LT(step_at("Applying modpack overrides"), step_at("Installing smart FPS optimizations"));
  EXPECT_LT(step_at("Installing smart FPS optimizations"), step_at("Sodium already installed"));
  EXPECT_LT(step_at("Sodium already installed"), static_cast<long>(updates.size()));
}

// The optimizer's lookups run beside the pack's files, but a cancel does not
// wait for a store that does not answer: the install ends cancelled while a
// lookup is still held, and leaves nothing.
TEST_F(ModpackInstallTest, CancelDoesNotWaitForAnOptimizerLookupThatHangs) {
  serve_pack(mrpack(fabric_index(3).dump()));
  auto held = std::make_shared<HeldAnswer>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // `answered` is set only after the wait, so it tells whether the held request had got its answer
  // by the time the install returned.
  server.on("GET", "/v2/project/sodium/version", [held, answered](const RecordedRequest&) {
    auto answer = held->wait_and_answer(FakeResponse::json("[]"));
    *answered = true;
    return answer;
  });
  // Nothing in the test body releases the lookup, so this destructor does it, after the checks
  // have seen it still held.
  struct Release {
    std::shared_ptr<HeldAnswer> held;
    ~Release() { held->release(); }
  } release{held};
  // At the first report on a pack file it waits until the lookup has really reached the server and
  // only then cancels; a cancel before that would not show that a hanging lookup is left behind.
  // Later reports return at once.
  on_update = [this, held](const transfer::ProgressUpdate& u) {
    if (!u.step.starts_with("Downloading modpack file ") || control.cancelled->load()) return;
    ASSERT_TRUE(held->wait_arrived(std::chrono::seconds(30)));
    control.cancelled->store(true);
  };
  auto r = install(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "__velmora_transfer_cancelled__");
  EXPECT_FALSE(answered->load()) << "the install waited for the held lookup";
  expect_nothing_left("modpack-packproj-ver1");
}

// Adds Fabric packs from CurseForge with chosen file ids, so a test can set what the manifest asks
// for against what the API returns.
class CurseForgePackTest : public ModpackInstallTest {
 protected:
  nlohmann::json cf_file(std::uint64_t id, const std::string& name, const std::string& content,
                         bool with_sha1 = true) {
    server.on(
        "GET",
        "/cdn/files/" + std::to_string(id / 1000) + "/" + std::to_string(id % 1000) + "/" + name,
        FakeResponse::text(content));
    // Left empty, the list still is a valid answer; the file simply has nothing to be checked
    // against. Algo 1 is SHA-1 in the CurseForge API.
    nlohmann::json hashes = nlohmann::json::array();
    if (with_sha1) hashes.push_back({{"value", sha1_hex(content)}, {"algo", 1}});
    return nlohmann::json{{"id", id},
                          {"displayName", name},
                          {"fileName", name},
                          {"releaseType", 1},
                          {"fileDate", "2024-01-01T00:00:00Z"},
                          {"downloadUrl", nullptr},
                          {"hashes", hashes},
                          {"gameVersions", {"1.20.1", "Fabric"}},
                          {"dependencies", nlohmann::json::array()}};
  }

  // A Fabric pack naming `ids` as required files; the API answers `batch`.
  void serve_cf_pack(const std::vector<std::uint64_t>& ids, const nlohmann::json& batch) {
    // Project ids are just counted up from 1, so two files with one name belong to different
    // projects, as two separate mods would.
    nlohmann::json entries = nlohmann::json::array();
    std::uint64_t project = 1;
    for (auto id : ids)
      entries.push_back({{"projectID", project++}, {"fileID", id}, {"required", true}});
    // The loader is one string with its version after the dash, the form that
    // curseforge_pack_loader takes apart.
    const nlohmann::json manifest = {
        {"minecraft",
         {{"version", "1.20.1"},
          {"modLoaders", {{{"id", std::string("fabric-") + kFabricVersion}, {"primary", true}}}}}},
        {"manifestType", "minecraftModpack"},
        {"manifestVersion", 1},
        {"name", "Fabric Pack"},
        {"version", "1.0"},
        {"author", "a"},
        {"files", entries},
        {"overrides", "overrides"}};
    const std::string archive =
        make_zip({{"manifest.json", manifest.dump()}, {"overrides/config/x.txt", "x"}});
    server.on(
        "GET", "/v1/mods/12345/files",
        FakeResponse::json(
            nlohmann::json{{"data", {cf_file(4567890, "Fabric-Pack-1.0.zip", archive)}}}.dump()));
    // The answer is fixed and does not depend on the ids in the request, which is how a test plays
    // an API that no longer returns some of them.
    server.on("POST", "/v1/mods/files", FakeResponse::json(nlohmann::json{{"data", batch}}.dump()));
  }
};

// Two files of one name both arrive: the second under its file id.
TEST_F(CurseForgePackTest, SameFileNameTwiceKeepsBoth) {
  const auto a = fabric_jar("first"), b = fabric_jar("second");
  // The file first in the manifest keeps its plain name; the second gets its id in front and
  // becomes 6002-util.jar. Without that, one jar would overwrite the other.
  serve_cf_pack({6001, 6002}, {cf_file(6001, "util.jar", a), cf_file(6002, "util.jar", b)});
  auto entry = install(request("curseforge", "12345"));
  ASSERT_TRUE(entry) << entry.error();
  const fs::path mods_dir =
      data_dir_ / "minecraft" / "versions" / "cf-pack-12345-4567890" / "instance" / "mods";
  EXPECT_EQ(read_all(mods_dir / "util.jar"), a);
  EXPECT_EQ(read_all(mods_dir / "6002-util.jar"), b);
}

// Failures of the file list end the install with nothing left: a required
// file the API no longer returns (named by its id), a file without SHA-1.
TEST_F(CurseForgePackTest, MissingOrUncheckableFilesFailTheWholePack) {
  // `batch` is a function because building it registers the CDN routes on the server. `error` is
  // the full text, compared whole and not in part.
  struct Case {
    const char* label;
    std::vector<std::uint64_t> ids;
    std::function<nlohmann::json()> batch;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"two required files gone",
       {6001, 6002, 6003},
       [this] { return nlohmann::json::array({this->cf_file(6002, "b.jar", fabric_jar("b"))}); },
       "CurseForge no longer provides these required modpack files: 6001, 6003."},
      {"file without SHA-1",
       {6001},
       [this] {
         return nlohmann::json::array({this->cf_file(6001, "a.jar", fabric_jar("a"), false)});
       },
       "The modpack file a.jar has no SHA-1 digest to check it against."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    serve_cf_pack(c.ids, c.batch());
    auto r = install(request("curseforge", "12345"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    expect_nothing_left("cf-pack-12345-4567890");
  }
}

TEST(ModpackProgress, VersionInstallerReportsAreMappedAndStayActive) {
  const std::tuple<float, float, float> cases[] = {{0.0f, 0.34f, 0.42f},
                                                   {1.0f, 0.62f, 0.76f},
                                                   {0.5f, 0.48f, 0.59f},
                                                   {7.0f, 0.62f, 0.76f},
                                                   {-1.0f, 0.34f, 0.42f}};
  for (const auto& [p, cf, mr] : cases) {
    // The installer's closing report is used as input because it is the one that must not pass
    // unchanged: its phase has to become "installing", while step and byte count go through as
    // they are.
    transfer::ProgressUpdate u{"completed", "Ready to launch", p, 5, std::nullopt};
    const auto a = mods::curseforge_pack_version_progress(u);
    const auto b = mods::modrinth_pack_version_progress(u);
    EXPECT_FLOAT_EQ(a.progress, cf) << p;
    EXPECT_FLOAT_EQ(b.progress, mr) << p;
    EXPECT_EQ(a.phase, "installing");
    EXPECT_EQ(b.step, "Ready to launch");
    EXPECT_EQ(b.downloaded_bytes, 5u);
  }
}

TEST(CurseForgeManifest, FileIdKeysAndLoaders) {
  auto real = json::from_text<mods::CurseForgeManifestFile>(
      R"({"projectID":1,"fileID":2,"required":true})");
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(real->file_id, 2u);
  EXPECT_EQ(real->project_id, 1u);
  // The second spelling is accepted as well, and the project id may be left out, which this text
  // does.
  EXPECT_EQ(
      json::from_text<mods::CurseForgeManifestFile>(R"({"fileId":3,"required":false})")->file_id,
      3u);
  // Both spellings fill one field, so giving both is a repeat even with equal values. The error
  // names the field by its fileID spelling, as does the one for a missing field.
  EXPECT_NE(
      json::from_text<mods::CurseForgeManifestFile>(R"({"fileID":2,"fileId":2,"required":true})")
          .error()
          .find("duplicate field `fileID`"),
      std::string::npos);
  EXPECT_NE(json::from_text<mods::CurseForgeManifestFile>(R"({"projectID":1,"required":true})")
                .error()
                .find("missing field `fileID`"),
            std::string::npos);

  // Pastes the loader list in as text between fixed parts, so a case states only what varies and
  // the rest of the manifest stays valid.
  auto manifest = [](const std::string& loaders) {
    return json::from_text<mods::CurseForgeManifest>(
        R"({"minecraft":{"version":"1.20.1","modLoaders":)" + loaders +
        R"(},"name":"P","version":"1","author":"a","files":[]})");
  };
  // The primary entry wins over the order, and without one the first is taken. The name is
  // lower-cased and parted from the version at the dash: NeoForge-20.4.80 gives neoforge and
  // 20.4.80. An empty list, or an id with no version, gives no loader.
  const std::pair<const char*, std::optional<std::pair<std::string, std::string>>> cases[] = {
      {R"([{"id":"forge-47.1.0","primary":false},{"id":"forge-47.2.0","primary":true}])",
       std::pair{"forge", "47.2.0"}},
      {R"([{"id":"forge-47.1.0","primary":false},{"id":"forge-47.2.0","primary":false}])",
       std::pair{"forge", "47.1.0"}},
      {R"([{"id":"NeoForge-20.4.80","primary":true}])", std::pair{"neoforge", "20.4.80"}},
      {R"([])", std::nullopt},
      {R"([{"id":"forge","primary":true}])", std::nullopt},
  };
  for (const auto& [loaders, want] : cases) {
    auto m = manifest(loaders);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(mods::curseforge_pack_loader(*m), want) << loaders;
  }
}

}  // namespace
}  // namespace velmora::testing
