/*
 * Answers the page's four Bedrock requests by joining the package helpers with the platform's open
 * and process calls. Each handler responds exactly once, with an error, JSON or null, and returns
 * right after an error. Launching is the longest path: check the package, open the game's address,
 * wait, look for the process and start the exit watcher for it.
 */
#include "launch/bedrock_commands.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/json_form.hpp"
#include "launch/bedrock.hpp"
#include "platform/platform.hpp"

namespace velmora::launch {

void cmd_check_bedrock_status(core::CommandCall& call) {
  auto package = query_bedrock_package();
  if (!package) {
    return core::respond_error(call, "Failed to check Bedrock installation: " + package.error());
  }
  core::respond_json(call, core::to_json(bedrock_status_of(*package)));
}

void cmd_install_bedrock(core::CommandCall& call) {
  if (auto opened = platform::open_path(bedrock_store_page_url()); !opened) {
    return core::respond_error(call,
                               "Failed to open Minecraft in Microsoft Store: " + opened.error());
  }
  core::respond_null(call);
}

void cmd_launch_bedrock(core::CommandCall& call) {
  static const std::string kFailed = "Failed to launch Bedrock: ";
  // Without the package the game's address has no handler of its own (and on
  // Linux it never does), so nothing is opened.
  auto package = query_bedrock_package();
  if (!package) return core::respond_error(call, kFailed + package.error());
  // Two failures are kept apart: the outer value is missing when the query could not run, the
  // inner one when it ran and found no package.
  if (!*package)
    return core::respond_error(call, kFailed + "Minecraft for Windows is not installed.");

  if (auto opened = platform::open_path(std::string(kBedrockUri)); !opened) {
    return core::respond_error(call, kFailed + opened.error());
  }
  // Opening the address yields no pid, so the process is searched for by its path; the wait gives
  // it time to appear.
  bedrock_sleep(std::chrono::milliseconds(800));

  // Stays empty when the install folder is unknown or no process has appeared yet. The launch
  // still counts as a success then, but no watcher runs and no exit event follows.
  std::optional<std::uint32_t> pid;
  if (const auto executable = bedrock_executable(**package)) {
    const auto found = platform::find_user_processes(*executable);
    if (!found.empty()) {
      pid = found.front();
      start_bedrock_exit_watcher(*call.app, *pid, *executable);
    }
  }
  json::Writer w;
  w.begin_object();
  w.field("success", true);
  w.field("pid", pid);
  w.key("error").null();
  w.end_object();
  core::respond_json(call, w.take());
}

void cmd_get_bedrock_process_status(core::CommandCall& call) {
  auto pid = core::required_arg<std::uint32_t>(call, "pid");
  if (!pid) return core::respond_error(call, pid.error());
  core::respond_json(call, is_bedrock_process_running(*pid) ? "true" : "false");
}

}  // namespace velmora::launch
