#include "launch/launch_downloads.hpp"

#include <algorithm>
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
  status.progress = std::clamp(kBandStart + (kBandEnd - kBandStart) * x, kBandStart, kBandEnd);
  status.downloaded_bytes = downloaded_bytes;
  status.total_bytes = total_bytes;
  return status;
}

std::expected<void, std::string> download_launch_files(const util::HttpClient& client,
                                                       const std::vector<LaunchDownloadItem>& items,
                                                       std::size_t workers,
                                                       const LaunchIdentity& identity,
                                                       const LaunchStatusSink& report) {
  if (items.empty()) return {};
  std::vector<transfer::DownloadSpec> specs;
  specs.reserve(items.size());
  for (const auto& item : items) {
    transfer::DownloadSpec spec;
    spec.url = item.url;
    spec.target = item.path;
    spec.expected_size = item.expected_size;
    spec.sha1 = item.sha1;
    specs.push_back(std::move(spec));
  }
  const auto count = static_cast<double>(items.size());
  std::vector<float> fractions(items.size(), 0.0f);
  double sum = 0.0;  // of `fractions`, kept as they change
  std::size_t completed = 0;
  const auto set_fraction = [&](std::size_t index, float value) {
    sum += static_cast<double>(value) - static_cast<double>(fractions[index]);
    fractions[index] = value;
  };
  const auto on_message = [&](const transfer::DownloadMessage& m) {
    if (m.kind == transfer::DownloadMessage::Kind::Progress) {
      set_fraction(m.index, m.fraction);
      if (report) {
        report(launch_download_status(identity, static_cast<float>(sum / count), m.downloaded,
                                      m.total));
      }
      return;
    }
    if (m.kind == transfer::DownloadMessage::Kind::Retrying) {
      set_fraction(m.index, 0.0f);
      if (report && m.error) {
        auto status = launch_download_status(identity, static_cast<float>(sum / count), 0, m.total);
        status.phase = "retrying";
        status.step = *m.error;
        report(status);
      }
      return;
    }
    if (m.error) return;  // the batch's result carries the first one
    set_fraction(m.index, 1.0f);
    ++completed;
    if (report) {
      report(
          launch_download_status(identity, static_cast<float>(completed / count), 0, std::nullopt));
    }
  };
  return transfer::download_all(client, specs, std::max<std::size_t>(1, workers), nullptr,
                                on_message);
}

}  // namespace velmora::launch
