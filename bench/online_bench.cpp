// Online services:
//  (a) the self-update's check of a 100 MB package (BLAKE2b-512 while it
//      streams, then the two Ed25519 checks) and its install (rename over
//      the program file), against `sha256sum` of the same file as the floor;
//  (b) the idle launcher's Discord re-sends: CPU time per simulated minute
//      (four re-sends of the 15 s interval, against a local Discord socket)
//      and resident memory after 10 simulated minutes, with the worker's
//      wait cut short.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fakes/fake_discord.hpp"
#include "minisign_signer.hpp"
#include "online/discord_worker.hpp"
#include "online/minisign.hpp"
#include "online/update_facility.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

constexpr std::size_t kPackageSize = 100u << 20;

fs::path bench_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "velmora-online-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

const std::string& package() {
  static const std::string bytes = [] {
    std::string out(kPackageSize, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      auto v = rng();
      std::memcpy(out.data() + i, &v, 8);
    }
    return out;
  }();
  return bytes;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_VerifyAndInstall100MB(benchmark::State& state) {
  testing::MinisignKey key;
  const std::string sig_text = key.sign(package());
  auto pk = online::parse_minisign_public_key(key.public_key());
  auto sig = online::parse_minisign_signature(sig_text);
  const fs::path program = bench_dir() / "velmora";
  const fs::path staged = bench_dir() / ".velmora-update";
  for (auto _ : state) {
    state.PauseTiming();
    { std::ofstream(staged, std::ios::binary).write(package().data(), package().size()); }
    state.ResumeTiming();
    // The hash as the download would compute it, in 64 KiB chunks.
    online::MinisignHasher h;
    for (std::size_t off = 0; off < package().size(); off += 65536) {
      h.update(std::string_view(package()).substr(off, 65536));
    }
    if (!online::verify_minisign(*pk, *sig, h.finish())) state.SkipWithError("signature");
    fs::rename(staged, program);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}
BENCHMARK(BM_VerifyAndInstall100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Sha256sumFloor100MB(benchmark::State& state) {
  const fs::path file = bench_dir() / "floor.bin";
  { std::ofstream(file, std::ios::binary).write(package().data(), package().size()); }
  for (auto _ : state) {
    const std::string cmd = "sha256sum '" + file.string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}
BENCHMARK(BM_Sha256sumFloor100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IdleDiscordResends(benchmark::State& state) {
  const fs::path run = bench_dir() / "run";
  fs::create_directories(run);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("TMPDIR", run.c_str(), 1);
  testing::FakeDiscord discord(run / "discord-ipc-0");
  constexpr int kResends = 40;  // 10 minutes of 15 s re-sends
  for (auto _ : state) {
    int left = kResends;
    long rss_after_first = 0;
    const double cpu_before = cpu_seconds();
    online::run_discord_worker("1", [&](std::chrono::milliseconds, online::DiscordMessage&) {
      if (left == kResends - 1) rss_after_first = rss_kib();
      return left-- > 0 ? online::Channel<online::DiscordMessage>::Received::Timeout
                        : online::Channel<online::DiscordMessage>::Received::Closed;
    });
    const double cpu = cpu_seconds() - cpu_before;
    state.counters["cpu_ms_per_minute"] = cpu * 1000.0 / 10.0;
    state.counters["rss_growth_kib"] = static_cast<double>(rss_kib() - rss_after_first);
  }
}
BENCHMARK(BM_IdleDiscordResends)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
