// The version install job (one thread per install) and the front-end
// commands that start, pause, resume and cancel it.
#pragma once

#include <expected>
#include <string>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/job.hpp"
#include "versions/install_status.hpp"

namespace velmora::app {
class AppHandle;
struct InstallManager;
}  // namespace velmora::app

namespace velmora::versions {

// Identities of one install: the queued one labels only the first status;
// the job's names the folder, the entry and every later status.
std::string queued_profile_id(const versions::InstallRequest& request);
std::string queued_display_name(const versions::InstallRequest& request);
std::string job_profile_id(const versions::InstallRequest& request);
std::string job_display_name(const versions::InstallRequest& request);

// Starts an install the way the command does (offline check, one install at
// a time, first status, job thread). Errors are the command's texts.
std::expected<void, std::string> start_version_install(core::AppHandle& app,
                                                       const versions::InstallRequest& request);

// The job's body, run on its own thread by start_version_install; ends by
// clearing paused, cancelled and running.
void run_version_install_job(core::AppHandle& app, versions::InstallRequest request,
                             core::JobTicket ticket);

// ---- command handlers -------------------------------------------------------------

void cmd_start_version_install(core::CommandCall& call);
// Starts the install a failed-install notification (`notificationId`) kept
// again, and drops that notification once the install has started.
void cmd_retry_version_install(core::CommandCall& call);
void cmd_pause_version_install(core::CommandCall& call);
void cmd_resume_version_install(core::CommandCall& call);
void cmd_cancel_version_install(core::CommandCall& call);

}  // namespace velmora::versions
