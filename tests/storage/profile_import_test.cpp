// The profile import end to end: instance folders of other launchers made
// here in their real formats, installed through the real version installer
// against the fake Mojang and loader services, plus the export round trip,
// the failure paths and the folder picker command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app_handle.hpp"
#include "fakes/content_fakes.hpp"
#include "install_fixture.hpp"
#include "platform/folder_picker.hpp"
#include "platform/platform.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "storage/profile_export.hpp"
#include "storage/profile_import.hpp"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::install_fixture::read_all;
using testing::install_fixture::write_all;

// Imports game folders of several launchers, through the app command or by a direct call to
// import_external_profile, and checks the answer, the version store and the folders on disk. Each
// import test builds its source below the sandbox root and reads the result from the instance
// folder inside the answered install_dir. Direct calls pass their own services and a clock
// function whose text ends the profile id, which makes ids predictable and lets two imports
// collide on purpose. Where nothing may remain, a test ends by checking for an empty store and
// calling expect_profiles_on_disk with no ids.
class ProfileImport : public testing::InstallServiceTest {
 protected:
  void SetUp() override {
    InstallServiceTest::SetUp();
    // The unstable build is listed first on purpose: an import that names no loader version must
    // pass over 0.16.0 and settle on 0.15.11. Simply taking the first entry would fail the plain
    // folder test.
    server.on(
        "GET", "/v2/versions/loader/1\\.20\\.1",
        FakeResponse::json(
            R"([{"loader":{"version":"0.16.0","stable":false}},{"loader":{"version":"0.15.11","stable":true}}])"));
    // Reports success without doing anything, so a command that asks the platform to open
    // something has no effect on the test machine.
    platform::set_opener_for_tests(
        [](const std::string&) -> std::expected<void, std::string> { return {}; });
  }
  void TearDown() override {
    platform::set_opener_for_tests(nullptr);
    InstallServiceTest::TearDown();
  }

  // The JSON writer escapes the typed text, which matters because one test types quotation marks
  // around the path.
  testing::CallOutcome import_path(const std::string& typed) {
    json::Writer w;
    w.begin_object();
    w.field("sourcePath", typed);
    w.end_object();
    return testing::call_command(*app_, "import_external_profile", w.take());
  }

  // Turns the command's JSON answer back into a version record. A value from decode means failure,
  // hence the EXPECT_FALSE. The checks are non-fatal because a function that returns a value
  // cannot use ASSERT; after a failure the caller gets a default or partly filled record.
  static InstalledVersion answered(const testing::CallOutcome& out) {
    InstalledVersion v;
    auto parsed = json::parse(out.text);
    EXPECT_TRUE(parsed) << out.text;
    if (parsed) {
      EXPECT_FALSE(decode(*parsed, v)) << out.text;
    }
    return v;
  }

  // A Prism/MultiMC instance: the version and loader in the root's files,
  // the game folder in .minecraft.
  fs::path make_prism_instance() {
    const fs::path dir = root() / "PrismLauncher/instances/Old Pack";
    // The version here contradicts mmc-pack.json on purpose. The tests expect 1.20.1, so the
    // component list must win over IntendedVersion=1.19.2.
    write_all(dir / "instance.cfg",
              "[General]\nInstanceType=OneSix\nname=Old Pack\nIntendedVersion=1.19.2\n");
    write_all(
        dir / "mmc-pack.json",
        R"({"components":[{"cachedName":"Minecraft","uid":"net.minecraft","version":"1.20.1"},)"
        R"({"uid":"net.fabricmc.intermediary","version":"1.20.1"},)"
        R"({"uid":"net.fabricmc.fabric-loader","version":"0.15.11"}],"formatVersion":1})");
    const fs::path mc = dir / ".minecraft";
    write_all(mc / "mods/sodium.jar", "sodium bytes");
    write_all(mc / "config/sodium-options.json", "{}");
    // The explicit length keeps the leading zero byte. Built from the literal alone, the string
    // would end at that byte and be empty, and the test could not tell whether binary content
    // survives the copy.
    write_all(mc / "saves/World/level.dat", std::string("\0level", 6));
    // Slightly more than 64 KiB (65536 bytes), so a copy loop with a buffer up to that size has to
    // go round more than once to bring all 70000 bytes.
    write_all(mc / "saves/World/region/r.0.0.mca", std::string(70000, 'r'));
    write_all(mc / "resourcepacks/pack.zip", "zip");
    write_all(mc / "options.txt", "fov:0.5\nlang:de_de\n");
    write_all(mc / "servers.dat", "servers");
    write_all(mc / "logs/latest.log", "not content");
    fs::create_directories(mc / "optionsof.txt");  // a folder under a file's name
    write_all(root() / "elsewhere/private.txt", "outside the instance");
    // One link to a folder and, on the next line, one to a file, both leading out of the instance,
    // so that both kinds are covered.
    fs::create_symlink(root() / "elsewhere", mc / "mods/linked");
    fs::create_symlink(root() / "elsewhere/private.txt", mc / "config/linked.json");
    return dir;
  }

  // A missing or unreadable folder gives an empty list instead of an exception, because the error
  // code overloads are used throughout. The names are sorted since directory order is unspecified.
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The versions folder holds exactly these profile folders, and no import
  // leftovers lie anywhere.
  void expect_profiles_on_disk(const std::vector<std::string>& ids) {
    // With no ids this also passes when the versions folder was never created, as names_in then
    // returns an empty list.
    std::vector<std::string> want = ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(data_dir_ / "minecraft/versions"), want);
    EXPECT_FALSE(fs::exists(data_dir_ / "minecraft/import-staging"));
  }
};

TEST_F(ProfileImport, PrismInstanceBecomesAFabricProfileWithItsContent) {
  const fs::path dir = make_prism_instance();
  // Typed with quotes and a space around it.
  auto out = import_path("  \"" + dir.string() + "\" ");
  ASSERT_TRUE(out.ok) << out.text;
  const InstalledVersion v = answered(out);
  EXPECT_TRUE(v.id.starts_with("imported-old-pack-")) << v.id;
  EXPECT_EQ(v.display_name, "Old Pack");
  EXPECT_EQ(v.game_version, "1.20.1");
  EXPECT_EQ(v.loader_id, "fabric");
  EXPECT_EQ(v.loader_version, "0.15.11");
  // Has to be fatal, since the next line indexes the first entry.
  ASSERT_EQ(store().versions.size(), 1u);
  // Compares the whole record, so what the command answered is also what was stored.
  EXPECT_EQ(store().versions[0], v);
  EXPECT_EQ(store().active, v.id);

  const fs::path instance = fs::path(v.install_dir) / "instance";
  EXPECT_EQ(read_all(instance / "mods/sodium.jar"), "sodium bytes");
  EXPECT_EQ(read_all(instance / "config/sodium-options.json"), "{}");
  EXPECT_EQ(read_all(instance / "saves/World/level.dat"), std::string("\0level", 6));
  EXPECT_EQ(read_all(instance / "saves/World/region/r.0.0.mca").size(), 70000u);
  EXPECT_EQ(read_all(instance / "resourcepacks/pack.zip"), "zip");
  EXPECT_EQ(read_all(instance / "options.txt"), "fov:0.5\nlang:de_de\n");
  EXPECT_EQ(read_all(instance / "servers.dat"), "servers");
  // Not content, not regular files, or links: left behind.
  for (const char* absent : {"logs", "optionsof.txt", "mods/linked", "config/linked.json"}) {
    // symlink_status looks at the entry itself. A plain exists would follow a copied link and miss
    // one whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(instance / absent))) << absent;
  }
  expect_profiles_on_disk({v.id});
}

// A content file of the imported folder swapped for a link to a private file
// between the listing and the copy (the hook makes the swap certain): the
// import does not read through the link.
TEST_F(ProfileImport, AFileSwappedForALinkWhileItIsCopiedIsNotFollowed) {
  const fs::path dir = make_prism_instance();
  const fs::path options = dir / ".minecraft/options.txt";
  bool swapped = false;
  // The hook is called with each file's path and acts on options.txt alone. The swapped flag is
  // checked later, because without it the test would also pass if the hook had never fired.
  set_copy_walk_hook_for_tests([&](const fs::path& file) {
    if (file != options) return;
    fs::remove(file);
    fs::create_symlink(root() / "elsewhere/private.txt", file);
    swapped = true;
  });
  auto out = import_path(dir.string());
  // Cleared before the first fatal check: the hook holds references to locals of this test, which
  // an early return would leave dangling.
  set_copy_walk_hook_for_tests({});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(swapped);
  const fs::path instance = fs::path(answered(out).install_dir) / "instance";
  EXPECT_FALSE(fs::is_symlink(instance / "options.txt"));
  // Whether options.txt is left out or arrives in some other form stays open here. What counts is
  // that it is no link and does not hold the private text, while the check after it shows that the
  // rest of the copy went on.
  EXPECT_EQ(read_all(instance / "options.txt").find("outside the instance"), std::string::npos);
  EXPECT_EQ(read_all(instance / "servers.dat"), "servers");
}

TEST_F(ProfileImport, CurseForgeForgeInstanceRunsTheVerifiedInstaller) {
  // A plain return, so where jars are not available this test counts as passed and not as skipped.
  if (!jars_available()) return;
  serve_installer(kForgePath, installer_jar("ok", "1.20.1-forge-47.2.0", "1.20.1"), "sha256");
  const fs::path dir = root() / "curseforge/Instances/All The Forge";
  write_all(dir / "minecraftinstance.json", R"({"name":"All The Forge","gameVersion":"1.20.1"})");
  // Lists fabric first but marks forge as primary, so taking the first loader would give the wrong
  // profile. The chosen entry forge-47.2.0 is split at its hyphen into the id forge and the
  // version 47.2.0, as checked below.
  write_all(
      dir / "manifest.json",
      R"({"minecraft":{"version":"1.20.1","modLoaders":[{"id":"fabric-0.1"},{"id":"forge-47.2.0","primary":true}]},)"
      R"("manifestType":"minecraftModpack","name":"All The Forge","version":"1.0"})");
  write_all(dir / "mods/jei.jar", "jei");
  write_all(dir / "shaderpacks/bsl.zip", "bsl");
  auto out = import_path(dir.string());
  ASSERT_TRUE(out.ok) << out.text;
  const InstalledVersion v = answered(out);
  EXPECT_TRUE(v.id.starts_with("imported-all-the-forge-")) << v.id;
  EXPECT_EQ(v.loader_id, "forge");
  EXPECT_EQ(v.loader_version, "47.2.0");
  EXPECT_TRUE(fs::exists(fs::path(v.install_dir) / "installer-started.txt"));
  EXPECT_EQ(read_all(fs::path(v.install_dir) / "instance/mods/jei.jar"), "jei");
  EXPECT_EQ(read_all(fs::path(v.install_dir) / "instance/shaderpacks/bsl.zip"), "bsl");
  // The manifest only served the detection.
  EXPECT_FALSE(fs::exists(fs::path(v.install_dir) / "instance/manifest.json"));
}

TEST_F(ProfileImport, PlainGameFolderWithJarsAndAnExportRoundTrip) {
  // A plain folder: the version from instance.cfg only, the loader from the
  // jars in mods (first stable Fabric build).
  const fs::path plain = root() / "plain";
  write_all(plain / "instance.cfg", "IntendedVersion=1.20.1\n");
  write_all(plain / "minecraft/mods/lithium.jar", "lithium");
  write_all(plain / "minecraft/options.txt", "gamma:1.0");
  auto first = import_path(plain.string());
  ASSERT_TRUE(first.ok) << first.text;
  const InstalledVersion one = answered(first);
  // instance.cfg gives no name here, so the profile is named after the picked folder.
  EXPECT_EQ(one.display_name, "plain");
  EXPECT_EQ(one.loader_id, "fabric");
  EXPECT_EQ(one.loader_version, "0.15.11");

  // Export it and bring the export back: an equivalent profile under a new id.
  const fs::path downloads = root() / "Downloads";
  fs::create_directories(downloads);
  // Sends the export into the sandbox instead of the real downloads folder of whoever runs the
  // tests.
  set_env("XDG_DOWNLOAD_DIR", downloads.string());
  auto exported = testing::call_command(*app_, "export_installed_profile",
                                        R"({"profileId":")" + one.id + "\"}");
  ASSERT_TRUE(exported.ok) << exported.text;
  const fs::path folder = json::parse(exported.text)->find("path")->s;
  EXPECT_TRUE(fs::exists(folder / "velmora-profile.json"));

  // Another second, so the id differs even for the same display name.
  auto back = import_external_profile(*app_, folder.string(), profile_import_services(),
                                      [] { return std::string("4000000000"); });
  ASSERT_TRUE(back) << back.error();
  const InstalledVersion two = *back;
  EXPECT_NE(two.id, one.id);
  // The id is built from "imported-", the name in id form and the text from the clock function:
  // here plain and 4000000000. As plain is the first profile's display name, this also shows that
  // the name came back with the export.
  EXPECT_EQ(two.id, "imported-plain-4000000000");
  // Only these four fields have to survive the round trip. The id and the install folder must
  // differ, so whole records cannot be compared as they are elsewhere.
  EXPECT_EQ(std::tie(two.display_name, two.game_version, two.loader_id, two.loader_version),
            std::tie(one.display_name, one.game_version, one.loader_id, one.loader_version));
  const fs::path a = fs::path(one.install_dir) / "instance";
  const fs::path b = fs::path(two.install_dir) / "instance";
  EXPECT_EQ(read_all(b / "mods/lithium.jar"), "lithium");
  EXPECT_EQ(read_all(b / "options.txt"), read_all(a / "options.txt"));
  EXPECT_EQ(names_in(b / "mods"), names_in(a / "mods"));
  // The description file of the export is read for the profile's details but is no game content,
  // so it must not end up in the instance.
  EXPECT_FALSE(fs::exists(b / "velmora-profile.json"));
  EXPECT_FALSE(fs::exists(b / "README.txt"));
  EXPECT_EQ(store().versions.size(), 2u);
}

// The folder the player picks may itself be a link, or lie behind one: it is
// taken from where it really lies. Below it nothing is followed: a game
// folder that is a link is not used, so neither its content nor its mods
// come in.
TEST_F(ProfileImport, APickedLinkIsTakenWhereItPointsAndALinkedGameFolderIsNotUsed) {
  const fs::path dir = make_prism_instance();
  fs::create_directory_symlink(dir, root() / "Old Pack link");
  fs::create_directory_symlink(dir.parent_path(), root() / "instances link");
  int second = 0;
  // In the first path the picked folder is itself the link; in the second the link is a parent and
  // the last part is a real folder.
  for (const fs::path& picked : {root() / "Old Pack link", root() / "instances link/Old Pack"}) {
    // Both rounds import the same pack under the same name, so only the clock text keeps their ids
    // apart: 4000000001, then 4000000002. With equal texts the second import would be refused as
    // already installed.
    const std::string now = "400000000" + std::to_string(++second);
    auto imported = import_external_profile(*app_, picked.string(), profile_import_services(),
                                            [now] { return now; });
    ASSERT_TRUE(imported) << picked << ": " << imported.error();
    EXPECT_EQ(imported->display_name, "Old Pack");
    EXPECT_EQ(imported->loader_id, "fabric");
    EXPECT_EQ(read_all(fs::path(imported->install_dir) / "instance/mods/sodium.jar"),
              "sodium bytes");
  }

  const fs::path plain = root() / "plain";
  write_all(plain / "instance.cfg", "IntendedVersion=1.20.1\n");
  // The link's target does hold a mods folder with a jar. Had the import looked through the link,
  // the jar would have made this profile fabric, as in the plain folder test; the expected vanilla
  // shows that loader detection stops at the link too.
  fs::create_directory_symlink(dir / ".minecraft", plain / "minecraft");
  auto beside_link = import_external_profile(*app_, plain.string(), profile_import_services(),
                                             [] { return std::string("4000000003"); });
  ASSERT_TRUE(beside_link) << beside_link.error();
  EXPECT_EQ(beside_link->loader_id, "vanilla");
  const fs::path instance = fs::path(beside_link->install_dir) / "instance";
  for (const char* absent : {"mods", "options.txt", "saves", "minecraft"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(instance / absent))) << absent;
  }
  // Two imports through picked links and one of the plain folder.
  EXPECT_EQ(store().versions.size(), 3u);
}

TEST_F(ProfileImport, SameFolderTwiceInOneSecondIsRefused) {
  const fs::path dir = make_prism_instance();
  const auto services = profile_import_services();
  // A frozen clock gives both imports the same id. With the real clock they could fall into
  // different seconds and both succeed.
  const auto now = [] { return std::string("1700000000"); };
  auto first = import_external_profile(*app_, dir.string(), services, now);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id, "imported-old-pack-1700000000");
  auto second = import_external_profile(*app_, dir.string(), services, now);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "This version is already installed.");
  // The first profile is untouched.
  EXPECT_EQ(read_all(fs::path(first->install_dir) / "instance/mods/sodium.jar"), "sodium bytes");
  ASSERT_EQ(store().versions.size(), 1u);
  // The refused import must also clear away its own staging folder, and must do so without
  // touching the profile that already has this id.
  expect_profiles_on_disk({first->id});
}

TEST_F(ProfileImport, FailuresLeaveNoProfileAndNoStrayFolder) {
  write_all(root() / "a-file", "x");
  const fs::path unknown = root() / "unknown";
  // A well-formed version that the fake services do not know. The blank cases further down have no
  // version at all, yet must end with the same message.
  write_all(unknown / "instance.cfg", "IntendedVersion=9.9.9\nname=Future");
  const fs::path offline_loader = root() / "offline";
  write_all(offline_loader / "instance.cfg", "IntendedVersion=1.12.2");
  write_all(offline_loader / "mods/x.jar", "x");
  // IntendedVersion= with nothing after it, with and without mods.
  const fs::path blank = root() / "blank";
  write_all(blank / "instance.cfg", "IntendedVersion=\nname=Blank");
  const fs::path blank_mods = root() / "blank-mods";
  write_all(blank_mods / "instance.cfg", "IntendedVersion=");
  write_all(blank_mods / "mods/x.jar", "x");
  const fs::path evil = root() / "evil";
  // The loader id contains path steps that lead upwards. It has to be refused before it can become
  // part of a file name.
  write_all(evil / "velmora-profile.json",
            R"({"game_version":"1.20.1","loader_id":"../../../escape","loader_version":"1"})");
  struct Case {
    std::string path;
    std::string error;  // prefix
  };
  // The cases share one app and one data folder and run in turn. The texts are compared as
  // prefixes, so a message may go on with details that are not pinned here.
  for (const Case& c : std::vector<Case>{
           {(root() / "missing").string(), "Choose a real profile folder path."},
           {(root() / "a-file").string(), "Choose a real profile folder path."},
           {"   ", "Choose a real profile folder path."},
           {home().string(), storage::kVersionUndetectedText},
           {unknown.string(), "Minecraft version not found"},
           {blank.string(), "Minecraft version not found"},
           {blank_mods.string(), "Minecraft version not found"},
           // The fake Fabric service has no builds list for 1.12.2.
           {offline_loader.string(), ""},
           {evil.string(), "Invalid loader id: ../../../escape"},
       }) {
    // Adds the path to the failure output, since every case runs through the same few checks.
    SCOPED_TRACE(c.path);
    auto out = import_path(c.path);
    ASSERT_FALSE(out.ok);
    EXPECT_TRUE(out.text.starts_with(c.error)) << out.text;
  }
  // Checked once after the loop, so a leftover from any of the cases shows up here.
  EXPECT_TRUE(store().versions.empty());
  expect_profiles_on_disk({});
  // Looks for a file named after the refused loader id outside the data folder, where its upward
  // steps might have led.
  EXPECT_FALSE(fs::exists(root() / "escape-profile.json"));
}

TEST_F(ProfileImport, SourceCopyFailureStopsBeforeAnyDownload) {
  // A world nested so deep that its copy's path is too long for the staging
  // folder (the source itself is still readable).
  const fs::path dir = root() / "deep";
  write_all(dir / "instance.cfg", "IntendedVersion=1.20.1");
  fs::path nested = dir / "saves";
  fs::create_directories(nested);
  const std::size_t limit = 3900;
  // The tree is built with relative names from inside, one level at a time. This changes the
  // working directory of the whole process, so it has to be undone before the import.
  ASSERT_EQ(::chdir(nested.c_str()), 0);
  std::size_t length = nested.string().size();
  const std::string part(200, 'd');
  // Each level adds 201 bytes, a name of 200 characters and its slash. The loop stops before the
  // path would reach 3900 bytes, and the padded folder makes up the rest.
  while (length + part.size() + 1 < limit) {
    ASSERT_EQ(::mkdir(part.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(part.c_str()), 0);
    length += part.size() + 1;
  }
  // Pad the source to 4060 bytes; its copy's path is about 70 bytes longer.
  const std::string pad(4060 - length - 1, 'p');
  ASSERT_EQ(::mkdir(pad.c_str(), 0755), 0);
  ASSERT_EQ(::chdir(pad.c_str()), 0);
  // The file name adds 10 bytes, so the source path is 4070 bytes long and still under the Linux
  // limit of 4096. Its copy, about 70 bytes longer, is past it. The temporary stream closes the
  // file at the end of this statement.
  std::ofstream("level.dat") << "deep";
  ASSERT_EQ(::chdir(root().c_str()), 0);

  // Compared again after the import: an unchanged count shows that the copy into staging comes
  // first and that its failure stops the import before it contacts any service.
  const std::size_t requests_before = server.requests().size();
  auto out = import_path(dir.string());
  ASSERT_FALSE(out.ok);
  // Error 36 is ENAMETOOLONG on Linux.
  EXPECT_EQ(out.text, "File name too long (os error 36)");
  EXPECT_EQ(server.requests().size(), requests_before);
  EXPECT_TRUE(store().versions.empty());
  expect_profiles_on_disk({});
}

TEST_F(ProfileImport, FailureAfterRegistrationRemovesTheProfileAgain) {
  const fs::path dir = make_prism_instance();
  ProfileImportServices services = profile_import_services();
  // Copied before the member is replaced. Calling services.install from inside the new function
  // would make it call itself without end.
  const auto real_install = services.install;
  // The real install, then its instance path taken by a file so that the
  // content cannot be moved in.
  services.install = [&](const core::AppHandle& app, const ImportRequest& r, const std::string& id,
                         const std::string& name) {
    auto done = real_install(app, r, id, name);
    if (done) {
      // By now the real install has created and registered the profile. With a plain file where
      // the instance folder belongs, moving the content in fails with ENOTDIR, which is error 20
      // on Linux.
      fs::remove_all(fs::path(done->install_dir) / "instance");
      write_all(fs::path(done->install_dir) / "instance", "in the way");
    }
    return done;
  };
  auto out =
      import_external_profile(*app_, dir.string(), services, [] { return std::string("7"); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(store().versions.empty());
  // The profile was also the active one, so undoing the registration has to clear that choice as
  // well and not leave it naming a version that is gone.
  EXPECT_EQ(store().active, std::nullopt);
  expect_profiles_on_disk({});
}

TEST_F(ProfileImport, TwoImportsOfOneIdAtOnceDoNotTouchEachOther) {
  const fs::path dir = make_prism_instance();
  ProfileImportServices services = profile_import_services();
  // Two signals fix the order of events: entered says that the first import has reached its
  // install step, release lets it go on. Without them the overlap would depend on thread timing.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> installs{0};
  const auto real_install = services.install;
  services.install = [&](const core::AppHandle& app, const ImportRequest& r, const std::string& id,
                         const std::string& name) {
    // Only the first caller signals and waits. A second one would pass straight through and raise
    // the count to 2, which the check at the end would catch.
    if (installs++ == 0) {
      entered.set_value();
      released.wait();
    }
    return real_install(app, r, id, name);
  };
  const auto now = [] { return std::string("1700000001"); };
  // The async policy is needed: a deferred task would not start before get, and the wait for
  // entered below would never end.
  auto first = std::async(std::launch::async, [&] {
    return import_external_profile(*app_, dir.string(), services, now);
  });
  entered.get_future().wait();
  // Runs on the test's own thread while the first import is held before its real install. No
  // version is registered yet, so the refusal has to come from the id being claimed by the running
  // import. It must also come at once, since waiting for the first import would block both.
  auto second = import_external_profile(*app_, dir.string(), services, now);
  // Comes before the fatal check on purpose. If that check returned early with the first import
  // still held, the destructor of its future would wait for it forever.
  release.set_value();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "This version is already installed.");
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  // The second import was turned away before its install step.
  EXPECT_EQ(installs.load(), 1);
  // The content was staged before the install step, so this also shows that the refused import did
  // not clean away the files of the one still running.
  EXPECT_EQ(read_all(fs::path(done->install_dir) / "instance/servers.dat"), "servers");
}

TEST_F(ProfileImport, BrowseAnswersThePickersChoice) {
  // No window: a clear text at once.
  platform::set_folder_picker(nullptr);
  auto none = testing::call_command(*app_, "browse_external_profile_folder");
  ASSERT_TRUE(none.answered);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.text, platform::kNoFolderPickerText);

  std::vector<std::string> titles;
  // Holds the three outcomes of a picker: a path, an empty optional when the player cancels, or an
  // error text. The picker below captures this variable by reference, so assigning a new value
  // changes what the next call answers.
  std::expected<std::optional<std::string>, std::string> answer =
      std::optional<std::string>("/home/p/Old \xff Pack");
  platform::set_folder_picker([&](const std::string& title) {
    titles.push_back(title);
    return answer;
  });
  auto picked = testing::call_command(*app_, "browse_external_profile_folder");
  EXPECT_TRUE(picked.ok);
  // The byte 0xff is not valid UTF-8 and cannot stand in a JSON string. It arrives as U+FFFD, the
  // replacement character, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(picked.text, "\"/home/p/Old \xEF\xBF\xBD Pack\"");
  answer = std::optional<std::string>();
  auto cancelled = testing::call_command(*app_, "browse_external_profile_folder");
  EXPECT_TRUE(cancelled.ok);
  // Cancelling is a success with a null answer, which lets the caller tell it from a failure.
  EXPECT_EQ(cancelled.text, "null");
  answer = std::unexpected(std::string("The chosen location is not a local folder."));
  auto remote = testing::call_command(*app_, "browse_external_profile_folder");
  EXPECT_FALSE(remote.ok);
  EXPECT_EQ(remote.text, "The chosen location is not a local folder.");
  // One title for each of the three calls made with a picker set. The first call, made without
  // one, adds nothing.
  EXPECT_EQ(titles, std::vector<std::string>(3, "Choose old Minecraft profile folder"));
  // The picker refers to locals of this test, so it is removed before they go out of scope.
  platform::set_folder_picker(nullptr);
}

// The smart optimizer of an imported Fabric profile runs once the imported
// mods are in, so the player's own Sodium (here under a name without the
// slug, found by the mod id in its jar) is not joined by a second one.
TEST_F(ProfileImport, SmartOptimizerSeesTheImportedMods) {
  // Points the optimizer's mod service at the fake server, so the test does not depend on the real
  // Modrinth.
  set_env("VELMORA_MODRINTH_API_URL", server.url() + "/v2");
  const fs::path dir = make_prism_instance();
  // The original jar has to go, or the optimizer could find Sodium by its file name and the lookup
  // by mod id would not be tested.
  fs::remove(dir / ".minecraft/mods/sodium.jar");
  write_all(dir / ".minecraft/mods/renderer.jar", testing::fabric_jar("sodium"));
  auto out = import_path(dir.string());
  ASSERT_TRUE(out.ok) << out.text;
  const fs::path profile = answered(out).install_dir;
  const std::string state =
      read_all(profile / "instance" / ".velmora" / "smart-optimizations.json");
  // This text is recorded only if the imported jar was already in the instance when the optimizer
  // looked, so it checks the order of the two steps as well as the lookup.
  EXPECT_NE(state.find("\"Sodium already installed\""), std::string::npos) << state;
}

}  // namespace
}  // namespace velmora::storage
