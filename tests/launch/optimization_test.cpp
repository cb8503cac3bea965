/*
 * Checks how a profile's tuning values are worked out and how they reach the game's options file.
 * A table of machines, versions and settings goes through compute_optimization_summary against
 * profile folders built on disk, and the resulting struct is compared whole. Separate tests pin
 * its two JSON forms byte for byte. The apply tests then merge a fixed summary into options.txt
 * and look at line order, replaced and kept lines, links, concurrent writers and failures. The
 * last group covers the rules that turn raw processor and memory readings into the values the
 * tuning starts from.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launch/optimization.hpp"
#include "storage/installed_versions.hpp"
#include "storage/keybindings.hpp"
#include "storage/settings.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace velmora::launch {
// Readable failures: show the summary in its front-end form.
void PrintTo(const OptimizationSummary& s, std::ostream* os) {
  *os << optimization_summary_json(s);
}
}  // namespace velmora::launch

namespace {

namespace fs = std::filesystem;
using velmora::launch::HardwareSnapshot;
using velmora::launch::OptimizationSummary;
using velmora::storage::InstalledVersion;
using velmora::storage::LauncherSettings;
using velmora::storage::OptimizationMode;
namespace launch = velmora::launch;

// Creates or overwrites a small file together with the folders above it. Binary mode keeps "\r\n"
// and bytes such as 0xff exactly as the test gives them.
void touch(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // code under test sees the full content.
  std::ofstream(p, std::ios::binary) << content;
}

// Builds the profile as real files, because mods and shader packs are counted from the folders
// rather than taken from the struct. They lie under "instance" inside the install folder. With a
// count of 0 that folder is not created at all, so such rows also cover a missing one.
InstalledVersion make_profile(const fs::path& dir, std::string loader, std::string game_version,
                              int mods, int shaders) {
  for (int i = 0; i < mods; ++i)
    touch(dir / "instance" / "mods" / ("mod" + std::to_string(i) + ".jar"));
  // The index makes each name different, so the number of files equals the number asked for. Both
  // loops use extensions that the counting accepts, .jar for mods and .zip for shader packs.
  for (int i = 0; i < shaders; ++i) {
    touch(dir / "instance" / "shaderpacks" / ("pack" + std::to_string(i) + ".zip"));
  }
  InstalledVersion v;
  v.id = "profile";
  v.game_version = std::move(game_version);
  v.loader_id = std::move(loader);
  v.loader_version = "1";
  v.display_name = "Profile";
  v.installed_at = "1700000000";
  v.install_dir = dir.string();
  return v;
}

// Settings with no overrides, no JVM arguments, no VSync override, fullscreen off.
LauncherSettings plain_settings() { return LauncherSettings{}; }

// ---------------------------------------------------------------------------
// compute_optimization_summary
// ---------------------------------------------------------------------------

struct SummaryCase {
  // Also becomes the last part of the generated test's name, so it must be unique within the table
  // and hold only letters, digits and underscores.
  const char* name;
  // Processor threads first, then memory in MB, so {8, 16384} is eight threads with 16 GB.
  HardwareSnapshot hardware;
  const char* loader;
  const char* game_version;
  int mods;
  int shaders;
  const char* version_json;  // nullptr: none
  // A plain function pointer, so the lambdas in the table cannot capture anything. nullptr leaves
  // the default settings as they are.
  void (*tweak)(LauncherSettings&);
  OptimizationSummary expected;
};

const SummaryCase kSummaryCases[] = {
    {"VanillaMidRange",
     {8, 16384},
     "vanilla",
     "1.20.4",
     0,
     0,
     nullptr,
     nullptr,
     {.mode = "auto",
      .cpu_threads = 8,
      .system_memory_mb = 16384,
      .java_major = 17,
      .mod_count = 0,
      .shader_count = 0,
      .heap_mb = 4096,
      .min_heap_mb = 2048,
      .render_distance = 12,
      .simulation_distance = 8,
      .max_fps = 165,
      .particles = 1,
      .mipmap_levels = 4,
      .biome_blend_radius = 1,
      .entity_shadows = false,
      .use_vbo = true,
      .sync_chunk_writes = false,
      .headline = "Auto tune ready: 4096 MB heap, 12 chunk render, 165 FPS cap",
      .notes = {"Vanilla profile detected, keeping the heap budget lighter."}}},
    {"FabricSmallMachineWithShader",
     {4, 8192},
     "fabric",
     "1.20.1",
     50,
     1,
     nullptr,
     nullptr,
     {.mode = "auto",
      .cpu_threads = 4,
      .system_memory_mb = 8192,
      .java_major = 17,
      .mod_count = 50,
      .shader_count = 1,
      .heap_mb = 3072,
      .min_heap_mb = 1536,
      .render_distance = 6,
      .simulation_distance = 5,
      .max_fps = 90,
      .particles = 2,
      .mipmap_levels = 2,
      .biome_blend_radius = 0,
      .entity_shadows = false,
      .use_vbo = true,
      .sync_chunk_writes = false,
      .headline = "Auto tune ready: 3072 MB heap, 6 chunk render, 90 FPS cap",
      .notes = {"Detected 50 enabled mods in this profile.",
                "Shader packs were found, so render distance and frame cap were trimmed for "
                "smoother pacing.",
                "Memory allocation was capped conservatively to avoid OS paging and stutter.",
                "Chunk distances were reduced for a lower-core CPU."}}},
    // Memory cap 1741 is below the modded target 3072 and then raised to the floor.
    {"ModdedTinyMemoryFloor",
     {4, 4096},
     "fabric",
     "1.20.1",
     0,
     0,
     nullptr,
     nullptr,
     {.mode = "auto",
      .cpu_threads = 4,
      .system_memory_mb = 4096,
      .java_major = 17,
      .mod_count = 0,
      .shader_count = 0,
      .heap_mb = 2048,
      .min_heap_mb = 1024,
      .render_distance = 6,
      .simulation_distance = 5,
      .max_fps = 90,
      .particles = 2,
      .mipmap_levels = 2,
      .biome_blend_radius = 0,
      .entity_shadows = false,
      .use_vbo = true,
      .sync_chunk_writes = false,
      .headline = "Auto tune ready: 2048 MB heap, 6 chunk render, 90 FPS cap",
      .notes = {"Detected 0 enabled mods in this profile.",
                "Memory allocation was capped conservatively to avoid OS paging and stutter.",
                "Chunk distances were reduced for a lower-core CPU."}}},
    {"LegacyForgeBigMachine",
     {16, 32768},
     "forge",
     "1.12.2",
     10,
     0,
     nullptr,
     nullptr,
     {.mode = "auto",
      .cpu_threads = 16,
      .system_memory_mb = 32768,
      .java_major = 8,
      .mod_count = 10,
      .shader_count = 0,
      .heap_mb = 8704,
      .min_heap_mb = 2048,
      .render_distance = 16,
      .simulation_distance = std::nullopt,
      .max_fps = 240,
      .particles = 1,
      .mipmap_levels = 4,
      .biome_blend_radius = 1,
      .entity_shadows = false,
      .use_vbo = true,
      .sync_chunk_writes = std::nullopt,
      .headline = "Auto tune ready: 8704 MB heap, 16 chunk render, 240 FPS cap",
      .notes = {"Detected 10 enabled mods in this profile.",
                "Legacy Forge packs often behave best in compatibility mode if startup becomes "
                "unstable."}}},
    // Tier 3 drops to 1 (shaders, then 140+ mods); 120+ mods add 1024 to the heap.
    {"HeavyModpackWithShaders",
     {12, 24576},
     "forge",
     "1.20.1",
     150,
     2,
     nullptr,
     nullptr,
     {.mode = "auto",
      .cpu_threads = 12,
      .system_memory_mb = 24576,
      .java_major = 17,
      .mod_count = 150,
      .shader_count = 2,
      .heap_mb = 5120,
      .min_heap_mb = 2048,
      .render_distance = 6,
      .simulation_distance = 6,
      .max_fps = 120,
      .particles = 2,
      .mipmap_levels = 2,
      .biome_blend_radius = 0,
      .entity_shadows = false,
      .use_vbo = true,
      .sync_chunk_writes = false,
      .headline = "Auto tune ready: 5120 MB heap, 6 chunk render, 120 FPS cap",
      .notes = {"Detected 150 enabled mods in this profile.",
                "Shader packs were found, so render distance and frame cap were trimmed for "
                "smoother pacing."}}},
    {"FpsMode",
     {8, 16384},
     "vanilla",
     "1.20.4",
     0,
     0,
     nullptr,
     [](LauncherSettings& s) { s.optimization_mode = OptimizationMode::Fps; },
     {.mode = "fps",
      .cpu_threads = 8,
      .system_memory_mb = 16384,
      .java_major = 17,
      .mod_count = 0,
      .shader_count = 0,
      .heap_mb = 4096,
      .min_heap_mb = 2048,
      .render_distance = 10,
      .simulation_distance = 7,
      .max_fps = 240,
      .particles = 2,
      .mipmap_levels = 2,
      .biome_blend_radius = 1,
      .entity_shadows = false,
      .use_vbo = true,
      .sync_chunk_writes = false,
      .headline = "Auto tune ready: 4096 MB heap, 10 chunk render, 240 FPS cap",
      .notes = {"Vanilla profile detected, keeping the heap budget lighter."}}},
    {"BalancedModeChangesNothing",
     {8, 16384},
     "vanilla",
     "1.20.4",
     0,
     0,
     nullptr,
     [](LauncherSettings& s) { s.optimization_mode = OptimizationMode::Balanced; },
     {.mode = "balanced",
      .cpu_threads = 8,
      .system_memory_mb = 16384,
      .java_major = 17,
      .mod_count = 0,
      .shader_count = 0,
      .heap_mb = 4096,
      .min_heap_mb = 2048,
      .render_distance = 12,
      .simulation_distance = 8,
      .max_fps = 165,
      .particles = 1,
      .mipmap_levels = 4,
      .biome_blend_radius = 1,
      .entity_shadows = false,
      .use_vbo = true,
      .sync_chunk_writes = false,
      .headline = "Auto tune ready: 4096 MB heap, 12 chunk render, 165 FPS cap",
      .notes = {"Vanilla profile detected, keeping the heap budget lighter."}}},
    // The version JSON's Java major wins over the key's default.
    {"CompatibilityModeModern",
     {16, 32768},
     "fabric",
     "1.20.1",
     0,
     0,
     R"({"id":"x","javaVersion":{"component":"java-runtime-delta","majorVersion":21}})",
     [](LauncherSettings& s) { s.optimization_mode = OptimizationMode::Compatibility; },
     {.mode = "compatibility",
      .cpu_threads = 16,
      .system_memory_mb = 32768,
      .java_major = 21,
      .mod_count = 0,
      .shader_count = 0,
      .heap_mb = 8192,
      .min_heap_mb = 2048,
      .render_distance = 10,
      .simulation_distance = 10,
      .max_fps = 120,
      .particles = 1,
      .mipmap_levels = 4,
      .biome_blend_radius = 1,
      .entity_shadows = false,
      .use_vbo = true,
      .sync_chunk_writes = true,
      .headline = "Auto tune ready: 8192 MB heap, 10 chunk render, 120 FPS cap",
      .notes = {"Detected 0 enabled mods in this profile."}}},
    {"CompatibilityModeOldVersionTierZero",
     {4, 8192},
     "vanilla",
     "1.16.5",
     0,
     0,
     nullptr,
     [](LauncherSettings& s) { s.optimization_mode = OptimizationMode::Compatibility; },
     {.mode = "compatibility",
      .cpu_threads = 4,
      .system_memory_mb = 8192,
      .java_major = 8,
      .mod_count = 0,
      .shader_count = 0,
      .heap_mb = 2048,
      .min_heap_mb = 1024,
      .render_distance = 6,
      .simulation_distance = std::nullopt,
      .max_fps = 90,
      .particles = 2,
      .mipmap_levels = 2,
      .biome_blend_radius = 0,
      .entity_shadows = false,
      .use_vbo = true,
      .sync_chunk_writes = std::nullopt,
      .headline = "Auto tune ready: 2048 MB heap, 6 chunk render, 90 FPS cap",
      .notes = {"Vanilla profile detected, keeping the heap budget lighter.",
                "Memory allocation was capped conservatively to avoid OS paging and stutter.",
                "Chunk distances were reduced for a lower-core CPU."}}},
    {"EveryOverride",
     {8, 16384},
     "vanilla",
     "1.20.4",
     0,
     0,
     nullptr,
     [](LauncherSettings& s) {
       // The blanks around the argument do not keep it from counting as set. Its only visible
       // effect in the summary is the note about custom arguments; the heap values come from the
       // overrides below.
       s.custom_jvm_args = " -Xss2m ";
       // Expected as 9052 in both heap_mb and the headline, so a manual maximum still obeys the
       // machine's limit.
       s.max_heap_mb_override = 12000;  // above the memory cap 9052
       // Stays 600 although it is below the 768 that the automatic value never goes under.
       s.min_heap_mb_override = 600;
       s.render_distance_override = 20;
       // Raised to 5, the lowest simulation distance accepted, while the render distance of 20
       // passes unchanged.
       s.simulation_distance_override = 2;
       // max_fps keeps the number 300, but the headline then says "Unlimited cap". The rows with
       // 240 still print their number.
       s.max_fps_override = 300;
       // The setting is the reverse of the result: not disabling shadows gives entity_shadows =
       // true, whereas the default settings give false.
       s.disable_entity_shadows = false;
       s.sync_chunk_writes_override = true;
       // The override has three states. Set to false it forces VSync off and adds a note, set to
       // true it adds the other note, and left empty it adds none.
       s.enable_vsync_override = false;
       s.fullscreen_on_launch = true;
     },
     {.mode = "auto",
      .cpu_threads = 8,
      .system_memory_mb = 16384,
      .java_major = 17,
      .mod_count = 0,
      .shader_count = 0,
      .heap_mb = 9052,
      .min_heap_mb = 600,
      .render_distance = 20,
      .simulation_distance = 5,
      .max_fps = 300,
      .particles = 1,
      .mipmap_levels = 4,
      .biome_blend_radius = 1,
      .entity_shadows = true,
      .use_vbo = true,
      .sync_chunk_writes = true,
      .headline = "Auto tune ready: 9052 MB heap, 20 chunk render, Unlimited cap",
      .notes = {"Vanilla profile detected, keeping the heap budget lighter.",
                "Custom JVM arguments are enabled and will be appended after launcher tuning.",
                "VSync is forced off from launcher settings.",
                "Minecraft will enter fullscreen on launch.",
                "Manual performance overrides are active for this launcher profile."}}},
    {"SimulationOverrideClampedOnOldVersion",
     {8, 16384},
     "vanilla",
     "1.12.2",
     0,
     0,
     nullptr,
     [](LauncherSettings& s) {
       // Lowered to 32, the upper limit. Although 1.12.2 gets no simulation distance of its own, a
       // manual one still gives a value, so the expected field is 32 and not empty.
       s.simulation_distance_override = 40;
       s.enable_vsync_override = true;
     },
     {.mode = "auto",
      .cpu_threads = 8,
      .system_memory_mb = 16384,
      .java_major = 8,
      .mod_count = 0,
      .shader_count = 0,
      .heap_mb = 4096,
      .min_heap_mb = 2048,
      .render_distance = 12,
      .simulation_distance = 32,
      .max_fps = 165,
      .particles = 1,
      .mipmap_levels = 4,
      .biome_blend_radius = 1,
      .entity_shadows = false,
      .use_vbo = true,
      .sync_chunk_writes = std::nullopt,
      .headline = "Auto tune ready: 4096 MB heap, 12 chunk render, 165 FPS cap",
      .notes = {"Vanilla profile detected, keeping the heap budget lighter.",
                "VSync is forced on from launcher settings.",
                "Manual performance overrides are active for this launcher profile."}}},
    // A maximum below 1024 is raised to it; the initial heap then follows its own bounds.
    {"MaxHeapOverrideFloor",
     {8, 8192},
     "vanilla",
     "1.21",
     0,
     0,
     nullptr,
     [](LauncherSettings& s) { s.max_heap_mb_override = 512; },
     {.mode = "auto",
      .cpu_threads = 8,
      .system_memory_mb = 8192,
      .java_major = 21,
      .mod_count = 0,
      .shader_count = 0,
      .heap_mb = 1024,
      .min_heap_mb = 768,
      .render_distance = 10,
      .simulation_distance = 6,
      .max_fps = 120,
      .particles = 1,
      .mipmap_levels = 2,
      .biome_blend_radius = 0,
      .entity_shadows = false,
      .use_vbo = true,
      .sync_chunk_writes = false,
      .headline = "Auto tune ready: 1024 MB heap, 10 chunk render, 120 FPS cap",
      .notes = {"Vanilla profile detected, keeping the heap budget lighter.",
                "Memory allocation was capped conservatively to avoid OS paging and stutter.",
                "Manual performance overrides are active for this launcher profile."}}},
    // The initial-heap override alone gives no overrides note and never exceeds the heap;
    // a Java major given as text is ignored; 26.1 reads as key 26.
    {"MinHeapOverrideAboveHeapNewVersionScheme",
     {2, 4096},
     "vanilla",
     "26.1",
     0,
     0,
     R"({"javaVersion":{"majorVersion":"17"}})",
     [](LauncherSettings& s) { s.min_heap_mb_override = 8000; },
     {.mode = "auto",
      .cpu_threads = 2,
      .system_memory_mb = 4096,
      .java_major = 21,
      .mod_count = 0,
      .shader_count = 0,
      .heap_mb = 1741,
      .min_heap_mb = 1741,
      .render_distance = 6,
      .simulation_distance = 5,
      .max_fps = 90,
      .particles = 2,
      .mipmap_levels = 2,
      .biome_blend_radius = 0,
      .entity_shadows = false,
      .use_vbo = true,
      .sync_chunk_writes = false,
      .headline = "Auto tune ready: 1741 MB heap, 6 chunk render, 90 FPS cap",
      .notes = {"Vanilla profile detected, keeping the heap budget lighter.",
                "Memory allocation was capped conservatively to avoid OS paging and stutter.",
                "Chunk distances were reduced for a lower-core CPU."}}},
    // "1.21-pre1" has no readable second piece: key 0, so a modded profile counts as legacy.
    {"UnreadableVersionIsKeyZero",
     {8, 16384},
     "vanilla",
     "1.21-pre1",
     3,
     0,
     nullptr,
     nullptr,
     {.mode = "auto",
      .cpu_threads = 8,
      .system_memory_mb = 16384,
      .java_major = 8,
      .mod_count = 3,
      .shader_count = 0,
      .heap_mb = 6656,
      .min_heap_mb = 2048,
      .render_distance = 12,
      .simulation_distance = std::nullopt,
      .max_fps = 165,
      .particles = 1,
      .mipmap_levels = 4,
      .biome_blend_radius = 1,
      .entity_shadows = false,
      .use_vbo = true,
      .sync_chunk_writes = std::nullopt,
      .headline = "Auto tune ready: 6656 MB heap, 12 chunk render, 165 FPS cap",
      .notes = {"Detected 3 enabled mods in this profile.",
                "Legacy Forge packs often behave best in compatibility mode if startup becomes "
                "unstable."}}},
};

// Combines the sandbox, whose root() holds the profile folder of the case, with access to the
// table row through GetParam.
class OptimizationSummaryTable : public velmora::testing::SandboxTest,
                                 public ::testing::WithParamInterface<SummaryCase> {};

// Takes a row from its inputs to the summary in the order the launcher data depends on: files on
// disk, settings, version JSON, then the calculation with the row's own hardware. Because the
// hardware is passed in, the result does not change with the machine that runs the test.
TEST_P(OptimizationSummaryTable, MatchesTheTuningRules) {
  const SummaryCase& c = GetParam();
  const auto profile =
      make_profile(root() / "profile", c.loader, c.game_version, c.mods, c.shaders);
  LauncherSettings settings = plain_settings();
  // Every row starts from default settings, so a tweak has to name only the fields that its case
  // is about.
  if (c.tweak != nullptr) c.tweak(settings);
  // Owns the parsed document until the end of the test, since the call below gets only a pointer
  // into it. If it stays empty the pointer is null, meaning the profile has no version JSON.
  std::optional<velmora::json::Value> version_json;
  if (c.version_json != nullptr) {
    auto parsed = velmora::json::parse(c.version_json);
    ASSERT_TRUE(parsed) << parsed.error();
    version_json = std::move(*parsed);
  }
  const OptimizationSummary got = launch::compute_optimization_summary(
      profile, version_json ? &*version_json : nullptr, settings, c.hardware);
  // Compares all fields at once, including the order of the notes. On a mismatch PrintTo shows
  // both sides as JSON instead of raw bytes.
  EXPECT_EQ(got, c.expected);
}

// Without this name generator the cases would carry only their index, and a failure or a filter
// could not refer to a row by name.
INSTANTIATE_TEST_SUITE_P(Optimization, OptimizationSummaryTable, ::testing::ValuesIn(kSummaryCases),
                         [](const auto& info) { return std::string(info.param.name); });

class OptimizationCompute : public velmora::testing::SandboxTest {};

// Leaves out the hardware argument, so the values have to come from system_profile. Comparing with
// that function instead of fixed numbers lets the test run on any machine.
TEST_F(OptimizationCompute, WithoutSnapshotUsesThisMachinesProfile) {
  const auto profile = make_profile(root() / "p", "vanilla", "1.20.4", 0, 0);
  const auto got = launch::compute_optimization_summary(profile, nullptr, plain_settings());
  EXPECT_EQ(got.cpu_threads, launch::system_profile().cpu_threads);
  EXPECT_EQ(got.system_memory_mb, launch::system_profile().total_memory_mb);
}

// A folder that does not exist counts as empty and is no error. The loader is fabric so that the
// count shows up in the first note; with vanilla and no mods that note would speak of a vanilla
// profile instead.
TEST_F(OptimizationCompute, MissingProfileFolderCountsNoContent) {
  InstalledVersion v;
  v.game_version = "1.20.4";
  v.loader_id = "fabric";
  v.install_dir = (root() / "does-not-exist").string();
  const auto got = launch::compute_optimization_summary(v, nullptr, plain_settings(), {8, 16384});
  EXPECT_EQ(got.mod_count, 0u);
  EXPECT_EQ(got.shader_count, 0u);
  EXPECT_EQ(got.notes.front(), "Detected 0 enabled mods in this profile.");
}

// The names are chosen so that each one tests a single rule. Of the eight entries in the mods
// folder only a.jar, B.JAR and link.jar count.
TEST_F(OptimizationCompute, CountsOnlyRegularFilesWithTheExtensionsIgnoringCase) {
  const fs::path mods = root() / "p" / "instance" / "mods";
  touch(mods / "a.jar");
  touch(mods / "B.JAR");
  // Only the last extension decides, and here it is .disabled, so a mod switched off by renaming
  // is left out.
  touch(mods / "c.jar.disabled");
  touch(mods / "notes.txt");
  touch(mods / ".jar");  // a hidden file without an extension
  // Has the right extension but is a folder, so the name alone is not enough.
  fs::create_directories(mods / "folder.jar");
  // A link to a regular file counts like the file, which makes this the third mod. The link on the
  // next line has no target and does not count.
  fs::create_symlink(mods / "a.jar", mods / "link.jar");
  fs::create_symlink(mods / "gone.jar", mods / "dangling.jar");
  const fs::path shaders = root() / "p" / "instance" / "shaderpacks";
  touch(shaders / "one.zip");
  touch(shaders / "two.Jar");
  touch(shaders / "three.rar");

  // The wanted extensions are given without the dot and in lower case; it is the file's own
  // extension whose case is ignored.
  EXPECT_EQ(launch::count_profile_files(root() / "p", "mods", {"jar"}), 3u);
  // Finds one.zip and two.Jar, since a file counts when it matches any extension in the list; .rar
  // is not in it.
  EXPECT_EQ(launch::count_profile_files(root() / "p", "shaderpacks", {"zip", "jar"}), 2u);
  // The resourcepacks folder was never created, so this is 0 for a missing subfolder inside a
  // profile that does exist.
  EXPECT_EQ(launch::count_profile_files(root() / "p", "resourcepacks", {"zip"}), 0u);
}

// ---------------------------------------------------------------------------
// JSON forms
// ---------------------------------------------------------------------------

OptimizationSummary legacy_summary() {
  // Chosen for the JSON tests: two optional fields are empty and one note contains quotes, so a
  // single value exercises both null output and escaping.
  return {.mode = "auto",
          .cpu_threads = 16,
          .system_memory_mb = 32768,
          .java_major = 8,
          .mod_count = 10,
          .shader_count = 0,
          .heap_mb = 8704,
          .min_heap_mb = 2048,
          .render_distance = 16,
          .simulation_distance = std::nullopt,
          .max_fps = 240,
          .particles = 1,
          .mipmap_levels = 4,
          .biome_blend_radius = 1,
          .entity_shadows = false,
          .use_vbo = true,
          .sync_chunk_writes = std::nullopt,
          .headline = "Auto tune ready: 8704 MB heap, 16 chunk render, 240 FPS cap",
          .notes = {"Detected 10 enabled mods in this profile.", "Say \"hi\""}};
}

// The whole text is compared, so the order of the fields and the absence of blanks are fixed too.
// Empty optional fields must appear as null, not disappear, and the quotes inside the note come
// out as \".
TEST(OptimizationJson, FrontEndFormIsCompactWithNullsKept) {
  EXPECT_EQ(launch::optimization_summary_json(legacy_summary()),
            R"({"mode":"auto","cpu_threads":16,"system_memory_mb":32768,"java_major":8,)"
            R"("mod_count":10,"shader_count":0,"heap_mb":8704,"min_heap_mb":2048,)"
            R"("render_distance":16,"simulation_distance":null,"max_fps":240,"particles":1,)"
            R"("mipmap_levels":4,"biome_blend_radius":1,"entity_shadows":false,"use_vbo":true,)"
            R"("sync_chunk_writes":null,)"
            R"("headline":"Auto tune ready: 8704 MB heap, 16 chunk render, 240 FPS cap",)"
            R"("notes":["Detected 10 enabled mods in this profile.","Say \"hi\""]})");
}

TEST(OptimizationJson, FileFormIsPrettyWithTwoSpaceIndent) {
  // Starts from the same summary but fills both optional fields and cuts the notes to one, so this
  // comparison covers real values and the nested indentation of an array. There is no line end
  // after the closing brace.
  OptimizationSummary s = legacy_summary();
  s.simulation_distance = 7;
  s.sync_chunk_writes = false;
  s.notes = {"One."};
  EXPECT_EQ(launch::optimization_summary_file_json(s),
            "{\n"
            "  \"mode\": \"auto\",\n"
            "  \"cpu_threads\": 16,\n"
            "  \"system_memory_mb\": 32768,\n"
            "  \"java_major\": 8,\n"
            "  \"mod_count\": 10,\n"
            "  \"shader_count\": 0,\n"
            "  \"heap_mb\": 8704,\n"
            "  \"min_heap_mb\": 2048,\n"
            "  \"render_distance\": 16,\n"
            "  \"simulation_distance\": 7,\n"
            "  \"max_fps\": 240,\n"
            "  \"particles\": 1,\n"
            "  \"mipmap_levels\": 4,\n"
            "  \"biome_blend_radius\": 1,\n"
            "  \"entity_shadows\": false,\n"
            "  \"use_vbo\": true,\n"
            "  \"sync_chunk_writes\": false,\n"
            "  \"headline\": \"Auto tune ready: 8704 MB heap, 16 chunk render, 240 FPS cap\",\n"
            "  \"notes\": [\n"
            "    \"One.\"\n"
            "  ]\n"
            "}");
  // Emptied again to show that this form, too, writes null and keeps the line.
  s.simulation_distance.reset();
  EXPECT_NE(launch::optimization_summary_file_json(s).find("  \"simulation_distance\": null,\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// apply_optimization_to_profile
// ---------------------------------------------------------------------------

class OptimizationApply : public velmora::testing::SandboxTest {
 protected:
  // The game folder that apply_optimization_to_profile is given. The fixture only builds the path;
  // tests that need the folder beforehand create it themselves.
  fs::path instance() const { return root() / "profile" / "instance"; }
  fs::path options() const { return instance() / "options.txt"; }

  // A fixed summary that does not depend on the calculation, so a change in the tuning rules
  // cannot break the tests of writing. Its headline and notes are placeholders that end up only in
  // the summary file.
  static OptimizationSummary summary() {
    return {.mode = "auto",
            .cpu_threads = 8,
            .system_memory_mb = 16384,
            .java_major = 17,
            .mod_count = 0,
            .shader_count = 0,
            .heap_mb = 4096,
            .min_heap_mb = 2048,
            .render_distance = 12,
            .simulation_distance = 8,
            .max_fps = 165,
            .particles = 1,
            .mipmap_levels = 4,
            .biome_blend_radius = 1,
            .entity_shadows = false,
            .use_vbo = true,
            .sync_chunk_writes = false,
            .headline = "h",
            .notes = {"n"}};
  }

  // Default settings plus one key binding, for tests that need a single binding line in the
  // result.
  static LauncherSettings with_binding(std::string key, std::string value) {
    LauncherSettings s;
    s.keybinding_overrides.push_back({std::move(key), std::move(value), std::nullopt});
    return s;
  }
};

// Neither the folder nor the file exists yet, so the call has to create both. The new keys come
// sorted by byte value. enableVsync is absent because that override is unset, while fullscreen is
// written even when false. No version line is expected either: the settings hold no key binding,
// unlike the rows of kVersionLineCases.
TEST_F(OptimizationApply, MissingOptionsFileGetsTuningKeysInByteOrderAndSummaryFile) {
  ASSERT_TRUE(launch::apply_optimization_to_profile(instance(), "1.20.4", summary(), {}));
  EXPECT_EQ(velmora::testing::read_all(options()),
            "biomeBlendRadius:1\n"
            "entityShadows:false\n"
            "fullscreen:false\n"
            "maxFps:165\n"
            "mipmapLevels:4\n"
            "particles:1\n"
            "renderDistance:12\n"
            "simulationDistance:8\n"
            "syncChunkWrites:false\n"
            "useVbo:true\n");
  // The second result of the same call: next to options.txt lies the summary in its file form,
  // byte for byte.
  EXPECT_EQ(velmora::testing::read_all(instance() / "velmora-optimization.json"),
            launch::optimization_summary_file_json(summary()));
}

// Existing lines keep their place and only their value changes; keys not yet present follow at the
// end in byte order. Both renderDistance lines become 12, so it does not matter which of the
// duplicates the game reads. Blank lines go, "\r\n" becomes "\n", and lines the tuning has no
// value for survive, even with bytes that are not UTF-8 or without a colon.
TEST_F(OptimizationApply, ExistingLinesAreReplacedInPlaceOthersKeptBlanksDropped) {
  touch(options(),
        "version:3700\r\n"
        "fov:0.25\r\n"
        "\r\n"
        "renderDistance:2\r\n"
        "   \n"
        "key_key.chat:key.keyboard.t\n"
        "renderDistance:4\n"
        "lastServer:\xff\xfe\n"
        "no colon here\n");
  LauncherSettings settings = with_binding("key_key.jump", "key.keyboard.space");
  // Set here so that an enableVsync line appears among the new keys, which the test above shows is
  // missing by default.
  settings.enable_vsync_override = true;
  settings.fullscreen_on_launch = true;
  OptimizationSummary s = summary();
  // With these two fields empty, no simulationDistance or syncChunkWrites line may appear in the
  // result.
  s.simulation_distance.reset();
  s.sync_chunk_writes.reset();
  ASSERT_TRUE(launch::apply_optimization_to_profile(instance(), "1.20.4", s, settings));
  EXPECT_EQ(velmora::testing::read_all(options()),
            "version:3700\n"
            "fov:0.25\n"
            "renderDistance:12\n"
            "key_key.chat:key.keyboard.t\n"
            "renderDistance:12\n"
            "lastServer:\xff\xfe\n"
            "no colon here\n"
            "biomeBlendRadius:1\n"
            "enableVsync:true\n"
            "entityShadows:false\n"
            "fullscreen:true\n"
            "key_key.jump:key.keyboard.space\n"
            "maxFps:165\n"
            "mipmapLevels:4\n"
            "particles:1\n"
            "useVbo:true\n");
}

// A row for the rule about the version line: the game version, the options file beforehand and the
// lines expected afterwards. Only version, key binding and maxFps lines are listed in after.
struct VersionLineCase {
  const char* name;
  const char* game_version;
  const char* before;  // nullptr: no file
  const char* after;
};

// With 1.13, 1.20 and 26.1 a version of 1343 is replaced where it stands, and a missing or
// unreadable one is supplied as the first line with 4790. A different number such as 3700 is left
// alone. With 1.12.2 the file keeps whatever it has, even 1343, and gets no version line. New keys
// are still appended in byte order, so in a new file key_key.jump comes before maxFps.
const VersionLineCase kVersionLineCases[] = {
    {"StaleVersionReplaced", "1.20", "maxFps:165\nversion:1343\n",
     "maxFps:165\nversion:4790\nkey_key.jump:key.keyboard.space\n"},
    {"OtherVersionKept", "1.20", "version:3700\nmaxFps:165\n",
     "version:3700\nmaxFps:165\nkey_key.jump:key.keyboard.space\n"},
    {"NoVersionLineGetsOneFirst", "1.20", "maxFps:165\n",
     "version:4790\nmaxFps:165\nkey_key.jump:key.keyboard.space\n"},
    {"UnreadableVersionValueCountsAsMissing", "1.20", "version:abc\nmaxFps:165\n",
     "version:4790\nmaxFps:165\nkey_key.jump:key.keyboard.space\n"},
    {"MissingFileBeginsWithVersionLine", "26.1", nullptr,
     "version:4790\nkey_key.jump:key.keyboard.space\nmaxFps:165\n"},
    {"BlankFileBeginsWithVersionLine", "1.13", "\n  \n",
     "version:4790\nkey_key.jump:key.keyboard.space\nmaxFps:165\n"},
    {"OldGameKeepsStaleVersion", "1.12.2", "version:1343\n",
     "version:1343\nkey_key.jump:key.keyboard.space\nmaxFps:165\n"},
    {"OldGameGetsNoVersionLine", "1.12.2", nullptr,
     "key_key.jump:key.keyboard.space\nmaxFps:165\n"},
};

class OptimizationVersionLine : public velmora::testing::SandboxTest,
                                public ::testing::WithParamInterface<VersionLineCase> {};

// Applies a nearly empty summary together with one key binding, then reduces the written file to
// the lines the table lists.
TEST_P(OptimizationVersionLine, FollowsTheDataVersionRule) {
  const auto& c = GetParam();
  const fs::path instance = root() / "instance";
  // For a null before, not even the folder is made, which gives the rows for a missing file.
  if (c.before != nullptr) touch(instance / "options.txt", c.before);
  // Only the frame cap and one key binding, to keep the expected files short.
  OptimizationSummary s;
  // The remaining fields keep their defaults and still produce lines in the file; the filter below
  // removes them.
  s.max_fps = 165;
  LauncherSettings settings;
  settings.keybinding_overrides.push_back({"key_key.jump", "key.keyboard.space", std::nullopt});
  ASSERT_TRUE(launch::apply_optimization_to_profile(instance, c.game_version, s, settings));
  std::string got = velmora::testing::read_all(instance / "options.txt");
  // Drop the other tuning keys, which these cases are not about.
  std::string filtered;
  // Goes through the file line by line. Every line has to end in '\n', as that is what moves pos
  // to the start of the next one.
  for (std::size_t pos = 0; pos < got.size();) {
    const auto end = got.find('\n', pos);
    const std::string line = got.substr(pos, end - pos);
    pos = end + 1;
    // Lines that pass are copied in file order, so the comparison also checks where the version
    // line stands.
    if (line.starts_with("version:") || line.starts_with("key_") || line.starts_with("maxFps:")) {
      filtered += line + "\n";
    }
  }
  EXPECT_EQ(filtered, c.after);
}

INSTANTIATE_TEST_SUITE_P(Optimization, OptimizationVersionLine,
                         ::testing::ValuesIn(kVersionLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Applying the same values again must leave both files alone, and a real change must still get
// through afterwards. The key binding makes the second run go through the binding lines as well as
// the tuning keys.
TEST_F(OptimizationApply, SecondRunWritesNothing) {
  const LauncherSettings settings = with_binding("key_key.jump", "key.keyboard.space");
  ASSERT_TRUE(launch::apply_optimization_to_profile(instance(), "1.20.4", summary(), settings));
  const fs::path json_file = instance() / "velmora-optimization.json";
  // The word struct is required, because stat is also the name of the function called below.
  struct stat options_before {
  }, json_before{};
  ASSERT_EQ(::stat(options().c_str(), &options_before), 0);
  ASSERT_EQ(::stat(json_file.c_str(), &json_before), 0);

  // Same arguments as the first call, so the merged text and the summary JSON equal what is
  // already on disk.
  ASSERT_TRUE(launch::apply_optimization_to_profile(instance(), "1.20.4", summary(), settings));
  struct stat options_after {
  }, json_after{};
  ASSERT_EQ(::stat(options().c_str(), &options_after), 0);
  ASSERT_EQ(::stat(json_file.c_str(), &json_after), 0);
  // Every write replaces the file by rename, so an unchanged inode means no write.
  EXPECT_EQ(options_before.st_ino, options_after.st_ino);
  EXPECT_EQ(json_before.st_ino, json_after.st_ino);

  // A changed summary rewrites both.
  OptimizationSummary changed = summary();
  // One field is enough to touch both files, as the frame cap is a line in options.txt and a
  // member of the JSON.
  changed.max_fps = 120;
  ASSERT_TRUE(launch::apply_optimization_to_profile(instance(), "1.20.4", changed, settings));
  EXPECT_NE(velmora::testing::read_all(options()).find("maxFps:120\n"), std::string::npos);
  EXPECT_EQ(velmora::testing::read_all(json_file), launch::optimization_summary_file_json(changed));
}

// A binding that contains a control character in its key or value is left out as a whole and not
// written in a shortened form. Otherwise the first entry could smuggle in a line of its own,
// setting maxFps to 1. The call still succeeds, and the proper binding in the same list is
// written.
TEST_F(OptimizationApply, KeyBindingWithControlCharacterCannotAddLines) {
  LauncherSettings settings;
  settings.keybinding_overrides = {
      {"key_key.jump", "key.keyboard.a\nmaxFps:1", std::nullopt},
      {"key_key.drop\rsneaky", "key.keyboard.q", std::nullopt},
      {"key_key.chat", "key.keyboard.t\x1b", std::nullopt},
      {"key_key.use", "key.mouse.right", std::nullopt},
  };
  ASSERT_TRUE(launch::apply_optimization_to_profile(instance(), "1.12.2", summary(), settings));
  const std::string text = velmora::testing::read_all(options());
  // The line end in the search text matters: "maxFps:1" alone would also be found in the regular
  // "maxFps:165".
  EXPECT_EQ(text.find("maxFps:1\n"), std::string::npos);
  EXPECT_EQ(text.find("key_key.jump"), std::string::npos);
  EXPECT_EQ(text.find("sneaky"), std::string::npos);
  EXPECT_EQ(text.find("key_key.chat"), std::string::npos);
  EXPECT_NE(text.find("key_key.use:key.mouse.right\n"), std::string::npos);
  // The cast is needed because char may be signed, in which case bytes from 0x80 up would be
  // negative and fail the comparison with 0x20.
  for (char c : text) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20)
        << "control byte in options.txt";
  }
}

// Two entries for one key must give a single line, with the value from later in the list.
TEST_F(OptimizationApply, LaterBindingForTheSameKeyWins) {
  LauncherSettings settings;
  settings.keybinding_overrides = {
      {"key_key.drop", "key.keyboard.q", std::nullopt},
      {"key_key.drop", "key.keyboard.e", std::nullopt},
  };
  ASSERT_TRUE(launch::apply_optimization_to_profile(instance(), "1.12.2", summary(), settings));
  const std::string text = velmora::testing::read_all(options());
  EXPECT_NE(text.find("key_key.drop:key.keyboard.e\n"), std::string::npos);
  // Looks for the earlier value anywhere in the file, so a second line for the same key would be
  // noticed.
  EXPECT_EQ(text.find("key.keyboard.q"), std::string::npos);
}

TEST_F(OptimizationApply, OptionsFileThatCannotBeReadIsLeftAlone) {
  // A folder where options.txt should be: reading fails, the launch goes on,
  // and nothing replaces it; the summary file is still written.
  fs::create_directories(options());
  // A file inside shows afterwards that the folder is still the same one and was not emptied or
  // made anew.
  touch(options() / "keep");
  ASSERT_TRUE(launch::apply_optimization_to_profile(instance(), "1.20.4", summary(), {}));
  EXPECT_TRUE(fs::is_directory(options()));
  EXPECT_TRUE(fs::exists(options() / "keep"));
  EXPECT_EQ(velmora::testing::read_all(instance() / "velmora-optimization.json"),
            launch::optimization_summary_file_json(summary()));
}

// Players may share one options file between profiles through a link. The new content must reach
// the link's target, since a rename over the link itself would cut the profile off from the shared
// file.
TEST_F(OptimizationApply, ALinkedOptionsFileStaysALinkAndKeepsItsMode) {
  const fs::path real = root() / "profile" / "shared-options.txt";
  touch(real);
  // Owner-only access differs from the mode that new files usually get, so a replacement that did
  // not carry the mode over would show in the last check.
  fs::permissions(real, fs::perms(0600));
  fs::create_directories(instance());
  // The target is relative to the folder holding the link: from profile/instance it leads up to
  // profile/shared-options.txt.
  fs::create_symlink("../shared-options.txt", options());
  ASSERT_TRUE(launch::apply_optimization_to_profile(instance(), "1.20.4", summary(), {}));
  EXPECT_TRUE(fs::is_symlink(options()));
  EXPECT_NE(velmora::testing::read_all(real).find("maxFps:165\n"), std::string::npos)
      << velmora::testing::read_all(real);
  // Reads the mode of the target itself, because this is where the new content was written.
  EXPECT_EQ(fs::status(real).permissions(), fs::perms(0600));
}

// The install's key-binding write, the launch's auto-tune and settings saves
// run on different threads: each read-merge-write must see the others' lines.
TEST_F(OptimizationApply, ConcurrentMergesIntoOneFileLoseNoLine) {
  // Writer 0 applies the tuning and writers 1 to 7 each add a key binding of their own. Lost
  // updates depend on timing, so the race is repeated for several rounds.
  constexpr int kWriters = 8;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Every round starts from a file with the single line "x", otherwise lines from the round
    // before would hide one that got lost.
    fs::remove_all(root() / "profile");
    fs::create_directories(instance());
    touch(options());
    // A starting gate: each writer adds one and spins until the count reaches 9, which is the
    // eight writers plus the main thread. Thus no writer begins before all of them are running,
    // and their merges overlap as much as possible.
    std::atomic<int> ready = 0;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // w is captured by value because the loop changes it while the threads run. Everything else
      // is captured by reference and stays alive until the join.
      writers.emplace_back([&, w] {
        ++ready;
        while (ready.load() < kWriters + 1) std::this_thread::yield();
        const std::string key = "key_mod.action" + std::to_string(w);
        if (w == 0) {
          (void)launch::apply_optimization_to_profile(instance(), "1.12.2", summary(), {});
        } else {
          (void)velmora::storage::write_keybindings_to_options_file(
              options(), {{key, "key.keyboard.k"}}, "1.20.4");
        }
      });
    }
    // The ninth count, made only after all threads exist, opens the gate.
    ++ready;
    for (auto& t : writers) t.join();
    const std::string text = velmora::testing::read_all(options());
    EXPECT_NE(text.find("maxFps:165\n"), std::string::npos) << text;
    // Starts at 1, as writer 0 adds no binding; its part is covered by the maxFps check above.
    for (int w = 1; w < kWriters; ++w) {
      EXPECT_NE(text.find("key_mod.action" + std::to_string(w) + ":key.keyboard.k\n"),
                std::string::npos)
          << text;
    }
  }
}

// A regular file stands where a parent folder is needed, so the folder cannot be created,
// whichever user runs the test. Unlike an unreadable options.txt, this makes the call fail and
// hand back the system's error text.
TEST_F(OptimizationApply, FolderThatCannotBeCreatedGivesTheIoError) {
  touch(root() / "plain-file");
  const auto result = launch::apply_optimization_to_profile(root() / "plain-file" / "instance",
                                                            "1.20.4", summary(), {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("os error"), std::string::npos) << result.error();
}

// Covers the three outcomes: a missing file is created, equal content is left untouched, and
// different content replaces the old.
TEST_F(OptimizationApply, WriteFileIfChangedKeepsIdenticalFile) {
  const fs::path file = root() / "f.txt";
  ASSERT_TRUE(launch::write_file_if_changed(file, "abc"));
  EXPECT_EQ(velmora::testing::read_all(file), "abc");
  // Setting the time back a whole day makes any rewrite visible, even on a file system with coarse
  // time stamps and although the test runs within moments.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file, old_time);
  ASSERT_TRUE(launch::write_file_if_changed(file, "abc"));
  EXPECT_EQ(fs::last_write_time(file), old_time);
  ASSERT_TRUE(launch::write_file_if_changed(file, "abcd"));
  EXPECT_EQ(velmora::testing::read_all(file), "abcd");
}

// ---------------------------------------------------------------------------
// SystemProfile
// ---------------------------------------------------------------------------

TEST(OptimizationSystemProfile, ProcessorCountRule) {
  // Pairs of reported and expected counts: 0 stands for an unknown count and becomes 4, 1 is
  // raised to the minimum of 2, and from there on the number passes through, with no upper limit
  // at 128.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 4}, {1, 2}, {2, 2},
                                                           {3, 3}, {6, 6}, {128, 128}};
  for (const auto& [reported, expected] : cases) {
    // The memory argument is 2 to the power of 34 bytes, or 16 GiB, and plays no part in this
    // check.
    EXPECT_EQ(launch::make_system_profile(reported, 1ull << 34, "x86_64", "linux").cpu_threads,
              expected)
        << "reported " << reported;
  }
}

TEST(OptimizationSystemProfile, MemoryRule) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  // Bytes in, whole MiB out, with a floor of 4096. The third row is one byte short of 4096 MiB: it
  // is cut to 4095 and then raised to 4096. A reading of 0 also gets the floor; only a failed
  // query, passed as nullopt, gives 8192.
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {std::nullopt, 8192},  // the query failed
      {2048 * MiB, 4096},    // 2 GiB is raised to the floor
      {4095 * MiB + MiB - 1, 4096},
      {16384 * MiB, 16384},
      {16384 * MiB + MiB - 1, 16384},  // the fraction is dropped
      {0, 4096},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(launch::make_system_profile(8, bytes, "x86_64", "linux").total_memory_mb, expected)
        << "bytes " << bytes.value_or(0);
  }
}

TEST(OptimizationSystemProfile, ThisMachineIsReadOnceAndDescribedTruthfully) {
  // One slot for each thread, sized before any of them starts. The vector does not grow and no two
  // threads write the same element, so no lock is needed.
  std::vector<const launch::SystemProfile*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &launch::system_profile(); });
  }
  for (auto& t : threads) t.join();
  // Compares addresses, not values: all threads must have been given the same object, even when
  // they ask for it at the same time.
  for (const auto* p : seen) EXPECT_EQ(p, seen.front());

  const launch::SystemProfile& p = launch::system_profile();
  struct utsname name {};
  ASSERT_EQ(::uname(&name), 0);
  EXPECT_EQ(p.cpu_arch, name.machine);
  EXPECT_EQ(p.os, "linux");
  EXPECT_GE(p.cpu_threads, 2u);
  // May be 0 when the count is unknown, and the rule changes 0 and 1. The exact comparison is
  // therefore made only above 2, and the minimum is checked for all machines.
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw > 2) {
    EXPECT_EQ(p.cpu_threads, hw);
  }
  EXPECT_GE(p.total_memory_mb, 4096u);
  // The short form used for tuning must carry the same two numbers as the full profile, so a
  // summary computed without a snapshot agrees with system_profile.
  const launch::HardwareSnapshot snap = launch::hardware_snapshot();
  EXPECT_EQ(snap.cpu_threads, p.cpu_threads);
  EXPECT_EQ(snap.system_memory_mb, p.total_memory_mb);
}

}  // namespace
