// The parallel download of a launch's missing files, reported as LaunchStatus
// records in the "downloading" band (0.25 to 0.75) of the launch.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launch/launch_status.hpp"
#include "launch/libraries.hpp"
#include "transfer/transfer.hpp"
#include "util/http.hpp"

namespace velmora::launch {

// The launch's own values copied into every status record.
struct LaunchIdentity {
  std::optional<std::string> profile_id;
  std::optional<std::string> display_name;
  std::optional<std::string> log_id;
};

// Receives each status on the calling thread; the launch job logs it
// (log_launch_progress) and stores it (set_launch_status).
using LaunchStatusSink = std::function<void(const launch::LaunchStatus&)>;

// The number of workers for the list: transfer::parallel_download_count for
// its length, its disk probe written in the profile folder (at least 1).
std::size_t launch_download_workers(const std::vector<LaunchDownloadItem>& items,
                                    const std::filesystem::path& profile_dir);

// Downloads every item with `workers` threads. Statuses: phase
// "downloading", step "Downloading required files", progress
// clamp(0.25 + 0.5 x, 0.25, 0.75) where x is the mean of the files' fractions
// on a progress message (with that file's bytes and total) and completed
// files / count on a completion (bytes 0, no total); phase "retrying" with the
// retry text when a file is tried again. A failed file does not
// stop the others; the first error received is the result. Files already in
// place (by size) are not requested. Verifies SHA-1 where an item has one.
std::expected<void, std::string> download_launch_files(const util::HttpClient& client,
                                                       const std::vector<LaunchDownloadItem>& items,
                                                       std::size_t workers,
                                                       const LaunchIdentity& identity,
                                                       const LaunchStatusSink& report);

// download_launch_files for a list still being resolved: each item is
// fetched from when it is added (resolve_launch_files' sink). The workers are
// counted (launch_download_workers, disk probe in `profile_dir`) when the
// first item arrives, so a launch with nothing to fetch costs nothing; or
// `workers` when given. The statuses are those of download_launch_files over
// the whole list, reported from finish(). A batch left unfinished stops after
// the files being fetched.
class LaunchDownloads {
 public:
  // `control` (kept by the caller) cancels the batch: a stop of the launch.
  LaunchDownloads(const util::HttpClient& client, std::filesystem::path profile_dir,
                  LaunchIdentity identity, LaunchStatusSink report,
                  std::optional<std::size_t> workers = std::nullopt,
                  const transfer::TransferControl* control = nullptr);
  ~LaunchDownloads();
  void add(const LaunchDownloadItem& item);
  std::expected<void, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The status of one report (what download_launch_files hands the sink).
launch::LaunchStatus launch_download_status(const LaunchIdentity& identity, float x,
                                            std::uint64_t downloaded_bytes,
                                            std::optional<std::uint64_t> total_bytes);

}  // namespace velmora::launch
