// The six managed states that commands, job threads and tasks share, and the
// status setters that are the only writers of their records.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/records.hpp"
#include "app/status_cell.hpp"

namespace velmora::app {

struct LoginManager {
  Cell<LoginStatus> status = make_cell(LoginStatus{});
  // The cancel flag of the running sign-in, or nothing.
  Cell<Flag> cancel_slot = make_cell<Flag>(nullptr);
};

struct InstallManager {
  Cell<InstallStatus> status = make_cell(InstallStatus{});
  Flag running = make_flag();
  Cell<std::vector<InstallNotification>> notifications =
      make_cell(std::vector<InstallNotification>{});
  Flag paused = make_flag();
  Flag cancelled = make_flag();
};

struct ModInstallManager {
  Cell<ModInstallStatus> status = make_cell(ModInstallStatus{});
  Flag running = make_flag();
  Flag paused = make_flag();
  Flag cancelled = make_flag();
};

struct LaunchManager {
  Cell<LaunchStatus> status = make_cell(LaunchStatus{});
  Flag active = make_flag();
  Flag stop_requested = make_flag();
};

struct VersionCatalogManager {
  Cell<VersionCatalogState> state = make_cell(VersionCatalogState{});
};

struct UpdaterManager {
  Cell<UpdaterStatus> status;
  Flag busy = make_flag();
  explicit UpdaterManager(UpdaterStatus initial) : status(make_cell(std::move(initial))) {}
};

// Registered once at start, in this order, and never replaced.
struct ManagedStates {
  LoginManager login;
  InstallManager install;
  ModInstallManager mod_install;
  LaunchManager launch;
  VersionCatalogManager catalog;
  UpdaterManager updater;

  explicit ManagedStates(UpdaterStatus initial_updater) : updater(std::move(initial_updater)) {}
};

using SetResult = std::expected<void, std::string>;

constexpr std::size_t kMaxInstallNotifications = 20;

SetResult set_login_status(const Cell<LoginStatus>& cell, LoginStatus status);
SetResult set_launch_status(const Cell<LaunchStatus>& cell, LaunchStatus status);
SetResult set_install_status(const Cell<InstallStatus>& cell, InstallStatus status);
SetResult set_updater_status(const Cell<UpdaterStatus>& cell, UpdaterStatus status);
SetResult set_mod_install_status(const Cell<ModInstallStatus>& cell, ModInstallStatus status);
SetResult push_install_notification(const Cell<std::vector<InstallNotification>>& cell,
                                    InstallNotification notification);
SetResult set_version_catalog_state(const Cell<VersionCatalogState>& cell,
                                    VersionCatalogState state);

// The last launch status stored, as rich presence reads it (none before the
// first changed launch status).
std::optional<LaunchStatus> presence_launch_state();

}  // namespace velmora::app
