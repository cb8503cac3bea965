// The version catalog: every game version of the Mojang manifest and the five
// installable loaders, built from eight metadata documents fetched side by
// side; and the loader builds of one game version.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::versions {

struct CatalogGameVersion {
  std::string id;
  std::string kind;  // the manifest's type, unchanged
  bool stable = false;
  std::string release_time;
  bool operator==(const CatalogGameVersion&) const = default;
};

struct CatalogLoader {
  std::string id;
  std::string name;
  std::optional<std::string> latest_stable;
  std::vector<std::string> supported_game_versions;
  bool operator==(const CatalogLoader&) const = default;
};

struct VersionCatalog {
  std::optional<std::string> latest_release;
  std::optional<std::string> latest_snapshot;
  std::vector<CatalogGameVersion> game_versions;
  std::vector<CatalogLoader> loaders;  // vanilla, fabric, forge, neoforge, quilt
};

struct LoaderVersion {
  std::string id;
  std::string game_version;  // empty when the source gives none
  bool stable = false;
  bool operator==(const LoaderVersion&) const = default;
};

// ---- metadata records -------------------------------------------------------------

struct FabricGameVersion {
  std::string version;
};
struct QuiltGameVersion {
  std::string version;
};
struct FabricLoaderVersion {
  std::string version;
  bool stable = false;
};
struct QuiltLoaderVersion {
  std::string version;
};
// Either {"loader": build, ...} or the build itself; both give the build.
struct FabricLoaderEntry {
  FabricLoaderVersion loader;
};
struct QuiltLoaderEntry {
  QuiltLoaderVersion loader;
};
struct ForgePromotions {
  std::map<std::string, std::string> promos;  // ordered by key bytes
};

json::Result decode(const json::Value& v, FabricGameVersion& out);
json::Result decode(const json::Value& v, QuiltGameVersion& out);
json::Result decode(const json::Value& v, FabricLoaderVersion& out);
json::Result decode(const json::Value& v, QuiltLoaderVersion& out);
json::Result decode(const json::Value& v, FabricLoaderEntry& out);
json::Result decode(const json::Value& v, QuiltLoaderEntry& out);
json::Result decode(const json::Value& v, ForgePromotions& out);

// ---- service addresses --------------------------------------------------------------

std::string fabric_game_versions_url();
std::string fabric_loader_versions_url();
std::string quilt_game_versions_url();
std::string quilt_loader_versions_url();
std::string forge_promotions_url();
std::string forge_maven_metadata_url();
std::string neoforge_maven_metadata_url();

// ---- fetches (one GET each; every failure is the HTTP client's error text) ------

using ClientPtr = std::shared_ptr<util::HttpClient>;

// The body decoded by the charset its content type names (UTF-8 when none),
// malformed bytes as U+FFFD.
std::expected<std::string, std::string> fetch_text(const ClientPtr& client, const std::string& url);
std::expected<std::vector<FabricLoaderEntry>, std::string> fetch_fabric_loader_entries(
    const ClientPtr& client, const std::string& url);
std::expected<std::vector<QuiltLoaderEntry>, std::string> fetch_quilt_loader_entries(
    const ClientPtr& client, const std::string& url);

// ---- fetch workers --------------------------------------------------------------------

// One fetch on its own plain thread; its result stays readable after the
// thread ended, and a worker left unjoined runs to its end on its own.
template <class T>
struct FetchWorker {
  struct Slot {
    std::optional<std::expected<T, std::string>> result;  // none: ended abnormally
  };
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  std::thread thread;

  FetchWorker() = default;
  FetchWorker(FetchWorker&&) noexcept = default;
  FetchWorker& operator=(FetchWorker&&) = delete;
  // A worker nobody waits for any more runs to its end on its own; only its
  // own slot and its copy of the client stay alive with it.
  ~FetchWorker() {
    if (thread.joinable()) thread.detach();
  }
};

template <class T>
FetchWorker<T> spawn_fetch_worker(std::function<std::expected<T, std::string>()> fetch) {
  FetchWorker<T> worker;
  worker.thread = std::thread([slot = worker.slot, fetch = std::move(fetch)] {
    try {
      slot->result = fetch();
    } catch (...) {
      // An abnormal end: whatever it carried is dropped.
    }
  });
  return worker;
}

// Waits for the worker; "{label} worker panicked" when it ended abnormally.
template <class T>
std::expected<T, std::string> join_fetch_worker(FetchWorker<T>& worker, const std::string& label) {
  if (worker.thread.joinable()) worker.thread.join();
  if (!worker.slot->result) return std::unexpected(label + " worker panicked");
  return std::move(*worker.slot->result);
}

// ---- merging ------------------------------------------------------------------------------

// The id of the last stable build in list order, none without one.
std::optional<std::string> last_stable_loader_version(const std::vector<LoaderVersion>& builds);
// Game versions of the promotion keys ("1.20.1-latest" -> "1.20.1") in key
// byte order, without repeats; keys without '-' give nothing.
std::vector<std::string> forge_promo_game_versions(const ForgePromotions& promotions);

// The eight documents a catalog is merged from.
struct CatalogSources {
  std::string latest_release;
  std::string latest_snapshot;
  std::vector<CatalogGameVersion> game_versions;
  std::vector<FabricGameVersion> fabric_games;
  std::vector<FabricLoaderEntry> fabric_loaders;
  std::vector<QuiltGameVersion> quilt_games;
  std::vector<QuiltLoaderEntry> quilt_loaders;
  ForgePromotions forge_promotions;
  std::string forge_metadata;
  std::string neoforge_metadata;
};
VersionCatalog merge_version_catalog(const CatalogSources& sources);

// Fetches the eight documents with eight workers (joined in a fixed order;
// the first failure in that order is the result) and merges them.
std::expected<VersionCatalog, std::string> build_version_catalog();

// The builds of one loader for one game version, straight from its service.
// "Unsupported loader" for ids other than vanilla, fabric, forge, neoforge
// and quilt (exact lower case).
std::expected<std::vector<LoaderVersion>, std::string> fetch_loader_versions(
    const std::string& loader_id, const std::string& game_version);

// ---- JSON forms ------------------------------------------------------------------------------

void write_json(json::Writer& w, const CatalogGameVersion& v);
void write_json(json::Writer& w, const CatalogLoader& l);
void write_json(json::Writer& w, const VersionCatalog& c);
void write_json(json::Writer& w, const LoaderVersion& v);
// {"id","name","latest_stable"}: a catalog loader without its game versions.
void write_overview_loader_json(json::Writer& w, const CatalogLoader& l);

}  // namespace velmora::versions
