// The smart optimizer's install run against the fake Modrinth: the machine's
// choice installed by slug, recorded, and nothing installed the second time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "content_fixture.hpp"
#include "fakes/content_fakes.hpp"
#include "mods/content_state.hpp"
#include "mods/smart_optimizer.hpp"
#include "test_files.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// The tests run the optimizer on profiles made by the content fixture and judge it from several
// sides: the returned state, the state file on disk, the mods folder and the requests the fake
// server received. The shared catalogue is served only where installs should succeed; without it
// the lookups fail with 404. Several checks look at the first entry of a list and rely on Sodium
// being handled before the other mods. The request log is cleared right before a run whose
// requests are checked.
class SmartOptimizerTest : public ContentTest {
 protected:
  // Ids follow the order of the list: "sodium" becomes project ID0 with version ID0v, "lithium"
  // ID1 with ID1v, and so on up to ID4. The slug is registered with each project because the
  // optimizer looks mods up by slug.
  void serve_catalogue() {
    int n = 0;
    for (const char* slug :
         {"sodium", "lithium", "ferrite-core", "entityculling", "immediatelyfast"}) {
      const std::string id = "ID" + std::to_string(n++);
      fakes.add_modrinth_versions(id,
                                  nlohmann::json::array({fakes.modrinth_version(
                                      id, id + "v", std::string(slug) + " 1.0", "2024-01-01")}),
                                  std::string(slug));
    }
  }
};

TEST_F(SmartOptimizerTest, FabricProfileGetsTheChoiceOnceAndTheStateRecordsIt) {
  serve_catalogue();
  const auto p = add_profile("fab");
  // The expected choice is computed from the hardware of the machine running the test, so the
  // counts below follow that machine and are not fixed numbers.
  const auto hw = mods::smart_hardware();
  const auto chosen = mods::pick_smart_optimizer_mods(hw.cpu_threads, hw.total_memory_mb);
  const transfer::TransferControl control;
  std::vector<float> progress;
  auto state =
      mods::install_smart_optimizations(p, true, control, [&](std::size_t i, std::size_t n) {
        // The outer lambda is called with a mod's index and the total and returns that mod's
        // callback. The index and total are copied because they are parameters of the outer call
        // and are gone by the time the callback runs.
        return transfer::ProgressCallback([&, i, n](transfer::ProgressUpdate u) {
          progress.push_back(mods::smart_optimizer_progress(u.progress, i, n));
        });
      });
  ASSERT_TRUE(state.has_value()) << state.error();
  ASSERT_EQ(state->installed.size(), chosen.size());
  EXPECT_TRUE(state->skipped.empty());
  EXPECT_EQ(files_in(folder(p, "mods")).size(), chosen.size());
  // A mod's own progress is mapped into a narrow slice of the overall bar, so no value may leave
  // 0.986 to 0.996 whichever mod reports it.
  for (float v : progress) {
    EXPECT_GE(v, 0.986f);
    EXPECT_LE(v, 0.996f);
  }
  auto doc =
      nlohmann::ordered_json::parse(read_all(mods::smart_optimization_state_path(p.install_dir)));
  EXPECT_EQ(doc["enabled"], true);
  EXPECT_EQ(doc["selected"].size(), chosen.size());
  EXPECT_EQ(doc["selected"][0]["slug"], "sodium");
  EXPECT_EQ(doc["hardware"]["cpu_threads"], hw.cpu_threads);

  // The second run (the next launch) installs nothing and fetches nothing.
  fakes.server.clear_requests();
  state = mods::install_smart_optimizations(p, true, control);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->installed.empty());
  EXPECT_EQ(state->skipped.front(), "Sodium already installed");
  EXPECT_TRUE(fakes.server.requests().empty());
}

TEST_F(SmartOptimizerTest, OffOrNotFabricWritesEmptyListsAndFailuresAreSkipped) {
  const auto forge = add_profile("frg", "forge");
  const transfer::TransferControl control;
  // An unsupported loader is not an error: the run succeeds and still writes its state file, with
  // empty lists.
  auto state = mods::install_smart_optimizations(forge, true, control);
  ASSERT_TRUE(state.has_value());
  auto doc = nlohmann::ordered_json::parse(
      read_all(mods::smart_optimization_state_path(forge.install_dir)));
  EXPECT_TRUE(doc["selected"].empty());
  EXPECT_TRUE(doc["installed"].empty());

  // Nothing served: every chosen mod is recorded as skipped with its error.
  const auto fab = add_profile("fab");
  // A failed lookup does not fail the run. The mod goes into the skipped list as its title, a
  // colon and the error.
  state = mods::install_smart_optimizations(fab, true, control);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->installed.empty());
  ASSERT_FALSE(state->skipped.empty());
  EXPECT_TRUE(
      state->skipped.front().starts_with("Sodium: HTTP status client error (404 Not Found)"))
      << state->skipped.front();
  // The same Fabric profile now selects nothing, because the switch passed as the second argument
  // is off.
  state = mods::install_smart_optimizations(fab, false, control);
  EXPECT_TRUE(state->selected.empty());
}

// What already counts as Sodium: a hand-added jar found only by the mod id
// inside it (fabric.mod.json, quilt.mod.json, mods.toml), a recorded entry
// the player disabled, a disabled jar, and a pack profile whose own Sodium
// arrived under a name without the slug. None gets a second Sodium, and
// Modrinth is not even asked for it.
TEST_F(SmartOptimizerTest, SodiumAlreadyThereInAnyFormIsNotInstalledAgain) {
  // Each case has its own way of putting Sodium into a new profile; the label names the case in a
  // failure message.
  struct Case {
    const char* label;
    std::function<void(const storage::InstalledVersion&)> prepare;
  };
  const std::vector<Case> cases = {
      {"hand-added jar, fabric.mod.json id",
       [this](const auto& p) {
         // The file name says nothing about Sodium, so only the id inside the jar can give it
         // away.
         write_all(folder(p, "mods") / "renderer.jar", fabric_jar("sodium"));
       }},
      {"hand-added jar, quilt.mod.json id",
       [this](const auto& p) {
         write_all(folder(p, "mods") / "q.jar",
                   make_zip({{"quilt.mod.json",
                              R"({"schema_version":1,"quilt_loader":{"id":"sodium"}})"}}));
       }},
      {"hand-added jar, mods.toml modId",
       [this](const auto& p) {
         write_all(folder(p, "mods") / "f.jar",
                   make_zip({{"META-INF/mods.toml",
                              "modLoader=\"javafml\"\n[[mods]]\n  modId = \"sodium\"\n"}}));
       }},
      {"disabled recorded entry",
       [this](const auto& p) {
         // This file is no zip and holds no mod id, and its name lacks the slug, so the recorded
         // entry is all that can identify it.
         write_all(folder(p, "mods-disabled") / "plain.jar", "not a zip");
         mods::InstalledMod m;
         m.id = "modrinth:AANobbMI:v1";
         m.project_id = "AANobbMI";
         m.title = "Sodium";
         m.file_name = "plain.jar";
         m.source = "modrinth";
         m.enabled = false;
         ASSERT_TRUE(mods::save_profile_mods_state(p.install_dir, {m}));
       }},
      {"disabled jar by mod id",
       [this](const auto& p) {
         write_all(folder(p, "mods-disabled") / "x.jar", fabric_jar("sodium"));
       }},
      {"pack profile: the pack's own jar",
       [this](const auto& p) {
         write_all(folder(p, "mods") / "mod0.jar", fabric_jar("sodium"));
         write_all(folder(p, "modpacks") / "pack.mrpack", "archive");
         write_all(fs::path(p.install_dir) / "modpack-meta.json", "{}");
       }},
  };
  serve_catalogue();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new profile for each case (p0, p1 and so on) keeps one case's Sodium from satisfying the
    // next.
    const auto p = add_profile("p" + std::to_string(n++));
    // Two cases write only to mods-disabled, so the mods folder is created here for all of them.
    fs::create_directories(folder(p, "mods"));
    c.prepare(p);
    fakes.server.clear_requests();
    const transfer::TransferControl control;
    auto state = mods::install_smart_optimizations(p, true, control);
    ASSERT_TRUE(state.has_value()) << state.error();
    ASSERT_FALSE(state->skipped.empty());
    EXPECT_EQ(state->skipped.front(), "Sodium already installed");
    // The skip message alone would not rule out an install later in the same run, so the installed
    // list is searched too.
    EXPECT_EQ(std::count(state->installed.begin(), state->installed.end(), "Sodium"), 0);
    for (const auto& r : fakes.server.requests()) {
      EXPECT_EQ(r.path.find("sodium"), std::string::npos) << r.path;
    }
    // Lithium, absent, was installed as the optimizer's own.
    bool lithium = false;
    for (const auto& m : stored(p)) {
      if (m.title != "Lithium") continue;
      lithium = true;
      // The author field is what marks a recorded mod as put in by the optimizer.
      EXPECT_EQ(m.author, "Velmora Smart Optimizer");
    }
    EXPECT_TRUE(lithium);
  }
}

// Each mod reports "checking" when present and "optimizing" before its
// install, in order; a cancel is seen before the next mod and leaves no state.
TEST_F(SmartOptimizerTest, StepsInOrderAndCancelBetweenMods) {
  serve_catalogue();
  const auto p = add_profile("steps");
  // With Sodium present and Lithium absent, one run yields both kinds of step.
  write_all(folder(p, "mods") / "s.jar", fabric_jar("sodium"));
  const transfer::TransferControl control;
  std::vector<std::pair<std::string, std::string>> steps;
  auto state = mods::install_smart_optimizations(p, true, control, [&](std::size_t, std::size_t) {
    return transfer::ProgressCallback([&](transfer::ProgressUpdate u) {
      // Updates from other phases are dropped, so the list holds just the optimizer's own steps.
      if (u.phase == "checking" || u.phase == "optimizing") steps.emplace_back(u.phase, u.step);
    });
  });
  ASSERT_TRUE(state.has_value()) << state.error();
  // Only the first two steps are compared, as the number of mods chosen after them depends on the
  // machine.
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[0],
            (std::pair<std::string, std::string>{"checking", "Sodium already installed"}));
  EXPECT_EQ(steps[1], (std::pair<std::string, std::string>{"optimizing", "Installing Lithium"}));

  const auto q = add_profile("cancel");
  // Any state file already there is removed, so the check after the cancel can only find one
  // written by this run.
  fs::remove(mods::smart_optimization_state_path(q.install_dir));
  const transfer::TransferControl cancelling;
  auto cancelled =
      mods::install_smart_optimizations(q, true, cancelling, [&](std::size_t, std::size_t) {
        return transfer::ProgressCallback([&](transfer::ProgressUpdate u) {
          // The flag is set from inside the run, on the step reported just before Sodium's
          // install. The control is const, but the flag is reached through a pointer and can still
          // be changed.
          if (u.step == "Installing Sodium") cancelling.cancelled->store(true);
        });
      });
  // A cancel ends the whole run with an error, unlike a failed lookup, which is recorded as
  // skipped while the run goes on.
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "__velmora_transfer_cancelled__");
  EXPECT_FALSE(fs::exists(mods::smart_optimization_state_path(q.install_dir)));
  // Sodium's install saw the cancel at its start; nothing came after it.
  EXPECT_TRUE(files_in(folder(q, "mods")).empty());
}

}  // namespace
}  // namespace velmora::testing
