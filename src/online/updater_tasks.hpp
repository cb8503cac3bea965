// The self-update tasks (startup check and install, manual check, install)
// and their front-end commands. Everything reports through the updater's
// status record, which the start splash polls.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "online/updater_status.hpp"

namespace velmora::online {

inline constexpr std::string_view kUpdaterBusy = "Another updater task is already in progress.";
inline constexpr std::string_view kNoUpdateAvailable = "No launcher update is currently available.";

// A check: "available" with the update, "up_to_date", or the failure text.
std::expected<UpdaterStatus, std::string> check_for_update();

// The install sequence (download, verify, install, restart); failures end in
// one "error" status with `failure_step`. True once the restart was asked for.
bool download_and_install_update(UpdaterManager& manager, const std::string& failure_step);

void manual_update_check_task(UpdaterManager& manager, core::JobTicket ticket);
void install_update_task(UpdaterManager& manager, core::JobTicket ticket);
void startup_update_task(UpdaterManager& manager, core::JobTicket ticket);

// Setup: the first status, then the startup check when configured and online.
void start_updater(core::AppHandle& app);

std::expected<void, std::string> start_app_update_check(core::AppHandle& app);
std::expected<void, std::string> install_app_update(core::AppHandle& app);

void cmd_start_app_update_check(core::CommandCall& call);
void cmd_install_app_update(core::CommandCall& call);

}  // namespace velmora::online
