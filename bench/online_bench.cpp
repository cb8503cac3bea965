// Online services:
//  (a) the self-update's signature check of a 100 MiB package on disk
//      (BLAKE2b-512, then the two Ed25519 checks) against `minisign -V` and
//      `b2sum` of the same file;
//  (b) the idle launcher's Discord re-sends: CPU time per simulated minute
//      (four re-sends of the 15 s interval, against a local Discord socket)
//      and resident memory after 10 simulated minutes, with the worker's
//      wait cut short.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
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
#include <vector>

#include "fakes/fake_discord.hpp"
#include "goal.hpp"
#include "minisign_signer.hpp"
#include "online/discord_worker.hpp"
#include "update/minisign.hpp"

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

std::string write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
  return file.string();
}

// Runs a program to its end, its output dropped; false unless it exits 0.
bool run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The launcher's check of a package on disk: BLAKE2b-512 of the file read in
// 64 KiB chunks, then the two Ed25519 checks (signature and trusted comment).
bool launcher_check(const fs::path& file, const update::MinisignPublicKey& key,
                    const update::MinisignSignature& signature) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> chunk(65536);
  update::MinisignHasher hasher;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return update::verify_minisign(key, signature, hasher.finish()).has_value();
}

// The self-update's signature check of a 100 MB package on disk against
// `minisign -V` of the same file (the same work: BLAKE2b-512 and two Ed25519
// checks) and `b2sum` of it (the hash alone), alternating run by run.
void BM_UpdateSignatureCheckVsMinisign(benchmark::State& state) {
  testing::MinisignKey key;
  const std::string sig_text = key.sign(package(), "version:9.9.9 platform:linux-x86_64");
  auto pk = update::parse_minisign_public_key(key.public_key());
  auto sig = update::parse_minisign_signature(sig_text);
  const fs::path file = bench_dir() / "velmora-update.tar.gz";
  write_text(file, package());
  const std::string sig_file = write_text(bench_dir() / "velmora-update.tar.gz.minisig", sig_text);
  const std::string key_file = write_text(bench_dir() / "update.pub", key.public_key_file());
  constexpr int kRounds = 7;
  bench::Spread launcher_ms, minisign_ms, b2sum_ms;
  const auto timed = [](bench::Spread& spread, const auto& run) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = run();
    spread.add(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return ok;
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto launcher = [&] { return launcher_check(file, *pk, *sig); };
      const auto minisign = [&] {
        return run_quietly(
            {"minisign", "-V", "-q", "-p", key_file, "-m", file.string(), "-x", sig_file});
      };
      const auto b2sum = [&] { return run_quietly({"b2sum", file.string()}); };
      bool ok = true;
      if (round % 2 == 0) {
        ok &= timed(launcher_ms, launcher);
        ok &= timed(minisign_ms, minisign);
      } else {
        ok &= timed(minisign_ms, minisign);
        ok &= timed(launcher_ms, launcher);
      }
      ok &= timed(b2sum_ms, b2sum);
      if (!ok) {
        state.SkipWithError("a signature check or b2sum failed");
        return;
      }
    }
    state.SetIterationTime(launcher_ms.median() / 1000.0);
  }
  std::printf(
      "self-update-check: signature check of a 100 MiB package on disk, launcher %s; "
      "minisign -V %s; b2sum %s; launcher / minisign -V = %.2f, launcher / b2sum = %.2f\n",
      launcher_ms.text("ms").c_str(), minisign_ms.text("ms").c_str(), b2sum_ms.text("ms").c_str(),
      launcher_ms.median() / minisign_ms.median(), launcher_ms.median() / b2sum_ms.median());
  std::fflush(stdout);
}
BENCHMARK(BM_UpdateSignatureCheckVsMinisign)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
