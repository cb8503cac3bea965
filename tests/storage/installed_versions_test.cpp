/*
 * Drives the list of installed game profiles at two levels: the storage functions directly, then
 * the command handlers that answer in JSON. The base fixture supplies the data folder, the list's
 * path and helpers that build entries and store them; the command fixture adds an app object on
 * top. Most checks pair a result with the state left on disk: the list's bytes, the profile
 * folders, and any backup files. Reading gives an empty store for unusable text, whereas changing
 * commands keep such text aside first, and deletion is limited to folders inside the versions
 * folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/installed_version_commands.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;

// Reduces a list to its ids so that one comparison checks membership, order and duplicates
// together.
std::vector<std::string> ids(const std::vector<InstalledVersion>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.id);
  return out;
}

class StorageInstalledVersions : public testing::SandboxTest {
 protected:
  // Only paths are set here and the data folder is not created, so a save also has to create the
  // folders above the list file.
  void SetUp() override {
    SandboxTest::SetUp();
    data_ = root() / "velmora-data";
    file_ = installed_versions_file_path(data_);
  }

  // An entry whose folder lies where the launcher puts profiles; the folder is
  // created with one file in it when `make_folder` is set.
  InstalledVersion entry(const std::string& id, const std::string& at, bool make_folder = false) {
    // install_dir is filled in even when no folder is made. That is enough for tests of order and
    // lookup, while deletion tests ask for the real folder.
    const fs::path dir = versions_dir(data_, id);
    if (make_folder) {
      fs::create_directories(dir);
      velmora::testing::write_all(dir / (id + ".json"), "{}");
    }
    return {id, "1.20.1", "vanilla", "", "Profile " + id, at, dir.string()};
  }

  // Replaces whatever list an earlier step left. A failed ASSERT ends only this helper and not the
  // calling test, which goes on with the failure recorded.
  void store(std::vector<InstalledVersion> versions, std::optional<std::string> active) {
    ASSERT_TRUE(save_installed_versions(file_, {std::move(versions), std::move(active)}));
  }

  fs::path data_;
  fs::path file_;
};

// ---- file ----------------------------------------------------------------------------

TEST_F(StorageInstalledVersions, UnusableFilesReadAsTheEmptyStore) {
  EXPECT_EQ(load_installed_versions(file_), InstalledVersions{});  // no file
  // The loader returns a plain store with no error channel, so a caller cannot tell these texts
  // from an absent file. In the last one, a single entry without its other fields makes the whole
  // list read as empty.
  for (const char* text : {"", "  \n\t ", "{}", "{\"versions\": 3}", "[1,2", "null",
                           "{\"versions\":[{\"id\":\"a\"}]}"}) {
    velmora::testing::write_all(file_, text);
    EXPECT_EQ(load_installed_versions(file_), InstalledVersions{}) << text;
  }
}

TEST_F(StorageInstalledVersions, WritesThePrettyFormAndReadsItBack) {
  InstalledVersions s;
  s.versions.push_back({"1.20.1-fabric-0.15.0", "1.20.1", "fabric", "0.15.0", "Fabric \"1.20.1\"",
                        "1700000000", "/data/minecraft/versions/1.20.1-fabric-0.15.0"});
  s.active = "1.20.1-fabric-0.15.0";
  ASSERT_TRUE(save_installed_versions(file_, s));  // creates minecraft/ itself
  EXPECT_EQ(velmora::testing::read_all(file_),
            "{\n"
            "  \"versions\": [\n"
            "    {\n"
            "      \"id\": \"1.20.1-fabric-0.15.0\",\n"
            "      \"game_version\": \"1.20.1\",\n"
            "      \"loader_id\": \"fabric\",\n"
            "      \"loader_version\": \"0.15.0\",\n"
            "      \"display_name\": \"Fabric \\\"1.20.1\\\"\",\n"
            "      \"installed_at\": \"1700000000\",\n"
            "      \"install_dir\": \"/data/minecraft/versions/1.20.1-fabric-0.15.0\"\n"
            "    }\n"
            "  ],\n"
            "  \"active\": \"1.20.1-fabric-0.15.0\"\n"
            "}");
  EXPECT_EQ(load_installed_versions(file_), s);

  // The braces build a default store: no versions and no active id. Both keys are still written,
  // which matters because a bare {} counts as an invalid file.
  ASSERT_TRUE(save_installed_versions(file_, {}));
  EXPECT_EQ(velmora::testing::read_all(file_), "{\n  \"versions\": [],\n  \"active\": null\n}");
}

TEST_F(StorageInstalledVersions, SortIsNewestFirstByTextAndStable) {
  // The values are picked so that text order and number order disagree: by number 1000 would lead
  // and 99 would come next to last. The equal 550 pair shows that ties keep their input order.
  std::vector<InstalledVersion> vs = {
      entry("old", "500"),  entry("new", "600"),  entry("n100", "100"),  entry("n99", "99"),
      entry("tie1", "550"), entry("tie2", "550"), entry("long", "1000"), entry("empty", ""),
  };
  sort_installed_versions(vs);
  // By text: "99" > "600" > "550" > "500" > "1000" > "100" > "" (a prefix counts smaller).
  EXPECT_EQ(ids(vs), (std::vector<std::string>{"n99", "new", "tie1", "tie2", "old", "long", "n100",
                                               "empty"}));
}

TEST_F(StorageInstalledVersions, FindByIdIsExactAndTakesTheFirstInStoredOrder) {
  InstalledVersions s;
  EXPECT_EQ(find_installed_version(s, "a"), s.versions.end());
  auto second_dup = entry("dup", "2");
  second_dup.display_name = "second";
  s.versions = {entry("fabric", "9"), entry("dup", "1"), second_dup, entry("Fabric ", "3")};
  // The const reference selects the read-only form of the lookup, so both forms are covered.
  const auto& read_only = s;
  EXPECT_EQ(find_installed_version(read_only, "dup")->installed_at, "1");
  EXPECT_EQ(find_installed_version(s, "fabric"), s.versions.begin());
  // Misses by case, by prefix, by a trailing space too many or too few, by being empty and by
  // being longer. "Fabric" fails because the stored id is "Fabric " with a space at its end.
  for (const char* id : {"FABRIC", "fab", "fabric ", "Fabric", "", "dup2"}) {
    EXPECT_EQ(find_installed_version(read_only, id), s.versions.end()) << '"' << id << '"';
  }
  // The mutable form points into the store itself.
  find_installed_version(s, "Fabric ")->display_name = "changed";
  EXPECT_EQ(s.versions[3].display_name, "changed");
}

TEST_F(StorageInstalledVersions, ListSortsWithoutRewritingAndActiveFindsTheEntry) {
  EXPECT_TRUE(list_installed_versions(data_).empty());
  EXPECT_FALSE(active_installed_version(data_));

  store({entry("a", "1700000000"), entry("b", "1700000100")}, "a");
  // Sorting happens on the returned list only: the answer is b, a while the file keeps its stored
  // order a, b.
  const std::string before = velmora::testing::read_all(file_);
  EXPECT_EQ(ids(list_installed_versions(data_)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(velmora::testing::read_all(file_), before);
  ASSERT_TRUE(active_installed_version(data_));
  EXPECT_EQ(active_installed_version(data_)->id, "a");

  // An active id that names no entry gives no record rather than falling back to another entry.
  store({entry("a", "1")}, "gone");
  EXPECT_FALSE(active_installed_version(data_));
}

TEST_F(StorageInstalledVersions, UpsertReplacesEveryCopyAndBecomesActive) {
  // With no file yet, the upsert starts from an empty store, creates the list and makes its entry
  // active.
  ASSERT_TRUE(upsert_installed_version(data_, entry("first", "100")));
  auto s = load_installed_versions(file_);
  EXPECT_EQ(ids(s.versions), std::vector<std::string>{"first"});
  EXPECT_EQ(s.active, "first");

  // The old entry is stored twice, around another one, so replacing just the first match would
  // leave a stale copy behind. One "dup" must remain, and it comes first because "300" is greater
  // than "100" as text.
  auto dup = entry("dup", "050");
  store({dup, entry("first", "100"), dup}, "first");
  auto replacement = entry("dup", "300");
  replacement.display_name = "Replaced";
  ASSERT_TRUE(upsert_installed_version(data_, replacement));
  s = load_installed_versions(file_);
  EXPECT_EQ(ids(s.versions), (std::vector<std::string>{"dup", "first"}));
  EXPECT_EQ(s.versions[0].display_name, "Replaced");
  EXPECT_EQ(s.active, "dup");
}

TEST_F(StorageInstalledVersions, ActivateFindsTheExactIdOnly) {
  // The two ids differ only in case and the other one is active, so a lookup that ignored case
  // would stop at the wrong entry.
  store({entry("Fabric", "2"), entry("fabric", "1")}, "Fabric");
  auto got = activate_installed_version(data_, "fabric");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->id, "fabric");
  EXPECT_EQ(load_installed_versions(file_).active, "fabric");
  // Activation changes the active id alone; the entries keep their stored order.
  EXPECT_EQ(ids(load_installed_versions(file_).versions),
            (std::vector<std::string>{"Fabric", "fabric"}));

  const std::string before = velmora::testing::read_all(file_);
  // A failed lookup must leave before saving, so the bytes are compared once after all three ids
  // have been tried.
  for (const char* id : {"FABRIC", "missing", ""}) {
    auto missing = activate_installed_version(data_, id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error(), "Installed version not found");
  }
  EXPECT_EQ(velmora::testing::read_all(file_), before);
}

TEST_F(StorageInstalledVersions, RemoveMovesTheActiveIdAndDeletesTheFolder) {
  // Removing the active "a" hands the active id to "b", the first entry left. The later steps
  // remove an inactive entry, which leaves "b" active, and then the last entry, which leaves no
  // active id at all.
  store({entry("a", "3", true), entry("b", "2", true), entry("c", "1", true)}, "a");
  ASSERT_TRUE(remove_installed_version(data_, "a"));
  auto s = load_installed_versions(file_);
  EXPECT_EQ(ids(s.versions), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(s.active, "b");
  EXPECT_FALSE(fs::exists(versions_dir(data_, "a")));
  EXPECT_TRUE(fs::exists(versions_dir(data_, "b")));

  ASSERT_TRUE(remove_installed_version(data_, "c"));  // not active: active stays
  EXPECT_EQ(load_installed_versions(file_).active, "b");

  fs::remove_all(versions_dir(data_, "b"));  // a folder already gone is no error
  ASSERT_TRUE(remove_installed_version(data_, "b"));
  s = load_installed_versions(file_);
  EXPECT_TRUE(s.versions.empty());
  EXPECT_FALSE(s.active);

  // A second removal of the same id is an error, not a silent success, and it leaves the file's
  // bytes alone.
  const std::string before = velmora::testing::read_all(file_);
  auto missing = remove_installed_version(data_, "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Installed version not found");
  EXPECT_EQ(velmora::testing::read_all(file_), before);
}

TEST_F(StorageInstalledVersions, RemoveRefusesFoldersOutsideTheVersionsFolder) {
  const fs::path outside = root() / "home" / "Documents";
  fs::create_directories(outside);
  velmora::testing::write_all(outside / "precious.txt", "keep me");
  fs::create_directories(versions_root_dir(data_));
  // This link lies inside the versions folder but leads to home, so link/Documents looks like an
  // inner path until it is resolved. A check on the path text alone would accept it.
  const fs::path linked_parent = versions_root_dir(data_) / "link";
  fs::create_directory_symlink(root() / "home", linked_parent);

  // Each path must be refused by where it really leads. The versions folder itself is included,
  // with and without a final separator, because deleting it would take every profile along.
  struct Case {
    const char* name;
    std::string install_dir;
  } cases[] = {
      {"absolute path elsewhere", outside.string()},
      {"dot-dot escape",
       (versions_root_dir(data_) / ".." / ".." / ".." / "home" / "Documents").string()},
      {"the versions folder itself", versions_root_dir(data_).string()},
      {"the versions folder with a separator", versions_root_dir(data_).string() + "/"},
      {"through a linked folder", (linked_parent / "Documents").string()},
      {"the data folder", data_.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = entry("bad", "9");
    bad.install_dir = c.install_dir;
    // The "ok" entry gets a real folder, so damage to a neighbouring profile would be noticed,
    // above all when the path names the versions folder or the data folder.
    store({bad, entry("ok", "1", true)}, "bad");
    const std::string before = velmora::testing::read_all(file_);

    auto removed = remove_installed_version(data_, "bad");
    ASSERT_FALSE(removed);
    // The message quotes the path as it was stored, not its resolved form, so dot-dot parts and
    // links appear as they stand in the list.
    EXPECT_EQ(removed.error(), "Refusing to delete " + c.install_dir +
                                   ": it is not inside the launcher's versions folder");
    EXPECT_EQ(velmora::testing::read_all(file_), before)
        << "nothing changes when the deletion is refused";
    EXPECT_EQ(velmora::testing::read_all(outside / "precious.txt"), "keep me");
    EXPECT_TRUE(fs::exists(versions_dir(data_, "ok")));
  }
}

// The link itself sits in the versions folder under the entry's id, so removal is allowed. It must
// unlink that name without descending, or world.dat in the target folder would be deleted.
TEST_F(StorageInstalledVersions, RemoveOfALinkedProfileFolderDeletesOnlyTheLink) {
  const fs::path outside = root() / "elsewhere";
  fs::create_directories(outside);
  velmora::testing::write_all(outside / "world.dat", "data");
  fs::create_directories(versions_root_dir(data_));
  fs::create_directory_symlink(outside, versions_dir(data_, "linked"));
  store({entry("linked", "1")}, "linked");

  ASSERT_TRUE(remove_installed_version(data_, "linked"));
  // symlink_status looks at the link itself. A plain exists would follow it, and would also answer
  // false for a link left behind whose target was gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(versions_dir(data_, "linked"))));
  EXPECT_EQ(velmora::testing::read_all(outside / "world.dat"), "data");
}

TEST_F(StorageInstalledVersions, RemoveOfAStoredPathThatNoLongerExistsSucceeds) {
  auto stale = entry("stale", "1");
  // This path is outside the versions folder as well, but no folder exists there. With nothing to
  // delete, the entry can go; refusing would leave it stuck in the list.
  stale.install_dir = (root() / "old-data" / "minecraft" / "versions" / "stale").string();
  store({stale}, "stale");
  ASSERT_TRUE(remove_installed_version(data_, "stale"));
  EXPECT_TRUE(load_installed_versions(file_).versions.empty());
}

TEST_F(StorageInstalledVersions, FolderDeletionFailureIsReportedAfterTheEntryIsGone) {
  // Root is not held back by the permission bits, so the deletion would succeed and the expected
  // error would never come.
  if (::geteuid() == 0) GTEST_SKIP() << "root may delete inside read-only folders";
  store({entry("locked", "1", true)}, "locked");
  const fs::path dir = versions_dir(data_, "locked");
  fs::create_directories(dir / "inner");
  velmora::testing::write_all(dir / "inner" / "file", "x");
  ::chmod((dir / "inner").c_str(), 0500);
  // Mode 0500 lets the inner folder be listed but not changed, so its file cannot be unlinked. The
  // mode is put back right after the call, before an ASSERT can end the test and leave the folder
  // locked.
  auto removed = remove_installed_version(data_, "locked");
  ::chmod((dir / "inner").c_str(), 0700);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Permission denied (os error 13)");
  // The entry is gone although the folder deletion failed, so a caller that gets this error must
  // not take it to mean that the list is unchanged.
  EXPECT_TRUE(load_installed_versions(file_).versions.empty());
}

TEST_F(StorageInstalledVersions, AProfileListedUnderAnOldHomeIsTheFolderOfItsIdToday) {
  const fs::path old_versions = root() / "old-home" / "data" / "minecraft" / "versions";
  // Builds an entry whose id and listed folder can disagree, which the entry helper alone cannot
  // do.
  const auto listed_at = [&](const std::string& id, const fs::path& dir) {
    auto e = entry(id, "1");
    e.install_dir = dir.string();
    return e;
  };
  fs::create_directories(versions_dir(data_, "moved") / "instance");
  fs::create_directories(versions_dir(data_, "other-name"));
  fs::create_directories(versions_dir(data_, "renamed"));
  fs::create_directories(versions_dir(data_, "shared"));
  fs::create_directories(versions_dir(data_, "linked").parent_path());
  // The link leads to a folder that exists, so a check that followed it would wrongly accept it as
  // the profile's folder.
  fs::create_directory_symlink(root(), versions_dir(data_, "linked"));
  store({listed_at("moved", old_versions / "moved"),
         listed_at("gone", old_versions / "gone"),                 // no folder of its id here
         listed_at("renamed", versions_dir(data_, "other-name")),  // inside: kept as listed
         listed_at("..", old_versions / ".."), listed_at("linked", old_versions / "linked"),
         // A folder another entry names stays that entry's.
         listed_at("shared", old_versions / "shared"),
         listed_at("shared", versions_dir(data_, "shared"))},
        "moved");
  const std::string before = velmora::testing::read_all(file_);

  const auto s = load_installed_versions(file_);
  // Only the first entry is redirected: its listed path is outside today's versions folder and a
  // real folder of its id is inside. "gone" has no such folder, "renamed" is already inside, ".."
  // and "linked" do not qualify, and the folder of the first "shared" is claimed by the last
  // entry.
  ASSERT_EQ(s.versions.size(), 7u);
  EXPECT_EQ(s.versions[0].install_dir, versions_dir(data_, "moved").string());
  EXPECT_EQ(s.versions[1].install_dir, (old_versions / "gone").string());
  EXPECT_EQ(s.versions[2].install_dir, versions_dir(data_, "other-name").string());
  EXPECT_EQ(s.versions[3].install_dir, (old_versions / "..").string());
  EXPECT_EQ(s.versions[4].install_dir, (old_versions / "linked").string());
  EXPECT_EQ(s.versions[5].install_dir, (old_versions / "shared").string());
  EXPECT_EQ(s.versions[6].install_dir, versions_dir(data_, "shared").string());
  // The redirected path is usable at once, before any save: it passes the check made ahead of
  // writing, and the active record carries it too.
  EXPECT_TRUE(check_profile_dir_for_writing(data_, s.versions[0]));
  EXPECT_EQ(active_installed_version(data_)->install_dir, versions_dir(data_, "moved").string());
  EXPECT_EQ(velmora::testing::read_all(file_), before) << "reading writes nothing";

  // The next save writes the new place.
  ASSERT_TRUE(activate_installed_version(data_, "gone"));
  const std::string after = velmora::testing::read_all(file_);
  EXPECT_NE(after.find("\"install_dir\": \"" + versions_dir(data_, "moved").string() + "\""),
            std::string::npos)
      << after;
  EXPECT_EQ(after.find((old_versions / "moved").string()), std::string::npos) << after;
  // Neither loading nor saving may create anything at the old location.
  EXPECT_FALSE(fs::exists(root() / "old-home"));
}

TEST_F(StorageInstalledVersions, AFolderHoldsThePlayersFilesUnlessItHoldsOnlyWhatAnInstallWrites) {
  using velmora::testing::write_all;
  // What an install writes before its profile is listed.
  const auto install_leftover = [](const fs::path& dir) {
    write_all(dir / "1.20.1.json", "{}");
    write_all(dir / "1.20.1-client.part", "half");
    write_all(dir / "fabric-profile.json", "{}");
    write_all(dir / "forge-installer.jar.log", "log");
    write_all(dir / ".1.20.1.json.tmp-77-1", "");
    write_all(dir / "versions" / "1.20.1" / "1.20.1.jar", "jar");
    write_all(dir / "libraries" / "a" / "b.jar", "lib");
    // Empty mods and saves folders are part of an install and must not count as a player's files;
    // what is put inside them does.
    fs::create_directories(dir / "instance" / "mods");
    fs::create_directories(dir / "instance" / "saves");
  };
  // make builds the folder's content at the path it is given, and players is the expected answer.
  // The answer guards against loss, so anything not recognised as install output is expected to
  // count as the player's.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool players;
  } cases[] = {
      {"an empty folder", [](const fs::path& d) { fs::create_directories(d); }, false},
      {"a stopped install's files", install_leftover, false},
      {"a world",
       [&](const fs::path& d) {
         // The world is added on top of the install files, so one player file must decide the
         // answer however many install files surround it.
         install_leftover(d);
         write_all(d / "instance" / "saves" / "Base" / "level.dat", "level");
       },
       true},
      {"options.txt", [](const fs::path& d) { write_all(d / "instance" / "options.txt", "x"); },
       true},
      {"a mod", [](const fs::path& d) { write_all(d / "instance" / "mods" / "a.jar", "x"); }, true},
      {"servers.dat beside instance/", [](const fs::path& d) { write_all(d / "servers.dat", "x"); },
       true},
      {"a kept pack archive", [](const fs::path& d) { write_all(d / "pack.mrpack", "x"); }, true},
      {"a link in the game folder",
       [](const fs::path& d) {
         // The link stands where an install would have a plain saves folder. It must count by
         // being a link, without a walk through its target, which here is the whole file system.
         fs::create_directories(d / "instance");
         fs::create_directory_symlink("/", d / "instance" / "saves");
       },
       true},
      {"a file instead of a folder", [](const fs::path& d) { write_all(d, "x"); }, true},
      {"a link to a folder",
       [&](const fs::path& d) {
         // The target is an empty folder, which would give false if the link were followed as in
         // the first case. Expecting true shows that the link itself is judged.
         fs::create_directories(root() / "empty");
         fs::create_directories(d.parent_path());
         fs::create_directory_symlink(root() / "empty", d);
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a folder of its own (case1, case2 and so on), so files from one
    // cannot change the answer for the next.
    const fs::path dir = versions_dir(data_, "case" + std::to_string(++n));
    c.make(dir);
    EXPECT_EQ(profile_folder_holds_player_files(dir), c.players);
  }
}

TEST_F(StorageInstalledVersions, ForgetRemovesTheEntryButNeverTheFolder) {
  // The result has two layers: the outer one tells success from failure, the inner one tells
  // whether an entry was found. An unknown id is a success with an empty inner value, unlike
  // removal, where it is an error.
  auto none = forget_installed_version(data_, "x");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(file_)) << "forgetting an unknown id writes nothing";

  store({entry("a", "2", true), entry("b", "1")}, "a");
  const std::string before = velmora::testing::read_all(file_);
  // "B" differs from the stored "b" only in case, so it counts as unknown and the file keeps its
  // bytes.
  ASSERT_TRUE(forget_installed_version(data_, "B"));
  EXPECT_EQ(velmora::testing::read_all(file_), before);

  auto forgotten = forget_installed_version(data_, "a");
  ASSERT_TRUE(forgotten);
  ASSERT_TRUE(*forgotten);
  EXPECT_EQ((*forgotten)->id, "a");
  EXPECT_TRUE(fs::exists(versions_dir(data_, "a") / "a.json"));
  auto s = load_installed_versions(file_);
  EXPECT_EQ(ids(s.versions), std::vector<std::string>{"b"});
  // The active id moves on to the next entry just as it does on removal; only the folder is
  // treated differently.
  EXPECT_EQ(s.active, "b");
}

TEST_F(StorageInstalledVersions, AnInvalidFileIsKeptAsideAndInstallsGoOn) {
  const fs::path backup = file_.string() + ".bak";
  const std::string cases[] = {
      "{}",                                                        // valid JSON, no versions
      "[]",                                                        // valid JSON, not an object
      R"({"versions":"none","active":null})",                      // wrong type
      "{\"versions\": [{\"id\": \"keep-me\", \"game_version\": ",  // cut short
      "\xff\xfe{}",                                                // not UTF-8
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // The old backup is cleared in each round so that the damaged text takes the plain .bak name.
    // With one already there, the next copy would get a numbered name.
    fs::remove(backup);
    velmora::testing::write_all(file_, text);
    ASSERT_TRUE(upsert_installed_version(data_, entry("new", "1")));
    EXPECT_EQ(velmora::testing::read_all(backup), text);
    const auto s = load_installed_versions(file_);
    // Nothing is salvaged from the damaged text: even the readable "keep-me" id in the cut-off
    // case is found only in the backup.
    EXPECT_EQ(ids(s.versions), std::vector<std::string>{"new"});
    EXPECT_EQ(s.active, "new");
    // The next save writes over the good file; the backup stays as it was.
    ASSERT_TRUE(upsert_installed_version(data_, entry("other", "2")));
    EXPECT_EQ(velmora::testing::read_all(backup), text);
  }

  // The direct writer used by other jobs does the same.
  velmora::testing::write_all(file_, "{}");
  fs::remove(backup);
  // Loading turns {} into an empty store without a complaint, so the writer has to look at the
  // file on disk itself before it replaces it.
  ASSERT_TRUE(save_installed_versions(file_, load_installed_versions(file_)));
  EXPECT_EQ(velmora::testing::read_all(backup), "{}");

  velmora::testing::write_all(file_, " \n ");  // nothing to lose: no backup
  fs::remove(backup);
  ASSERT_TRUE(upsert_installed_version(data_, entry("new", "1")));
  EXPECT_EQ(ids(load_installed_versions(file_).versions), std::vector<std::string>{"new"});
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(StorageInstalledVersions, EveryDamagedFileIsKeptBesideTheEarlierOnes) {
  // A hand edit that lost the closing brace, twice: each text is kept.
  const std::string first =
      R"({"versions": [{"id": "survival", "game_version": "1.20.1", "loader_id": "vanilla")";
  // This text is written over the good list that the first upsert saved, so the file is damaged a
  // second time while the first backup still exists.
  const std::string second = R"({"versions": [], "active": null)";
  velmora::testing::write_all(file_, first);
  ASSERT_TRUE(upsert_installed_version(data_, entry("new", "1")));
  velmora::testing::write_all(file_, second);
  ASSERT_TRUE(upsert_installed_version(data_, entry("newer", "2")));

  // The earliest text keeps the plain name and numbering starts at 2, so a later backup does not
  // overwrite an earlier one.
  EXPECT_EQ(velmora::testing::read_all(file_.string() + ".bak"), first);
  EXPECT_EQ(velmora::testing::read_all(file_.string() + ".bak-2"), second);
  // "new" is absent because the test replaced the list that held it with the second damaged text,
  // not because the upsert dropped it.
  EXPECT_EQ(ids(load_installed_versions(file_).versions), std::vector<std::string>{"newer"});
}

TEST_F(StorageInstalledVersions, AFileThatCannotBeReadIsNeverReplaced) {
  // A folder where the file should be: nothing can be read, so nothing is
  // moved or written.
  fs::remove(file_);
  // The inner folder gives the path some content, so moving it aside or replacing it would be
  // visible afterwards.
  fs::create_directories(file_ / "inside");
  auto up = upsert_installed_version(data_, entry("new", "1"));
  ASSERT_FALSE(up);
  // Compares only the start of the message, since the system's own error text follows the colon. A
  // file that cannot be read stops the change, whereas one that reads but does not parse is backed
  // up and replaced.
  EXPECT_EQ(up.error().rfind("Installed versions file " + file_.string() +
                                 " cannot be read and was left unchanged: ",
                             0),
            0u)
      << up.error();
  EXPECT_TRUE(fs::is_directory(file_ / "inside"));
  EXPECT_FALSE(fs::exists(file_.string() + ".bak"));
}

TEST_F(StorageInstalledVersions, SavesAreAtomicAndOverlappingChangesLoseNothing) {
  store({entry("seed", "0")}, "seed");
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  // "seed" is already the active id, yet the call still saves, which makes it a simple way to get
  // a second file with the same content to compare by inode.
  ASSERT_TRUE(activate_installed_version(data_, "seed"));
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "the new text must arrive by rename";

  constexpr int kThreads = 8;
  constexpr int kPerThread = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The ids are unique, such as p3-5, so no upsert replaces another's entry. With the seed,
        // 8 * 8 + 1 = 65 entries must remain; a smaller count would mean that one thread saved
        // over another's change.
        auto r = upsert_installed_version(
            data_, entry("p" + std::to_string(t) + "-" + std::to_string(i), std::to_string(t)));
        EXPECT_TRUE(r) << r.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_installed_versions(file_).versions.size(),
            static_cast<std::size_t>(kThreads * kPerThread + 1));
  std::vector<std::string> names;
  // Folders are passed over, so the comparison concerns files alone: a leftover temporary file or
  // a backup would add a second name.
  for (const auto& e : fs::directory_iterator(file_.parent_path())) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"installed_versions.json"})
      << "no temporary files left";
}

// ---- commands -------------------------------------------------------------------------

class StorageInstalledVersionCommands : public StorageInstalledVersions {
 protected:
  // The app object takes the data folder, so it can be built only after the base set-up has filled
  // in that path.
  void SetUp() override {
    StorageInstalledVersions::SetUp();
    app_ = std::make_unique<testing::TestApp>(data_);
  }
  // Checks that the handler knew the command name and replied before the outcome is used. EXPECT
  // is needed here because an ASSERT cannot stand in a function that returns a value.
  testing::CallOutcome call(core::CommandHandler h, const std::string& name,
                            std::string_view args = "{}") {
    auto out = testing::call_handler(*app_, h, name, args);
    EXPECT_TRUE(out.handled && out.answered) << name;
    return out;
  }
  std::unique_ptr<testing::TestApp> app_;
};

// Expected replies are assembled from the store's own JSON writer, so those tests check order and
// framing. The field names themselves are pinned by the literal reply in the set-active test.
std::string compact(const InstalledVersion& v) {
  json::Writer w;
  write_json(w, v);
  return w.take();
}

TEST_F(StorageInstalledVersionCommands, ReadingCommandsOnAnEmptyStore) {
  // The first pass runs with no file and the second with an empty one. Both must give the same
  // replies, since neither state is reported as an error.
  for (bool with_file : {false, true}) {
    if (with_file) velmora::testing::write_all(file_, "");
    auto list = call(&cmd_get_installed_versions, "get_installed_versions");
    EXPECT_TRUE(list.ok);
    EXPECT_EQ(list.text, "[]");
    auto state = call(&cmd_get_installed_versions_state, "get_installed_versions_state");
    EXPECT_TRUE(state.ok);
    EXPECT_EQ(state.text, R"({"versions":[],"active":null})");
    auto active = call(&cmd_get_active_installed_version, "get_active_installed_version");
    EXPECT_TRUE(active.ok);
    EXPECT_EQ(active.text, "null");
  }
}

TEST_F(StorageInstalledVersionCommands, ListsInDisplayOrderWithTheActiveRecord) {
  // As text the order is 99, 600, 500, 300, 300, 100. The two ties are stored with another entry
  // between them and must still come out with tie-a first.
  const auto e500 = entry("e500", "500"), e600 = entry("e600", "600"), e100 = entry("e100", "100"),
             e99 = entry("e99", "99"), tie_a = entry("tie-a", "300"), tie_b = entry("tie-b", "300");
  store({e500, tie_a, e100, e600, tie_b, e99}, "e100");
  const std::string want_list = "[" + compact(e99) + "," + compact(e600) + "," + compact(e500) +
                                "," + compact(tie_a) + "," + compact(tie_b) + "," + compact(e100) +
                                "]";

  EXPECT_EQ(call(&cmd_get_installed_versions, "get_installed_versions").text, want_list);
  // The state reply carries the active entry as a full record, while the file stores only its id.
  EXPECT_EQ(call(&cmd_get_installed_versions_state, "get_installed_versions_state").text,
            R"({"versions":)" + want_list + R"(,"active":)" + compact(e100) + "}");
  EXPECT_EQ(call(&cmd_get_active_installed_version, "get_active_installed_version").text,
            compact(e100));

  // The stored active id matches no entry, so both replies show null instead of passing the
  // unknown id on.
  store({e500, e600}, "nobody");
  EXPECT_EQ(call(&cmd_get_installed_versions_state, "get_installed_versions_state").text,
            "{\"versions\":[" + compact(e600) + "," + compact(e500) + "],\"active\":null}");
  EXPECT_EQ(call(&cmd_get_active_installed_version, "get_active_installed_version").text, "null");
}

TEST_F(StorageInstalledVersionCommands, SetActiveAnswersTheFullRecord) {
  // The record's folder does not exist, which shows that activation depends on the list alone and
  // does not need the profile's files.
  InstalledVersion v{"1.21-fabric-0.16.0",
                     "1.21",
                     "fabric",
                     "0.16.0",
                     "Fabric 1.21",
                     "1720000000",
                     "/d/minecraft/versions/1.21-fabric-0.16.0"};
  store({entry("other", "1"), v}, "other");
  auto out = call(&cmd_set_active_installed_version, "set_active_installed_version",
                  R"({"profileId":"1.21-fabric-0.16.0"})");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(
      out.text,
      R"({"id":"1.21-fabric-0.16.0","game_version":"1.21","loader_id":"fabric",)"
      R"("loader_version":"0.16.0","display_name":"Fabric 1.21",)"
      R"("installed_at":"1720000000","install_dir":"/d/minecraft/versions/1.21-fabric-0.16.0"})");
  EXPECT_EQ(load_installed_versions(file_).active, "1.21-fabric-0.16.0");
}

TEST_F(StorageInstalledVersionCommands, ChangingCommandsRejectBadArgumentsAndUnknownIds) {
  store({entry("Vanilla", "1", true)}, "Vanilla");
  const std::string before = velmora::testing::read_all(file_);
  // The first two calls have well-formed arguments but ids that match nothing, one of them only by
  // case. The last two fail on the arguments themselves, by a missing key and by a wrong type.
  struct Case {
    core::CommandHandler handler;
    const char* name;
    const char* args;
    std::string want;
  } cases[] = {
      {&cmd_set_active_installed_version, "set_active_installed_version",
       R"({"profileId":"vanilla"})", "Installed version not found"},
      {&cmd_delete_installed_version, "delete_installed_version", R"({"profileId":"nope"})",
       "Installed version not found"},
      {&cmd_set_active_installed_version, "set_active_installed_version", "{}",
       "invalid args `profileId` for command `set_active_installed_version`: command "
       "set_active_installed_version missing required key profileId"},
      {&cmd_delete_installed_version, "delete_installed_version", R"({"profileId":7})",
       "invalid args `profileId` for command `delete_installed_version`: invalid type: integer "
       "`7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto out = call(c.handler, c.name, c.args);
    EXPECT_FALSE(out.ok) << c.name << " " << c.args;
    EXPECT_EQ(out.text, c.want);
  }
  // Compared once after all the calls, so a write by any of the four would show; the folder check
  // does the same for deletion.
  EXPECT_EQ(velmora::testing::read_all(file_), before);
  EXPECT_TRUE(fs::exists(versions_dir(data_, "Vanilla")));
}

TEST_F(StorageInstalledVersionCommands, DeleteRemovesTheProfileAndItsFolder) {
  store({entry("a", "3", true), entry("b", "2", true), entry("c", "1", true)}, "a");
  auto out =
      call(&cmd_delete_installed_version, "delete_installed_version", R"({"profileId":"a"})");
  ASSERT_TRUE(out.ok) << out.text;
  // Deletion has no value to return, and a successful reply then carries the JSON text null.
  EXPECT_EQ(out.text, "null");
  EXPECT_FALSE(fs::exists(versions_dir(data_, "a")));
  auto s = load_installed_versions(file_);
  EXPECT_EQ(ids(s.versions), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(s.active, "b");
}

TEST_F(StorageInstalledVersionCommands, DeleteRefusesAFolderOutsideTheVersionsFolder) {
  const fs::path outside = root() / "home";
  velmora::testing::write_all(outside / "notes.txt", "mine");
  auto bad = entry("bad", "1");
  // Points the entry at a real folder with a file in it, so a deletion that went ahead would be
  // seen in notes.txt as well as in the reply.
  bad.install_dir = outside.string();
  store({bad}, "bad");
  auto out =
      call(&cmd_delete_installed_version, "delete_installed_version", R"({"profileId":"bad"})");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "Refusing to delete " + outside.string() +
                          ": it is not inside the launcher's versions folder");
  EXPECT_EQ(velmora::testing::read_all(outside / "notes.txt"), "mine");
  // The refusal comes before the list is changed, so the entry stays, in contrast to a folder
  // deletion that fails midway.
  EXPECT_EQ(ids(load_installed_versions(file_).versions), std::vector<std::string>{"bad"});
}

}  // namespace
}  // namespace velmora::storage
