// Key bindings: override clean-up, the options.txt merge, editor rows and the
// key-binding commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "online/presence_settings.hpp"
#include "platform/platform.hpp"
#include "storage/installed_versions.hpp"
#include "storage/keybinding_commands.hpp"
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

// ---- overrides ---------------------------------------------------------------------------

TEST(StorageKeybindingSanitize, KeepsOnlyCleanEntries) {
  struct Case {
    const char* name;
    KeybindingOverride in;
    std::optional<KeybindingOverride> out;
  };
  const std::string long_key = "key_" + std::string(157, 'a');            // 161 bytes
  const std::string max_key = "key_" + std::string(156, 'a');             // 160 bytes
  const std::string long_value = "key.keyboard." + std::string(84, 'a');  // 97 bytes
  const Case cases[] = {
      {"trimmed and lower-cased",
       {"  key_key.jump\t", " KEY.KEYBOARD.SPACE ", std::nullopt},
       KeybindingOverride{"key_key.jump", "key.keyboard.space", std::nullopt}},
      {"4-byte key",
       {"key_", "key.mouse.left", std::nullopt},
       KeybindingOverride{"key_", "key.mouse.left", std::nullopt}},
      {"3-byte key", {"key", "key.mouse.left", std::nullopt}, std::nullopt},
      {"160-byte key",
       {max_key, "key.mouse.left", std::nullopt},
       KeybindingOverride{max_key, "key.mouse.left", std::nullopt}},
      {"161-byte key", {long_key, "key.mouse.left", std::nullopt}, std::nullopt},
      {"blank inside key", {"key_key jump", "key.mouse.left", std::nullopt}, std::nullopt},
      {"non-ASCII key", {"key_kéy", "key.mouse.left", std::nullopt}, std::nullopt},
      {"colon in key",
       {"key_mod:open", "key.mouse.left", std::nullopt},
       KeybindingOverride{"key_mod:open", "key.mouse.left", std::nullopt}},
      {"bare keyboard prefix",
       {"key_a", "key.keyboard.", std::nullopt},
       KeybindingOverride{"key_a", "key.keyboard.", std::nullopt}},
      {"bare mouse prefix",
       {"key_a", "key.mouse.", std::nullopt},
       KeybindingOverride{"key_a", "key.mouse.", std::nullopt}},
      {"prefix without final dot", {"key_a", "key.keyboard", std::nullopt}, std::nullopt},
      {"no leading key.", {"key_a", "keyboard.a", std::nullopt}, std::nullopt},
      {"empty value", {"key_a", "", std::nullopt}, std::nullopt},
      {"97-byte value", {"key_a", long_value, std::nullopt}, std::nullopt},
      {"line feed in value", {"key_a", "key.keyboard.a\nversion:1", std::nullopt}, std::nullopt},
      {"carriage return in value", {"key_a", "key.keyboard.a\rx", std::nullopt}, std::nullopt},
      {"next-line character in value",
       {"key_a", "key.keyboard.a\xC2\x85x", std::nullopt},
       std::nullopt},
      {"blank label",
       {"key_a", "key.mouse.left", "   "},
       KeybindingOverride{"key_a", "key.mouse.left", std::nullopt}},
      {"long label cut by characters",
       {"key_a", "key.mouse.left", " " + std::string(50, 'x') + std::string(25, 'x') + "ééééééé "},
       KeybindingOverride{"key_a", "key.mouse.left", std::string(75, 'x') + "ééééé"}},
  };
  for (const Case& c : cases) {
    auto out = sanitize_keybinding_overrides({c.in});
    if (c.out) {
      ASSERT_EQ(out.size(), 1u) << c.name;
      EXPECT_EQ(out[0], *c.out) << c.name;
    } else {
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }
}

TEST(StorageKeybindingSanitize, LaterEntryWinsAndKeysAreSorted) {
  auto out = sanitize_keybinding_overrides({{"key_key.use", "key.mouse.right", std::nullopt},
                                            {"key_key.drop", "key.keyboard.q", std::nullopt},
                                            {"key_key.attack", "key.mouse.left", std::nullopt},
                                            {"key_key.drop", "key.keyboard.e", std::nullopt}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].option_key, "key_key.attack");
  EXPECT_EQ(out[1], (KeybindingOverride{"key_key.drop", "key.keyboard.e", std::nullopt}));
  EXPECT_EQ(out[2].option_key, "key_key.use");
}

TEST(StorageKeybindingOverrides, ReadersAcceptObjectsAndShortArrays) {
  auto list = keybinding_override_from_text(
      R"([{"option_key":"key_key.jump","value":"key.keyboard.j","label":null,"x":[1]},["key_key.drop"],["a","b","Label"]])");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (KeybindingOverride{"key_key.jump", "key.keyboard.j", std::nullopt}));
  EXPECT_EQ((*list)[1], (KeybindingOverride{"key_key.drop", "", std::nullopt}));
  EXPECT_EQ((*list)[2].label, "Label");
  EXPECT_TRUE(sanitize_keybinding_overrides(std::vector{(*list)[1]}).empty());

  auto four = json::parse(R"([["a","b","c","d"]])");
  ASSERT_TRUE(four);
  EXPECT_FALSE(keybinding_override_from_value(*four));
  auto twice = json::parse(R"([{"value":"a","value":"b"}])");
  ASSERT_TRUE(twice);
  auto err = keybinding_override_from_value(*twice);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "duplicate field `value`");
  auto number = json::parse(R"([1])");
  ASSERT_TRUE(number);
  EXPECT_EQ(keybinding_override_from_value(*number).error(),
            "invalid type: integer `1`, expected struct KeybindingOverride");
  auto not_list = json::parse(R"({"option_key":"key_a"})");
  ASSERT_TRUE(not_list);
  EXPECT_EQ(keybinding_override_from_value(*not_list).error(),
            "invalid type: map, expected a sequence");
}

TEST(StorageKeybindingDefaults, TableAndRanks) {
  const auto rows = default_keybindings();
  ASSERT_EQ(rows.size(), 34u);
  EXPECT_EQ(rows[0].option_id, "key_key.forward");
  EXPECT_EQ(rows[21].default_key, "key.keyboard.unknown");
  EXPECT_EQ(rows[33].label, "Hotbar Slot 9");
  EXPECT_EQ(keybinding_category_rank("Movement"), 0);
  EXPECT_EQ(keybinding_category_rank("System"), 5);
  EXPECT_EQ(keybinding_category_rank("Profile / Mod"), 6);
  EXPECT_EQ(keybinding_category_rank("Custom / Mod"), 7);
  EXPECT_EQ(keybinding_category_rank("movement"), 8);
}

TEST(StorageKeybindingDefaults, KnownOverridesKeepTheLastOfThe34Ids) {
  const KeybindingMap map =
      known_keybinding_overrides({{"key_key.jump", "key.keyboard.a", "Jump!"},
                                  {"key_mymod.map", "key.keyboard.m", std::nullopt},
                                  {"key_key.jump", "key.keyboard.b", std::nullopt}});
  EXPECT_EQ(map, (KeybindingMap{{"key_key.jump", "key.keyboard.b"}}));
}

// ---- options.txt ---------------------------------------------------------------------------

TEST(StorageKeybindingOptions, ParseLine) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_options_keybinding_line("key_key.jump: key.keyboard.space "),
            Pair({"key_key.jump", "key.keyboard.space"}));
  EXPECT_EQ(parse_options_keybinding_line("key_key.debug.reload:key.keyboard.r"), Pair());
  EXPECT_EQ(parse_options_keybinding_line("key_key.spectatorHotbar:key.mouse.middle"), Pair());
  EXPECT_EQ(parse_options_keybinding_line("key_key.toggleSpectatorShaderEffects:x"), Pair());
  EXPECT_EQ(parse_options_keybinding_line(" key_key.jump:key.keyboard.space"), Pair());
  EXPECT_EQ(parse_options_keybinding_line("fov:0.5"), Pair());
  EXPECT_EQ(parse_options_keybinding_line("key_key.jump"), Pair());
  EXPECT_EQ(parse_options_keybinding_line("key_mod:a:b"), Pair({"key_mod", "a:b"}));
}

TEST(StorageKeybindingOptions, ModernGameVersions) {
  const std::pair<const char*, bool> cases[] = {
      {"1.13", true},    {"1.20.1", true}, {"26.1", true},    {"13", true},
      {"1.12.2", false}, {"1.8.9", false}, {"24w14a", false}, {"1.21-pre1", false},
      {"", false},       {"1..13", true},  {"+1.+13", true},  {"1.4294967296", false},
  };
  for (const auto& [version, modern] : cases) {
    EXPECT_EQ(is_modern_game_version(version), modern) << version;
  }
}

class StorageKeybindingMerge : public testing::SandboxTest {
 protected:
  fs::path options() const { return root() / "profile" / "instance" / "options.txt"; }
  std::expected<void, std::string> merge(const KeybindingMap& map, const char* version = "1.20.1") {
    return write_keybindings_to_options_file(options(), map, version);
  }
};

const KeybindingMap kJump = {{"key_key.jump", "key.keyboard.space"}};

TEST_F(StorageKeybindingMerge, MergeCases) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    KeybindingMap map;
    const char* version;
    std::optional<std::string> after;  // none: no file
  };
  const Case cases[] = {
      {"new modern file", std::nullopt, kJump, "1.20.1",
       "version:4790\nkey_key.jump:key.keyboard.space\n"},
      {"new old file", std::nullopt, kJump, "1.12.2", std::nullopt},
      {"blank old file stays", "\n  \n", kJump, "1.12.2", "\n  \n"},
      {"old file merged, version kept",
       "version:1343\nkey_key.jump:key.keyboard.w\nfov:0.0\n",
       {{"key_key.jump", "key.keyboard.space"}, {"key_key.chat", "key.keyboard.t"}},
       "1.12.2",
       "version:1343\nkey_key.jump:key.keyboard.space\nfov:0.0\nkey_key.chat:key.keyboard.t\n"},
      {"data version 1343 replaced", "version:1343\nfov:0.0\n", kJump, "1.20.1",
       "version:4790\nfov:0.0\nkey_key.jump:key.keyboard.space\n"},
      {"other data version kept", "version: 3700 \nfov:0.0\n", kJump, "1.20.1",
       "version: 3700 \nfov:0.0\nkey_key.jump:key.keyboard.space\n"},
      {"first numeric version line decides", "version:abc\nversion:1343\n", kJump, "1.20.1",
       "version:4790\nversion:4790\nkey_key.jump:key.keyboard.space\n"},
      {"version line put in front", "fov:0.0\n", kJump, "1.20.1",
       "version:4790\nfov:0.0\nkey_key.jump:key.keyboard.space\n"},
      {"every line of a key replaced",
       "version:3700\nkey_key.jump:key.keyboard.w\nkey_key.jump:key.keyboard.x\n", kJump, "1.20.1",
       "version:3700\nkey_key.jump:key.keyboard.space\nkey_key.jump:key.keyboard.space\n"},
      {"other lines untouched, new key appended",
       "version:3700\nfov:0.5\nkey_key.chat:key.keyboard.y\n", kJump, "1.20.1",
       "version:3700\nfov:0.5\nkey_key.chat:key.keyboard.y\nkey_key.jump:key.keyboard.space\n"},
      {"carriage returns and blank lines go", "version:3700\r\n\r\nfov:0.5\r\n   \r\nlast:1", kJump,
       "1.20.1", "version:3700\nfov:0.5\nlast:1\nkey_key.jump:key.keyboard.space\n"},
      {"control characters never reach the file",
       "version:3700\n",
       {{"key_key.jump", "key.keyboard.a\nversion:1343"}, {"key_key.chat", "key.keyboard.t"}},
       "1.20.1",
       "version:3700\nkey_key.chat:key.keyboard.t\n"},
      {"empty map touches nothing", "fov:0.5\r\n", {}, "1.20.1", "fov:0.5\r\n"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(root() / "profile", ec);
    if (c.before) velmora::testing::write_all(options(), *c.before);
    auto merged = merge(c.map, c.version);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error();
    if (c.after) {
      EXPECT_EQ(velmora::testing::read_all(options()), *c.after) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(options())) << c.name;
    }
  }
}

TEST_F(StorageKeybindingMerge, OldGameWithoutFileStillGetsTheFolder) {
  ASSERT_TRUE(merge(kJump, "1.12.2"));
  EXPECT_TRUE(fs::is_directory(options().parent_path()));
  EXPECT_FALSE(fs::exists(options()));
}

TEST_F(StorageKeybindingMerge, UnchangedFileIsNotRewritten) {
  ASSERT_TRUE(merge(kJump));
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(options(), old_time);
  const auto inode_before = fs::hard_link_count(options());
  ASSERT_TRUE(merge(kJump));
  EXPECT_EQ(fs::last_write_time(options()), old_time);
  EXPECT_EQ(fs::hard_link_count(options()), inode_before);
  // A change is written.
  ASSERT_TRUE(merge({{"key_key.jump", "key.keyboard.j"}}));
  EXPECT_NE(fs::last_write_time(options()), old_time);
}

TEST_F(StorageKeybindingMerge, FileThatIsNotTextIsLeftAlone) {
  const std::string bytes = "version:3700\nlastServer:\xff\xfe\n";
  velmora::testing::write_all(options(), bytes);
  auto merged = merge(kJump);
  EXPECT_FALSE(merged);
  EXPECT_EQ(velmora::testing::read_all(options()), bytes);
}

TEST_F(StorageKeybindingMerge, WriteFailureIsAnIoError) {
  velmora::testing::write_all(root() / "profile", "a file where the folder should be");
  auto merged = merge(kJump);
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().find("os error"), std::string::npos) << merged.error();
}

TEST_F(StorageKeybindingMerge, LinksAreWrittenThroughInsideTheProfileAndModesKept) {
  const std::string before = "version:3700\nkey_key.jump:key.keyboard.j\n";
  const std::string after = "version:3700\nkey_key.jump:key.keyboard.space\n";
  const fs::path shared = root() / "profile" / "shared" / "options.txt";
  const fs::path outside = root() / "elsewhere" / "options.txt";
  struct Case {
    const char* name;
    std::optional<fs::path> link_to;  // none: a plain file
    fs::perms mode;
  } cases[] = {
      {"plain file keeps 0600", std::nullopt, fs::perms::owner_read | fs::perms::owner_write},
      {"plain file keeps 0664", std::nullopt, fs::perms(0664)},
      {"relative link inside the profile", fs::path("../shared/options.txt"), fs::perms(0640)},
      {"absolute link inside the profile", shared, fs::perms(0600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "profile");
    const fs::path real = c.link_to ? shared : options();
    velmora::testing::write_all(real, before);
    fs::permissions(real, c.mode);
    if (c.link_to) {
      fs::create_directories(options().parent_path());
      fs::create_symlink(*c.link_to, options());
    }
    ASSERT_TRUE(merge(kJump));
    EXPECT_EQ(fs::is_symlink(options()), c.link_to.has_value());
    EXPECT_EQ(velmora::testing::read_all(real), after);
    EXPECT_EQ(fs::status(real).permissions(), c.mode);
  }

  // A link that leads out of the profile is not followed, nor replaced.
  fs::remove_all(root() / "profile");
  velmora::testing::write_all(outside, before);
  fs::create_directories(options().parent_path());
  fs::create_symlink(outside, options());
  const auto refused = merge(kJump);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            options().string() + " links to " + outside.string() +
                ", outside its profile folder; the launcher does not write there.");
  EXPECT_TRUE(fs::is_symlink(options()));
  EXPECT_EQ(velmora::testing::read_all(outside), before);
}

TEST_F(StorageKeybindingMerge, ApplyModeRespectsProfileMode) {
  const fs::path data = root() / "data";
  InstalledVersion v;
  v.id = "p1";
  v.game_version = "1.20.1";
  v.install_dir = (versions_dir(data, "p1")).string();
  const fs::path file = profile_options_file_path(v.install_dir);
  LauncherSettings s;
  s.keybinding_overrides = {{"key_key.jump", "key.keyboard.space", std::nullopt},
                            {"key_mymod.map", "key.keyboard.m", std::nullopt}};
  s.profile_keybinding_modes = {{"p1", KeybindingMode::Profile}};
  ASSERT_TRUE(apply_keybinding_mode_to_profile(data, v, s));
  EXPECT_FALSE(fs::exists(file));
  s.profile_keybinding_modes = {{"p1", KeybindingMode::Global}};
  ASSERT_TRUE(apply_keybinding_mode_to_profile(data, v, s));
  EXPECT_EQ(velmora::testing::read_all(file), "version:4790\nkey_key.jump:key.keyboard.space\n");
  // A profile folder outside the versions folder gets nothing.
  v.install_dir = (root() / "profile").string();
  auto refused = apply_keybinding_mode_to_profile(data, v, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refusing to write into " + v.install_dir +
                                 ": it is not inside the launcher's versions folder");
  EXPECT_FALSE(fs::exists(options()));
}

// ---- rows -------------------------------------------------------------------------------------

TEST(StorageKeybindingRows, LabelFromId) {
  const std::pair<const char*, const char*> cases[] = {
      {"key_key.hotbar.1", "Hotbar 1"},
      {"key_key.saveToolbarActivator", "SaveToolbarActivator"},
      {"key_mymod.open_map", "Mymod Open Map"},
      {"key_", "key_"},
      {"key_key.", "key_key."},
      {"key_key", "Key"},
      {"key_a--b..c", "A B C"},
      {"key_ünïcode.x", "ünïcode X"},
      {"plain", "Plain"},
  };
  for (const auto& [id, label] : cases) EXPECT_EQ(keybinding_label_from_id(id), label) << id;
}

class StorageKeybindingCommands : public testing::SandboxTest {
 protected:
  fs::path data() const { return root() / "appdata"; }
  fs::path settings_file() const { return launcher_settings_file_path(data()); }
  InstalledVersion add_profile(const std::string& id, const std::string& game_version) {
    InstalledVersion v;
    v.id = id;
    v.game_version = game_version;
    v.loader_id = "fabric";
    v.loader_version = "0.15.0";
    v.display_name = id;
    v.installed_at = "1700000000";
    v.install_dir = (data() / "minecraft" / "versions" / id).string();
    EXPECT_TRUE(upsert_installed_version(data(), v));
    return v;
  }
  std::vector<KeybindingOption> global_rows() {
    return build_keybinding_options(data(), load_launcher_settings(settings_file()), false, true);
  }
  std::vector<KeybindingOption> profile_rows() {
    return build_keybinding_options(data(), std::nullopt, true, false);
  }
};

std::vector<std::string> labels(const std::vector<KeybindingOption>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.label);
  return out;
}

TEST_F(StorageKeybindingCommands, GlobalViewDefaultOrder) {
  const auto rows = global_rows();
  const std::vector<std::string> expected = {"Jump",
                                             "Move Backward",
                                             "Move Forward",
                                             "Sneak",
                                             "Sprint",
                                             "Strafe Left",
                                             "Strafe Right",
                                             "Attack / Destroy",
                                             "Drop Selected Item",
                                             "Pick Block",
                                             "Swap Item With Offhand",
                                             "Use Item / Place Block",
                                             "Advancements",
                                             "Inventory",
                                             "Open Chat",
                                             "Open Command",
                                             "Player List",
                                             "Social Interactions",
                                             "Hotbar Slot 1",
                                             "Hotbar Slot 2",
                                             "Hotbar Slot 3",
                                             "Hotbar Slot 4",
                                             "Hotbar Slot 5",
                                             "Hotbar Slot 6",
                                             "Hotbar Slot 7",
                                             "Hotbar Slot 8",
                                             "Hotbar Slot 9",
                                             "Load Hotbar Activator",
                                             "Save Hotbar Activator",
                                             "Screenshot",
                                             "Smooth Camera",
                                             "Spectator Outlines",
                                             "Toggle Fullscreen",
                                             "Toggle Perspective"};
  EXPECT_EQ(labels(rows), expected);
  for (const auto& r : rows) {
    EXPECT_EQ(r.value, r.default_value) << r.option_key;
    EXPECT_EQ(r.source, "minecraft");
  }
}

TEST_F(StorageKeybindingCommands, GlobalViewAppliesKnownOverrides) {
  LauncherSettings s;
  s.keybinding_overrides = {{"key_key.forward", "key.keyboard.up", std::nullopt},
                            {"key_key.jump", "key.keyboard.j", "Hop"},
                            {"key_mymod.map", "key.keyboard.m", "Map"}};
  ASSERT_TRUE(save_launcher_settings(settings_file(), s));
  const auto rows = global_rows();
  ASSERT_EQ(rows.size(), 34u);
  EXPECT_EQ(rows[0], (KeybindingOption{"key_key.forward", "Forward", "key.keyboard.up",
                                       "key.keyboard.w", "minecraft", "Movement"}));
  EXPECT_EQ(rows[1].label, "Hop");
  EXPECT_EQ(rows[1].value, "key.keyboard.j");
}

TEST_F(StorageKeybindingCommands, ProfileViewReadsTheActiveProfilesFile) {
  EXPECT_EQ(profile_rows().size(), 34u) << "no active profile";
  const InstalledVersion v = add_profile("modded", "1.20.1");
  EXPECT_EQ(profile_rows().size(), 34u) << "no options.txt";
  velmora::testing::write_all(
      profile_options_file_path(v.install_dir),
      "version:3700\nkey_key.jump: key.keyboard.j \nkey_mymod.open_map:key.keyboard.m\n"
      "key_key.debug.reload:key.keyboard.r\nkey_key.spectatorHotbar:key.mouse.middle\n"
      "key_key.toggleSpectatorShaderEffects:key.keyboard.unknown\n");
  const auto rows = profile_rows();
  ASSERT_EQ(rows.size(), 35u);
  EXPECT_EQ(rows[0].option_key, "key_key.jump");
  EXPECT_EQ(rows[0].value, "key.keyboard.j");
  EXPECT_EQ(rows[0].default_value, "key.keyboard.space");
  EXPECT_EQ(rows.back(), (KeybindingOption{"key_mymod.open_map", "Mymod Open Map", "key.keyboard.m",
                                           std::nullopt, "profile", "Profile / Mod"}));
}

TEST_F(StorageKeybindingCommands, RowsSerialiseInKeyOrder) {
  const std::string json = serialize_keybinding_options(
      {{"key_a", "A", std::nullopt, std::nullopt, "profile", "Profile / Mod"}});
  EXPECT_EQ(
      json,
      R"([{"option_key":"key_a","label":"A","value":null,"default_value":null,"source":"profile","category":"Profile / Mod"}])");
}

TEST_F(StorageKeybindingCommands, GetActiveKeybindingOptionsWithBrokenSettings) {
  TestApp app(data());
  velmora::testing::write_all(settings_file(), "{ broken");
  auto out = call_handler(app, &cmd_get_active_keybinding_options, "get_active_keybinding_options");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, serialize_keybinding_options(
                          build_keybinding_options(data(), LauncherSettings{}, false, false)));
}

// ---- presets ------------------------------------------------------------------------------------

TEST(StorageKeybindingPreset, FileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "velmora-keybinds.json"},
      {"My Binds", "My-Binds.json"},
      {"a/b\\c.JSON", "a-b-c.JSON"},
      {"x.json.bak", "x.json.bak.json"},
      {"..", "...json"},
      {"\xC3\xA9t\xE2\x82\xAC", "-t-.json"},
      {std::string(115, 'n'), std::string(115, 'n') + ".json"},
  };
  for (const auto& [in, out] : cases) {
    auto name = keybinding_preset_file_name(in);
    ASSERT_TRUE(name) << in;
    EXPECT_EQ(*name, out) << in;
  }
  auto too_long = keybinding_preset_file_name(std::string(116, 'n'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "Preset file name is too long.");
}

class StorageKeybindingPresetExport : public StorageKeybindingCommands {
 protected:
  void SetUp() override {
    StorageKeybindingCommands::SetUp();
    platform::set_opener_for_tests([this](const std::string& target) {
      std::lock_guard lock(mutex_);
      opened_.push_back(target);
      return std::expected<void, std::string>{};
    });
  }
  void TearDown() override {
    platform::set_opener_for_tests(nullptr);
    StorageKeybindingCommands::TearDown();
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

TEST_F(StorageKeybindingPresetExport, WritesIntoDownloads) {
  const fs::path downloads = root() / "dl";
  set_env("XDG_DOWNLOAD_DIR", downloads.string());
  TestApp app(data());
  const std::string preset = "{not json \"at all\"\n";
  auto out = call_handler(app, &cmd_export_keybinding_preset, "export_keybinding_preset",
                          R"({"fileName":"My Binds","presetJson":)" + json::quote(preset) + "}");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, json::quote((downloads / "My-Binds.json").string()));
  EXPECT_EQ(velmora::testing::read_all(downloads / "My-Binds.json"), preset);
  EXPECT_EQ(opened(), std::vector<std::string>{downloads.string()});

  out = call_handler(app, &cmd_export_keybinding_preset, "export_keybinding_preset",
                     R"({"fileName":"My Binds","presetJson":"second"})");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(velmora::testing::read_all(downloads / "My-Binds.json"), "second");
}

TEST_F(StorageKeybindingPresetExport, FallsBackToExportsInTheDataFolder) {
  TestApp app(data());
  ASSERT_FALSE(platform::downloads_dir().has_value());
  auto out = call_handler(app, &cmd_export_keybinding_preset, "export_keybinding_preset",
                          R"({"fileName":"","presetJson":"{}"})");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, json::quote((data() / "exports" / "velmora-keybinds.json").string()));
  EXPECT_EQ(velmora::testing::read_all(data() / "exports" / "velmora-keybinds.json"), "{}");
}

TEST_F(StorageKeybindingPresetExport, RefusalsWriteNothing) {
  TestApp app(data());
  auto out = call_handler(app, &cmd_export_keybinding_preset, "export_keybinding_preset",
                          R"({"fileName":")" + std::string(116, 'n') + R"(","presetJson":"{}"})");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "Preset file name is too long.");
  out = call_handler(app, &cmd_export_keybinding_preset, "export_keybinding_preset",
                     R"({"fileName":"a","presetJson":{}})");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text,
            "invalid args `presetJson` for command `export_keybinding_preset`: invalid type: map, "
            "expected a string");
  EXPECT_FALSE(fs::exists(data() / "exports"));
  EXPECT_TRUE(opened().empty());
}

// ---- profile key-binding commands
// ----------------------------------------------------------------

TEST_F(StorageKeybindingCommands, ProfileCommandsNeedAnActiveProfile) {
  TestApp app(data());
  auto out = call_handler(app, &cmd_set_active_profile_keybinding_mode,
                          "set_active_profile_keybinding_mode", R"({"mode":"profile"})");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "No active profile is selected.");
  out = call_handler(app, &cmd_update_active_profile_keybinding_overrides,
                     "update_active_profile_keybinding_overrides", R"({"overrides":[]})");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "No active profile is selected.");
  // The argument error comes first.
  out = call_handler(app, &cmd_update_active_profile_keybinding_overrides,
                     "update_active_profile_keybinding_overrides", R"({"overrides":{}})");
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("invalid args `overrides`")) << out.text;
  EXPECT_FALSE(fs::exists(settings_file()));
  out = call_handler(app, &cmd_get_active_profile_keybinding_options,
                     "get_active_profile_keybinding_options");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.text, serialize_keybinding_options(profile_rows()));
}

TEST_F(StorageKeybindingCommands, SetModeSwitchesBetweenProfileAndGlobal) {
  TestApp app(data());
  const InstalledVersion v = add_profile("p1", "1.20.1");
  LauncherSettings s;
  s.keybinding_overrides = {{"key_key.jump", "key.keyboard.j", std::nullopt}};
  ASSERT_TRUE(save_launcher_settings(settings_file(), s));
  const fs::path options = profile_options_file_path(v.install_dir);

  for (const char* bad : {"Profile", "local"}) {
    auto out = call_handler(app, &cmd_set_active_profile_keybinding_mode,
                            "set_active_profile_keybinding_mode",
                            std::string(R"({"mode":")") + bad + "\"}");
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.text.starts_with("invalid args `mode`")) << out.text;
  }
  EXPECT_EQ(load_launcher_settings(settings_file()), s);

  auto out = call_handler(app, &cmd_set_active_profile_keybinding_mode,
                          "set_active_profile_keybinding_mode", R"({"mode":"profile"})");
  ASSERT_TRUE(out.ok) << out.text;
  LauncherSettings expected = s;
  expected.profile_keybinding_modes = {{"p1", KeybindingMode::Profile}};
  EXPECT_EQ(out.text, serialize_launcher_settings(expected));
  EXPECT_EQ(load_launcher_settings(settings_file()), expected);
  EXPECT_EQ(online::presence_settings_snapshot(), expected);
  EXPECT_FALSE(fs::exists(options));

  out = call_handler(app, &cmd_set_active_profile_keybinding_mode,
                     "set_active_profile_keybinding_mode", R"({"mode":"global"})");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(load_launcher_settings(settings_file()), s);
  EXPECT_EQ(velmora::testing::read_all(options), "version:4790\nkey_key.jump:key.keyboard.j\n");
}

TEST_F(StorageKeybindingCommands, SetGlobalModeReportsAFailedWriteAfterSaving) {
  TestApp app(data());
  const InstalledVersion v = add_profile("p1", "1.20.1");
  velmora::testing::write_all(v.install_dir, "a file where the profile folder should be");
  LauncherSettings s;
  s.keybinding_overrides = {{"key_key.jump", "key.keyboard.j", std::nullopt}};
  s.profile_keybinding_modes = {{"p1", KeybindingMode::Profile}};
  ASSERT_TRUE(save_launcher_settings(settings_file(), s));
  online::refresh_discord_presence(s);

  auto out = call_handler(app, &cmd_set_active_profile_keybinding_mode,
                          "set_active_profile_keybinding_mode", R"({"mode":"global"})");
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.text.find("os error"), std::string::npos) << out.text;
  EXPECT_TRUE(load_launcher_settings(settings_file()).profile_keybinding_modes.empty());
  EXPECT_EQ(online::presence_settings_snapshot(), s) << "the presence copy is not refreshed";
}

TEST_F(StorageKeybindingCommands, UpdateProfileOverridesWritesTheFileAndSwitchesMode) {
  TestApp app(data());
  const InstalledVersion v = add_profile("p1", "1.20.1");
  LauncherSettings s;
  s.keybinding_overrides = {{"key_key.jump", "key.keyboard.j", std::nullopt}};
  ASSERT_TRUE(save_launcher_settings(settings_file(), s));

  auto out =
      call_handler(app, &cmd_update_active_profile_keybinding_overrides,
                   "update_active_profile_keybinding_overrides",
                   R"({"overrides":[{"option_key":"key_mymod.open_map","value":"KEY.KEYBOARD.M"},
                       {"option_key":"key_key.drop","value":"q"},
                       ["key_key.sneak","key.keyboard.c","Crouch"]]})");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(velmora::testing::read_all(profile_options_file_path(v.install_dir)),
            "version:4790\nkey_key.sneak:key.keyboard.c\nkey_mymod.open_map:key.keyboard.m\n");

  LauncherSettings expected = s;  // global overrides unchanged
  expected.profile_keybinding_modes = {{"p1", KeybindingMode::Profile}};
  EXPECT_EQ(load_launcher_settings(settings_file()), expected);
  EXPECT_EQ(online::presence_settings_snapshot(), expected);
  EXPECT_EQ(out.text, R"({"settings":)" + serialize_launcher_settings(expected) + R"(,"options":)" +
                          serialize_keybinding_options(profile_rows()) + "}");
  const auto rows = profile_rows();
  EXPECT_EQ(rows.back(), (KeybindingOption{"key_mymod.open_map", "Mymod Open Map", "key.keyboard.m",
                                           std::nullopt, "profile", "Profile / Mod"}));
}

TEST_F(StorageKeybindingCommands, ProfileFoldersOutsideTheVersionsFolderAreNeverWritten) {
  // Each entry's install_dir leads to `outside` one way or another.
  const fs::path outside = root() / "outside";
  const fs::path versions = versions_root_dir(data());
  const struct {
    const char* name;
    std::function<std::string()> arrange;  // gives install_dir
  } cases[] = {
      {"absolute path elsewhere", [&] { return outside.string(); }},
      {"climbs out with ..", [&] { return (versions / ".." / ".." / ".." / "outside").string(); }},
      {"the profile folder is a link",
       [&] {
         fs::create_directories(versions);
         fs::create_directory_symlink(outside, versions / "linked");
         return (versions / "linked").string();
       }},
      {"instance/ is a link",
       [&] {
         fs::create_directories(versions / "p-inst");
         fs::create_directory_symlink(outside, versions / "p-inst" / "instance");
         return (versions / "p-inst").string();
       }},
      {"the versions folder itself", [&] { return versions.string(); }},
      {"a link inside, then ..",
       [&] {
         // versions/hop/.. is the parent of the link's target, not versions.
         fs::create_directories(outside / "deep");
         fs::create_directories(versions);
         fs::create_directory_symlink(outside / "deep", versions / "hop");
         return (versions / "hop" / ".." / "p-up").string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "appdata");
    fs::remove_all(outside);
    fs::create_directories(outside);
    TestApp app(data());
    InstalledVersion v = add_profile("p1", "1.20.1");
    v.install_dir = c.arrange();
    const auto listing = [&] {
      std::set<fs::path> found;
      for (const auto& e : fs::recursive_directory_iterator(outside)) found.insert(e.path());
      return found;
    };
    const auto arranged = listing();
    ASSERT_TRUE(upsert_installed_version(data(), v));
    const std::string refusal = "Refusing to write into " + v.install_dir +
                                ": it is not inside the launcher's versions folder";

    auto out = call_handler(app, &cmd_update_active_profile_keybinding_overrides,
                            "update_active_profile_keybinding_overrides",
                            R"({"overrides":[["key_key.jump","key.keyboard.j"]]})");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, refusal);

    LauncherSettings s;
    s.keybinding_overrides = {{"key_key.jump", "key.keyboard.j", std::nullopt}};
    ASSERT_TRUE(save_launcher_settings(settings_file(), s));
    out = call_handler(app, &cmd_set_active_profile_keybinding_mode,
                       "set_active_profile_keybinding_mode", R"({"mode":"global"})");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, refusal);

    out = call_handler(
        app, &cmd_update_launcher_settings, "update_launcher_settings",
        R"({"nextSettings":{"keybinding_overrides":[["key_key.jump","key.keyboard.j"]]}})");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, refusal);

    EXPECT_EQ(listing(), arranged) << "nothing written outside";
  }
}

TEST_F(StorageKeybindingCommands, UpdateProfileOverridesOnAnOldProfileWithoutFile) {
  TestApp app(data());
  const InstalledVersion v = add_profile("old", "1.12.2");
  for (const char* overrides : {"[]", R"([["key_key.jump","key.keyboard.j"]])"}) {
    auto out = call_handler(app, &cmd_update_active_profile_keybinding_overrides,
                            "update_active_profile_keybinding_overrides",
                            std::string(R"({"overrides":)") + overrides + "}");
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_FALSE(fs::exists(profile_options_file_path(v.install_dir))) << overrides;
    EXPECT_EQ(load_launcher_settings(settings_file()).profile_keybinding_modes,
              (std::map<std::string, KeybindingMode>{{"old", KeybindingMode::Profile}}));
  }
}

}  // namespace
}  // namespace velmora::storage
