// The six managed states that commands, job threads and tasks share. Each
// manager, its records and its status setter belong to the subsystem that
// owns the job (accounts, versions, mods, launch, update); the base only holds
// them, so that every shell and command reaches the same cells.
#pragma once

#include <memory>

namespace velmora::accounts {
struct LoginManager;
}
namespace velmora::versions {
struct InstallManager;
struct VersionCatalogManager;
}  // namespace velmora::versions
namespace velmora::mods {
struct ModInstallManager;
}
namespace velmora::launch {
struct LaunchManager;
}
namespace velmora::update {
struct UpdaterManager;
}

namespace velmora::core {

// Registered once at start, in this order, and never replaced. Built by the
// application's wiring (app/), which knows every manager.
struct ManagedStates {
  std::shared_ptr<accounts::LoginManager> login;
  std::shared_ptr<versions::InstallManager> install;
  std::shared_ptr<mods::ModInstallManager> mod_install;
  std::shared_ptr<launch::LaunchManager> launch;
  std::shared_ptr<versions::VersionCatalogManager> catalog;
  std::shared_ptr<update::UpdaterManager> updater;
};

}  // namespace velmora::core
