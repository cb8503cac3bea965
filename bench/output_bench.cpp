// The game's standard output as the launcher splits it into lines: one line
// without a break streaming in reads of 32 KiB, 64 MiB and 256 MiB of it.
// Each byte is searched once, so four times the bytes take about four times
// as long.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "launch/output_watcher.hpp"

static void BM_LongLineThroughTheSplitter(benchmark::State& state) {
  const std::string chunk(32768, 'x');
  const std::uint64_t total = static_cast<std::uint64_t>(state.range(0)) << 20;
  for (auto _ : state) {
    velmora::launch::OutputLineSplitter lines;
    std::uint64_t handed = 0;
    const auto collect = [&](std::string_view line) { handed += line.size(); };
    for (std::uint64_t fed = 0; fed < total; fed += chunk.size()) lines.feed(chunk, collect);
    lines.feed("\n", collect);
    benchmark::DoNotOptimize(handed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_LongLineThroughTheSplitter)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
