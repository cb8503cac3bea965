// The smart optimizer's install run against the fake Modrinth: the machine's
// choice installed by slug, recorded, and nothing installed the second time.
#include <gtest/gtest.h>

#include "content_fixture.hpp"
#include "mods/smart_optimizer.hpp"

namespace velmora::testing {
namespace {

class SmartOptimizerTest : public ContentTest {
 protected:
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
  const auto hw = mods::smart_hardware();
  const auto chosen = mods::pick_smart_optimizer_mods(hw.cpu_threads, hw.total_memory_mb);
  const transfer::TransferControl control;
  std::vector<float> progress;
  auto state =
      mods::install_smart_optimizations(p, true, control, [&](std::size_t i, std::size_t n) {
        return transfer::ProgressCallback([&, i, n](transfer::ProgressUpdate u) {
          progress.push_back(mods::smart_optimizer_progress(u.progress, i, n));
        });
      });
  ASSERT_TRUE(state.has_value()) << state.error();
  ASSERT_EQ(state->installed.size(), chosen.size());
  EXPECT_TRUE(state->skipped.empty());
  EXPECT_EQ(files_in(folder(p, "mods")).size(), chosen.size());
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
  auto state = mods::install_smart_optimizations(forge, true, control);
  ASSERT_TRUE(state.has_value());
  auto doc = nlohmann::ordered_json::parse(
      read_all(mods::smart_optimization_state_path(forge.install_dir)));
  EXPECT_TRUE(doc["selected"].empty());
  EXPECT_TRUE(doc["installed"].empty());

  // Nothing served: every chosen mod is recorded as skipped with its error.
  const auto fab = add_profile("fab");
  state = mods::install_smart_optimizations(fab, true, control);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->installed.empty());
  ASSERT_FALSE(state->skipped.empty());
  EXPECT_TRUE(
      state->skipped.front().starts_with("Sodium: HTTP status client error (404 Not Found)"))
      << state->skipped.front();
  state = mods::install_smart_optimizations(fab, false, control);
  EXPECT_TRUE(state->selected.empty());
}

}  // namespace
}  // namespace velmora::testing
