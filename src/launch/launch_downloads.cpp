/*
 * Runs a launch's missing files through a transfer::DownloadBatch and turns the batch's messages
 * into LaunchStatus records that cover the whole list. Each added item gets a slot in a list of
 * fractions, and messages name that slot by index. The batch opens either in the constructor, when
 * a worker count is given, or on the first add. finish must come after the last add, because the
 * statuses divide by the number of items added.
 */
#include "launch/launch_downloads.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "launch/launch_status.hpp"
#include "transfer/download.hpp"
#include "transfer/transfer.hpp"

namespace velmora::launch {

namespace fs = std::filesystem;

namespace {

constexpr float kBandStart = 0.25f;
constexpr float kBandEnd = 0.75f;

}  // namespace

std::size_t launch_download_workers(const std::vector<LaunchDownloadItem>& items,
                                    const fs::path& profile_dir) {
  const auto n = transfer::parallel_download_count(items.size(), profile_dir);
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, n));
}

launch::LaunchStatus launch_download_status(const LaunchIdentity& identity, float x,
                                            std::uint64_t downloaded_bytes,
                                            std::optional<std::uint64_t> total_bytes) {
  launch::LaunchStatus status;
  status.active = true;
  status.profile_id = identity.profile_id;
  status.display_name = identity.display_name;
  status.log_id = identity.log_id;
  status.phase = "downloading";
  status.step = "Downloading required files";
  // x = 0.4 gives 0.25 + 0.5 * 0.4 = 0.45. The clamp keeps small rounding errors in the running
  // sum from pushing the value outside the band.
  status.progress = std::clamp(kBandStart + (kBandEnd - kBandStart) * x, kBandStart, kBandEnd);
  status.downloaded_bytes = downloaded_bytes;
  status.total_bytes = total_bytes;
  return status;
}

namespace {

transfer::DownloadSpec spec_of(const LaunchDownloadItem& item) {
  transfer::DownloadSpec spec;
  spec.url = item.url;
  spec.target = item.path;
  spec.expected_size = item.expected_size;
  spec.sha1 = item.sha1;
  return spec;
}

}  // namespace

// Turns the batch's messages into statuses over the whole list; `count` is
// final by the time the first message is received.
struct LaunchDownloads::State {
  State(const util::HttpClient& c, fs::path dir, LaunchIdentity id, LaunchStatusSink sink,
        const transfer::TransferControl* ctl)
      : client(c),
        profile_dir(std::move(dir)),
        identity(std::move(id)),
        report(std::move(sink)),
        control(ctl) {}

  // Held by reference, like the control pointer below: both belong to the caller and must outlive
  // this object.
  const util::HttpClient& client;
  fs::path profile_dir;
  LaunchIdentity identity;
  LaunchStatusSink report;
  const transfer::TransferControl* control;
  std::optional<transfer::DownloadBatch> batch;
  std::size_t workers = 1;
  std::vector<float> fractions;
  double sum = 0.0;  // of `fractions`, kept as they change
  std::size_t completed = 0;

  void set_fraction(std::size_t index, float value) {
    // Adds only the change, so the mean needs no walk over the list: a file going from 0.25 to
    // 0.75 adds 0.5 to the sum.
    sum += static_cast<double>(value) - static_cast<double>(fractions[index]);
    fractions[index] = value;
  }

  void on_message(const transfer::DownloadMessage& m) {
    const auto count = static_cast<double>(fractions.size());
    if (m.kind == transfer::DownloadMessage::Kind::Progress) {
      set_fraction(m.index, m.fraction);
      if (report) {
        report(launch_download_status(identity, static_cast<float>(sum / count), m.downloaded,
                                      m.total));
      }
      return;
    }
    if (m.kind == transfer::DownloadMessage::Kind::Retrying) {
      // The file's share is taken back out of the mean, so progress can go down here.
      set_fraction(m.index, 0.0f);
      if (report && m.error) {
        auto status = launch_download_status(identity, static_cast<float>(sum / count), 0, m.total);
        status.phase = "retrying";
        status.step = *m.error;
        report(status);
      }
      return;
    }
    // A failed file keeps its last fraction and is not counted as completed.
    if (m.error) return;  // the batch's result carries the first one
    set_fraction(m.index, 1.0f);
    ++completed;
    if (report) {
      // Counts whole files and not the mean: one of four done gives x = 0.25 and progress 0.375,
      // however far the others are.
      report(
          launch_download_status(identity, static_cast<float>(completed / count), 0, std::nullopt));
    }
  }

  void start(std::size_t worker_count) {
    workers = std::max<std::size_t>(1, worker_count);
    // The callback holds this State's address, which stays fixed because LaunchDownloads keeps it
    // on the heap.
    batch.emplace(client, workers, control,
                  [this](const transfer::DownloadMessage& m) { on_message(m); });
  }
  void add(const LaunchDownloadItem& item) {
    // The slot comes first, so it exists before the batch knows the file; slots follow the order
    // of the add calls. start must have run.
    fractions.push_back(0.0f);
    batch->add(spec_of(item));
  }
  std::expected<void, std::string> finish() {
    if (!batch) return {};
    return batch->finish();
  }
};

LaunchDownloads::LaunchDownloads(const util::HttpClient& client, fs::path profile_dir,
                                 LaunchIdentity identity, LaunchStatusSink report,
                                 std::optional<std::size_t> workers,
                                 const transfer::TransferControl* control)
    : state_(std::make_unique<State>(client, std::move(profile_dir), std::move(identity),
                                     std::move(report), control)) {
  if (workers) state_->start(*workers);
}

// Defined here because State is incomplete in the header and unique_ptr needs the full type to
// delete it.
LaunchDownloads::~LaunchDownloads() = default;

void LaunchDownloads::add(const LaunchDownloadItem& item) {
  if (!state_->batch) {
    // As many workers as a long list would get; the batch starts no more
    // than it has files.
    const auto n = transfer::parallel_download_count(std::numeric_limits<std::uint64_t>::max(),
                                                     state_->profile_dir);
    state_->start(static_cast<std::size_t>(std::max<std::uint64_t>(1, n)));
  }
  state_->add(item);
}

std::expected<void, std::string> LaunchDownloads::finish() { return state_->finish(); }

std::expected<void, std::string> download_launch_files(const util::HttpClient& client,
                                                       const std::vector<LaunchDownloadItem>& items,
                                                       std::size_t workers,
                                                       const LaunchIdentity& identity,
                                                       const LaunchStatusSink& report) {
  if (items.empty()) return {};
  // The folder only matters for counting workers, and the count is given here, so an empty path
  // will do. No control is passed, so this batch cannot be cancelled through one.
  LaunchDownloads downloads(client, fs::path(), identity, report, workers);
  for (const auto& item : items) downloads.add(item);
  return downloads.finish();
}

}  // namespace velmora::launch
