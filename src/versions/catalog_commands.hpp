// The in-memory catalog state: its startup load, its refresh and the six
// front-end commands that read it and list loader builds.
#pragma once

#include "core/command.hpp"
#include "core/managed_states.hpp"
#include "core/status_cell.hpp"
#include "versions/catalog_state.hpp"

namespace velmora::versions {

// Thread bodies. Each stores exactly one new state and ends.
void catalog_startup_thread(core::Cell<versions::VersionCatalogState> state);
void catalog_refresh_thread(core::Cell<versions::VersionCatalogState> state);

// For the setup hook, after it stored the loading state: runs
// catalog_startup_thread on a plain detached thread.
void start_catalog_startup_thread(core::Cell<versions::VersionCatalogState> state);

// The JSON answers, apart for tests.
std::string catalog_overview_json(const versions::VersionCatalogState& state);
std::string cached_catalog_json(const versions::VersionCatalogState& state);

void cmd_get_version_catalog_overview(core::CommandCall& call);
void cmd_get_cached_version_catalog(core::CommandCall& call);
void cmd_get_catalog_game_versions(core::CommandCall& call);
void cmd_get_available_loaders(core::CommandCall& call);
void cmd_refresh_version_catalog(core::CommandCall& call);
void cmd_get_loader_versions(core::CommandCall& call);

}  // namespace velmora::versions
