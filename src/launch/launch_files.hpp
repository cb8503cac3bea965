// Launch file resolution: from a prepared profile, the client jar and the
// asset index (fetched here when missing or of the wrong size), the class
// path and natives jars, and every other file that is missing or damaged.
// Checks on disk are by size only, so a profile with everything in place
// resolves without a request and without reading any library or asset.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "launch/libraries.hpp"
#include "launch/version_chain.hpp"
#include "transfer/transfer.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::app {
class AppHandle;
}

namespace velmora::launch {

// Told the retry text ("Retrying download of {file} (attempt {n} of {m})
// after: {error}") each time a file is tried again.
using RetryListener = std::function<void(const std::string&)>;

// What resolution reads of the prepared profile and the settings.
struct LaunchFileRequest {
  std::filesystem::path profile_dir;                 // game folder: profile_dir/instance
  std::string game_version;                          // installed version's game_version
  std::vector<std::filesystem::path> library_roots;  // first = where missing files go
  std::filesystem::path assets_dir;                  // data/minecraft/assets
  std::string libraries_url;                         // base for libraries without "url"
  std::string resources_url;                         // asset object base, no trailing "/"
  OsDescriptor os = host_os();
  RetryListener on_retry{};  // for the files fetched during resolution
  // Cancels the files fetched during resolution (a stop of the launch); kept by the caller.
  const transfer::TransferControl* control = nullptr;
};

// The request with assets_dir from the app's data folder and the library and
// asset hosts from the settings (core::libraries_url, core::resources_url).
LaunchFileRequest launch_file_request(const core::AppHandle& app, std::filesystem::path profile_dir,
                                      std::string game_version,
                                      std::vector<std::filesystem::path> library_roots);

// One asset object that an old asset index wants under its own name too.
struct NamedAsset {
  std::filesystem::path object;  // assets/objects/<xx>/<hash>
  std::filesystem::path target;  // virtual or resources place, name checked
  std::optional<std::uint64_t> size;
};

struct LaunchFiles {
  std::filesystem::path client_jar;                // present when the call succeeded
  std::vector<std::filesystem::path> class_path;   // libraries in order, each once
  std::vector<std::filesystem::path> native_jars;  // in order, each once
  // Libraries, then natives jars, then asset objects; no library path twice.
  std::vector<LaunchDownloadItem> downloads;
  // ${game_assets}: assets/virtual/<index id> for a "virtual" asset index,
  // <game dir>/resources for one with "map_to_resources", else the assets
  // folder. `named_assets` are the copies those two layouts need.
  std::filesystem::path game_assets;
  std::vector<NamedAsset> named_assets;
  // The version's "logging"."client"."argument" with "${path}" replaced by
  // its configuration file (assets/log_configs/<file id>, fetched and SHA-1
  // checked here); none for a version without a logging block.
  std::optional<std::string> logging_argument;
};

// Texts of its own: "Missing client jar download metadata", "Missing client
// jar download url", "Missing asset index in version metadata", "Missing
// asset index id", "Missing asset index url", "Missing logging configuration
// download metadata", "Logging configuration id is not safe: {}",
// "Downloaded file size mismatch
// for {}: expected {} bytes, got {} bytes.", "Downloaded file SHA-1 mismatch
// for {}: expected {}, got {}."; else the library helpers', the HTTP client's
// and the file system's texts. An asset index id or object hash that is not a
// plain file name is refused ("Asset index id is not safe: {}" / the object is
// skipped); so is an object name that would leave its virtual or resources
// folder (the object is not copied there).
//
// `on_download`, when given, hears each item of `downloads` as soon as it is
// found (libraries before the client jar is fetched, each asset object as the
// index is walked), so its downloads can start while resolution goes on. The
// parsed asset index is kept while its file is unchanged.
using LaunchDownloadSink = std::function<void(const LaunchDownloadItem&)>;
std::expected<LaunchFiles, std::string> resolve_launch_files(
    const LaunchFileRequest& request, const json::Value& version_json,
    const util::HttpClient& client, const LaunchDownloadSink& on_download = {});

// Copies each named asset from its object unless a copy of the right size is
// there; the I/O error's text. Runs after the downloads.
std::expected<void, std::string> place_named_assets(const std::vector<NamedAsset>& assets);

// One file fetched on the calling thread (client jar, asset index): temporary
// "part" name, size and SHA-1 checked, renamed into place; `control` cancels it.
std::expected<void, std::string> download_single_file(
    const util::HttpClient& client, const LaunchDownloadItem& item,
    const RetryListener& on_retry = {}, const transfer::TransferControl* control = nullptr);

}  // namespace velmora::launch
