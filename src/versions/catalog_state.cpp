/*
 * Replaces the catalog state as a whole, so callers must copy over any field they want to keep.
 */
#include "versions/catalog_state.hpp"
#include "core/status_cell.hpp"

namespace velmora::versions {

core::SetResult set_version_catalog_state(const core::Cell<VersionCatalogState>& cell,
                                          VersionCatalogState state) {
  return core::replace_status(cell, std::move(state), "Version catalog state is unavailable");
}

}  // namespace velmora::versions
