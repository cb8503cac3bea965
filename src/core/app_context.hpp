// The application's constant configuration: identity, main window,
// permissions, update settings and the embedded front end. Assembled by app/
// at start; read by commands and shells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

struct WindowConfig {
  std::string label;
  std::string url;  // start page inside the asset table
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool decorations = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool center = true;
};

struct PackageInfo {
  std::string product_name;
  std::string version;
  int major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct UpdaterSettings {
  bool active = true;
  std::vector<std::string> endpoints;  // deployment setting; empty here
  std::string pubkey;                  // deployment setting; empty here
};

struct AssetRecord {
  std::string_view path;     // "/index.html"
  const std::uint8_t* body;  // brotli-compressed
  std::size_t body_size;
};

struct AssetTable {
  const AssetRecord* records;  // sorted by path
  std::size_t count;
  const char* const* script_hashes;  // "'sha256-...'" of inline scripts
  std::size_t script_hash_count;
};

struct AppContext {
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::vector<std::string> permissions;  // granted shell operations, window "main" only
  UpdaterSettings updater;
  const AssetTable* assets = nullptr;

  const WindowConfig* window(std::string_view label) const;
};

}  // namespace velmora::core
