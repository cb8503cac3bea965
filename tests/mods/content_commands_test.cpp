// The content manager's commands: listing with the rescan, toggling,
// removal, updates, search requests and the source options.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "content_fixture.hpp"
#include "core/app_handle.hpp"
#include "mods/content_search.hpp"
#include "mods/cosmetics_mod.hpp"
#include "mods/mod_install_status.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Calls the content commands by name with JSON arguments, then checks the reply, the files in the
// profile's folders and the saved mods state against each other. A fake server plays the stores,
// and tests swap its answers midway to bring in a newer build, an error or a slow download. Files
// placed by hand get their ids from a rescan, which both listing and toggling run; entries saved
// directly need a matching file to survive it. Installs run as jobs, so tests wait for completion
// before they go on.
class ContentCommandsTest : public ContentTest {};

// A failed call is recorded without stopping the test and gives a null value. The ordered type
// keeps the keys as they were sent, so dump() can be compared as exact text. Some tests drop the
// result and use this only to require success.
nlohmann::ordered_json answer(const CallOutcome& r) {
  EXPECT_TRUE(r.ok) << r.text;
  return r.ok ? nlohmann::ordered_json::parse(r.text) : nlohmann::ordered_json();
}

TEST_F(ContentCommandsTest, ListingPicksUpFilesAddedAndDeletedByHand) {
  const auto p = add_profile("fab");
  // The id keeps the file name unchanged behind its prefix, while the title loses the extension
  // and has its underscore and dash turned into spaces: Fancy_Mod-1.2.jar becomes "Fancy Mod 1.2".
  write_all(folder(p, "mods") / "Fancy_Mod-1.2.jar", "x");
  write_all(folder(p, "mods-disabled") / "Off.jar", "x");
  // The padded, capitalised " Mod " is accepted as "mod". Only case and outer spaces are forgiven:
  // the plural "mods" is refused at the end of this test.
  auto list =
      answer(call("get_profile_installed_mods", R"({"profileId":"fab","contentType":" Mod "})"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "local:mod:Fancy_Mod-1.2.jar");
  EXPECT_EQ(list[0]["title"], "Fancy Mod 1.2");
  EXPECT_EQ(list[0]["enabled"], true);
  EXPECT_EQ(list[1]["enabled"], false);
  // Listing one content type is enough for the folders of all four types, enabled and disabled, to
  // be present.
  for (const char* f :
       {"mods", "mods-disabled", "shaderpacks", "shaderpacks-disabled", "resourcepacks",
        "resourcepacks-disabled", "modpacks", "modpacks-disabled"}) {
    EXPECT_TRUE(fs::is_directory(folder(p, f))) << f;
  }
  fs::remove(folder(p, "mods") / "Fancy_Mod-1.2.jar");
  list = answer(call("get_profile_installed_mods", R"({"profileId":"fab","contentType":"mod"})"));
  ASSERT_EQ(list.size(), 1u);
  // The entry of the deleted file is gone from the saved state as well, not just left out of the
  // reply.
  EXPECT_EQ(stored(p).size(), 1u);

  EXPECT_EQ(call("get_profile_installed_mods", R"({"profileId":"fab","contentType":"mods"})").text,
            "Unsupported content type.");
  EXPECT_EQ(call("get_profile_installed_mods", R"({"profileId":"nope","contentType":"mod"})").text,
            "Installed version not found.");
}

TEST_F(ContentCommandsTest, ToggleMovesTheFileToItsTwinAndBack) {
  const auto p = add_profile("fab");
  write_all(folder(p, "mods") / "a.jar", "x");
  answer(call("get_profile_installed_mods", R"({"profileId":"fab","contentType":"mod"})"));
  auto off = answer(call("toggle_profile_mod",
                         R"({"profileId":"fab","modId":"local:mod:a.jar","enabled":false})"));
  EXPECT_EQ(off["enabled"], false);
  EXPECT_TRUE(fs::exists(folder(p, "mods-disabled") / "a.jar"));
  EXPECT_FALSE(fs::exists(folder(p, "mods") / "a.jar"));
  // Same state again: answered unchanged, nothing moves.
  answer(call("toggle_profile_mod",
              R"({"profileId":"fab","modId":"local:mod:a.jar","enabled":false})"));
  // The id is built from the file name and not from the folder, so it survives the move and the
  // same id turns the mod back on.
  auto on = answer(call("toggle_profile_mod",
                        R"({"profileId":"fab","modId":"local:mod:a.jar","enabled":true})"));
  EXPECT_EQ(on["enabled"], true);
  EXPECT_TRUE(fs::exists(folder(p, "mods") / "a.jar"));

  ASSERT_TRUE(call("remove_profile_mod", R"({"profileId":"fab","modId":"local:mod:a.jar"})").ok);
  EXPECT_FALSE(fs::exists(folder(p, "mods") / "a.jar"));
  // Removal has to drop the saved entry together with the file.
  EXPECT_TRUE(stored(p).empty());
}

TEST_F(ContentCommandsTest, RefusalsOfToggleAndRemove) {
  const auto p = add_profile("fab");
  write_all(folder(p, "mods") / "b.jar", "x");
  write_all(folder(p, "mods-disabled") / "b.jar", "other");  // the conflict
  write_all(folder(p, "modpacks") / "pack.mrpack", "x");
  mods::InstalledMod cosmetics =
      mods::untracked_content_entry("velmora-cosmetics-fabric.jar", true, "mod");
  cosmetics.id = "builtin:mod:velmora-cosmetics";
  cosmetics.project_id = "velmora-cosmetics";
  write_all(folder(p, "mods") / "velmora-cosmetics-fabric.jar", "x");
  // Only the cosmetics entry is saved here. The b.jar and pack.mrpack files are left for the
  // rescan to find, and the cosmetics jar written above keeps this entry from being dropped as
  // missing.
  ASSERT_TRUE(mods::save_profile_mods_state(p.install_dir, {cosmetics}).has_value());

  // The cases share one profile and run in order, which works because a refusal changes nothing.
  // The cosmetics toggle asks for enabled true, the state it already has, and is still refused:
  // the rule for required mods applies before an unchanged state is accepted.
  struct Case {
    const char* cmd;
    std::string args;
    const char* text;
  } cases[] = {
      {"toggle_profile_mod", R"({"profileId":"fab","modId":"nope","enabled":false})",
       "Installed mod was not found."},
      {"remove_profile_mod", R"({"profileId":"fab","modId":"nope"})",
       "Installed mod was not found."},
      {"toggle_profile_mod",
       R"({"profileId":"fab","modId":"local:modpack:pack.mrpack","enabled":false})",
       "Modpack profiles are managed from the versions library."},
      {"remove_profile_mod", R"({"profileId":"fab","modId":"local:modpack:pack.mrpack"})",
       "Delete the installed version card to remove this modpack profile."},
      {"toggle_profile_mod",
       R"({"profileId":"fab","modId":"builtin:mod:velmora-cosmetics","enabled":true})",
       "Velmora Cosmetics is a launcher-managed required mod and cannot be disabled."},
      {"remove_profile_mod", R"({"profileId":"fab","modId":"builtin:mod:velmora-cosmetics"})",
       "Velmora Cosmetics is a launcher-managed required mod and cannot be removed."},
      {"toggle_profile_mod", R"({"profileId":"fab","modId":"local:mod:b.jar","enabled":false})",
       "A conflicting mod file already exists in the target folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = call(c.cmd, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.text);
  }
  // The two files hold different text, so an overwrite or a swap would show here even though both
  // names still exist.
  EXPECT_EQ(read_all(folder(p, "mods") / "b.jar"), "x");
  EXPECT_EQ(read_all(folder(p, "mods-disabled") / "b.jar"), "other");
}

TEST_F(ContentCommandsTest, MissingFileAndPlantedPathsTouchNothingElsewhere) {
  const auto p = add_profile("fab");
  write_all(folder(p, "mods") / "c.jar", "x");
  answer(call("get_profile_installed_mods", R"({"profileId":"fab","contentType":"mod"})"));
  // The toggle's own rescan sees the file gone and drops the entry.
  fs::remove(folder(p, "mods") / "c.jar");
  EXPECT_EQ(
      call("toggle_profile_mod", R"({"profileId":"fab","modId":"local:mod:c.jar","enabled":false})")
          .text,
      "Installed mod was not found.");

  // An entry planted with a path outside its folder binds to nothing.
  const fs::path victim = fs::path(p.install_dir) / "victim.txt";
  write_all(victim, "keep me");
  mods::InstalledMod planted = mods::untracked_content_entry("x", true, "mod");
  planted.id = "modrinth:evil:1";
  planted.file_name = "../../victim.txt";
  ASSERT_TRUE(mods::save_profile_mods_state(p.install_dir, {planted}).has_value());
  EXPECT_EQ(call("remove_profile_mod", R"({"profileId":"fab","modId":"modrinth:evil:1"})").text,
            "Installed mod was not found.");
  // The refusal text alone would not prove that the file was left in place, so its content is read
  // back.
  EXPECT_EQ(read_all(victim), "keep me");
}

TEST_F(ContentCommandsTest, UpdateReplacesOutdatedJarsAndSummarises) {
  const auto p = add_profile("fab");
  fakes.add_modrinth_versions(
      "lamps",
      nlohmann::json::array({fakes.modrinth_version("lamps", "v1", "Lamps 1", "2024-01-01")}));
  fakes.add_modrinth_versions(
      "stone",
      nlohmann::json::array({fakes.modrinth_version("stone", "s1", "Stone 1", "2024-01-01")}));
  // The third mod comes from the other store, so one update run has to check entries from both.
  fakes.add_curseforge_project(fakes.curseforge_project(700, "Crates", "crates"),
                               {fakes.curseforge_file(700, 7001, "crates-1.jar")});
  for (auto [source, id, title] :
       {std::tuple{"modrinth", "lamps", "Lamps"}, std::tuple{"modrinth", "stone", "Stone"},
        std::tuple{"curseforge", "700", "Crates"}}) {
    ASSERT_TRUE(call("start_profile_mod_install", install_request("fab", source, id, title)).ok);
    ASSERT_EQ(wait_for_job().phase, "completed");
  }
  // Stone is switched off before any update so that the later run can show where the new jar of a
  // disabled mod goes.
  ASSERT_TRUE(call("toggle_profile_mod",
                   R"({"profileId":"fab","modId":"modrinth:stone:s1","enabled":false})")
                  .ok);

  // Up to date: the Part's texts.
  auto summary =
      answer(call("update_profile_installed_mods", R"({"profileId":"fab","contentType":"mod"})"));
  // The exact text also fixes the key order and the empty lists. With no newer build, all three
  // checked mods count as skipped.
  EXPECT_EQ(
      summary.dump(),
      R"({"checked":3,"updated":0,"skipped":3,"failed":0,"updated_titles":[],"failures":[]})");
  auto status = app->states().mod_install->status->snapshot();
  EXPECT_EQ(status->step, "All installed mods are already up to date");
  // The newest notification is at the front, which the later checks in this test depend on too.
  EXPECT_EQ(notifications().front().message, "All installed mods are already up to date.");

  // Newer builds: a disabled one stays disabled; one check fails.
  fakes.add_modrinth_versions(
      "lamps",
      nlohmann::json::array({fakes.modrinth_version("lamps", "v2", "Lamps 2", "2024-06-01")}));
  fakes.add_modrinth_versions(
      "stone",
      nlohmann::json::array({fakes.modrinth_version("stone", "s2", "Stone 2", "2024-06-01")}));
  // Only the file lookup of project 700 fails. That mod is counted as failed while the run carries
  // on with the rest: 3 checked, 2 updated, 1 failed.
  fakes.server.on("GET", "/v1/mods/700/files", FakeResponse::json("{}", 500));
  summary =
      answer(call("update_profile_installed_mods", R"({"profileId":"fab","contentType":"mod"})"));
  EXPECT_EQ(summary["checked"], 3);
  EXPECT_EQ(summary["updated"], 2);
  EXPECT_EQ(summary["failed"], 1);
  EXPECT_EQ(summary["updated_titles"], nlohmann::ordered_json({"Lamps", "Stone"}));
  ASSERT_EQ(summary["failures"].size(), 1u);
  EXPECT_TRUE(summary["failures"][0].get<std::string>().starts_with(
      "Crates: HTTP status server error (500"));
  // The failed mod keeps its old jar, and lamps-v2.jar has replaced the first Lamps build instead
  // of landing beside it.
  EXPECT_EQ(files_in(folder(p, "mods")),
            (std::vector<std::string>{"crates-1.jar", "lamps-v2.jar"}));
  EXPECT_EQ(files_in(folder(p, "mods-disabled")), std::vector<std::string>{"stone-s2.jar"});
  status = app->states().mod_install->status->snapshot();
  // A single failure makes the final phase "error", even though two mods were updated.
  EXPECT_EQ(status->phase, "error");
  EXPECT_EQ(status->step, "Updated 2 mods, 1 failed");
  EXPECT_EQ(notifications().front().title, "Mod update completed with errors");
  // The version is part of the id, so an update changes it: modrinth:lamps:v1 is now
  // modrinth:lamps:v2, and an id kept from before the update no longer names the entry.
  std::set<std::string> ids;
  for (const auto& e : stored(p)) ids.insert(e.id);
  EXPECT_TRUE(ids.contains("modrinth:lamps:v2"));
  EXPECT_TRUE(ids.contains("modrinth:stone:s2"));

  EXPECT_EQ(
      call("update_profile_installed_mods", R"({"profileId":"fab","contentType":" Modpack "})")
          .text,
      "Modpack profiles are updated from the versions library.");
  // This refusal also posts a failure notification, besides returning its text.
  EXPECT_EQ(notifications().front().title, "Mod update failed");
}

// A file of the same name in the other folder is not the listed item: a
// removal and an update replace only the file the entry lists.
TEST_F(ContentCommandsTest, RemoveAndUpdateTouchOnlyTheListedFile) {
  const auto p = add_profile("fab");
  for (const char* project : {"lamps", "stone"}) {
    // The version id is the project name plus "1", and the installed file is named after project
    // and version, which gives lamps-lamps1.jar and stone-stone1.jar below.
    fakes.add_modrinth_versions(
        project, nlohmann::json::array({fakes.modrinth_version(project, std::string(project) + "1",
                                                               project, "2024-01-01")}));
    ASSERT_TRUE(
        call("start_profile_mod_install", install_request("fab", "modrinth", project, project)).ok);
    ASSERT_EQ(wait_for_job().phase, "completed");
  }
  // The player's own copies under the same names in the disabled folder.
  write_all(folder(p, "mods-disabled") / "lamps-lamps1.jar", "player's lamps");
  write_all(folder(p, "mods-disabled") / "stone-stone1.jar", "player's stone");

  ASSERT_TRUE(
      call("remove_profile_mod", R"({"profileId":"fab","modId":"modrinth:lamps:lamps1"})").ok);
  EXPECT_FALSE(fs::exists(folder(p, "mods") / "lamps-lamps1.jar"));
  EXPECT_EQ(read_all(folder(p, "mods-disabled") / "lamps-lamps1.jar"), "player's lamps");

  fakes.add_modrinth_versions(
      "stone",
      nlohmann::json::array({fakes.modrinth_version("stone", "stone2", "stone", "2024-06-01")}));
  auto summary =
      answer(call("update_profile_installed_mods", R"({"profileId":"fab","contentType":"mod"})"));
  EXPECT_EQ(summary["updated"], 1);
  // The old stone jar is gone from the enabled folder, while the file of the same name in the
  // disabled folder keeps the player's text.
  EXPECT_EQ(files_in(folder(p, "mods")), std::vector<std::string>{"stone-stone2.jar"});
  EXPECT_EQ(read_all(folder(p, "mods-disabled") / "stone-stone1.jar"), "player's stone");
  EXPECT_EQ(read_all(folder(p, "mods-disabled") / "lamps-lamps1.jar"), "player's lamps");
}

TEST_F(ContentCommandsTest, UpdateLooksUpAheadYetHandlesTheListInOrder) {
  // Six mods, each with a newer build; the store answers the first lookup
  // last. Lookups overlap (at most four at once), while the files are still
  // fetched and summed up in list order.
  const auto p = add_profile("fab");
  std::vector<mods::InstalledMod> entries;
  std::map<std::string, std::pair<int, std::string>> answers;  // project -> (delay, body)
  for (int i = 0; i < 6; ++i) {
    const std::string project = "m" + std::to_string(i);
    // The old jar must exist on disk, or the rescan would drop the entry before the update looks
    // at it.
    write_all(folder(p, "mods") / (project + "-old.jar"), fabric_jar(project));
    mods::InstalledMod m = mods::untracked_content_entry(project + "-old.jar", true, "mod");
    m.id = "modrinth:" + project + ":old";
    m.project_id = project;
    m.version_id = "old";
    m.source = "modrinth";
    m.title = "Mod " + std::to_string(i);
    entries.push_back(m);
    // The delay in milliseconds falls along the list: m0 waits 240, m1 200, and m5 only 40.
    // Lookups that overlap therefore tend to finish in the reverse of list order, which would
    // expose code that handles mods as their answers arrive.
    answers[project] = {
        (6 - i) * 40,
        nlohmann::json::array({fakes.modrinth_version(project, "new", m.title, "2024-06-01")})
            .dump()};
  }
  ASSERT_TRUE(mods::save_profile_mods_state(p.install_dir, entries));
  std::atomic<int> in_flight{0}, most{0};
  // Overlapping lookups can run this handler at the same time, so the counters are atomic. The
  // answers map is filled beforehand and only read here, so it needs no lock.
  fakes.server.on("GET", "/v2/project/([^/]+)/version", [&](const RecordedRequest& r) {
    // Cuts the project out of the path: 12 characters of "/v2/project/" in front and 8 of
    // "/version" behind. For "/v2/project/m3/version", 22 characters long, that leaves 2, "m3".
    const std::string project = r.path.substr(12, r.path.size() - 12 - 8);
    const int now = ++in_flight;
    // Raises the recorded peak to this count unless a higher one is already stored. A failed
    // exchange reloads seen, so the loop compares again with the current value and a smaller count
    // cannot overwrite a larger one.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(answers.at(project).first));
    // The count drops only after the sleep, so a lookup is counted as running for the whole of its
    // delay.
    --in_flight;
    return FakeResponse::json(answers.at(project).second);
  });
  fakes.server.clear_requests();

  auto summary =
      answer(call("update_profile_installed_mods", R"({"profileId":"fab","contentType":"mod"})"));
  EXPECT_EQ(summary["updated"], 6);
  EXPECT_EQ(summary["updated_titles"],
            nlohmann::ordered_json({"Mod 0", "Mod 1", "Mod 2", "Mod 3", "Mod 4", "Mod 5"}));
  // At least two at once proves that lookups overlap, and at most four proves the cap.
  EXPECT_GE(most.load(), 2);
  EXPECT_LE(most.load(), 4);
  std::vector<std::string> fetched;
  for (const auto& r : fakes.server.requests()) {
    // Only downloads are compared, because the order in which overlapping lookups reach the server
    // is not fixed.
    if (r.path.starts_with("/cdn/")) fetched.push_back(r.path);
  }
  std::vector<std::string> in_order;
  for (int i = 0; i < 6; ++i)
    in_order.push_back("/cdn/data/m" + std::to_string(i) + "/new/file.jar");
  EXPECT_EQ(fetched, in_order);
  // Six files, not twelve: the new builds replaced the old jars.
  EXPECT_EQ(files_in(folder(p, "mods")).size(), 6u);
}

TEST_F(ContentCommandsTest, SearchSendsThePartsRequestsAndRanksWithInstalledMarks) {
  const auto p = add_profile("fab", "fabric", "1.20.1");
  fakes.add_curseforge_project(fakes.curseforge_project(11, "Quick Lamps", "quick-lamps"), {});
  fakes.add_curseforge_project(fakes.curseforge_project(12, "Lamps Galore", "lamps-galore"), {});
  write_all(folder(p, "mods") / "x.jar", "x");
  // The installed mark has to come from the project id and source. The file name and title of this
  // entry have nothing in common with "Lamps Galore".
  mods::InstalledMod mine = mods::untracked_content_entry("x.jar", true, "mod");
  mine.project_id = "12";
  mine.source = "curseforge";
  ASSERT_TRUE(mods::save_profile_mods_state(p.install_dir, {mine}).has_value());

  fakes.server.clear_requests();
  auto hits = answer(call(
      "search_profile_mods",
      R"({"profileId":"fab","source":"curseforge","query":"Quick Lamps","contentType":"mod"})"));
  std::vector<std::string> queries;
  for (const auto& r : fakes.server.requests()) {
    if (r.path == "/v1/mods/search") queries.push_back(r.query);
  }
  const std::string tail = "&gameVersion=1.20.1&modLoaderType=4";
  // One CurseForge search becomes four requests: the text as typed, the text in lower case without
  // spaces, then the dashed and the joined form as a slug. Each carries the profile's game version
  // and loader.
  EXPECT_EQ(queries, (std::vector<std::string>{
                         "gameId=432&classId=6&pageSize=50&searchFilter=Quick+Lamps" + tail,
                         "gameId=432&classId=6&pageSize=50&searchFilter=quicklamps" + tail,
                         "gameId=432&classId=6&pageSize=50&slug=quick-lamps" + tail,
                         "gameId=432&classId=6&pageSize=50&slug=quicklamps" + tail}));
  ASSERT_EQ(hits.size(), 2u);
  // The title equal to the query ranks ahead of the one that shares just a word with it.
  EXPECT_EQ(hits[0]["title"], "Quick Lamps");
  EXPECT_EQ(hits[1]["installed"], true);
  EXPECT_EQ(hits[0]["followers"], 0);

  fakes.server.clear_requests();
  fakes.set_modrinth_search(
      nlohmann::json::parse(R"({"hits":[],"offset":0,"limit":24,"total_hits":0})"));
  answer(
      call("search_profile_mods",
           R"({"profileId":"fab","source":"modrinth","query":"Quick Lamps","contentType":"mod"})"));
  queries.clear();
  // The path is not filtered here, so this also shows that the search sends the store nothing
  // beyond these two requests.
  for (const auto& r : fakes.server.requests()) queries.push_back(r.query);
  // The facets are percent-encoded JSON that limits the results by project type, game version and
  // loader.
  const std::string facets =
      "&limit=24&facets=%5B%5B%22project_type%3Amod%22%5D%2C%5B%22versions%3A1.20.1%22%5D%2C%5B%"
      "22categories%3Afabric%22%5D%5D";
  EXPECT_EQ(queries, (std::vector<std::string>{"query=Quick+Lamps&index=relevance" + facets,
                                               "query=quicklamps&index=relevance" + facets}));

  auto options = answer(call("get_content_source_options"));
  EXPECT_EQ(
      options.dump(),
      R"([{"id":"modrinth","label":"Modrinth","description":"Live now","enabled":true},)"
      R"({"id":"curseforge","label":"CurseForge","description":"Live with API key","enabled":true}])");
  // A key made of spaces counts as no key. The running app sees the change, so the setting is not
  // fixed at startup.
  set_env("VELMORA_CURSEFORGE_API_KEY", "   ");
  options = answer(call("get_content_source_options"));
  EXPECT_EQ(options[1]["description"], "Add VELMORA_CURSEFORGE_API_KEY");
  EXPECT_EQ(options[1]["enabled"], false);
  EXPECT_EQ(call("search_profile_mods",
                 R"({"profileId":"fab","source":"curseforge","query":"x","contentType":"mod"})")
                .text,
            "CurseForge is not configured for this launcher build.");
}

TEST_F(ContentCommandsTest, BlankSearchKeepsTheStoresOwnOrder) {
  add_profile("fab");
  // A blank query lists the store's own order (by downloads), not the ids'.
  nlohmann::json blank = {{"hits", nlohmann::json::array()}, {"offset", 0}, {"limit", 24}};
  const nlohmann::json hit = {{"slug", "x"},         {"title", "Same Title"},
                              {"description", "d"},  {"categories", nlohmann::json::array()},
                              {"author", "a"},       {"follows", 1},
                              {"icon_url", nullptr}, {"latest_version", "v"}};
  // Title and follows are the same for all three, so neither can decide the order. Sorting by id
  // would give aaMiddle, mmRare, zzPopular, which differs from the expected order.
  for (const auto& [id, downloads] : std::vector<std::pair<std::string, int>>{
           {"zzPopular", 900}, {"aaMiddle", 500}, {"mmRare", 10}}) {
    nlohmann::json h = hit;
    h["project_id"] = id;
    h["slug"] = id;
    h["downloads"] = downloads;
    blank["hits"].push_back(h);
  }
  fakes.set_modrinth_search(blank);
  auto listed =
      answer(call("search_profile_mods",
                  R"({"profileId":"fab","source":"modrinth","query":"  ","contentType":"mod"})"));
  std::vector<std::string> order;
  for (const auto& h : listed) order.push_back(h["project_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"zzPopular", "aaMiddle", "mmRare"}));
}

TEST_F(ContentCommandsTest, SearchOfRealModrinthAnswerAndAFailingSecondRequest) {
  add_profile("fab");
  std::ifstream in(std::string(VELMORA_SHARED_FIXTURES) + "/peer-content/mr-search-chunky.json");
  // The parser throws when the fixture cannot be read, so a missing file fails the test here and
  // not as an empty result.
  fakes.set_modrinth_search(nlohmann::json::parse(in));
  auto hits = answer(
      call("search_profile_mods",
           R"({"profileId":"fab","source":"modrinth","query":"chunky","contentType":"mod"})"));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["slug"], "chunky");
  EXPECT_EQ(hits[0]["source"], "modrinth");

  // Quick Lamps sends two requests; the second fails, so the search does.
  int n = 0;
  // The first request gets a valid empty answer, so the error can only come from the second.
  // Results already received are not returned as a partial success.
  fakes.server.on("GET", "/v2/search", [&n](const RecordedRequest&) {
    return ++n == 1 ? FakeResponse::json(R"({"hits":[]})") : FakeResponse::json("oops", 429);
  });
  auto failed =
      call("search_profile_mods",
           R"({"profileId":"fab","source":"modrinth","query":"Quick Lamps","contentType":"mod"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.text.starts_with("HTTP status client error (429 Too Many Requests) for url ("))
      << failed.text;
  // A 10 MB answer of the wrong shape ends with the reader's text.
  fakes.server.on("GET", "/v2/search",
                  FakeResponse::json("[" + std::string(10 * 1024 * 1024, ' ') + "]"));
  failed = call("search_profile_mods",
                R"({"profileId":"fab","source":"modrinth","query":"a","contentType":"mod"})");
  EXPECT_TRUE(
      failed.text.starts_with("error decoding response body: invalid length 0, expected struct "
                              "ModrinthSearchResponse with 1 element"))
      << failed.text.substr(0, 200);
  // A body of the wrong shape.
  fakes.server.on("GET", "/v2/search", FakeResponse::json(R"({"hits":[{"slug":"a"}]})"));
  failed = call("search_profile_mods",
                R"({"profileId":"fab","source":"modrinth","query":"a","contentType":"mod"})");
  EXPECT_TRUE(failed.text.starts_with("error decoding response body: missing field `title`"))
      << failed.text;
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

TEST_F(ContentCommandsTest, UpdateIsPausedAndCancelledWhileItDownloads) {
  const auto p = add_profile("fab");
  fakes.add_modrinth_versions(
      "slow",
      nlohmann::json::array({fakes.modrinth_version("slow", "s1", "Slow 1", "2024-01-01")}));
  ASSERT_TRUE(
      call("start_profile_mod_install", install_request("fab", "modrinth", "slow", "Slow")).ok);
  ASSERT_EQ(wait_for_job().phase, "completed");
  fakes.add_modrinth_versions(
      "slow",
      nlohmann::json::array({fakes.modrinth_version("slow", "s2", "Slow 2", "2024-06-01")}));
  // The 300000 extra bytes leave in chunks of 1000 every 20 milliseconds, about 300 chunks or 6
  // seconds. That keeps the download running long enough to be paused, resumed and cancelled.
  FakeResponse dripping = FakeResponse::text(fabric_jar("slow2") + std::string(300000, 'x'));
  dripping.drip_chunk = 1000;
  dripping.drip_interval = std::chrono::milliseconds(20);
  fakes.host_response("data/slow/s2/slow-s2.jar", dripping);

  CallOutcome outcome;
  // The update call returns only when the run ends, so it needs its own thread while this one
  // sends pause, resume and cancel. The outcome is read after the join and needs no lock.
  std::thread updater([&] {
    outcome = call("update_profile_installed_mods", R"({"profileId":"fab","contentType":"mod"})");
  });
  auto& m = *app->states().mod_install;
  // The snapshot can be empty, in which case a default status stands in for it.
  auto phase = [&] { return m.status->snapshot().value_or(mods::ModInstallStatus{}).phase; };
  // Waits up to 10 seconds, 2000 polls of 5 milliseconds. The earlier install had ended as
  // "completed", so the test must see "downloading" before it pauses.
  for (int i = 0; i < 2000 && phase() != "downloading"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(phase(), "downloading");
  ASSERT_TRUE(call("pause_mod_install").ok);
  for (int i = 0; i < 200 && phase() != "paused"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(phase(), "paused");
  ASSERT_TRUE(call("resume_mod_install").ok);
  ASSERT_TRUE(call("cancel_mod_install").ok);
  // The join comes before the checks, so the final status and files are read after the update has
  // ended.
  updater.join();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text, "Mod update cancelled.");
  const auto status = m.status->snapshot();
  EXPECT_EQ(status->phase, "cancelled");
  EXPECT_FALSE(status->active);
  // A cancel is not treated as a failure: the status carries no error, and the loop at the end
  // finds no failure notification.
  EXPECT_FALSE(status->error.has_value());
  EXPECT_FALSE(m.running->load());
  // The old build stays, no temporary file is left.
  EXPECT_EQ(files_in(folder(p, "mods")), std::vector<std::string>{"slow-s1.jar"});
  for (const auto& n : notifications()) EXPECT_NE(n.title, "Mod update failed");
}

}  // namespace
}  // namespace velmora::testing
