// Name matching in the command router: hits of several lengths and misses.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/router.hpp"

// Each iteration looks up one name and moves to the next, so the result is an average over lengths
// from 12 to 42 characters.
static void BM_FindCommandHit(benchmark::State& state) {
  const std::vector<std::string> names = {"get_accounts", "get_install_status", "get_launch_status",
                                          "update_launcher_settings",
                                          "update_active_profile_keybinding_overrides"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::app::find_command(names[i++ % names.size()]));
  }
}
BENCHMARK(BM_FindCommandHit);

static void BM_FindCommandMiss(benchmark::State& state) {
  // Near misses come first: one differs in case, one in its last letter. The 43 characters are one
  // more than the longest name among the hits.
  const std::vector<std::string> names = {"get_Accounts", "get_install_statux",
                                          std::string(43, 'x'), "x"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::app::find_command(names[i++ % names.size()]));
  }
}
BENCHMARK(BM_FindCommandMiss);
