/*
 * Maps front-end command names to the subsystems' handlers and runs them. One hand-written table
 * gives each name its handler and says whether it runs as a task; the compiler makes a copy of it
 * ordered by name length and an index of where each length starts. dispatch_command looks a name
 * up through find_command, which compares it only with names of the same length, then either calls
 * the handler on the calling thread or moves the call into a job task. The tables are constants,
 * so a lookup needs no lock and no set-up step.
 */
#include "app/router.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "accounts/account_commands.hpp"
#include "accounts/sign_in.hpp"
#include "accounts/skin_commands.hpp"
#include "app/commands.hpp"
#include "controller/emulation.hpp"
#include "controller/lan_address.hpp"
#include "controller/session.hpp"
#include "controller/tunnel.hpp"
#include "core/job.hpp"
#include "core/startup_work.hpp"
#include "launch/bedrock_commands.hpp"
#include "launch/launch_commands.hpp"
#include "launch/optimization_commands.hpp"
#include "mods/content_commands.hpp"
#include "online/discord_worker.hpp"
#include "update/tasks.hpp"
#include "storage/installed_version_commands.hpp"
#include "storage/keybinding_commands.hpp"
#include "storage/profile_export.hpp"
#include "storage/profile_import.hpp"
#include "storage/settings_commands.hpp"
#include "versions/catalog_commands.hpp"
#include "versions/install_job.hpp"

namespace velmora::app {

using namespace velmora::core;
namespace {

// A kSync handler holds up the dispatching thread until it returns, so a command that waits on the
// network or copies whole folders belongs under kTask.
constexpr bool kTask = true;
constexpr bool kSync = false;

// Every front-end command by name, each with the handler of the subsystem
// that serves it.
constexpr std::array kCommandList = std::to_array<CommandEntry>({
    {"get_launcher_meta", cmd_get_launcher_meta, kSync},
    {"get_network_status", cmd_get_network_status, kSync},
    {"read_launch_log", launch::cmd_read_launch_log, kSync},
    {"read_launch_log_from", launch::cmd_read_launch_log_from, kSync},
    {"list_launch_logs", launch::cmd_list_launch_logs, kSync},
    {"pause_mod_install", mods::cmd_pause_mod_install, kSync},
    {"remove_install_notification", cmd_remove_install_notification, kSync},
    {"inject_controller_input_command", controller::cmd_inject_controller_input, kSync},
    {"launch_bedrock", launch::cmd_launch_bedrock, kTask},
    {"get_bedrock_process_status", launch::cmd_get_bedrock_process_status, kTask},
    {"get_installed_versions", storage::cmd_get_installed_versions, kSync},
    {"get_installed_versions_state", storage::cmd_get_installed_versions_state, kSync},
    {"get_active_installed_version", storage::cmd_get_active_installed_version, kSync},
    {"set_active_installed_version", storage::cmd_set_active_installed_version, kSync},
    {"delete_installed_version", storage::cmd_delete_installed_version, kSync},
    {"get_launcher_settings", storage::cmd_get_launcher_settings, kSync},
    {"update_launcher_settings", storage::cmd_update_launcher_settings, kSync},
    {"reset_launcher_settings", storage::cmd_reset_launcher_settings, kSync},
    {"preview_optimization_summary", launch::cmd_preview_optimization_summary, kSync},
    {"get_active_optimization_summary", launch::cmd_get_active_optimization_summary, kSync},
    {"get_active_keybinding_options", storage::cmd_get_active_keybinding_options, kSync},
    {"export_keybinding_preset", storage::cmd_export_keybinding_preset, kSync},
    // Both copy whole game folders (the import downloads too): run as tasks so
    // the window is not frozen meanwhile; each still answers when done.
    {"export_installed_profile", storage::cmd_export_installed_profile, kTask},
    {"open_profile_export_folder", storage::cmd_open_profile_export_folder, kSync},
    {"import_external_profile", storage::cmd_import_external_profile, kTask},
    {"browse_external_profile_folder", storage::cmd_browse_external_profile_folder, kTask},
    {"set_active_profile_keybinding_mode", storage::cmd_set_active_profile_keybinding_mode, kSync},
    {"get_active_profile_keybinding_options", storage::cmd_get_active_profile_keybinding_options,
     kSync},
    {"update_active_profile_keybinding_overrides",
     storage::cmd_update_active_profile_keybinding_overrides, kSync},
    {"start_microsoft_login", accounts::cmd_start_microsoft_login, kSync},
    {"cancel_microsoft_login", accounts::cmd_cancel_microsoft_login, kSync},
    {"clear_microsoft_login_status", accounts::cmd_clear_microsoft_login_status, kSync},
    {"get_microsoft_login_status", accounts::cmd_get_microsoft_login_status, kSync},
    {"get_accounts", accounts::cmd_get_accounts, kSync},
    {"get_active_account", accounts::cmd_get_active_account, kSync},
    {"set_active_account", accounts::cmd_set_active_account, kSync},
    {"logout_active_account", accounts::cmd_logout_active_account, kSync},
    // Each of these waits on a sign-in, skin or capes service: off the main
    // thread, so the window never waits on the network; each answers when done.
    {"get_active_account_skin_profile", accounts::cmd_get_active_account_skin_profile, kTask},
    {"set_active_account_skin_from_url", accounts::cmd_set_active_account_skin_from_url, kTask},
    {"upload_active_account_skin", accounts::cmd_upload_active_account_skin, kTask},
    {"reset_active_account_skin", accounts::cmd_reset_active_account_skin, kTask},
    {"set_active_account_velmora_cape", accounts::cmd_set_active_account_velmora_cape, kTask},
    {"hide_active_account_velmora_cape", accounts::cmd_hide_active_account_velmora_cape, kTask},
    {"set_active_account_cape", accounts::cmd_set_active_account_cape, kTask},
    {"hide_active_account_cape", accounts::cmd_hide_active_account_cape, kTask},
    {"export_skin_download_from_url", accounts::cmd_export_skin_download_from_url, kTask},
    {"reveal_skin_download", accounts::cmd_reveal_skin_download, kSync},
    {"get_version_catalog_overview", versions::cmd_get_version_catalog_overview, kSync},
    {"get_cached_version_catalog", versions::cmd_get_cached_version_catalog, kSync},
    {"refresh_version_catalog", versions::cmd_refresh_version_catalog, kSync},
    {"get_catalog_game_versions", versions::cmd_get_catalog_game_versions, kSync},
    {"get_available_loaders", versions::cmd_get_available_loaders, kSync},
    // Asks the loader's metadata service: off the main thread.
    {"get_loader_versions", versions::cmd_get_loader_versions, kTask},
    {"start_version_install", versions::cmd_start_version_install, kSync},
    {"retry_version_install", versions::cmd_retry_version_install, kSync},
    {"get_install_status", cmd_get_install_status, kSync},
    {"pause_version_install", versions::cmd_pause_version_install, kSync},
    {"resume_version_install", versions::cmd_resume_version_install, kSync},
    {"cancel_version_install", versions::cmd_cancel_version_install, kSync},
    {"get_install_notifications", cmd_get_install_notifications, kSync},
    {"mark_install_notification_read", cmd_mark_install_notification_read, kSync},
    {"clear_install_notifications", cmd_clear_install_notifications, kSync},
    {"start_launch_active_version", launch::cmd_start_launch_active_version, kSync},
    {"stop_active_launch", launch::cmd_stop_active_launch, kSync},
    {"get_launch_status", launch::cmd_get_launch_status, kSync},
    {"delete_launch_log", launch::cmd_delete_launch_log, kSync},
    {"clear_launch_logs", launch::cmd_clear_launch_logs, kSync},
    {"install_bedrock", launch::cmd_install_bedrock, kTask},
    {"check_bedrock_status", launch::cmd_check_bedrock_status, kTask},
    {"start_profile_mod_install", mods::cmd_start_profile_mod_install, kSync},
    {"get_mod_install_status", mods::cmd_get_mod_install_status, kSync},
    {"resume_mod_install", mods::cmd_resume_mod_install, kSync},
    {"cancel_mod_install", mods::cmd_cancel_mod_install, kSync},
    {"get_profile_installed_mods", mods::cmd_get_profile_installed_mods, kSync},
    {"toggle_profile_mod", mods::cmd_toggle_profile_mod, kSync},
    {"remove_profile_mod", mods::cmd_remove_profile_mod, kSync},
    {"update_profile_installed_mods", mods::cmd_update_profile_installed_mods, kTask},
    {"search_profile_mods", mods::cmd_search_profile_mods, kTask},
    {"get_content_source_options", mods::cmd_get_content_source_options, kSync},
    {"start_app_update_check", update::cmd_start_app_update_check, kSync},
    {"install_app_update", update::cmd_install_app_update, kSync},
    {"get_app_update_status", cmd_get_app_update_status, kSync},
    {"get_discord_rpc_status", online::cmd_get_discord_rpc_status, kSync},
    {"set_controller_state", controller::cmd_set_controller_state, kSync},
    {"get_controller_tunnel_url", controller::cmd_get_controller_tunnel_url, kTask},
    {"get_local_ip", controller::cmd_get_local_ip, kSync},
    {"register_controller_session", controller::cmd_register_controller_session, kSync},
    {"get_controller_lan_address", controller::cmd_get_controller_lan_address, kSync},
});
// Pins the number of rows, so a command added or dropped by accident stops the build; a deliberate
// change to the table must change this number too. Only the count is checked: two rows with the
// same name would still compile, and lookups would find the upper one.
static_assert(kCommandList.size() == 88);

// The table grouped by name length, built by the compiler.
constexpr auto kByLength = [] {
  // Stable insertion sort by length (std::stable_sort is not constexpr).
  auto sorted = kCommandList;
  // Each pass moves row i left past the longer names before it. The strict comparison leaves names
  // of equal length in table order: get_accounts and get_local_ip both have 12 characters, and
  // get_accounts stays first.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    for (std::size_t j = i; j > 0 && sorted[j - 1].name.size() > sorted[j].name.size(); --j) {
      std::swap(sorted[j - 1], sorted[j]);
    }
  }
  return sorted;
}();

// Name lengths outside these bounds are refused before any comparison.
constexpr std::size_t kMinLen = kByLength.front().name.size();
// Both bounds come from the ends of the sorted copy, so they follow the table by themselves. With
// the present rows the shortest names have 12 characters and the longest,
// update_active_profile_keybinding_overrides, has 42.
constexpr std::size_t kMaxLen = kByLength.back().name.size();

// start[len] is the index of the first row whose name has at least len characters, so the names of
// length len fill the range from start[len] up to, but not including, start[len + 1]. Two names
// have 12 characters, so start[12] is 0 and start[13] is 2. A length that no name has gets two
// equal ends, an empty range.
constexpr auto kLengthStart = [] {
  // Two slots more than kMaxLen: one because lengths count from 0, and one because the range of
  // the longest names needs an end. That last slot holds the number of rows.
  std::array<std::size_t, kMaxLen + 2> start{};
  std::size_t i = 0;
  // i carries over from one length to the next: the rows are sorted, so the start for a longer
  // length can't lie before the start for a shorter one, and a single walk fills the index.
  for (std::size_t len = 0; len <= kMaxLen + 1; ++len) {
    while (i < kByLength.size() && kByLength[i].name.size() < len) ++i;
    start[len] = i;
  }
  return start;
}();

}  // namespace

// The result points into the constant table, so it stays valid until the process ends and the
// caller must not free it. The match is byte for byte, which makes upper and lower case differ.
const CommandEntry* find_command(std::string_view name) {
  const std::size_t len = name.size();
  // This also keeps the index reads below in bounds, since kLengthStart ends at kMaxLen + 1. An
  // empty name is refused here, because 0 is below kMinLen.
  if (len < kMinLen || len > kMaxLen) return nullptr;
  for (std::size_t i = kLengthStart[len]; i < kLengthStart[len + 1]; ++i) {
    // Every row in the range has exactly len characters, so comparing len bytes overruns neither
    // string and a mere prefix can't match. The name needs no terminating null for this.
    if (std::memcmp(kByLength[i].name.data(), name.data(), len) == 0) return &kByLength[i];
  }
  return nullptr;
}

// A result of true means that a handler was found, not that it succeeded or has finished. On the
// task path the call has been moved from by then, so the caller must not read it or answer it
// afterwards.
bool dispatch_command(CommandCall& call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  // Starting a task needs the app handle. Without one, even a kTask handler is called directly
  // below and has returned before this function does.
  if (entry->task && call.app != nullptr) {
    // Moved whole into a job task; the task answers when its body ends.
    auto handler = entry->handler;
    // The task can outlive the caller's object, so it shares ownership of a moved copy. The shared
    // pointer also keeps the lambda copyable whether or not CommandCall is. From here on the app
    // handle is read through moved, because call has been emptied.
    auto moved = std::make_shared<CommandCall>(std::move(call));
    core::run_job_task(*moved->app, [handler, moved] {
      // A task may be the first command: it runs after the start-up clean-up.
      core::finish_startup_work();
      handler(*moved);
    });
    return true;
  }
  // Unlike the task path, this one does not call finish_startup_work before the handler.
  entry->handler(call);
  return true;
}

}  // namespace velmora::app
