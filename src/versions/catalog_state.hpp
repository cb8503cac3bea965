// The version catalog's managed state and its setter.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/status_cell.hpp"

namespace velmora::versions {

struct VersionCatalog;

struct VersionCatalogState {
  // Null until a load succeeds. A failed refresh keeps the old pointer, so a catalog and an error
  // can stand together.
  std::shared_ptr<const VersionCatalog> catalog;
  // While true, a refresh command returns without starting another thread.
  bool loading = false;
  std::optional<std::string> error;
};

struct VersionCatalogManager {
  core::Cell<VersionCatalogState> state = core::make_cell(VersionCatalogState{});
};

core::SetResult set_version_catalog_state(const core::Cell<VersionCatalogState>& cell,
                                          VersionCatalogState state);

}  // namespace velmora::versions
