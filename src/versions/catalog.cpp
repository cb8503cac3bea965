/*
 * Builds the combined list of game versions and mod loaders, and on request the builds of one
 * loader for one game version. For the full catalog, eight worker threads each fetch one document,
 * the calling thread joins them in a fixed order, and merge_version_catalog turns the gathered
 * sources into the result without further network access. The JSON documents pass through the
 * decode overloads, while the two Maven documents stay raw text until the merge or the build
 * lookup parses them. Requests made here for one catalog share a single client, and errors travel
 * as text in std::expected, the first one ending the call.
 */
#include "versions/catalog.hpp"

#include <algorithm>
#include <system_error>

#include "core/network.hpp"
#include "core/settings.hpp"
#include "util/text.hpp"
#include "versions/maven_metadata.hpp"
#include "versions/mojang_meta.hpp"

namespace velmora::versions {

// ---- metadata records -------------------------------------------------------------

json::Result decode(const json::Value& v, FabricGameVersion& out) {
  json::StructReader r("FabricGameVersion");
  r.required("version", out.version);
  // An empty result means success and a filled one carries the error, so callers test for success
  // with a negation.
  return r.read(v);
}

json::Result decode(const json::Value& v, QuiltGameVersion& out) {
  json::StructReader r("QuiltGameVersion");
  r.required("version", out.version);
  return r.read(v);
}

json::Result decode(const json::Value& v, FabricLoaderVersion& out) {
  json::StructReader r("FabricLoaderVersion");
  // Only version is required. The stable flag is registered as defaulted and starts out false
  // through its member initializer.
  r.required("version", out.version).defaulted("stable", out.stable);
  return r.read(v);
}

json::Result decode(const json::Value& v, QuiltLoaderVersion& out) {
  json::StructReader r("QuiltLoaderVersion");
  r.required("version", out.version);
  return r.read(v);
}

namespace {

// An untagged entry: the nested form first, then the plain build.
template <class Build>
json::Result decode_loader_entry(const json::Value& v, Build& out, std::string_view enum_name) {
  // Each attempt decodes into its own local and is moved to out only on success, so a failed first
  // try leaves no half-filled data behind.
  Build nested{};
  json::StructReader r("Nested");
  r.required("loader", nested);
  // An empty result is success here. {"loader":{"version":"0.15.0"}} is accepted at this point,
  // while {"version":"0.15.0"} lacks the required key and goes on to the plain attempt.
  if (!r.read(v)) {
    out = std::move(nested);
    return std::nullopt;
  }
  Build plain{};
  if (!decode(v, plain)) {
    out = std::move(plain);
    return std::nullopt;
  }
  // The errors of both attempts are dropped, so this text names only the entry type and not the
  // field that failed. The position given is the end of the value.
  return json::Error{"data did not match any variant of untagged enum " + std::string(enum_name),
                     v.end};
}

}  // namespace

json::Result decode(const json::Value& v, FabricLoaderEntry& out) {
  return decode_loader_entry(v, out.loader, "FabricLoaderEntry");
}

json::Result decode(const json::Value& v, QuiltLoaderEntry& out) {
  return decode_loader_entry(v, out.loader, "QuiltLoaderEntry");
}

json::Result decode(const json::Value& v, ForgePromotions& out) {
  json::StructReader r("ForgePromotions");
  r.required("promos", out.promos);
  return r.read(v);
}

// ---- service addresses --------------------------------------------------------------

std::string fabric_game_versions_url() { return core::fabric_meta_url() + "/v2/versions/game"; }
// Also the base for the per-game list: fetch_loader_versions appends a slash and the escaped game
// version, so this must not end in a slash. The Quilt counterpart is used the same way.
std::string fabric_loader_versions_url() { return core::fabric_meta_url() + "/v2/versions/loader"; }
std::string quilt_game_versions_url() { return core::quilt_meta_url() + "/v3/versions/game"; }
std::string quilt_loader_versions_url() { return core::quilt_meta_url() + "/v3/versions/loader"; }
std::string forge_promotions_url() {
  return core::forge_files_url() + "/net/minecraftforge/forge/promotions_slim.json";
}
std::string forge_maven_metadata_url() {
  return core::forge_maven_url() + "/net/minecraftforge/forge/maven-metadata.xml";
}
std::string neoforge_maven_metadata_url() {
  return core::neoforge_maven_url() + "/releases/net/neoforged/neoforge/maven-metadata.xml";
}

// ---- fetches ----------------------------------------------------------------------------

namespace {

// The single path to the network for the JSON and text fetches below, so the size limit set here
// covers both.
std::expected<util::HttpResponse, std::string> get(const ClientPtr& client,
                                                   const std::string& url) {
  util::HttpRequest request;
  request.url = url;
  // Every catalog read is a list of versions: an index.
  request.max_body_bytes = util::kMaxIndexBytes;
  return client->send_checked(request);
}

// Runs request, parse and decode in turn and stops at the first failure. Request errors pass
// through unchanged, while parse and decode errors are both worded by decode_error_text. T must be
// default constructible and have a decode overload.
template <class T>
std::expected<T, std::string> fetch_json(const ClientPtr& client, const std::string& url) {
  auto response = get(client, url);
  if (!response) return std::unexpected(response.error());
  auto parsed = json::parse(response->body);
  if (!parsed) return std::unexpected(util::decode_error_text(parsed.error()));
  T out{};
  if (auto e = decode(*parsed, out)) return std::unexpected(util::decode_error_text(e->text()));
  return out;
}

// The charset parameter of a content type, lower-cased; empty when none.
std::string content_charset(std::string_view content_type) {
  // The lower-cased copy must outlive the views cut from it below, which is why the result is
  // returned as a new string. For example, text/xml; charset="ISO-8859-1"; x=1 yields iso-8859-1.
  const auto lower = util::lower_ascii(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  // 8 is the length of "charset=". When no semicolon follows, find gives npos and the next substr
  // keeps the whole rest.
  auto value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '"')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '"')) value.remove_suffix(1);
  return std::string(value);
}

// Every Latin-1 byte equals the code point of the same number, so one or two UTF-8 bytes are
// enough and no input can fail. The output may grow to twice the reserved size.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
  // wrongly take the ASCII branch.
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // The top two bits go into the lead byte and the low six into the continuation byte. 0xE9
      // becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> fetch_text(const ClientPtr& client,
                                                   const std::string& url) {
  auto response = get(client, url);
  if (!response) return std::unexpected(response.error());
  // A missing header is treated as an empty content type, which gives an empty charset and so the
  // UTF-8 path.
  const auto charset = content_charset(response->header("content-type").value_or(""));
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") {
    return latin1_to_utf8(response->body);
  }
  // UTF-8, and labels not handled here, read as UTF-8 with replacements.
  return util::lossy_utf8(response->body);
}

std::expected<std::vector<FabricLoaderEntry>, std::string> fetch_fabric_loader_entries(
    const ClientPtr& client, const std::string& url) {
  return fetch_json<std::vector<FabricLoaderEntry>>(client, url);
}

std::expected<std::vector<QuiltLoaderEntry>, std::string> fetch_quilt_loader_entries(
    const ClientPtr& client, const std::string& url) {
  return fetch_json<std::vector<QuiltLoaderEntry>>(client, url);
}

// ---- merging ------------------------------------------------------------------------------

std::optional<std::string> last_stable_loader_version(const std::vector<LoaderVersion>& builds) {
  // Each stable build overwrites the one before, and versions are never compared, so the order of
  // the input alone decides the answer.
  std::optional<std::string> last;
  for (const auto& b : builds) {
    if (b.stable) last = b.id;
  }
  return last;
}

// Cuts at the first dash, so 1.20.1-latest and 1.20.1-recommended both give 1.20.1 and are then
// reduced to one. Byte order is not version order: 1.10.2 comes before 1.9.
std::vector<std::string> forge_promo_game_versions(const ForgePromotions& promotions) {
  std::vector<std::string> versions;
  for (const auto& [key, value] : promotions.promos) {
    const auto dash = key.find('-');
    if (dash != std::string::npos) versions.push_back(key.substr(0, dash));
  }
  return dedup_strings(versions);
}

namespace {

// Turns each version of a Maven document into a build, keeping document order, on which the choice
// of the latest stable build depends. A version whose game version can't be derived is kept with
// an empty one.
std::vector<LoaderVersion> maven_builds(const std::string& metadata, bool neoforge) {
  std::vector<LoaderVersion> builds;
  for (auto& version : maven_metadata_versions(metadata)) {
    LoaderVersion b;
    if (neoforge) {
      b.game_version = loader_version_game_version(version).value_or("");
    } else {
      // 1.20.1-47.2.0 gives 1.20.1. Without a dash, substr would return the entire version, so the
      // next line clears it.
      b.game_version = version.substr(0, version.find('-'));
      if (version.find('-') == std::string::npos) b.game_version.clear();
    }
    // Must run before the move into b.id, which leaves version unspecified.
    b.stable = is_stable_build_text(version);
    b.id = std::move(version);
    builds.push_back(std::move(b));
  }
  return builds;
}

}  // namespace

// Works only on the data passed in and can't report an error, so every source has to be fetched
// successfully beforehand. The builds serve just to pick each loader's latest stable version and
// are not part of the catalog.
VersionCatalog merge_version_catalog(const CatalogSources& s) {
  VersionCatalog catalog;
  catalog.latest_release = s.latest_release;
  catalog.latest_snapshot = s.latest_snapshot;
  catalog.game_versions = s.game_versions;

  std::vector<LoaderVersion> fabric;
  for (const auto& e : s.fabric_loaders) fabric.push_back({e.loader.version, "", e.loader.stable});
  std::vector<LoaderVersion> quilt;
  for (const auto& e : s.quilt_loaders) {
    // Quilt records carry no stable flag, so it is judged from the version text. Fabric uses the
    // flag from its service.
    quilt.push_back({e.loader.version, "", is_stable_build_text(e.loader.version)});
  }
  const auto forge = maven_builds(s.forge_metadata, false);
  const auto neoforge = maven_builds(s.neoforge_metadata, true);

  std::vector<std::string> fabric_games;
  for (const auto& g : s.fabric_games) fabric_games.push_back(g.version);
  std::vector<std::string> quilt_games;
  for (const auto& g : s.quilt_games) quilt_games.push_back(g.version);
  std::vector<std::string> neoforge_games;
  // Versions without a derivable game version are skipped here, so no empty entry reaches the
  // supported list.
  for (const auto& b : maven_metadata_versions(s.neoforge_metadata)) {
    if (auto g = loader_version_game_version(b)) neoforge_games.push_back(std::move(*g));
  }

  // Forge draws on two documents: the latest stable build comes from its Maven metadata, the
  // supported game versions from the promotions. A game version with builds but no promotion key
  // is therefore not listed. Vanilla has neither value.
  catalog.loaders = {
      {"vanilla", "Vanilla", std::nullopt, {}},
      {"fabric", "Fabric", last_stable_loader_version(fabric), std::move(fabric_games)},
      {"forge", "Forge", last_stable_loader_version(forge),
       forge_promo_game_versions(s.forge_promotions)},
      {"neoforge", "NeoForge", last_stable_loader_version(neoforge), dedup_strings(neoforge_games)},
      {"quilt", "Quilt", last_stable_loader_version(quilt), std::move(quilt_games)},
  };
  return catalog;
}

namespace {

// Starts a worker unless an earlier start has failed, so the first start error is kept and no more
// threads are created after it. A worker returned after a failure has no thread and an empty slot,
// and must not be joined for a result.
template <class T>
FetchWorker<T> start_worker(std::function<std::expected<T, std::string>()> fn,
                            std::optional<std::string>& start_error, const std::string& label) {
  if (start_error) return {};
  try {
    return spawn_fetch_worker<T>(std::move(fn));
  } catch (const std::system_error& e) {
    start_error = "failed to start " + label + " worker: " + e.what();
    return {};
  }
}

}  // namespace

std::expected<VersionCatalog, std::string> build_version_catalog() {
  auto built = core::versions_http_client();
  if (!built) return std::unexpected(built.error());
  const ClientPtr client = *built;

  // Each label is used twice, for a failed start and for a join that finds no result, so both
  // messages name the same document.
  const std::string l_manifest = "Mojang manifest", l_fabric_games = "Fabric game versions",
                    l_fabric_loaders = "Fabric loader versions",
                    l_quilt_games = "Quilt game versions",
                    l_quilt_loaders = "Quilt loader versions", l_promos = "Forge promotions",
                    l_forge = "Forge metadata", l_neoforge = "NeoForge metadata";
  // The addresses are read here, on the caller's thread.
  const auto fabric_games_url = fabric_game_versions_url();
  const auto fabric_loaders_url = fabric_loader_versions_url();
  const auto quilt_games_url = quilt_game_versions_url();
  const auto quilt_loaders_url = quilt_loader_versions_url();
  const auto promos_url = forge_promotions_url();
  const auto forge_url = forge_maven_metadata_url();
  const auto neoforge_url = neoforge_maven_metadata_url();

  std::optional<std::string> start_error;
  // The lambdas capture by value because an early return detaches running workers, which may then
  // outlive this function's locals. The shared pointer copy keeps the client alive for them.
  auto manifest = start_worker<MojangManifest>([client] { return fetch_version_manifest(client); },
                                               start_error, l_manifest);
  auto fabric_games = start_worker<std::vector<FabricGameVersion>>(
      [client, fabric_games_url] {
        return fetch_json<std::vector<FabricGameVersion>>(client, fabric_games_url);
      },
      start_error, l_fabric_games);
  auto fabric_loaders = start_worker<std::vector<FabricLoaderEntry>>(
      [client, fabric_loaders_url] {
        return fetch_fabric_loader_entries(client, fabric_loaders_url);
      },
      start_error, l_fabric_loaders);
  auto quilt_games = start_worker<std::vector<QuiltGameVersion>>(
      [client, quilt_games_url] {
        return fetch_json<std::vector<QuiltGameVersion>>(client, quilt_games_url);
      },
      start_error, l_quilt_games);
  auto quilt_loaders = start_worker<std::vector<QuiltLoaderEntry>>(
      [client, quilt_loaders_url] { return fetch_quilt_loader_entries(client, quilt_loaders_url); },
      start_error, l_quilt_loaders);
  auto promos = start_worker<ForgePromotions>(
      [client, promos_url] { return fetch_json<ForgePromotions>(client, promos_url); }, start_error,
      l_promos);
  auto forge = start_worker<std::string>(
      [client, forge_url] { return fetch_text(client, forge_url); }, start_error, l_forge);
  auto neoforge = start_worker<std::string>(
      [client, neoforge_url] { return fetch_text(client, neoforge_url); }, start_error, l_neoforge);
  // Has to come before the joins: an unstarted worker has an empty slot, and joining it would
  // report a panic instead of the real start error. Workers already running are detached on
  // return.
  if (start_error) return std::unexpected(*start_error);

  CatalogSources s;
  // A later document's failure is seen only once the earlier workers have finished. Returning
  // early leaves the remaining workers to run detached. Each worker is joined once, since the join
  // moves its result out.
  auto m = join_fetch_worker(manifest, l_manifest);
  if (!m) return std::unexpected(m.error());
  auto fg = join_fetch_worker(fabric_games, l_fabric_games);
  if (!fg) return std::unexpected(fg.error());
  auto fl = join_fetch_worker(fabric_loaders, l_fabric_loaders);
  if (!fl) return std::unexpected(fl.error());
  auto qg = join_fetch_worker(quilt_games, l_quilt_games);
  if (!qg) return std::unexpected(qg.error());
  auto ql = join_fetch_worker(quilt_loaders, l_quilt_loaders);
  if (!ql) return std::unexpected(ql.error());
  auto pr = join_fetch_worker(promos, l_promos);
  if (!pr) return std::unexpected(pr.error());
  auto fm = join_fetch_worker(forge, l_forge);
  if (!fm) return std::unexpected(fm.error());
  auto nm = join_fetch_worker(neoforge, l_neoforge);
  if (!nm) return std::unexpected(nm.error());

  s.latest_release = m->latest.release;
  s.latest_snapshot = m->latest.snapshot;
  for (auto& v : m->versions) {
    // Compared before v.type is moved into the entry below. Only the exact text release counts as
    // stable, so snapshot gives false.
    const bool stable = v.type == "release";
    s.game_versions.push_back(
        {std::move(v.id), std::move(v.type), stable, std::move(v.release_time)});
  }
  s.fabric_games = std::move(*fg);
  s.fabric_loaders = std::move(*fl);
  s.quilt_games = std::move(*qg);
  s.quilt_loaders = std::move(*ql);
  s.forge_promotions = std::move(*pr);
  s.forge_metadata = std::move(*fm);
  s.neoforge_metadata = std::move(*nm);
  return merge_version_catalog(s);
}

// ---- loader builds for one game version ----------------------------------------------------

std::expected<std::vector<LoaderVersion>, std::string> fetch_loader_versions(
    const std::string& loader_id, const std::string& game_version) {
  // Outside text goes into the address as one escaped path segment.
  auto encoded = util::url_path_segment(game_version, "game version");
  // Checked before the loader id is looked at, so an empty game version or ".." is refused for
  // every loader, even those that don't put it into an address.
  if (!encoded) return std::unexpected(encoded.error());
  const std::string segment = std::move(*encoded);
  auto built = core::versions_http_client();
  if (!built) return std::unexpected(built.error());
  const ClientPtr client = *built;
  std::vector<LoaderVersion> builds;

  // The service does the filtering by game version, so each returned build is simply labelled with
  // the one asked for.
  if (loader_id == "fabric") {
    auto entries =
        fetch_fabric_loader_entries(client, fabric_loader_versions_url() + "/" + segment);
    if (!entries) return std::unexpected(entries.error());
    for (auto& e : *entries)
      builds.push_back({std::move(e.loader.version), game_version, e.loader.stable});
    return builds;
  }
  if (loader_id == "quilt") {
    auto entries = fetch_quilt_loader_entries(client, quilt_loader_versions_url() + "/" + segment);
    if (!entries) return std::unexpected(entries.error());
    for (auto& e : *entries) {
      // Read before the version text is moved into the build on the next line.
      const bool stable = is_stable_build_text(e.loader.version);
      builds.push_back({std::move(e.loader.version), game_version, stable});
    }
    return builds;
  }
  if (loader_id == "forge") {
    auto text = fetch_text(client, forge_maven_metadata_url());
    if (!text) return std::unexpected(text.error());
    // The trailing dash keeps 1.20 from matching 1.20.1-47.2.0. The plain game version is used,
    // not the escaped segment, because it is compared with document text. No match gives an empty
    // list, not an error.
    const auto prefix = game_version + "-";
    for (auto& v : maven_metadata_versions(*text)) {
      if (!v.starts_with(prefix)) continue;
      const bool stable = is_stable_build_text(v);
      builds.push_back({std::move(v), game_version, stable});
    }
    return builds;
  }
  if (loader_id == "neoforge") {
    auto text = fetch_text(client, neoforge_maven_metadata_url());
    if (!text) return std::unexpected(text.error());
    for (auto& v : maven_metadata_versions(*text)) {
      // An empty optional never equals a string, so versions without a derivable game version are
      // skipped too.
      if (loader_version_game_version(v) != game_version) continue;
      const bool stable = is_stable_build_text(v);
      builds.push_back({std::move(v), game_version, stable});
    }
    return builds;
  }
  // The game is its own single build. No request is sent, and the version is not checked against
  // the manifest.
  if (loader_id == "vanilla") {
    builds.push_back({game_version, game_version, true});
    return builds;
  }
  // Reached only after the game version was accepted and a client was built, so an error from
  // either step takes precedence over this one.
  return std::unexpected(std::string("Unsupported loader"));
}

// ---- JSON forms ------------------------------------------------------------------------------

void write_json(json::Writer& w, const CatalogGameVersion& v) {
  w.begin_object();
  w.field("id", v.id).field("kind", v.kind).field("stable", v.stable);
  w.field("release_time", v.release_time);
  w.end_object();
}

void write_json(json::Writer& w, const CatalogLoader& l) {
  w.begin_object();
  w.field("id", l.id).field("name", l.name).field("latest_stable", l.latest_stable);
  // The key has to be written before its array is opened. A loader without supported versions,
  // such as vanilla, still gets an empty array.
  w.key("supported_game_versions").begin_array();
  for (const auto& g : l.supported_game_versions) w.value(g);
  w.end_array();
  w.end_object();
}

// Nested entries go through the overloads above, so a change to their fields also changes this
// output.
void write_json(json::Writer& w, const VersionCatalog& c) {
  w.begin_object();
  w.field("latest_release", c.latest_release).field("latest_snapshot", c.latest_snapshot);
  w.key("game_versions").begin_array();
  for (const auto& g : c.game_versions) write_json(w, g);
  w.end_array();
  w.key("loaders").begin_array();
  for (const auto& l : c.loaders) write_json(w, l);
  w.end_array();
  w.end_object();
}

// An empty game_version is written as an empty string, not left out.
void write_json(json::Writer& w, const LoaderVersion& v) {
  w.begin_object();
  w.field("id", v.id).field("game_version", v.game_version).field("stable", v.stable);
  w.end_object();
}

// Needs a name of its own because write_json already has an overload with exactly these parameter
// types. Its three fields should stay in step with that overload.
void write_overview_loader_json(json::Writer& w, const CatalogLoader& l) {
  w.begin_object();
  w.field("id", l.id).field("name", l.name).field("latest_stable", l.latest_stable);
  w.end_object();
}

}  // namespace velmora::versions
