// The self-update tasks (startup check and install, manual check, install)
// and their front-end commands. Everything reports through the updater's
// status record, which the start splash polls.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/managed_states.hpp"
#include "update/status.hpp"

namespace velmora::update {

inline constexpr std::string_view kUpdaterBusy = "Another updater task is already in progress.";
inline constexpr std::string_view kNoUpdateAvailable = "No launcher update is currently available.";

// What a restart of the launcher would cut now. Other launchers running from
// the same program folder are found by the update itself (their lock).
enum class RunningWork { None, Game, Jobs, OtherLaunchers };
using WorkProbe = std::function<RunningWork()>;
// A game that runs or is being launched counts as Game; a version install, a
// content install or update (modpacks included), a profile import or export
// as Jobs. Reads only flags and counters (called under the restart gate).
WorkProbe work_probe(core::ManagedStates& states);

// "The update to 1.7.0 will be installed when Minecraft is closed.", "...
// when the running installs finish." and "... when the other launcher
// windows are closed."
std::string update_waits_text(std::string_view version, RunningWork work);

// How often a waiting update looks again; tests shorten it.
void set_update_wait_poll_for_tests(std::optional<std::chrono::milliseconds> poll);

// A check: "available" with the update, "up_to_date", or the failure text.
std::expected<UpdaterStatus, std::string> check_for_update();

// The install sequence (folder checks, lock, download, verify, wait while a
// game, a job or another launcher of the folder runs, folder checks again,
// install, restart); failures end in one "error" status with
// `failure_step`. True once the restart was asked for. Once the launcher is
// ending it stops at its next step: what it downloaded or unpacked is
// removed, nothing is swapped, and a swap it had made is undone.
bool download_and_install_update(UpdaterManager& manager, const std::string& failure_step,
                                 const WorkProbe& running_work = {});

void manual_update_check_task(UpdaterManager& manager, core::JobTicket ticket);
void install_update_task(UpdaterManager& manager, core::JobTicket ticket,
                         const WorkProbe& running_work = {});
// A release that did not start (its record beside the program folder) is
// not downloaded again here. The start that shows the record's words
// (`showing_failure`) keeps its "error" status; later starts conclude as if
// nothing newer were offered while the manifest offers that version.
void startup_update_task(UpdaterManager& manager, core::JobTicket ticket,
                         const WorkProbe& running_work = {}, bool showing_failure = false);

// Setup: the first status, then the startup check when configured and online.
void start_updater(core::AppHandle& app);

std::expected<void, std::string> start_app_update_check(core::AppHandle& app);
std::expected<void, std::string> install_app_update(core::AppHandle& app);

void cmd_start_app_update_check(core::CommandCall& call);
void cmd_install_app_update(core::CommandCall& call);

}  // namespace velmora::update
