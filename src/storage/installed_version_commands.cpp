/*
 * Answers front-end calls about installed versions. Each handler passes the app's data folder to
 * the store functions and ends in one response: JSON text, null or an error. Those that change the
 * store read the profileId argument first, and without it they answer with the error and leave the
 * store alone.
 */
#include "storage/installed_version_commands.hpp"

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "storage/paths.hpp"

namespace velmora::storage {

namespace {

std::string versions_json(const std::vector<InstalledVersion>& versions) {
  json::Writer w;
  w.begin_array();
  for (const auto& v : versions) write_json(w, v);
  w.end_array();
  return w.take();
}

std::string optional_version_json(const std::optional<InstalledVersion>& v) {
  if (!v) return "null";
  json::Writer w;
  write_json(w, *v);
  return w.take();
}

}  // namespace

// The entry becomes an optional that holds a value, so a success here never answers null.
void respond_installed_version(core::CommandCall& call,
                               const std::expected<InstalledVersion, std::string>& result) {
  if (!result) {
    core::respond_error(call, result.error());
    return;
  }
  core::respond_json(call, optional_version_json(*result));
}

void cmd_get_installed_versions(core::CommandCall& call) {
  core::respond_json(call, versions_json(list_installed_versions(call.app->data_dir())));
}

void cmd_get_installed_versions_state(core::CommandCall& call) {
  auto store = load_installed_versions(installed_versions_file_path(call.app->data_dir()));
  std::optional<InstalledVersion> active;
  if (store.active) {
    if (auto found = find_installed_version(store, *store.active); found != store.versions.end()) {
      // Copied before the sort, which moves entries under the iterator: with A older than B,
      // stored as A, B, position 0 holds B afterwards.
      active = *found;
    }
  }
  sort_installed_versions(store.versions);
  json::Writer w;
  w.begin_object();
  w.key("versions").raw(versions_json(store.versions));
  w.key("active").raw(optional_version_json(active));
  w.end_object();
  core::respond_json(call, w.take());
}

void cmd_get_active_installed_version(core::CommandCall& call) {
  core::respond_json(call, optional_version_json(active_installed_version(call.app->data_dir())));
}

void cmd_set_active_installed_version(core::CommandCall& call) {
  auto id = core::required_arg<std::string>(call, "profileId");
  if (!id) {
    core::respond_error(call, id.error());
    return;
  }
  respond_installed_version(call, activate_installed_version(call.app->data_dir(), *id));
}

void cmd_delete_installed_version(core::CommandCall& call) {
  auto id = core::required_arg<std::string>(call, "profileId");
  if (!id) {
    core::respond_error(call, id.error());
    return;
  }
  // The shortened list is saved before the folder is deleted, so an error can also mean that the
  // entry is gone while files remain.
  auto removed = remove_installed_version(call.app->data_dir(), *id);
  if (!removed) {
    core::respond_error(call, removed.error());
    return;
  }
  core::respond_null(call);
}

}  // namespace velmora::storage
