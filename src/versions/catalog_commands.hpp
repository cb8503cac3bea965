// The in-memory catalog state: its startup load, its refresh and the six
// front-end commands that read it and list loader builds.
#pragma once

#include "app/command.hpp"
#include "app/managed_states.hpp"

namespace velmora::versions {

// Thread bodies. Each stores exactly one new state and ends.
void catalog_startup_thread(app::Cell<app::VersionCatalogState> state);
void catalog_refresh_thread(app::Cell<app::VersionCatalogState> state);

// For the setup hook, after it stored the loading state: runs
// catalog_startup_thread on a plain detached thread.
void start_catalog_startup_thread(app::Cell<app::VersionCatalogState> state);

// The JSON answers, apart for tests.
std::string catalog_overview_json(const app::VersionCatalogState& state);
std::string cached_catalog_json(const app::VersionCatalogState& state);

void cmd_get_version_catalog_overview(app::CommandCall& call);
void cmd_get_cached_version_catalog(app::CommandCall& call);
void cmd_get_catalog_game_versions(app::CommandCall& call);
void cmd_get_available_loaders(app::CommandCall& call);
void cmd_refresh_version_catalog(app::CommandCall& call);
void cmd_get_loader_versions(app::CommandCall& call);

}  // namespace velmora::versions
