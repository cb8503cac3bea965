// The embedded front end: a table of brotli-compressed files generated at
// build time from web/out, and the order in which page requests are served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_context.hpp"

namespace velmora::app {

using core::AssetRecord;
using core::AssetTable;

// The generated table (generated/asset_table_data.cpp).
const AssetTable& embedded_assets();

// Exact path lookup; the decompressed body, or nothing.
std::optional<std::string> asset_lookup(const AssetTable& table, std::string_view path);

struct ServedAsset {
  std::string path;  // the table path that answered
  std::string mime;
  std::string body;
};

// Serves a request path of the main window: query dropped, one trailing "/"
// dropped, percent-decoded, then "/p", "/p.html", "/p/index.html", else
// "/index.html". Error "asset not found: {path}" only when the table has no
// "/index.html".
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string* error = nullptr);

std::string mime_for_path(std::string_view path);

}  // namespace velmora::app
