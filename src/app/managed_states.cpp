/*
 * Each setter hands a callback to the cell's update, which runs it on the stored record, and turns
 * a false answer into an error text naming the state that could not be reached. Login and catalog
 * records are overwritten each time, the install, updater and mod install records only when they
 * differ, and notifications are prepended to a capped list. The launch setter also passes a
 * changed status on to the presence code.
 */
#include "app/managed_states.hpp"

#include <mutex>

#include "online/presence_cells.hpp"

namespace velmora::app {
namespace {

template <class T>
SetResult replace(const Cell<T>& cell, T value, const char* unavailable) {
  if (!cell->update([&](T& stored) { stored = std::move(value); })) {
    return std::unexpected(unavailable);
  }
  return {};
}

// An equal value leaves the stored record untouched, yet the setter still succeeds: the result
// tells whether the update went through, not whether anything changed.
template <class T>
SetResult replace_unless_equal(const Cell<T>& cell, T value, const char* unavailable) {
  if (!cell->update([&](T& stored) {
        if (!(stored == value)) stored = std::move(value);
      })) {
    return std::unexpected(unavailable);
  }
  return {};
}

}  // namespace

SetResult set_login_status(const Cell<LoginStatus>& cell, LoginStatus status) {
  return replace(cell, std::move(status), "Login state is unavailable");
}

SetResult set_version_catalog_state(const Cell<VersionCatalogState>& cell,
                                    VersionCatalogState state) {
  return replace(cell, std::move(state), "Version catalog state is unavailable");
}

SetResult set_install_status(const Cell<InstallStatus>& cell, InstallStatus status) {
  return replace_unless_equal(cell, std::move(status), "Install state is unavailable");
}

SetResult set_updater_status(const Cell<UpdaterStatus>& cell, UpdaterStatus status) {
  return replace_unless_equal(cell, std::move(status), "Updater state is unavailable");
}

SetResult set_mod_install_status(const Cell<ModInstallStatus>& cell, ModInstallStatus status) {
  return replace_unless_equal(cell, std::move(status), "Content install state is unavailable");
}

SetResult push_install_notification(const Cell<std::vector<InstallNotification>>& cell,
                                    InstallNotification notification) {
  if (!cell->update([&](std::vector<InstallNotification>& list) {
        list.insert(list.begin(), std::move(notification));
        // Newest first, so the cut falls on the oldest: with 20 stored, the insert makes 21 and
        // the entry at index 20 is dropped.
        if (list.size() > kMaxInstallNotifications) list.resize(kMaxInstallNotifications);
      })) {
    return std::unexpected("Install notifications are unavailable");
  }
  return {};
}

SetResult set_launch_status(const Cell<LaunchStatus>& cell, LaunchStatus status) {
  // The launch status lock is held for the whole call so that the presence
  // copy and the Discord message follow the same order as the records.
  bool ok = cell->update([&](LaunchStatus& stored) {
    // Leaves only the callback, so a repeated status sends nothing and the setter still reports
    // success.
    if (stored == status) return;
    online::store_presence_launch_state(status);
    online::send_launch_activity(status);
    // Moved last, as both calls above still read `status`.
    stored = std::move(status);
  });
  if (!ok) return std::unexpected("Launch state is unavailable");
  return {};
}

std::optional<LaunchStatus> presence_launch_state() { return online::presence_launch_state(); }

}  // namespace velmora::app
