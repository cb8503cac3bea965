// The storage commands seen from outside: the real program, headless.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "headless_process.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;
using velmora::testing::HeadlessProcess;

namespace {

// Starts the program as a child process for each test, sends it one JSON line per call, and
// compares the answer lines and the files it leaves on disk. SetUp makes a folder tree for the one
// test, plant_profiles puts two installed profiles into it, and env points the child's home, data
// folder and PATH there. The tests plant the profiles and build the environment before they start
// the child. Each test ends with wait_exit, which closes the child's input and expects exit code
// 0.
class StorageHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test runs that go on at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() /
            ("velmora-storage-headless-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a folder left by a run that was cut short is cleared first.
    fs::remove_all(root_);
    data_ = root_ / "data" / "com.velmora.client";
    fs::create_directories(root_ / "home");
    fs::create_directories(data_ / "minecraft");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The desktop opener is a recording stand-in first on the PATH.
  std::map<std::string, std::optional<std::string>> env() {
    fs::create_directories(root_ / "bin");
    {
      // The inner block closes the stream, so the script is complete on disk before a child can
      // run it. It appends each argument as a line of its own to opened.txt, which the tests read
      // back.
      std::ofstream opener(root_ / "bin" / "xdg-open");
      opener << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (root_ / "opened.txt").string()
             << "\"\n";
    }
    // Without the execute bit the PATH search would pass over this script and could reach the
    // machine's own xdg-open.
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // A null value removes the variable from the child's environment, so a download folder set on
    // the test machine cannot change where exports land.
    return {{"PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_DOWNLOAD_DIR", std::nullopt},
            {"VELMORA_PROBE_TARGETS", "127.0.0.1:1"}};
  }

  // Two profiles: one follows the global key bindings, one keeps its own.
  void plant_profiles() {
    for (const char* id : {"global-one", "own-one"}) {
      fs::create_directories(data_ / "minecraft" / "versions" / id / "instance");
    }
    // The temporary stream closes at the end of this statement, so the list is fully written when
    // the function returns.
    std::ofstream(data_ / "minecraft" / "installed_versions.json")
        << R"({"versions":[)"
        << R"({"id":"global-one","game_version":"1.20.1","loader_id":"vanilla","loader_version":"1.20.1","display_name":"Global","installed_at":"1700000002","install_dir":")"
        << (data_ / "minecraft" / "versions" / "global-one").string() << R"("},)"
        << R"({"id":"own-one","game_version":"1.20.1","loader_id":"vanilla","loader_version":"1.20.1","display_name":"Own","installed_at":"1700000001","install_dir":")"
        << (data_ / "minecraft" / "versions" / "own-one").string()
        << R"("}],"active":"global-one"})";
  }

  fs::path root_, data_;
};

}  // namespace

TEST_F(StorageHeadless, SettingsSaveWritesGlobalBindingsIntoGlobalProfilesOnly) {
  plant_profiles();
  const fs::path global_options = data_ / "minecraft/versions/global-one/instance/options.txt";
  const fs::path own_options = data_ / "minecraft/versions/own-one/instance/options.txt";
  // The carriage return is deliberate: the byte comparison further down would also notice a
  // rewrite that only changed the line ending.
  std::ofstream(own_options) << "key_key.jump:key.keyboard.j\r\n";

  HeadlessProcess p(root_, env());
  // The next command carries a mode but no profile id and acts on the active profile, so own-one
  // has to be made active first.
  auto mode = p.call(1, "set_active_installed_version", R"({"profileId":"own-one"})");
  ASSERT_NE(mode.find(R"("ok":{"id":"own-one")"), std::string::npos) << mode;
  auto set_mode = p.call(2, "set_active_profile_keybinding_mode", R"({"mode":"profile"})");
  ASSERT_NE(set_mode.find(R"("profile_keybinding_modes":{"own-one":"profile"})"), std::string::npos)
      << set_mode;

  auto settings = p.call(3, "get_launcher_settings");
  ASSERT_NE(settings.find(R"("ok":{"optimization_mode":"auto")"), std::string::npos) << settings;
  // Cuts the settings object out of the answer: 5 is the length of "ok": with its quotes and
  // colon. From {"id":3,"ok":{...}} this leaves {...}} and the next line drops the last brace.
  std::string next = settings.substr(settings.find(R"("ok":)") + 5);
  next.pop_back();  // the answer line's closing brace
  const std::string empty_overrides = R"("keybinding_overrides":[])";
  // Has to hold before the replace below, which would throw on a position that was not found.
  ASSERT_NE(next.find(empty_overrides), std::string::npos);
  next.replace(
      next.find(empty_overrides), empty_overrides.size(),
      R"("keybinding_overrides":[{"option_key":"key_key.jump","value":"key.keyboard.v","label":null}])");
  auto saved = p.call(4, "update_launcher_settings", R"({"nextSettings":)" + next + "}");
  ASSERT_NE(saved.find(R"("ok":{)"), std::string::npos) << saved;

  // Planting made only the instance folder for global-one, so this options file exists only if the
  // save created it. It is read right after the answer, so the write must be done before the
  // program replies.
  const std::string global_text = velmora::testing::read_all(global_options);
  EXPECT_NE(global_text.find("key_key.jump:key.keyboard.v\n"), std::string::npos) << global_text;
  EXPECT_EQ(velmora::testing::read_all(own_options), "key_key.jump:key.keyboard.j\r\n")
      << "a profile with its own key bindings is left alone";

  // The settings file is the two-space pretty form without a final line feed.
  const std::string file = velmora::testing::read_all(data_ / "launcher-settings.json");
  EXPECT_TRUE(file.starts_with("{\n  \"optimization_mode\": \"auto\",\n")) << file;
  EXPECT_EQ(file.back(), '}');

  // Saving the same settings again rewrites no options file.
  struct stat before {};
  ::stat(global_options.c_str(), &before);
  auto again = p.call(5, "update_launcher_settings", R"({"nextSettings":)" + next + "}");
  ASSERT_NE(again.find(R"("ok":{)"), std::string::npos) << again;
  struct stat after {};
  ::stat(global_options.c_str(), &after);
  // A file swapped in by rename gets another inode, while a write in place keeps the inode but
  // moves the modification time. The nanoseconds catch a write within the same second.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(StorageHeadless, InstalledVersionCommandsAndPresetExport) {
  plant_profiles();
  HeadlessProcess p(root_, env());
  auto state = p.call(1, "get_installed_versions_state");
  EXPECT_NE(state.find(R"("ok":{"versions":[{"id":"global-one")"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("active":{"id":"global-one")"), std::string::npos) << state;
  // The whole line is compared, so the echoed id and the exact error text are both part of what
  // callers may rely on.
  EXPECT_EQ(p.call(2, "set_active_installed_version", R"({"profileId":"missing"})"),
            R"({"id":2,"err":"Installed version not found"})");

  // The preset travels as a JSON string inside JSON. The file must hold the unescaped text,
  // {"a":1}, and not the quoted form.
  auto exported = p.call(3, "export_keybinding_preset",
                         R"({"fileName":"my-keys.json","presetJson":"{\"a\":1}"})");
  const fs::path expected = data_ / "exports" / "my-keys.json";
  EXPECT_NE(exported.find(expected.string()), std::string::npos) << exported;
  EXPECT_EQ(velmora::testing::read_all(expected), R"({"a":1})");
  // The folder of the saved file is shown on the desktop.
  for (int i = 0; i < 100 && !fs::exists(root_ / "opened.txt"); ++i) usleep(20000);
  // The opener's record may appear after the answer, so the loop above looks up to 100 times, 20
  // ms apart, which is about two seconds.
  EXPECT_NE(velmora::testing::read_all(root_ / "opened.txt").find((data_ / "exports").string()),
            std::string::npos);

  // The profile deleted here is not the active one, and its folder must go along with its list
  // entry.
  EXPECT_EQ(p.call(4, "delete_installed_version", R"({"profileId":"own-one"})"),
            R"({"id":4,"ok":null})");
  EXPECT_FALSE(fs::exists(data_ / "minecraft/versions/own-one"));
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(StorageHeadless, ProfileExportImportAndPickerWithoutAWindow) {
  plant_profiles();
  std::ofstream(data_ / "minecraft/versions/global-one/instance/options.txt") << "fov:0.5\n";
  auto vars = env();
  // Overrides the metadata address for this test only, with a loopback port where nothing is
  // expected to listen, so the import fails without reaching the real service.
  vars["VELMORA_MOJANG_META_URL"] = "http://127.0.0.1:1";
  HeadlessProcess p(root_, vars);
  // No window, so no picker: a clear answer at once, never a wait.
  EXPECT_EQ(p.call(1, "browse_external_profile_folder"),
            R"({"id":1,"err":"The folder picker is not available: the launcher has no window."})");

  // No Downloads folder: the export lands under the data folder's exports.
  auto exported = p.call(2, "export_installed_profile", R"({"profileId":"global-one"})");
  // The test fixes the folder name only up to "Global-" and takes the rest from the answer.
  const std::string prefix =
      R"({"id":2,"ok":{"path":")" + (data_ / "exports" / "Velmora Profiles" / "Global-").string();
  ASSERT_TRUE(exported.starts_with(prefix)) << exported;
  // 8 is the length of "path":" and 3 that of the closing "}} after the value. This holds only
  // while path is the last field and the path needs no JSON escapes.
  const fs::path folder = exported.substr(exported.find(R"("path":")") + 8,
                                          exported.size() - exported.find(R"("path":")") - 8 - 3);
  EXPECT_EQ(velmora::testing::read_all(folder / "options.txt"), "fov:0.5\n");
  // Equality rather than a search: the opener must have run once, with the exported folder as its
  // single argument.
  EXPECT_EQ(velmora::testing::read_all(root_ / "opened.txt"), folder.string() + "\n");

  // Importing needs the version services, which are offline here: the
  // detection passes, the manifest fetch fails, nothing is left behind.
  auto imported =
      p.call(3, "import_external_profile", "{\"sourcePath\":\" '" + folder.string() + "' \"}");
  // The source path was sent with spaces and single quotes around it. Only the start of the answer
  // is compared, so the wording of the network error stays free.
  EXPECT_NE(imported.find(R"({"id":3,"err":")"), std::string::npos) << imported;
  EXPECT_EQ(p.call(4, "import_external_profile", R"({"sourcePath":"/nonexistent/folder"})"),
            R"({"id":4,"err":"Choose a real profile folder path."})");
  auto state = p.call(5, "get_installed_versions");
  // A failed import must leave neither a profile in the list nor its staging folder on disk.
  EXPECT_EQ(state.find("imported-"), std::string::npos) << state;
  EXPECT_FALSE(fs::exists(data_ / "minecraft/import-staging"));
  EXPECT_EQ(p.wait_exit(), 0);
}
