// launcher-settings.json: reading, clean-up, the file form and the settings
// commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launch/optimization.hpp"
#include "launch/optimization_commands.hpp"
#include "online/presence_settings.hpp"
#include "storage/installed_versions.hpp"
#include "storage/keybindings.hpp"
#include "storage/paths.hpp"
#include "storage/settings.hpp"
#include "storage/settings_commands.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "util/fs.hpp"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;
using testing::call_handler;
using testing::TestApp;

// Shared fixture for the file-level tests. The paths hang off root(), which comes from the sandbox
// base, so a test reads and writes below that root. data() plays the part of the launcher's data
// folder, and the tests choose for themselves whether to create it, because some of them check
// what happens while it or the settings file is absent.
class StorageSettingsTest : public testing::SandboxTest {
 protected:
  fs::path data() const { return root() / "appdata"; }
  fs::path settings_file() const { return launcher_settings_file_path(data()); }
  // Puts the text on disk and reads it back through the real reader, so a case covers file access
  // as well as parsing. Each call overwrites the same settings file, which lets one test run many
  // texts in a row without leftovers.
  LauncherSettings load_text(const std::string& text) {
    velmora::testing::write_all(settings_file(), text);
    return load_launcher_settings(settings_file());
  }
};

// A record that differs from the defaults in one field. Tests use it to tell a stored record from
// the default one, since a failed read also yields defaults.
LauncherSettings fps_only() {
  LauncherSettings s;
  s.optimization_mode = OptimizationMode::Fps;
  return s;
}

// ---- reading ---------------------------------------------------------------------------

TEST_F(StorageSettingsTest, MissingFileGivesTheDefaults) {
  const LauncherSettings s = load_launcher_settings(settings_file());
  EXPECT_EQ(s.optimization_mode, OptimizationMode::Auto);
  EXPECT_EQ(s.custom_jvm_args, "");
  // An optional in a condition asks whether it holds a value, not what the value is, so an
  // override of 0 would fail this check too. That matters for the frame cap, where 0 is a legal
  // setting.
  EXPECT_FALSE(s.min_heap_mb_override || s.max_heap_mb_override || s.render_distance_override ||
               s.simulation_distance_override || s.max_fps_override);
  EXPECT_TRUE(s.disable_entity_shadows);
  // For an optional boolean, unset and false are different states, so has_value() is asked instead
  // of testing the value.
  EXPECT_FALSE(s.sync_chunk_writes_override.has_value());
  EXPECT_FALSE(s.enable_vsync_override.has_value());
  EXPECT_FALSE(s.fullscreen_on_launch);
  EXPECT_TRUE(s.smart_game_optimizations_enabled);
  EXPECT_EQ(s.window_action_on_launch, WindowActionOnLaunch::KeepOpen);
  EXPECT_TRUE(s.auto_open_console_on_launch && s.sidebar_3d_skin_preview_enabled &&
              s.discord_rpc_enabled && s.discord_rpc_show_version && s.discord_rpc_show_server &&
              s.discord_rpc_notify_when_unavailable);
  EXPECT_TRUE(s.keybinding_overrides.empty());
  EXPECT_TRUE(s.profile_keybinding_modes.empty());
  EXPECT_FALSE(fs::exists(settings_file())) << "the reader never writes";
}

// One reader case: the raw file text, the record it must yield, and a name that is printed when
// the two differ.
struct ReadCase {
  const char* name;
  std::string text;
  LauncherSettings expected;
};

std::vector<ReadCase> read_cases() {
  std::vector<ReadCase> cases;
  // An edit starts from a default record, so a case states only the fields that differ from the
  // defaults. A new field in LauncherSettings then needs no change here unless a case is about it.
  auto add = [&](const char* name, std::string text, auto edit) {
    LauncherSettings s;
    edit(s);
    cases.push_back({name, std::move(text), s});
  };
  // Expected result for refused files. Many of these texts also contain a valid "fps" mode as a
  // witness: if the reader merely skipped the bad field, the mode would come out as Fps and the
  // comparison would fail. The rule shown is that one bad value costs the whole file.
  auto none = [](LauncherSettings&) {};
  auto fps = [](LauncherSettings& s) { s.optimization_mode = OptimizationMode::Fps; };

  // Blank text and a refused file both give defaults, so this table cannot tell them apart.
  // BlankOrValidFilesAreNotBackedUp shows the difference: only the refused file gets a backup.
  add("empty", "", none);
  add("blanks and line feeds", "  \n\t\n  ", none);
  add("empty object", "{}", none);
  // The mark makes the text unreadable even though the object after it is valid, hence defaults
  // and not Fps.
  add("byte-order mark", "\xEF\xBB\xBF{\"optimization_mode\":\"fps\"}", none);
  // Unknown keys are skipped whatever they hold, and the known fields around them survive. The
  // nesting checks that the skip finds the right end of the value.
  add("unknown key with nested values",
      R"({"optimization_mode":"fps","extra":[[1,{"a":[null,{"b":{}}]}],{"c":[]}]})", fps);
  // Both values agree, yet the file is refused. Had either been accepted, fullscreen_on_launch
  // would be true, while the default is false.
  add("duplicate key", R"({"fullscreen_on_launch":true,"fullscreen_on_launch":true})", none);
  // Integers that fit the field's type but lie outside the allowed range are clamped, not refused:
  // 40 becomes 32, and both 1 and 0 become 2. Contrast this with 256 and -1 below, which do not
  // fit an unsigned 8-bit field and so void the file.
  add("render distance 40", R"({"render_distance_override":40})",
      [](LauncherSettings& s) { s.render_distance_override = 32; });
  add("render distance 1", R"({"render_distance_override":1})",
      [](LauncherSettings& s) { s.render_distance_override = 2; });
  add("render distance 0", R"({"render_distance_override":0})",
      [](LauncherSettings& s) { s.render_distance_override = 2; });
  add("render distance 256", R"({"optimization_mode":"fps","render_distance_override":256})", none);
  add("render distance -1", R"({"optimization_mode":"fps","render_distance_override":-1})", none);
  // Only a plain integer token is taken. 12.5 and the text "12" are refused, and so is 1e1,
  // although its value is ten, because of the way it is written.
  add("render distance 12.5", R"({"optimization_mode":"fps","render_distance_override":12.5})",
      none);
  add("render distance as text", R"({"optimization_mode":"fps","render_distance_override":"12"})",
      none);
  add("render distance exponent", R"({"optimization_mode":"fps","render_distance_override":1e1})",
      none);
  // The simulation distance has its own lower bound: 2 is a valid render distance but is raised to
  // 5 here.
  add("simulation distance 2", R"({"simulation_distance_override":2})",
      [](LauncherSettings& s) { s.simulation_distance_override = 5; });
  // Zero passes through unchanged, so it is not treated as unset or raised to some minimum. The
  // upper end is clamped: 300 becomes 260.
  add("frame cap 0", R"({"max_fps_override":0})",
      [](LauncherSettings& s) { s.max_fps_override = 0; });
  add("frame cap 300", R"({"max_fps_override":300})",
      [](LauncherSettings& s) { s.max_fps_override = 260; });
  // 65536 is one more than an unsigned 16-bit field can hold, so it fails while decoding and never
  // reaches the clamp that turns 300 into 260.
  add("frame cap beyond 16 bits", R"({"optimization_mode":"fps","max_fps_override":65536})", none);
  // Both numbers are in range but in the wrong order, so they are exchanged; neither is dropped.
  add("heap minimum above maximum", R"({"min_heap_mb_override":8192,"max_heap_mb_override":2048})",
      [](LauncherSettings& s) {
        s.min_heap_mb_override = 2048;
        s.max_heap_mb_override = 8192;
      });
  // Shows that clamping comes before the exchange. The minimum 20000 drops to 16384 and the
  // maximum 100 rises to 1024; now the minimum is the larger, so they swap to 1024 and 16384.
  // Swapping first would clamp 100 as a minimum and give 512 instead of 1024.
  add("heap both out of bounds", R"({"min_heap_mb_override":20000,"max_heap_mb_override":100})",
      [](LauncherSettings& s) {
        s.min_heap_mb_override = 1024;
        s.max_heap_mb_override = 16384;
      });
  // The minimum has a lower floor than the maximum: 100 becomes 512 here, whereas a maximum of 100
  // becomes 1024. With no maximum set there is nothing to exchange, and it stays unset.
  add("heap minimum alone", R"({"min_heap_mb_override":100})",
      [](LauncherSettings& s) { s.min_heap_mb_override = 512; });
  // The backslash sequences are JSON escapes, since the C++ literal is raw. After decoding, the
  // text is split into lines, each line is trimmed, blank ones go, and the rest are joined by
  // single line feeds without one at the end.
  add("java options", R"({"custom_jvm_args":"  -Xfoo \r\n\n\t-Dbar=1\n"})",
      [](LauncherSettings& s) { s.custom_jvm_args = "-Xfoo\n-Dbar=1"; });
  // Enum names must match exactly; a capital letter makes the name unknown and the file is
  // refused.
  add("window action in capitals",
      R"({"optimization_mode":"fps","window_action_on_launch":"Minimize"})", none);
  // A choice without data may also be written as an object with one key and a null value,
  // equivalent to the plain string "minimize".
  add("window action as unit object", R"({"window_action_on_launch":{"minimize":null}})",
      [](LauncherSettings& s) { s.window_action_on_launch = WindowActionOnLaunch::Minimize; });
  // Null means unset for an optional field, so this file is accepted and keeps its mode. The next
  // case puts null into a plain boolean, which has no unset state, and the file is refused.
  add("null optional boolean", R"({"optimization_mode":"fps","sync_chunk_writes_override":null})",
      fps);
  add("null plain boolean", R"({"optimization_mode":"fps","disable_entity_shadows":null})", none);
  // The record may also be an array whose elements fill the fields in file order. Elements missing
  // at the end take their defaults, so one element is enough.
  add("array form", R"(["fps"])", fps);
  // There are 21 fields, so the first 21 elements are valid and the extra 1 at the end is what
  // gets the array refused. Adding a field to the record means extending this text, or the case
  // would no longer test the surplus element.
  add("array form, 22 elements",
      R"(["fps","",null,null,null,null,null,true,null,null,false,true,"keep_open",true,true,true,true,true,true,[],{},1])",
      none);
  // The next three cases pin strict JSON: nothing but the one value, no comma before a closing
  // brace, and no comments.
  add("trailing characters", R"({"optimization_mode":"fps"} {})", none);
  add("trailing comma", R"({"optimization_mode":"fps",})", none);
  add("comment", "// settings\n{\"optimization_mode\":\"fps\"}", none);
  // An ordinary literal is needed here, because the escape has to put the single byte 0xFF into
  // the file; a raw literal would write a backslash sequence instead.
  add("not UTF-8", "{\"optimization_mode\":\"fps\",\"custom_jvm_args\":\"\xff\"}", none);
  // An override in array form holds option key, value and label. A fourth element is an error in
  // decoding, so it voids the whole file, unlike a well-formed entry with unsuitable content,
  // which clean-up merely drops.
  add("bad key-binding list",
      R"({"optimization_mode":"fps","keybinding_overrides":[["a","b","c","d"]]})", none);
  // Ids are trimmed first; the empty one and the one with a slash are then dropped without harming
  // their neighbours.
  add("profile modes cleaned up",
      R"({"profile_keybinding_modes":{" spaced ":"profile","a/b":"profile","":"global","plain":"global"}})",
      [](LauncherSettings& s) {
        s.profile_keybinding_modes = {{"spaced", KeybindingMode::Profile},
                                      {"plain", KeybindingMode::Global}};
      });
  // Both ids trim to "x". In byte order "x" comes before "x ", so the entry with the blank is
  // handled last and Profile wins. The text lists them the other way round, so going by text order
  // would give Global instead.
  add("ids that trim alike: the later in byte order wins",
      R"({"profile_keybinding_modes":{"x ":"profile","x":"global"}})", [](LauncherSettings& s) {
        s.profile_keybinding_modes = {{"x", KeybindingMode::Profile}};
      });
  // Key and value are trimmed, the value is put in lower case, and a label of blanks becomes no
  // label. The second entry, in array form with its label left out, decodes correctly but is then
  // discarded by clean-up.
  add("overrides sanitised",
      R"({"keybinding_overrides":[{"option_key":" key_key.jump ","value":" KEY.KEYBOARD.SPACE ","label":"  "},["bad","key.keyboard.a"]]})",
      [](LauncherSettings& s) {
        s.keybinding_overrides = {{"key_key.jump", "key.keyboard.space", std::nullopt}};
      });
  return cases;
}

TEST_F(StorageSettingsTest, ReaderCases) {
  for (const ReadCase& c : read_cases()) {
    EXPECT_EQ(load_text(c.text), c.expected) << c.name;
  }
}

TEST_F(StorageSettingsTest, UnreadableFileGivesDefaultsAndIsLeftAlone) {
  velmora::testing::write_all(settings_file(),
                              R"({"optimization_mode":"fps","fullscreen_on_launch":1})");
  // An integer in a boolean field is enough to refuse the file. The second check compares the
  // bytes on disk, because the reader must neither repair nor move a file it cannot use; keeping a
  // copy is left to the next save.
  EXPECT_EQ(load_launcher_settings(settings_file()), LauncherSettings{});
  EXPECT_EQ(velmora::testing::read_all(settings_file()),
            R"({"optimization_mode":"fps","fullscreen_on_launch":1})");
}

// ---- clean-up --------------------------------------------------------------------------

TEST(StorageSettingsNormalize, IsIdempotentAndKeepsUnsetValuesUnset) {
  LauncherSettings s;
  // Clean-up works on records built in memory too, so an update or a save cannot bypass the limits
  // the reader applies.
  s.custom_jvm_args = "a\r\n\r\n  b  \rc\n";
  s.min_heap_mb_override = 40000;
  s.max_heap_mb_override = 10;
  s.max_fps_override = 1000;
  // Given in the order use, attack to show that clean-up sorts by option key, so attack comes
  // first afterwards. Its label of 100 characters is cut to 80.
  s.keybinding_overrides = {{"key_key.use", "key.mouse.right", std::nullopt},
                            {"key_key.attack", "key.mouse.left", std::string(100, 'L')}};
  const LauncherSettings once = normalize_launcher_settings(s);
  EXPECT_EQ(once.custom_jvm_args, "a\nb  \rc");  // a lone carriage return stays inside a line
  EXPECT_EQ(once.min_heap_mb_override, 1024u);
  EXPECT_EQ(once.max_heap_mb_override, 16384u);
  EXPECT_EQ(once.max_fps_override, 260);
  ASSERT_EQ(once.keybinding_overrides.size(), 2u);
  EXPECT_EQ(once.keybinding_overrides[0].option_key, "key_key.attack");
  EXPECT_EQ(once.keybinding_overrides[0].label, std::string(80, 'L'));
  EXPECT_FALSE(once.render_distance_override.has_value());
  // A second pass must change nothing. Records are cleaned both when saved and when loaded, so a
  // result that kept shifting would make a stored file differ from what was saved.
  EXPECT_EQ(normalize_launcher_settings(once), once);
}

// ---- file form -------------------------------------------------------------------------

TEST_F(StorageSettingsTest, DefaultsAreWrittenInTheExactFileForm) {
  // The sandbox needs no setup here: saving works with no earlier settings file.
  ASSERT_TRUE(save_launcher_settings(settings_file(), LauncherSettings{}));
  // Compared byte for byte, so field order, the two-blank indent and the absence of a final line
  // feed are all part of the contract. Unset overrides are written as null, and empty containers
  // stay on one line.
  const std::string expected =
      "{\n"
      "  \"optimization_mode\": \"auto\",\n"
      "  \"custom_jvm_args\": \"\",\n"
      "  \"min_heap_mb_override\": null,\n"
      "  \"max_heap_mb_override\": null,\n"
      "  \"render_distance_override\": null,\n"
      "  \"simulation_distance_override\": null,\n"
      "  \"max_fps_override\": null,\n"
      "  \"disable_entity_shadows\": true,\n"
      "  \"sync_chunk_writes_override\": null,\n"
      "  \"enable_vsync_override\": null,\n"
      "  \"fullscreen_on_launch\": false,\n"
      "  \"smart_game_optimizations_enabled\": true,\n"
      "  \"window_action_on_launch\": \"keep_open\",\n"
      "  \"auto_open_console_on_launch\": true,\n"
      "  \"sidebar_3d_skin_preview_enabled\": true,\n"
      "  \"discord_rpc_enabled\": true,\n"
      "  \"discord_rpc_show_version\": true,\n"
      "  \"discord_rpc_show_server\": true,\n"
      "  \"discord_rpc_notify_when_unavailable\": true,\n"
      "  \"keybinding_overrides\": [],\n"
      "  \"profile_keybinding_modes\": {}\n"
      "}";
  const std::string written = velmora::testing::read_all(settings_file());
  EXPECT_EQ(written, expected);
  EXPECT_EQ(load_launcher_settings(settings_file()), LauncherSettings{});
  // Loading and saving again must reproduce the same bytes, so a file does not change merely
  // because the launcher opened and stored it.
  ASSERT_TRUE(save_launcher_settings(settings_file(), load_launcher_settings(settings_file())));
  EXPECT_EQ(velmora::testing::read_all(settings_file()), written);
}

TEST_F(StorageSettingsTest, FilledRecordIsWrittenInTheExactFileForm) {
  // The values are chosen to be clean already: in range, trimmed, and with the bindings in key
  // order. Saving cleans a copy, so an unclean value here would make the final comparison with s
  // fail for a reason unrelated to the file form.
  LauncherSettings s;
  s.optimization_mode = OptimizationMode::Compatibility;
  // Covers escaping: the line feed, quotes and backslash are escaped in the file, while the
  // accented letter is written as plain UTF-8.
  s.custom_jvm_args = "-Dpath=/tmp/é\n-Dq=\"x\"\\";
  s.min_heap_mb_override = 2048;
  s.render_distance_override = 12;
  s.max_fps_override = 144;
  s.sync_chunk_writes_override = false;
  s.enable_vsync_override = true;
  s.window_action_on_launch = WindowActionOnLaunch::BackgroundService;
  s.keybinding_overrides = {{"key_key.jump", "key.keyboard.j", std::nullopt},
                            {"key_mymod.map", "key.keyboard.m", "Map"}};
  // Entered as b, then a; the file must list them in key order, which keeps the output the same
  // however the record was filled.
  s.profile_keybinding_modes = {{"b", KeybindingMode::Global}, {"a", KeybindingMode::Profile}};
  ASSERT_TRUE(save_launcher_settings(settings_file(), s));
  const std::string expected =
      "{\n"
      "  \"optimization_mode\": \"compatibility\",\n"
      "  \"custom_jvm_args\": \"-Dpath=/tmp/é\\n-Dq=\\\"x\\\"\\\\\",\n"
      "  \"min_heap_mb_override\": 2048,\n"
      "  \"max_heap_mb_override\": null,\n"
      "  \"render_distance_override\": 12,\n"
      "  \"simulation_distance_override\": null,\n"
      "  \"max_fps_override\": 144,\n"
      "  \"disable_entity_shadows\": true,\n"
      "  \"sync_chunk_writes_override\": false,\n"
      "  \"enable_vsync_override\": true,\n"
      "  \"fullscreen_on_launch\": false,\n"
      "  \"smart_game_optimizations_enabled\": true,\n"
      "  \"window_action_on_launch\": \"background_service\",\n"
      "  \"auto_open_console_on_launch\": true,\n"
      "  \"sidebar_3d_skin_preview_enabled\": true,\n"
      "  \"discord_rpc_enabled\": true,\n"
      "  \"discord_rpc_show_version\": true,\n"
      "  \"discord_rpc_show_server\": true,\n"
      "  \"discord_rpc_notify_when_unavailable\": true,\n"
      "  \"keybinding_overrides\": [\n"
      "    {\n"
      "      \"option_key\": \"key_key.jump\",\n"
      "      \"value\": \"key.keyboard.j\",\n"
      "      \"label\": null\n"
      "    },\n"
      "    {\n"
      "      \"option_key\": \"key_mymod.map\",\n"
      "      \"value\": \"key.keyboard.m\",\n"
      "      \"label\": \"Map\"\n"
      "    }\n"
      "  ],\n"
      "  \"profile_keybinding_modes\": {\n"
      "    \"a\": \"profile\",\n"
      "    \"b\": \"global\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(velmora::testing::read_all(settings_file()), expected);
  EXPECT_EQ(load_launcher_settings(settings_file()), s);
  // The front-end form is the same object without blanks or line breaks.
  const std::string compact = serialize_launcher_settings(s);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_TRUE(compact.starts_with(R"({"optimization_mode":"compatibility","custom_jvm_args":)"));
  EXPECT_TRUE(compact.ends_with(R"("profile_keybinding_modes":{"a":"profile","b":"global"}})"));
}

TEST_F(StorageSettingsTest, SaveCleansACopyAndCreatesTheFolder) {
  LauncherSettings s;
  s.max_fps_override = 1000;
  ASSERT_TRUE(save_launcher_settings(settings_file(), s));
  // The caller's record must stay as it was, while the file holds the cleaned value. Callers that
  // want the cleaned values have to normalise or load them themselves.
  EXPECT_EQ(s.max_fps_override, 1000);
  EXPECT_EQ(load_launcher_settings(settings_file()).max_fps_override, 260);
}

TEST_F(StorageSettingsTest, StartUpSweepRemovesTemporariesOfKilledWriters) {
  // A writer killed with kill -9 and not yet reaped by its parent is a
  // zombie: it can write nothing more, so its temporary goes. So does one
  // whose id now belongs to a process that started after the file was
  // written (ids are reused; in a fresh pid namespace even this process may
  // hold a dead writer's id). A live writer keeps its file.
  fs::create_directories(data());
  // Not waited for until the end of the test: reaping the child earlier would remove its process
  // entry, and the sweep would then meet a missing process instead of a zombie.
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  // _exit ends the child at once, without running the exit handlers or flushing the buffers it
  // inherited from the test runner.
  if (zombie == 0) ::_exit(0);
  // Holds the second child alive for as long as the test needs. The child blocks in read until a
  // byte arrives.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t alive = ::fork();
  ASSERT_GE(alive, 0);
  if (alive == 0) {
    char c;
    (void)::read(go[0], &c, 1);
    ::_exit(0);
  }
  // Wait until the zombie really is one.
  const std::string stat_path = "/proc/" + std::to_string(zombie) + "/stat";
  // The child's exit is not immediate after fork, so its state is polled, at most 500 times with 2
  // ms between, about one second in all. In the stat file the state letter follows the closing
  // bracket of the command name, hence the search for ") Z ".
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(stat_path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find(") Z ") != std::string::npos) break;
    ::usleep(2000);
  }
  // Builds the name that a settings writer gives its temporary: the target name, the process id
  // and a counter. The sweep judges the owner by that id, so the pattern here must stay in step
  // with the writer's.
  const auto temp = [&](pid_t pid, int n) {
    return data() /
           (".launcher-settings.json.tmp-" + std::to_string(pid) + "-" + std::to_string(n));
  };
  const fs::path of_zombie = temp(zombie, 0);
  // This file and the next carry the same living process id and differ only in age. Together they
  // show that the id alone does not decide; the write time is compared with the start of the
  // process.
  const fs::path of_old_holder = temp(::getpid(), 1);
  const fs::path of_this_process = temp(::getpid(), 2);
  const fs::path of_live_writer = temp(alive, 3);
  for (const auto& f : {of_zombie, of_old_holder, of_this_process, of_live_writer})
    velmora::testing::write_all(f, "{");
  // Written a day before this process started.
  const timespec day_ago[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
  // Must come after the files are written, since writing sets the time to now. Both access and
  // modification time move back 86400 seconds, which puts the file before this process began.
  ASSERT_EQ(::utimensat(AT_FDCWD, of_old_holder.c_str(), day_ago, 0), 0);

  // Runs while one child is still a zombie and the other is still blocked; releasing or reaping
  // either before this call would change what is tested.
  remove_stale_store_temp_files(data());
  EXPECT_FALSE(fs::exists(of_zombie));
  EXPECT_FALSE(fs::exists(of_old_holder));
  EXPECT_TRUE(fs::exists(of_this_process));
  EXPECT_TRUE(fs::exists(of_live_writer));

  // A byte is sent because closing this end would not be enough: the child inherited the write end
  // as well, so its read would not see end of file.
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[0]);
  ::close(go[1]);
  // Both children are collected so that none outlives the test as a zombie.
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
  ASSERT_EQ(::waitpid(alive, nullptr, 0), alive);
}

TEST_F(StorageSettingsTest, SaveFailureIsReported) {
  // A plain file stands where a folder is needed, so the path cannot be created whatever the
  // user's permissions. This fails for root as well, which a read-only folder would not.
  velmora::testing::write_all(root() / "blocker", "x");
  auto saved =
      save_launcher_settings(root() / "blocker" / "launcher-settings.json", LauncherSettings{});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("os error"), std::string::npos) << saved.error();
}

TEST_F(StorageSettingsTest, UnreadableFileIsKeptAsBackupBeforeTheNextSave) {
  // Well-formed JSON whose frame cap is text, so it is the decoding that refuses it. A backup is
  // therefore owed for any content the reader cannot use, not just for broken syntax.
  const std::string damaged = R"({"optimization_mode":"fps","max_fps_override":"144"})";
  velmora::testing::write_all(settings_file(), damaged);
  const fs::path backup = settings_file().string() + ".bak";

  ASSERT_TRUE(save_launcher_settings(settings_file(), fps_only()));
  // The backup holds the exact old bytes, including the "fps" the reader had given up, so the
  // player can still recover settings by hand.
  EXPECT_EQ(velmora::testing::read_all(backup), damaged);
  EXPECT_EQ(load_launcher_settings(settings_file()), fps_only());

  // The file is valid now: later saves leave the backup alone.
  ASSERT_TRUE(save_launcher_settings(settings_file(), LauncherSettings{}));
  EXPECT_EQ(velmora::testing::read_all(backup), damaged);
}

TEST_F(StorageSettingsTest, ASecondBrokenFileNeverReplacesTheFirstBackup) {
  // The player's own settings with one hand-edited value the reader refuses.
  const std::string players = R"({"optimization_mode":"fps","render_distance_override":"12"})";
  const std::string second = R"({"optimization_mode":"balanced",})";
  // Not valid UTF-8, so the backup has to copy bytes and cannot pass the content through the JSON
  // text handling.
  const std::string third = "\xff not text";
  const fs::path folder = settings_file().parent_path();
  const fs::path first_backup = settings_file().string() + ".bak";
  const fs::path second_backup = settings_file().string() + ".bak-2";
  const fs::path third_backup = settings_file().string() + ".bak-3";

  // Each round damages the file and then saves over it. The first copy takes .bak and the second
  // .bak-2, because .bak is in use.
  velmora::testing::write_all(settings_file(), players);
  ASSERT_TRUE(save_launcher_settings(settings_file(), LauncherSettings{}));
  velmora::testing::write_all(settings_file(), second);
  ASSERT_TRUE(save_launcher_settings(settings_file(), fps_only()));
  // A name taken by something else (here an empty folder) is skipped too.
  fs::create_directories(third_backup);
  velmora::testing::write_all(settings_file(), third);
  // With .bak and .bak-2 holding files and .bak-3 a folder, the search for a free name moves on to
  // .bak-4.
  ASSERT_TRUE(save_launcher_settings(settings_file(), LauncherSettings{}));

  EXPECT_EQ(velmora::testing::read_all(first_backup), players);
  EXPECT_EQ(velmora::testing::read_all(second_backup), second);
  EXPECT_TRUE(fs::is_directory(third_backup));
  EXPECT_EQ(velmora::testing::read_all(settings_file().string() + ".bak-4"), third);
  EXPECT_EQ(load_launcher_settings(settings_file()), LauncherSettings{});
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  // The five are the settings file, .bak, .bak-2, .bak-3 and .bak-4. A temporary left behind by a
  // save would raise the count.
  EXPECT_EQ(entries, 5u) << "the settings file and its four neighbours, nothing else";
}

TEST_F(StorageSettingsTest, BlankOrValidFilesAreNotBackedUp) {
  const fs::path backup = settings_file().string() + ".bak";
  // Only blanks means there is nothing to rescue, although the reader falls back to defaults just
  // as for a damaged file. The second save then replaces a valid file, which needs no backup
  // either.
  velmora::testing::write_all(settings_file(), "  \n");
  ASSERT_TRUE(save_launcher_settings(settings_file(), fps_only()));
  EXPECT_FALSE(fs::exists(backup));
  ASSERT_TRUE(save_launcher_settings(settings_file(), LauncherSettings{}));
  EXPECT_FALSE(fs::exists(backup));
}

// ---- decoding values -------------------------------------------------------------------

TEST(StorageSettingsFromValue, DecodesWithoutCleaningUp) {
  // 1000 is above the cap of 260 and the options have outer blanks, yet both come back untouched.
  // Decoding checks types only; callers must run the clean-up before they use or store the record.
  auto v = json::parse(R"({"max_fps_override":1000,"custom_jvm_args":" a "})");
  ASSERT_TRUE(v);
  auto s = launcher_settings_from_value(*v);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->max_fps_override, 1000);
  EXPECT_EQ(s->custom_jvm_args, " a ");
}

// Compares whole messages, because the update and preview commands pass them on after their own
// prefix.
TEST(StorageSettingsFromValue, ErrorTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The two duplicate cases also depend on the parser: parsing must succeed and keep both entries,
  // so that the decoder can report the repeat. The last one shows that an error inside a list
  // entry names just the inner field.
  const Case cases[] = {
      {R"({"fullscreen_on_launch":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"fullscreen_on_launch":true,"fullscreen_on_launch":true})",
       "duplicate field `fullscreen_on_launch`"},
      {R"({"render_distance_override":256})", "invalid value: integer `256`, expected u8"},
      {R"({"optimization_mode":"Fast"})",
       "unknown variant `Fast`, expected one of `auto`, `balanced`, `fps`, `compatibility`"},
      {R"(3)", "invalid type: integer `3`, expected struct LauncherSettings"},
      {R"({"keybinding_overrides":[{"value":"a","value":"b"}]})", "duplicate field `value`"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto s = launcher_settings_from_value(*v);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error(), c.error) << c.json;
  }
}

// ---- commands ----------------------------------------------------------------------------

class StorageSettingsCommandsTest : public StorageSettingsTest {
 protected:
  InstalledVersion add_profile(const std::string& id, const std::string& game_version,
                               const std::string& installed_at = "1700000000") {
    InstalledVersion v;
    v.id = id;
    v.game_version = game_version;
    v.loader_id = "vanilla";
    v.loader_version = "";
    v.display_name = id;
    v.installed_at = installed_at;
    v.install_dir = (data() / "minecraft" / "versions" / id).string();
    // EXPECT is used because an ASSERT macro returns without a value and cannot stand in a
    // function that returns one. The profile is only registered; install_dir names a folder that
    // this helper does not create.
    EXPECT_TRUE(upsert_installed_version(data(), v));
    return v;
  }
  std::string options_of(const InstalledVersion& v) {
    return velmora::testing::read_all(profile_options_file_path(v.install_dir));
  }
  // Wraps a settings object under the argument name the commands look up. The text is inserted
  // unescaped, so it must be valid JSON itself.
  std::string update_args(const std::string& settings_json) {
    return R"({"nextSettings":)" + settings_json + "}";
  }
};

TEST_F(StorageSettingsCommandsTest, GetAnswersTheStoredOrDefaultSettings) {
  TestApp app(data());
  auto out = call_handler(app, &cmd_get_launcher_settings, "get_launcher_settings");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, serialize_launcher_settings(LauncherSettings{}));
  // Saved behind the running app's back: the second answer must come from the file as it is now,
  // not from a copy taken when the app was made.
  ASSERT_TRUE(save_launcher_settings(settings_file(), fps_only()));
  out = call_handler(app, &cmd_get_launcher_settings, "get_launcher_settings");
  EXPECT_EQ(out.text, serialize_launcher_settings(fps_only()));
}

TEST_F(StorageSettingsCommandsTest, UpdateSavesAndAnswersTheCleanedRecord) {
  TestApp app(data());
  auto out = call_handler(app, &cmd_update_launcher_settings, "update_launcher_settings",
                          update_args(R"({"max_heap_mb_override":100,"optimization_mode":"fps"})"));
  ASSERT_TRUE(out.ok) << out.text;
  LauncherSettings expected = fps_only();
  // The requested 100 is raised to the floor for the maximum heap. The answer, the file and the
  // presence copy must all hold this cleaned record; otherwise the front end would show a value
  // that is not in force.
  expected.max_heap_mb_override = 1024;
  EXPECT_EQ(out.text, serialize_launcher_settings(expected));
  EXPECT_EQ(load_launcher_settings(settings_file()), expected);
  EXPECT_EQ(online::presence_settings_snapshot(), expected);
}

TEST_F(StorageSettingsCommandsTest, UpdateWithABadArgumentStoresNothing) {
  TestApp app(data());
  auto out = call_handler(app, &cmd_update_launcher_settings, "update_launcher_settings",
                          update_args(R"({"fullscreen_on_launch":"true"})"));
  EXPECT_FALSE(out.ok);
  // The message names the argument and the command before the decoder's own text. Decoding happens
  // before anything is stored, so no settings file appears.
  EXPECT_EQ(out.text,
            "invalid args `nextSettings` for command `update_launcher_settings`: invalid type: "
            "string \"true\", expected a boolean");
  EXPECT_FALSE(fs::exists(settings_file()));
  out = call_handler(app, &cmd_update_launcher_settings, "update_launcher_settings", "{}");
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.text.find("missing required key nextSettings"), std::string::npos) << out.text;
}

TEST_F(StorageSettingsCommandsTest, UpdateWritesGlobalBindingsIntoGlobalProfilesOnly) {
  TestApp app(data());
  const InstalledVersion global = add_profile("global-one", "1.20.1");
  const InstalledVersion own = add_profile("own-one", "1.20.1");
  // This profile gets no entry in profile_keybinding_modes, to show that a missing mode counts as
  // global.
  const InstalledVersion unset = add_profile("unset-one", "1.20.1");
  // Given its own options file with a different jump key, so an unwanted write would be visible as
  // a changed line.
  velmora::testing::write_all(profile_options_file_path(own.install_dir),
                              "key_key.jump:key.keyboard.k\n");

  auto out = call_handler(
      app, &cmd_update_launcher_settings, "update_launcher_settings",
      update_args(
          R"({"keybinding_overrides":[{"option_key":"key_key.jump","value":"key.keyboard.j"},
                      {"option_key":"key_mymod.map","value":"key.keyboard.m"}],
                      "profile_keybinding_modes":{"global-one":"global","own-one":"profile"}})"));
  ASSERT_TRUE(out.ok) << out.text;
  // The options file did not exist, so it is created with a version line first. Only the jump
  // binding arrives; key_mymod.map is not written into the profile.
  EXPECT_EQ(options_of(global), "version:4790\nkey_key.jump:key.keyboard.j\n");
  EXPECT_EQ(options_of(unset), "version:4790\nkey_key.jump:key.keyboard.j\n");
  EXPECT_EQ(options_of(own), "key_key.jump:key.keyboard.k\n");

  // Dropping every override leaves the lines written earlier in place.
  out = call_handler(app, &cmd_update_launcher_settings, "update_launcher_settings",
                     update_args(R"({"optimization_mode":"fps"})"));
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(options_of(global), "version:4790\nkey_key.jump:key.keyboard.j\n");
}

TEST_F(StorageSettingsCommandsTest, UpdateWithoutKnownBindingsTouchesNoProfile) {
  TestApp app(data());
  const InstalledVersion v = add_profile("p", "1.20.1");
  auto out =
      call_handler(app, &cmd_update_launcher_settings, "update_launcher_settings",
                   update_args(R"({"keybinding_overrides":[["key_mymod.map","key.keyboard.m"]]})"));
  ASSERT_TRUE(out.ok) << out.text;
  // The instance folder is where the options file would go, so its absence proves that the profile
  // was not touched at all. The override is still kept in the launcher's own settings, as the last
  // check shows.
  EXPECT_FALSE(fs::exists(fs::path(v.install_dir) / "instance"));
  EXPECT_EQ(load_launcher_settings(settings_file()).keybinding_overrides.size(), 1u);
}

TEST_F(StorageSettingsCommandsTest, UpdateStopsAtTheFirstProfileThatCannotBeWritten) {
  TestApp app(data());
  InstalledVersion second = add_profile("second", "1.20.1", "1700000000");
  InstalledVersion first = add_profile("first", "1.20.1", "1700000001");  // newest: listed first
  // The first profile's install folder is a plain file, so "instance" cannot be made.
  velmora::testing::write_all(first.install_dir, "not a folder");
  // The test depends on this order: the profile that fails must be handled before the healthy one,
  // otherwise the healthy one would already be written when the error occurs.
  ASSERT_EQ(load_installed_versions(installed_versions_file_path(data())).versions.front().id,
            "first");
  // The presence copy is read without naming an app or folder, so it is set to a known value
  // first; a record left by an earlier test could otherwise upset the final check.
  online::refresh_discord_presence(LauncherSettings{});

  auto out = call_handler(
      app, &cmd_update_launcher_settings, "update_launcher_settings",
      update_args(
          R"({"optimization_mode":"fps","keybinding_overrides":[["key_key.jump","key.keyboard.j"]]})"));
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.text.find("os error"), std::string::npos) << out.text;
  // Shows the order of an update: settings are saved first, then the profiles are written, then
  // the presence copy is refreshed. A failure in the middle does not undo the save, and the steps
  // after it do not happen.
  EXPECT_EQ(load_launcher_settings(settings_file()).optimization_mode, OptimizationMode::Fps);
  EXPECT_FALSE(fs::exists(profile_options_file_path(second.install_dir)));
  EXPECT_EQ(online::presence_settings_snapshot(), LauncherSettings{})
      << "the presence copy keeps the previous settings";
}

TEST_F(StorageSettingsCommandsTest, ResetStoresTheDefaults) {
  TestApp app(data());
  LauncherSettings s = fps_only();
  // A profile mode is stored as well, so the reset is shown to clear the per-profile choices and
  // not just the plain fields.
  s.profile_keybinding_modes = {{"p", KeybindingMode::Profile}};
  ASSERT_TRUE(save_launcher_settings(settings_file(), s));
  // Makes the presence copy differ from the defaults, without which the last check could pass even
  // if the reset never refreshed it.
  online::refresh_discord_presence(s);
  auto out = call_handler(app, &cmd_reset_launcher_settings, "reset_launcher_settings");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, serialize_launcher_settings(LauncherSettings{}));
  EXPECT_EQ(load_launcher_settings(settings_file()), LauncherSettings{});
  EXPECT_EQ(online::presence_settings_snapshot(), LauncherSettings{});
}

TEST_F(StorageSettingsCommandsTest, SummaryCommandsAnswerNullWithoutAnActiveProfile) {
  TestApp app(data());
  auto out =
      call_handler(app, &launch::cmd_preview_optimization_summary, "preview_optimization_summary",
                   update_args(R"({"optimization_mode":"fps"})"));
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");
  out = call_handler(app, &launch::cmd_preview_optimization_summary, "preview_optimization_summary",
                     update_args(R"({"optimization_mode":"quick"})"));
  // There is still no active profile, yet a bad mode is an error and not null: the argument is
  // decoded before the profile is looked up.
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with(
      "invalid args `nextSettings` for command `preview_optimization_summary`: unknown variant"))
      << out.text;
  out = call_handler(app, &launch::cmd_get_active_optimization_summary,
                     "get_active_optimization_summary");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");
}

TEST_F(StorageSettingsCommandsTest, SummaryCommandsUseTheActiveProfileAndCleanedSettings) {
  TestApp app(data());
  // Registering a single profile is enough for the commands to find an active one; no separate
  // step selects it here.
  const InstalledVersion v = add_profile("p", "1.20.1");
  LauncherSettings preview;
  preview.optimization_mode = OptimizationMode::Fps;
  // Out of range on purpose. The command must clean its argument as a save would, turning 40 into
  // 32, so the preview matches what the player would get after saving.
  preview.render_distance_override = 40;
  auto out =
      call_handler(app, &launch::cmd_preview_optimization_summary, "preview_optimization_summary",
                   update_args(R"({"optimization_mode":"fps","render_distance_override":40})"));
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, launch::optimization_summary_json(launch::compute_optimization_summary(
                          v, nullptr, normalize_launcher_settings(preview))));
  EXPECT_FALSE(fs::exists(settings_file())) << "a preview saves nothing";

  LauncherSettings stored;
  // A different mode from the preview above, so the answer can only match if it comes from the
  // stored file. The other fields keep their defaults, which are already clean, so this record
  // needs no normalising before the comparison.
  stored.optimization_mode = OptimizationMode::Compatibility;
  ASSERT_TRUE(save_launcher_settings(settings_file(), stored));
  out = call_handler(app, &launch::cmd_get_active_optimization_summary,
                     "get_active_optimization_summary");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, launch::optimization_summary_json(
                          launch::compute_optimization_summary(v, nullptr, stored)));
}

}  // namespace
}  // namespace velmora::storage
