// A pack profile built again over an incomplete one: which of the old
// profile's files are carried into the new build, and what a start after a
// kill makes of a rebuild cut short at each of its stages.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "mods/content_state.hpp"
#include "mods/modpack_files.hpp"
#include "mods/modpack_rebuild.hpp"
#include "mods/smart_optimizer.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      out[e.path().lexically_relative(dir).generic_string()] = read_all(e.path());
  }
  return out;
}

class ModpackRebuildTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    data = data_home() / "com.velmora.client";
  }

  // The played profile: listed and active, with the player's world and
  // options beside the pack's mod.
  storage::InstalledVersion add_old_profile() {
    storage::InstalledVersion v;
    v.id = id;
    v.game_version = "1.20.1";
    v.loader_id = "fabric";
    v.loader_version = "0.15.11";
    v.display_name = "Pack [1.20.1 Fabric]";
    v.installed_at = "1700000000";
    v.install_dir = storage::versions_dir(data, id).string();
    const fs::path instance = fs::path(v.install_dir) / "instance";
    write_all(instance / "saves" / "World" / "level.dat", "my world");
    write_all(instance / "options.txt", "player's options");
    write_all(instance / "mods" / "pack.jar", "old pack jar");
    write_all(fs::path(v.install_dir) / (id + ".json"), "{}");
    EXPECT_TRUE(storage::upsert_installed_version(data, v));
    return v;
  }

  // The new build as far as the pack goes: its mod and the launcher's options.
  fs::path build_new() {
    const fs::path dir = storage::versions_dir(data, id);
    write_all(dir / "instance" / "mods" / "pack.jar", "new pack jar");
    write_all(dir / "instance" / "options.txt", "launcher's options");
    write_all(dir / (id + ".json"), "{}");
    return dir;
  }

  fs::path data;
  const std::string id = "modpack-pack-v1";
};

TEST_F(ModpackRebuildTest, ThePlayersFilesAreCarriedAndTheLaunchersStayBehind) {
  const auto old = add_old_profile();
  const fs::path old_instance = fs::path(old.install_dir) / "instance";
  // A file where the new build has a folder, launcher state, and a mod the
  // optimizer put in under a name the new build no longer uses.
  write_all(old_instance / "config", "a file named config");
  write_all(old_instance / ".velmora" / "natives" / "s1" / "lib.so", "natives");
  write_all(old_instance / "mods" / "sodium-0.5.jar", "old sodium");
  mods::InstalledMod sodium = mods::untracked_content_entry("sodium-0.5.jar", true, "mod");
  sodium.id = "modrinth:sodium:0.5";
  sodium.author = std::string(mods::kSmartOptimizerAuthor);
  ASSERT_TRUE(mods::save_profile_mods_state(old.install_dir, {sodium}));
  const fs::path work = data / "tmp" / "work";
  fs::create_directories(work);

  ASSERT_TRUE(mods::set_aside_for_rebuild(data, work, old));
  EXPECT_TRUE(storage::list_installed_versions(data).empty());
  EXPECT_FALSE(fs::exists(old.install_dir));
  const fs::path dir = build_new();
  write_all(dir / "instance" / "config" / "pack.toml", "pack config");
  write_all(dir / "instance" / "mods" / "sodium-0.6.jar", "new sodium");
  ASSERT_TRUE(mods::carry_player_files(work, dir, {"mods/pack.jar", "config/pack.toml"}));

  const fs::path instance = dir / "instance";
  EXPECT_EQ(read_all(instance / "saves" / "World" / "level.dat"), "my world");
  EXPECT_EQ(read_all(instance / "options.txt"), "player's options");
  EXPECT_EQ(read_all(instance / "mods" / "pack.jar"), "new pack jar");
  EXPECT_EQ(read_all(instance / "config" / "pack.toml"), "pack config");
  EXPECT_EQ(read_all(instance / "config-kept"), "a file named config");
  EXPECT_FALSE(fs::exists(instance / "mods" / "sodium-0.5.jar"));
  EXPECT_FALSE(fs::exists(instance / ".velmora" / "natives"));
}

// A kill at each stage of a rebuild, then a start: before the new profile
// is listed the old one comes back whole, listed and active; once it is
// listed it stays, with the player's files, and the old folder's remains go.
TEST_F(ModpackRebuildTest, AStartAfterAKillFinishesOrUndoesTheRebuild) {
  const pid_t gone = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
  }();
  enum Stage { kBuilding, kCarried, kListed };
  for (const Stage stage : {kBuilding, kCarried, kListed}) {
    SCOPED_TRACE(stage);
    fs::remove_all(data);
    const auto old = add_old_profile();
    const auto before = tree_of(old.install_dir);
    const fs::path work = data / "tmp" / ("velmora-pack-" + std::to_string(gone) + "-abcdef");
    write_all(work / mods::kPackWorkProfileFile, id);
    ASSERT_TRUE(mods::set_aside_for_rebuild(data, work, old));
    const fs::path dir = build_new();
    if (stage >= kCarried) {
      ASSERT_TRUE(mods::carry_player_files(work, dir, {"mods/pack.jar"}));
    }
    storage::InstalledVersion rebuilt = old;
    rebuilt.installed_at = "1800000000";
    if (stage >= kListed) {
      ASSERT_TRUE(storage::upsert_installed_version(data, rebuilt));
    }

    EXPECT_EQ(mods::remove_stale_pack_work(data), 1u);
    EXPECT_FALSE(fs::exists(work));
    EXPECT_FALSE(fs::exists(data / "minecraft" / "modpack-rebuild" / id));
    const auto listed = storage::list_installed_versions(data);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(storage::active_installed_version(data)->id, id);
    if (stage == kListed) {
      EXPECT_EQ(listed.front(), rebuilt);
      const auto files = tree_of(dir);
      EXPECT_EQ(files.at("instance/saves/World/level.dat"), "my world");
      EXPECT_EQ(files.at("instance/options.txt"), "player's options");
      EXPECT_EQ(files.at("instance/mods/pack.jar"), "new pack jar");
    } else {
      EXPECT_EQ(listed.front(), old);
      EXPECT_EQ(tree_of(old.install_dir), before);
    }
  }
}

}  // namespace
}  // namespace velmora::testing
