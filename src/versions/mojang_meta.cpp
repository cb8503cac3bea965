/*
 * Fetches Mojang's version manifest and single version documents and turns them into typed
 * records. Both public fetchers share one template that sends the request, parses the body and
 * calls the decode overload for the wanted record; overloads of outer records list inner records
 * as fields, so one call fills the whole tree. The url of a manifest entry is what the details
 * fetch takes, so the manifest comes first.
 */
#include "versions/mojang_meta.hpp"

#include "core/settings.hpp"

namespace velmora::versions {

json::Result decode(const json::Value& v, MojangLatest& out) {
  json::StructReader r("MojangLatest");
  r.required("release", out.release).required("snapshot", out.snapshot);
  return r.read(v);
}

json::Result decode(const json::Value& v, MojangVersion& out) {
  json::StructReader r("MojangVersion");
  r.required("id", out.id)
      .required("type", out.type)
      .required("releaseTime", out.release_time)
      .required("url", out.url)
      .optional("sha1", out.sha1);
  return r.read(v);
}

json::Result decode(const json::Value& v, MojangManifest& out) {
  json::StructReader r("MojangManifest");
  r.required("latest", out.latest).required("versions", out.versions);
  return r.read(v);
}

json::Result decode(const json::Value& v, DownloadArtifact& out) {
  json::StructReader r("DownloadArtifact");
  r.required("url", out.url).optional("size", out.size).optional("sha1", out.sha1);
  return r.read(v);
}

json::Result decode(const json::Value& v, MojangDownloads& out) {
  json::StructReader r("MojangDownloads");
  r.optional("client", out.client);
  return r.read(v);
}

json::Result decode(const json::Value& v, MojangVersionDetails& out) {
  json::StructReader r("MojangVersionDetails");
  r.required("downloads", out.downloads);
  return r.read(v);
}

std::string version_manifest_url() {
  return core::mojang_meta_url() + "/mc/game/version_manifest_v2.json";
}

namespace {

// T needs a default constructor and a decode overload. The first step to fail ends the call with
// its text, so a half-filled record never reaches the caller.
template <class T>
std::expected<T, std::string> fetch_record(const std::shared_ptr<util::HttpClient>& client,
                                           const std::string& url, std::uint64_t max_bytes) {
  util::HttpRequest request;
  request.url = url;
  request.max_body_bytes = max_bytes;
  auto response = client->send_checked(request);
  if (!response) return std::unexpected(response.error());
  auto parsed = json::parse(response->body);
  if (!parsed) return std::unexpected(util::decode_error_text(parsed.error()));
  T out{};
  // decode answers with a value on failure and with nothing on success, the reverse of the
  // expected results above.
  if (auto e = decode(*parsed, out)) return std::unexpected(util::decode_error_text(e->text()));
  return out;
}

}  // namespace

std::expected<MojangManifest, std::string> fetch_version_manifest(
    const std::shared_ptr<util::HttpClient>& client) {
  return fetch_record<MojangManifest>(client, version_manifest_url(), util::kMaxIndexBytes);
}

std::expected<MojangVersionDetails, std::string> fetch_version_details(
    const std::shared_ptr<util::HttpClient>& client, const std::string& url) {
  return fetch_record<MojangVersionDetails>(client, url, util::kMaxDocumentBytes);
}

// The pointer leads into the manifest's own vector: it holds only while that manifest lives and
// its list is unchanged. No match gives null.
const MojangVersion* find_manifest_version(const MojangManifest& manifest,
                                           const std::string& game_version) {
  for (const auto& v : manifest.versions) {
    if (v.id == game_version) return &v;
  }
  return nullptr;
}

}  // namespace velmora::versions
