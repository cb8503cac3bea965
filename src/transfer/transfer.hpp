// Pieces every long download or install job shares: the pause/cancel flags a
// job polls between units of work, the cancellation marker, progress reports
// and the sizing of a pool of download workers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/job.hpp"
#include "core/status_cell.hpp"
#include "util/text.hpp"

namespace velmora::transfer {

// The one error text by which a job tells a user's cancel from a failure.
// Every layer passes it upwards unchanged; compare whole texts with
// is_transfer_cancelled.
inline constexpr std::string_view kTransferCancelled = core::kCancelledMarker;

inline bool is_transfer_cancelled(std::string_view error) {
  return core::job_error(std::string(error)).cancelled();
}

// The job's shared pause and cancel flags. A job copies the manager's two
// flags in; a job without pause or cancel keeps the fresh ones it is built with.
struct TransferControl {
  core::Flag paused = core::make_flag();
  core::Flag cancelled = core::make_flag();

  // Flags shared with a manager (e.g. InstallManager::paused/cancelled).
  static TransferControl shared(core::Flag paused, core::Flag cancelled) {
    return TransferControl{std::move(paused), std::move(cancelled)};
  }
};

// The cancellation marker when `cancelled` is set; `paused` is not looked at.
std::expected<void, std::string> check_transfer_cancelled(const TransferControl& control);

// The pause checkpoint: false when there was no pause, true after waiting
// (160 ms polls) for a pause to end, the marker when cancelled before, during
// or at the end of the wait.
std::expected<bool, std::string> wait_while_paused(const TransferControl& control);

// One progress report of an installer or downloader.
struct ProgressUpdate {
  std::string phase;
  std::string step;
  float progress = 0.0f;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
};
// A stage report outside downloads: progress clamped into 0..1.
ProgressUpdate stage_progress_update(std::string phase, std::string step, float progress);

// Called synchronously on the reporting operation's thread, never after the
// operation returned.
using ProgressCallback = std::function<void(ProgressUpdate)>;

// Sends a stage report when there is a callback to hear it.
void report_stage(const ProgressCallback& report, std::string phase, std::string step,
                  float progress);

// Number of download workers for `requested` files written below `dir`;
// always at least 1. The disk's speed comes from disk_write_probe_seconds.
std::uint64_t parallel_download_count(std::uint64_t requested, const std::filesystem::path& dir);

// Seconds that the 4 MiB probe took on the disk holding `dir` (made if
// missing): the probe file ".velmora-disk-probe.tmp" is written and removed
// in `dir` the first time a disk is asked about; later calls for the same
// disk (device and filesystem) answer the first figure. Nothing when no probe
// could be made.
std::optional<double> disk_write_probe_seconds(const std::filesystem::path& dir);
void forget_disk_probes_for_tests();

// The parts of parallel_download_count, apart for tests.
// processors: logical processors (0 is read as 4); available_memory: bytes
// currently available, nothing when the query failed.
std::uint64_t hardware_download_cap(unsigned processors,
                                    std::optional<std::uint64_t> available_memory);
// Cap from a 4 MiB write probe that took `elapsed_seconds`; nothing = no cap.
std::optional<std::uint64_t> disk_download_cap(double elapsed_seconds);
// Seconds the 4 MiB probe in `dir` took, nothing when it could not be made.
std::optional<double> run_disk_write_probe(const std::filesystem::path& dir);
// 1 below 2 requested, else the smallest of requested and the caps.
std::uint64_t combine_download_caps(std::uint64_t requested, std::uint64_t hardware_cap,
                                    std::optional<std::uint64_t> disk_cap);

inline constexpr std::string_view kDiskProbeFileName = ".velmora-disk-probe.tmp";

// Test hook: what parallel_download_count reads from the machine. Each value
// given replaces the reading (the probe is still made, once per disk);
// nothing restores the real readings.
struct PlantedMachine {
  std::optional<unsigned> processors;
  std::optional<std::optional<std::uint64_t>> available_memory;  // inner none: query failed
  std::optional<double> probe_seconds;
};
void plant_machine_for_tests(std::optional<PlantedMachine> planted);

using util::format_byte_size;
using util::unix_seconds_string;

}  // namespace velmora::transfer
