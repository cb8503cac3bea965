// The Mojang version metadata service: the version manifest (every game
// version and where its version document lives) and the client download of
// one version document.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::versions {

struct MojangLatest {
  std::string release;
  std::string snapshot;
};

struct MojangVersion {
  std::string id;
  std::string type;
  std::string release_time;  // "releaseTime", kept as the service's text
  std::string url;
  // The version document's published SHA-1 (lower or upper case hex), when
  // the manifest gives one; the install checks the document against it.
  std::optional<std::string> sha1;
};

struct MojangManifest {
  MojangLatest latest;
  std::vector<MojangVersion> versions;  // in the service's order
};

// One downloadable file. `sha1` is the document's checksum of the file when it
// names one; downloads are verified against it.
struct DownloadArtifact {
  std::string url;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha1;
};

struct MojangDownloads {
  std::optional<DownloadArtifact> client;
};

struct MojangVersionDetails {
  MojangDownloads downloads;
};

json::Result decode(const json::Value& v, MojangLatest& out);
json::Result decode(const json::Value& v, MojangVersion& out);
json::Result decode(const json::Value& v, MojangManifest& out);
json::Result decode(const json::Value& v, DownloadArtifact& out);
json::Result decode(const json::Value& v, MojangDownloads& out);
json::Result decode(const json::Value& v, MojangVersionDetails& out);

// <mojang meta base>/mc/game/version_manifest_v2.json
std::string version_manifest_url();

// GET, status check, strict decode. Errors are the HTTP client's texts and
// "error decoding response body: <reader message> at line L column C".
std::expected<MojangManifest, std::string> fetch_version_manifest(
    const std::shared_ptr<util::HttpClient>& client);
std::expected<MojangVersionDetails, std::string> fetch_version_details(
    const std::shared_ptr<util::HttpClient>& client, const std::string& url);

// The first manifest entry whose id equals `game_version` byte for byte.
const MojangVersion* find_manifest_version(const MojangManifest& manifest,
                                           const std::string& game_version);

}  // namespace velmora::versions
