// Inside the launch job: the pipeline that takes a prepared profile to a
// started game, and the bookkeeping of the threads a launch leaves running.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "launch/launch_job.hpp"
#include "storage/settings.hpp"
#include "util/http.hpp"

namespace velmora::launch {

// What the pipeline borrows from preparation for one call.
struct LaunchContext {
  core::AppHandle& app;
  const LaunchPublisher& publisher;
  LaunchLabels labels;
  storage::LauncherSettings settings;
  const PreparedLaunchProfile& prepared;
  std::shared_ptr<util::HttpClient> client;
  LaunchProgressLogState& progress_state;
  LiveLaunchLog& live;
  std::optional<std::string> join_server;
};

// The game's process id once it runs with its output readers and exit
// watcher, or the error text of the first step that failed.
std::expected<std::uint32_t, std::string> run_launch_pipeline(LaunchContext& context);

}  // namespace velmora::launch
