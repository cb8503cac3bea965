/*
 * Supplies the checkpoints, worker-pool sizing and progress records that download jobs share. The
 * pool size starts from readings of the processors, the memory and the write speed of the target's
 * disk; pure functions turn these into caps, and the lowest one wins. Measured disk times stay in
 * a process-wide list behind a mutex, so a disk already measured is looked up by its identity. The
 * checkpoints only read the flags they are handed, so a job reacts to a pause or cancel when it
 * next calls one.
 */
#include "transfer/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include "core/status_cell.hpp"

namespace velmora::transfer {

namespace {

constexpr auto kPausePoll = std::chrono::milliseconds(160);
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
// Block size and count feed both the probe and the rate in disk_download_cap, so the bytes written
// and the bytes assumed stay equal.
constexpr std::size_t kProbeBlock = 1024 * 1024;
constexpr int kProbeBlocks = 4;

std::unexpected<std::string> cancelled_error() {
  return std::unexpected(std::string(kTransferCancelled));
}

// A control holding an empty flag handle counts as not set.
bool is_set(const core::Flag& flag) { return flag && flag->load(std::memory_order_seq_cst); }

// 0 means the count could not be read; hardware_download_cap turns that into 4.
unsigned logical_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0u;
}

// "Available" as the kernel estimates it (MemAvailable), not the free pages.
std::optional<std::uint64_t> available_memory() {
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    std::optional<std::uint64_t> result;
    while (std::fgets(line, sizeof line, f)) {
      unsigned long long kb = 0;
      // Lines with another label fail on the literal text and leave the count at 0, so the loop
      // reads on.
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
        result = static_cast<std::uint64_t>(kb) * 1024;
        break;
      }
    }
    std::fclose(f);
    if (result) return result;
  }
  // Fallback without a MemAvailable line: free memory leaves out reclaimable cache, so it tends to
  // be lower and to allow fewer workers. freeram counts units of mem_unit bytes.
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.freeram) * info.mem_unit;
}

// One write may take only part of the data, so the loop moves on by what was accepted until
// nothing is left.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // no progress
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<void, std::string> check_transfer_cancelled(const TransferControl& control) {
  if (is_set(control.cancelled)) return cancelled_error();
  return {};
}

std::expected<bool, std::string> wait_while_paused(const TransferControl& control) {
  if (!is_set(control.paused)) {
    if (is_set(control.cancelled)) return cancelled_error();
    return false;
  }
  for (;;) {
    // Checked before each sleep, so a cancel during a long pause is noticed after about one poll.
    if (is_set(control.cancelled)) return cancelled_error();
    std::this_thread::sleep_for(kPausePoll);
    if (is_set(control.paused)) continue;
    // A cancel that arrived in the same sleep as the resume wins; otherwise the caller would be
    // told to go on.
    if (is_set(control.cancelled)) return cancelled_error();
    return true;
  }
}

std::uint64_t hardware_download_cap(unsigned processors,
                                    std::optional<std::uint64_t> available_memory) {
  // Unknown memory is neither low nor plenty. With 8 processors, 6 GiB gives 3 and 8 GiB gives 4;
  // with 16, 3 GiB gives 1 and an unknown amount gives 6.
  const unsigned p = processors == 0 ? 4u : processors;
  const bool memory_known = available_memory.has_value();
  const bool low_memory = memory_known && *available_memory < 4 * kGiB;
  const bool plenty = memory_known && *available_memory >= 8 * kGiB;
  if (low_memory || p < 3) return 1;
  if (p <= 4) return 2;
  if (p <= 8) return plenty ? 4 : 3;
  if (p <= 12) return plenty ? 5 : 4;
  return plenty ? 8 : 6;
}

std::optional<std::uint64_t> disk_download_cap(double elapsed_seconds) {
  // The floor of 1 ms keeps the division away from zero.
  const double seconds = std::max(elapsed_seconds, 0.001);
  const double rate = static_cast<double>(kProbeBlock * kProbeBlocks) / seconds;
  // The limits are 60 and 130 MiB/s. A 4 MiB probe of 0.1 s is 40 MiB/s and gives 1, 0.05 s is 80
  // MiB/s and gives 2, and 0.02 s is 200 MiB/s and sets no cap.
  if (rate < 62914560.0) return 1;
  if (rate < 136314880.0) return 2;
  return std::nullopt;
}

std::optional<double> run_disk_write_probe(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  const std::vector<char> buffer(kProbeBlock, '\0');
  const auto probe = dir / kDiskProbeFileName;
  const auto started = std::chrono::steady_clock::now();
  bool ok = false;
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ok = true;
    for (int i = 0; i < kProbeBlocks && ok; ++i) ok = write_all(fd, buffer.data(), buffer.size());
    // Without the fsync the time would mostly show copying into the page cache, not the speed of
    // the disk.
    if (ok) ok = ::fsync(fd) == 0;
    ::close(fd);
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::filesystem::remove(probe, ec);  // a probe that stays behind is harmless
  if (!ok) return std::nullopt;
  return std::max(0.0, std::chrono::duration<double>(elapsed).count());
}

namespace {

// A filesystem: its device, and the filesystem's own id and type, so that
// another disk mounted later under a freed device number is not taken for it.
struct DiskIdentity {
  dev_t device = 0;
  long type = 0;
  int fsid[2] = {0, 0};
  bool operator==(const DiskIdentity& o) const {
    return device == o.device && type == o.type && fsid[0] == o.fsid[0] && fsid[1] == o.fsid[1];
  }
};

std::optional<DiskIdentity> disk_identity(const std::filesystem::path& dir) {
  struct stat st {};
  struct statfs info {};
  if (::stat(dir.c_str(), &st) != 0 || ::statfs(dir.c_str(), &info) != 0) return std::nullopt;
  DiskIdentity id;
  id.device = st.st_dev;
  id.type = static_cast<long>(info.f_type);
  // fsid_t is opaque, so its bytes are copied instead of naming its members.
  std::memcpy(id.fsid, &info.f_fsid, sizeof id.fsid);
  return id;
}

std::mutex g_probes_mutex;
std::vector<std::pair<DiskIdentity, double>> g_probes;

}  // namespace

std::optional<double> disk_write_probe_seconds(const std::filesystem::path& dir) {
  std::error_code ec;
  // The folder has to exist before stat and statfs can identify its disk.
  std::filesystem::create_directories(dir, ec);
  const auto id = ec ? std::nullopt : disk_identity(dir);
  if (id) {
    std::lock_guard lock(g_probes_mutex);
    for (const auto& [disk, seconds] : g_probes) {
      if (disk == *id) return seconds;
    }
  }
  // Runs without the lock, so lookups for other disks need not wait. Two first calls at once may
  // both probe and append; later lookups answer the earlier entry.
  const auto seconds = run_disk_write_probe(dir);
  // A failed probe is not stored, so the next call tries again.
  if (seconds && id) {
    std::lock_guard lock(g_probes_mutex);
    g_probes.emplace_back(*id, *seconds);
  }
  return seconds;
}

void forget_disk_probes_for_tests() {
  std::lock_guard lock(g_probes_mutex);
  g_probes.clear();
}

std::uint64_t combine_download_caps(std::uint64_t requested, std::uint64_t hardware_cap,
                                    std::optional<std::uint64_t> disk_cap) {
  if (requested < 2) return 1;
  std::uint64_t n = std::min(requested, hardware_cap);
  if (disk_cap) n = std::min(n, *disk_cap);
  // Keeps the result at 1 or more even if a cap of 0 is passed in. For example, 10 requested with
  // caps 4 and 2 gives 2.
  return std::max<std::uint64_t>(n, 1);
}

namespace {

std::mutex g_planted_mutex;
std::optional<PlantedMachine> g_planted;

}  // namespace

void plant_machine_for_tests(std::optional<PlantedMachine> planted) {
  std::lock_guard lock(g_planted_mutex);
  g_planted = std::move(planted);
}

std::uint64_t parallel_download_count(std::uint64_t requested, const std::filesystem::path& dir) {
  std::optional<PlantedMachine> planted;
  {
    std::lock_guard lock(g_planted_mutex);
    // Copied under the lock, so the slow readings below run without holding it.
    planted = g_planted;
  }
  const unsigned processors =
      planted && planted->processors ? *planted->processors : logical_processors();
  // The outer optional says whether a value was planted; an empty inner one is passed on as a
  // failed query.
  const std::optional<std::uint64_t> memory =
      planted && planted->available_memory ? *planted->available_memory : available_memory();
  const auto hardware = hardware_download_cap(processors, memory);
  std::optional<std::uint64_t> disk;
  // When the probe fails there is no disk cap, even if probe_seconds was planted.
  if (auto elapsed = disk_write_probe_seconds(dir)) {
    disk =
        disk_download_cap(planted && planted->probe_seconds ? *planted->probe_seconds : *elapsed);
  }
  return combine_download_caps(requested, hardware, disk);
}

ProgressUpdate stage_progress_update(std::string phase, std::string step, float progress) {
  ProgressUpdate u;
  u.phase = std::move(phase);
  u.step = std::move(step);
  // NaN stays NaN through clamp's comparisons; keep it out of the record.
  u.progress = progress != progress ? 0.0f : std::clamp(progress, 0.0f, 1.0f);
  return u;
}

void report_stage(const ProgressCallback& report, std::string phase, std::string step,
                  float progress) {
  if (report) report(stage_progress_update(std::move(phase), std::move(step), progress));
}

}  // namespace velmora::transfer
