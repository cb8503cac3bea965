// The content install job and the front-end commands of the content manager:
// install, status, pause/resume/cancel, update, list, toggle, remove, search
// and the source options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/job.hpp"
#include "mods/mod_install_status.hpp"
#include "util/json.hpp"

namespace velmora::mods {

inline constexpr std::string_view kContentJobBusy =
    "Another content install is already in progress.";
inline constexpr std::string_view kNoContentJob = "No content install is running.";
inline constexpr std::string_view kContentStateUnavailable = "Content install state is unavailable";

// Offline check, admission, "queued" status and the job thread.
std::expected<void, std::string> start_profile_mod_install(core::AppHandle& app,
                                                           const InstallModRequest& request);
// The job's body; ends by clearing paused, cancelled and running.
void run_content_install(core::AppHandle& app, InstallModRequest request, core::JobTicket ticket);

struct ContentUpdateSummary {
  std::uint64_t checked = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> updated_titles;
  std::vector<std::string> failures;
};
void write_json(json::Writer& w, const ContentUpdateSummary& s);

// How many store lookups of an update check run at once.
inline constexpr std::size_t kUpdateLookupsAtOnce = 4;

// Brings the profile's store items of one type to their best builds; blocks
// its caller (run it off the command thread). The stores are asked about up
// to `parallel_lookups` items at once, ahead of the one being handled; the
// items are still reported ("Checking {title} for updates"), fetched and
// counted one after another in list order.
std::expected<ContentUpdateSummary, std::string> update_installed_mods(
    core::AppHandle& app, const std::string& profile_id, const std::string& content_type,
    std::size_t parallel_lookups = kUpdateLookupsAtOnce);

struct ContentSourceOption {
  std::string id;
  std::string label;
  std::string description;
  bool enabled = false;
};
std::vector<ContentSourceOption> content_source_options();

void cmd_start_profile_mod_install(core::CommandCall& call);
void cmd_get_mod_install_status(core::CommandCall& call);
void cmd_pause_mod_install(core::CommandCall& call);
void cmd_resume_mod_install(core::CommandCall& call);
void cmd_cancel_mod_install(core::CommandCall& call);
void cmd_update_profile_installed_mods(core::CommandCall& call);
void cmd_get_profile_installed_mods(core::CommandCall& call);
void cmd_toggle_profile_mod(core::CommandCall& call);
void cmd_remove_profile_mod(core::CommandCall& call);
void cmd_search_profile_mods(core::CommandCall& call);
void cmd_get_content_source_options(core::CommandCall& call);

}  // namespace velmora::mods
