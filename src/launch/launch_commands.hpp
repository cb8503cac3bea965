// The launch's front-end commands: start the active profile, stop the game,
// the launch status (corrected when the game has gone), and the launch log
// commands (list, read, delete one, clear).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "launch/launch_status.hpp"

namespace velmora::launch {

inline constexpr std::string_view kInstallInProgress =
    "Installation is still in progress. Wait for it to finish before launching.";
inline constexpr std::string_view kLaunchInProgress = "A launch is already in progress.";
inline constexpr std::string_view kNothingToStop =
    "Minecraft has not started yet, so there is nothing to stop.";
// The step while a stop asked for during preparation is being honoured.
inline constexpr std::string_view kStoppingLaunchStep = "Stopping the launch";
inline constexpr std::string_view kStopFailed = "Failed to stop the Minecraft process.";
inline constexpr std::string_view kLaunchStateUnavailable = "Launch state is unavailable";

// Admits a launch (refused during a version or content install and while
// another launch is active), stores "preparing" and starts the launch job
// thread with the join server.
std::expected<void, std::string> start_launch(core::AppHandle& app,
                                              std::optional<std::string> join_server);

// The stopped form: active false, phase "stopped", progress 0, the step, no
// pid, no error; ids and bytes kept.
launch::LaunchStatus stopped_launch_status(launch::LaunchStatus status, std::string step);

// Ends the game's process tree (its process group and every descendant).
// Error: kStopFailed when nothing could be signalled.
std::expected<void, std::string> stop_game_process(std::uint32_t pid);

std::expected<launch::LaunchStatus, std::string> stop_active_launch(core::AppHandle& app);
std::expected<launch::LaunchStatus, std::string> get_launch_status(core::AppHandle& app);
// The live session's id: the current status's log_id.
std::expected<std::optional<std::string>, std::string> live_launch_log_id(core::AppHandle& app);
std::expected<void, std::string> clear_launch_logs(core::AppHandle& app,
                                                   const std::optional<std::string>& profile_id);
std::expected<void, std::string> delete_launch_log(core::AppHandle& app, std::string_view id);

// Answers the status's compact JSON, or the error text.
void respond_launch_status(core::CommandCall& call,
                           const std::expected<launch::LaunchStatus, std::string>& result);

// Command handlers (all synchronous).
void cmd_start_launch_active_version(core::CommandCall& call);
void cmd_stop_active_launch(core::CommandCall& call);
void cmd_get_launch_status(core::CommandCall& call);
void cmd_clear_launch_logs(core::CommandCall& call);
void cmd_delete_launch_log(core::CommandCall& call);
void cmd_read_launch_log(core::CommandCall& call);
void cmd_read_launch_log_from(core::CommandCall& call);
void cmd_list_launch_logs(core::CommandCall& call);

}  // namespace velmora::launch
