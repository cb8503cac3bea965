// A profile's install folder (data/minecraft/versions/<profile id>): the path
// helpers every installer names its files with, the writer of the launcher's
// copies of outside JSON documents, and the loader display names.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "util/json.hpp"

namespace velmora::app {
class AppHandle;
}

namespace velmora::versions {

// data/minecraft/versions/<name>
std::filesystem::path versions_dir(const core::AppHandle& app, std::string_view name);
// base/versions/<gv>/<gv>.json
std::filesystem::path version_json_path(const std::filesystem::path& base,
                                        std::string_view game_version);
// base/versions/<gv>/<gv>.jar
std::filesystem::path version_jar_path(const std::filesystem::path& base,
                                       std::string_view game_version);

// Creates the missing parent folders and writes the value pretty-printed
// (two-space indent, every object's keys in ascending byte order; of a key
// given twice the last value counts), replacing the file atomically. Errors
// are I/O error texts.
std::expected<void, std::string> write_json_file(const std::filesystem::path& path,
                                                 const json::Value& value);
// The text write_json_file writes.
std::string sorted_json_text(const json::Value& value);

// "Vanilla", "Fabric", "Quilt", "Forge", "NeoForge"; any other id unchanged.
std::string loader_display_name(std::string_view loader_id);

// "Client download is unavailable for this version"
std::string client_download_unavailable();

// Whether an outside text (a game version, a profile or loader version id)
// can name exactly one folder or file: not empty, not "." or "..", no '/',
// '\' or NUL, no surrounding white space, at most 160 bytes of UTF-8.
bool is_plain_path_name(std::string_view name);

}  // namespace velmora::versions
