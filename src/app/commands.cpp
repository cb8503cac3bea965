/*
 * Answers the front end's calls for package data, network state, install and update status, and
 * the install notification list. Reads take a snapshot and turn that copy into JSON. Changes to
 * the notifications run inside the list's update call, and the answer is sent after it returns.
 * Each path through a handler ends in one response, either a result or an error text.
 */
#include "app/commands.hpp"

#include <algorithm>

#include "app/context.hpp"
#include "app/router.hpp"
#include "app/wiring.hpp"
#include "core/app_handle.hpp"
#include "core/json_form.hpp"
#include "core/network.hpp"
#include "update/status.hpp"
#include "versions/install_status.hpp"

namespace velmora::app {

using namespace velmora::core;
using versions::InstallNotification;

namespace {

// Answers a copy of a status record, or the cell's unavailable text.
template <class T>
void respond_snapshot(CommandCall& call, const Cell<T>& cell, const char* unavailable) {
  // An empty snapshot means the state could not be read, which is reported as an error and not as
  // an empty status.
  auto copy = cell->snapshot();
  if (!copy) return respond_error(call, unavailable);
  respond_json(call, to_json(*copy));
}

}  // namespace

void cmd_get_launcher_meta(CommandCall& call) {
  const auto& package = call.app->context().package;
  json::Writer w;
  w.begin_object();
  w.field("product_name", package.product_name);
  w.field("version", package.version);
  w.end_object();
  respond_json(call, w.take());
}

void cmd_get_network_status(CommandCall& call) { respond_json(call, network_status_json()); }

void cmd_get_install_status(CommandCall& call) {
  respond_snapshot(call, call.app->states().install->status, "Install state is unavailable");
}

void cmd_get_app_update_status(CommandCall& call) {
  auto copy = call.app->states().updater->status->snapshot();
  if (!copy) return respond_error(call, "Updater state is unavailable");
  // The running version is filled in on the copy only, so the shared status record is not changed
  // by a read.
  copy->current_version = call.app->context().package.version;
  respond_json(call, to_json(*copy));
}

void cmd_get_install_notifications(CommandCall& call) {
  respond_snapshot(call, call.app->states().install->notifications,
                   "Install notifications are unavailable");
}

namespace {

// Runs fn on the notification with this id (first from the newest); answers
// null, "Notification not found" or the list's unavailable text.
template <class F>
void with_notification(CommandCall& call, F&& fn) {
  // The argument is checked before the list is touched, so a missing or mistyped id changes
  // nothing.
  auto id = required_arg<std::string>(call, "notificationId");
  if (!id) return respond_error(call, id.error());
  bool found = false;
  bool ok = call.app->states().install->notifications->update(
      [&](std::vector<InstallNotification>& list) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const InstallNotification& n) { return n.id == *id; });
        if (it == list.end()) return;
        found = true;
        // The iterator is valid only inside this callback, and fn may erase it, so nothing uses it
        // afterwards. If ids repeat, only the first match is handled.
        fn(list, it);
      });
  // Tested before found, so an unavailable list is not mistaken for an unknown id.
  if (!ok) return respond_error(call, "Install notifications are unavailable");
  if (!found) return respond_error(call, "Notification not found");
  respond_null(call);
}

}  // namespace

void cmd_remove_install_notification(CommandCall& call) {
  with_notification(call, [](std::vector<InstallNotification>& list, auto it) { list.erase(it); });
}

void cmd_mark_install_notification_read(CommandCall& call) {
  // Marking an entry that is already read succeeds too.
  with_notification(call, [](std::vector<InstallNotification>&, auto it) { it->read = true; });
}

void cmd_clear_install_notifications(CommandCall& call) {
  bool ok = call.app->states().install->notifications->update(
      [](std::vector<InstallNotification>& list) { list.clear(); });
  // Clearing an already empty list still counts as success and answers null.
  if (!ok) return respond_error(call, "Install notifications are unavailable");
  respond_null(call);
}

}  // namespace velmora::app
