// Fake Modrinth (API v2) and CurseForge (API v1) services with a file host,
// on one in-process server. They answer in the services' documented JSON
// (with the fields the launcher ignores), filter versions and files by the
// query the launcher sends, check the CurseForge key, and serve real jars
// built by the tests with their published hashes.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"
#include "test_files.hpp"
#include "util/text.hpp"

namespace velmora::testing {

inline std::string sha512_hex(const std::string& d) { return hex_digest(d, EVP_sha512()); }

// A Fabric mod jar whose fabric.mod.json names `mod_id`.
inline std::string fabric_jar(const std::string& mod_id) {
  // The id is part of the jar's content, so jars for different ids have different bytes and
  // different hashes. A file swapped for another one is then caught by its hash.
  return make_zip(
      {{"fabric.mod.json", R"({"schemaVersion":1,"id":")" + mod_id + R"(","version":"1.0.0"})"},
       {"pack.mcmeta", "{}"}});
}

// Query pairs of a form-encoded query, decoded.
inline std::map<std::string, std::string> query_pairs(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // The bound includes size() so that an empty query still ends cleanly: the last pair sets end to
  // size(), and start then steps past it. For example, "a=1&b" gives a with "1" and b with an
  // empty value.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      // Without "=" the position is npos, so substr takes the whole pair as the key.
      std::string k = pair.substr(0, eq), v = eq == std::string::npos ? "" : pair.substr(eq + 1);
      for (auto* s : {&k, &v}) {
        for (char& c : *s) {
          // Plus signs must become spaces before percent-decoding. In the other order, an encoded
          // plus (%2B) would be decoded first and then wrongly turned into a space.
          if (c == '+') c = ' ';
        }
        *s = util::percent_decode(*s);
      }
      // When a key is repeated, its last value wins.
      out[k] = v;
    }
    start = end + 1;
  }
  return out;
}

// One dependency of a Modrinth version. Either id may be left out and is then written as null, so
// a test can name a project, an exact version or both.
struct DependencySpec {
  std::optional<std::string> project_id;
  std::optional<std::string> version_id;
  std::string type = "required";
};

// Holds the stored answers of both services and the hosted files behind one server. The builder
// methods return JSON and host the jars, but a version, project or file list is served only after
// the matching add method has stored it. Tests can add content between requests, because handlers
// and setters take the same mutex.
class ContentFakes {
 public:
  static constexpr const char* kApiKey = "cf-test-key";

  // The handlers capture this and read the maps at request time, so content added after
  // construction is served without registering new routes.
  ContentFakes() {
    // This handler takes no lock itself because modrinth_versions does. The mutex is not
    // recursive, so locking here too would deadlock.
    server.on("GET", "/v2/project/([^/]+)/version",
              [this](const RecordedRequest& r) { return modrinth_versions(r); });
    server.on("GET", "/v2/version/([^/]+)", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      const std::string id =
          util::percent_decode(r.path.substr(std::string("/v2/version/").size()));
      auto it = mr_by_id_.find(id);
      if (it == mr_by_id_.end()) return FakeResponse::json(R"({"error":"not_found"})", 404);
      return FakeResponse::json(it->second.dump());
    });
    // The query is ignored: every search gets the answer last given to set_modrinth_search, or the
    // empty result the field starts with.
    server.on("GET", "/v2/search", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return FakeResponse::json(mr_search_.dump());
    });
    server.on("GET", "/v1/mods/search", [this](const RecordedRequest& r) {
      // The key is checked before any lookup, so a request without it gets 403 even for content
      // that does not exist. The check reads no shared state and needs no lock.
      if (auto refused = check_key(r)) return *refused;
      std::lock_guard lock(mutex_);
      nlohmann::json data = nlohmann::json::array();
      const auto q = query_pairs(r.query);
      for (const auto& [id, p] : cf_projects_) {
        const std::string name = util::lower_ascii(p["name"].get<std::string>());
        // A slug must match exactly. If the query also has a searchFilter, a project has to pass
        // both.
        if (auto s = q.find("slug"); s != q.end() && p["slug"] != s->second) continue;
        if (auto f = q.find("searchFilter"); f != q.end()) {
          // Any word of the filter in the name, as a loose store search does.
          bool any = false;
          std::string word;
          // The added space ends the last word, which would otherwise never be compared. With the
          // filter "World Map", a project named "JourneyMap" is kept because "map" occurs in its
          // lower-case name.
          for (char c : util::lower_ascii(f->second) + " ") {
            if (c != ' ') {
              word.push_back(c);
              continue;
            }
            if (!word.empty() && name.find(word) != std::string::npos) any = true;
            word.clear();
          }
          // A filter that is empty or only spaces yields no word, so it matches no project.
          if (!any) continue;
        }
        data.push_back(p);
      }
      return FakeResponse::json(nlohmann::json{{"data", data},
                                               {"pagination",
                                                {{"index", 0},
                                                 {"pageSize", 50},
                                                 {"resultCount", data.size()},
                                                 {"totalCount", data.size()}}}}
                                    .dump());
    });
    server.on("GET", "/v1/mods/([0-9]+)", [this](const RecordedRequest& r) {
      if (auto refused = check_key(r)) return *refused;
      std::lock_guard lock(mutex_);
      // "/v1/mods/" is nine characters long, so the rest of the path is the project id.
      auto it = cf_projects_.find(std::stoull(r.path.substr(9)));
      if (it == cf_projects_.end()) return FakeResponse::json(R"({"error":"not found"})", 404);
      return FakeResponse::json(nlohmann::json{{"data", it->second}}.dump());
    });
    server.on("GET", "/v1/mods/([0-9]+)/files", [this](const RecordedRequest& r) {
      if (auto refused = check_key(r)) return *refused;
      return curseforge_files(r);
    });
    server.on("GET", "/cdn/.*", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      // Files are stored under their plain names, so the path is decoded first: "a%20b.jar" finds
      // "a b.jar".
      auto it = files_.find(util::percent_decode(r.path));
      if (it == files_.end()) return FakeResponse::text("missing", 404);
      return it->second;
    });
  }

  FakeServer server;

  // The Modrinth address includes the API version, while the CurseForge address is the bare
  // server. Callers of the latter add "/v1" themselves, as the routes show.
  std::string modrinth_url() const { return server.url() + "/v2"; }
  std::string curseforge_url() const { return server.url(); }
  std::string cdn_url() const { return server.url() + "/cdn"; }

  // Serves bytes at /cdn/<path>; answers the full URL.
  std::string host_file(const std::string& path, const std::string& bytes) {
    // One lock covers both writes, so no request can see the new bytes with the wrong content
    // type. Hosting the same path again replaces the earlier file.
    std::lock_guard lock(mutex_);
    files_["/cdn/" + path] = FakeResponse::text(bytes);
    files_["/cdn/" + path].content_type = "application/java-archive";
    return cdn_url() + "/" + path;
  }
  // Takes a complete response instead of bytes, so a test can make a download fail with its own
  // status or body. It replaces whatever was hosted at that path.
  void host_response(const std::string& path, FakeResponse response) {
    std::lock_guard lock(mutex_);
    files_["/cdn/" + path] = std::move(response);
  }

  // ---- Modrinth ----------------------------------------------------------------
  // A version in the API's form with one jar file hosted under /cdn.
  nlohmann::json modrinth_version(const std::string& project_id, const std::string& version_id,
                                  const std::string& name, const std::string& date,
                                  std::vector<DependencySpec> deps = {},
                                  std::vector<std::string> loaders = {"fabric"},
                                  std::vector<std::string> game_versions = {"1.21.1"},
                                  std::string file_name = "",
                                  std::string version_type = "release") {
    if (file_name.empty()) file_name = project_id + "-" + version_id + ".jar";
    const std::string bytes = fabric_jar(project_id + "_" + version_id);
    // The address ends in file.jar whatever the file is called, so it must not be used as the
    // source of the name. Passing the version to add_modrinth_versions later hosts the jar again
    // under its file name and rewrites the address.
    const std::string url = host_file("data/" + project_id + "/" + version_id + "/file.jar", bytes);
    nlohmann::json d = nlohmann::json::array();
    for (const auto& dep : deps) {
      // The explicit conversion gives both branches a common type, since a string and nullptr have
      // none.
      d.push_back({{"version_id", dep.version_id ? nlohmann::json(*dep.version_id) : nullptr},
                   {"project_id", dep.project_id ? nlohmann::json(*dep.project_id) : nullptr},
                   {"file_name", nullptr},
                   {"dependency_type", dep.type}});
    }
    return {{"game_versions", game_versions},
            {"loaders", loaders},
            {"id", version_id},
            {"project_id", project_id},
            {"author_id", "AUTH0R"},
            {"featured", false},
            {"name", name},
            {"version_number", version_id},
            {"changelog", "- fixes"},
            {"changelog_url", nullptr},
            {"date_published", date},
            {"downloads", 1234},
            {"version_type", version_type},
            {"status", "listed"},
            {"requested_status", nullptr},
            {"files",
             {{{"hashes", {{"sha512", sha512_hex(bytes)}, {"sha1", sha1_hex(bytes)}}},
               {"url", url},
               {"filename", file_name},
               {"primary", true},
               {"size", bytes.size()},
               {"file_type", nullptr}}}},
            {"dependencies", d}};
  }

  // Versions of a project as the service lists them (newest first). The
  // file of each is rehosted: a real jar under /cdn with matching hashes.
  void add_modrinth_versions(const std::string& project_id, nlohmann::json versions,
                             std::optional<std::string> slug = std::nullopt) {
    // The list was passed by value, so the rewritten addresses, hashes and sizes end up in the
    // stored copy and not in the caller's JSON.
    for (auto& v : versions) {
      for (auto& f : v["files"]) {
        const std::string bytes = fabric_jar(project_id + "_" + v["id"].get<std::string>());
        f["url"] = host_file("data/" + project_id + "/" + v["id"].get<std::string>() + "/" +
                                 f["filename"].get<std::string>(),
                             bytes);
        f["hashes"] = {{"sha512", sha512_hex(bytes)}, {"sha1", sha1_hex(bytes)}};
        f["size"] = bytes.size();
      }
    }
    // The lock is taken only now because host_file, called in the loop above, locks the same
    // mutex.
    std::lock_guard lock(mutex_);
    for (const auto& v : versions) {
      mr_by_id_[v["id"]] = v;
      // Versions are appended in the order given, so the caller must pass the newest first. A
      // second call for the same project adds to its list instead of replacing it.
      mr_projects_[project_id].push_back(v);
    }
    // An empty list still registers the project. Its versions are then answered with an empty
    // array, where an unknown project gets 404.
    if (!mr_projects_.contains(project_id)) mr_projects_[project_id] = nlohmann::json::array();
    if (slug) mr_slugs_[*slug] = project_id;
  }
  void set_modrinth_search(nlohmann::json answer) {
    std::lock_guard lock(mutex_);
    mr_search_ = std::move(answer);
  }

  // ---- CurseForge ---------------------------------------------------------------
  nlohmann::json curseforge_project(std::uint64_t id, const std::string& name,
                                    const std::string& slug,
                                    std::vector<std::string> authors = {"author"}) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& n : authors) a.push_back({{"id", 1}, {"name", n}, {"url", "https://x"}});
    return {
        {"id", id},
        {"gameId", 432},
        {"name", name},
        {"slug", slug},
        {"links", {{"websiteUrl", "https://www.curseforge.com/minecraft/mc-mods/" + slug}}},
        {"summary", name + " summary"},
        {"status", 4},
        {"downloadCount", 1000 + id},
        {"isFeatured", false},
        {"primaryCategoryId", 423},
        {"categories", {{{"id", 423}, {"gameId", 432}, {"name", "Map and Information"}}}},
        {"classId", 6},
        {"authors", a},
        {"logo", {{"id", 1}, {"modId", id}, {"thumbnailUrl", "https://media/" + slug + ".png"}}},
        {"latestFiles", nlohmann::json::array()},
        {"latestFilesIndexes", nlohmann::json::array()},
        {"dateCreated", "2020-01-01T00:00:00Z"}};
  }
  // A file of a project with a real jar on the CDN (downloadUrl null: the
  // launcher builds the CDN path from the id and name).
  nlohmann::json curseforge_file(std::uint64_t project_id, std::uint64_t file_id,
                                 const std::string& file_name,
                                 std::vector<std::uint64_t> required = {},
                                 std::vector<std::string> game_versions = {"1.21.1", "Fabric"},
                                 int release_type = 1, std::string date = "2024-01-01T00:00:00Z") {
    const std::string bytes = fabric_jar("cf" + std::to_string(file_id));
    // The id is split at the thousands without padding: file 4567008 is hosted under
    // files/4567/8/, not files/4567/008/. The launcher has to build the same path, since
    // downloadUrl is null.
    host_file("files/" + std::to_string(file_id / 1000) + "/" + std::to_string(file_id % 1000) +
                  "/" + file_name,
              bytes);
    nlohmann::json deps = nlohmann::json::array();
    for (auto r : required) deps.push_back({{"modId", r}, {"relationType", 3}});
    return {{"id", file_id},
            {"gameId", 432},
            {"modId", project_id},
            {"isAvailable", true},
            {"displayName", file_name},
            {"fileName", file_name},
            {"releaseType", release_type},
            {"fileStatus", 4},
            {"hashes", {{{"value", sha1_hex(bytes)}, {"algo", 1}}, {{"value", "00"}, {"algo", 2}}}},
            {"fileDate", date},
            {"fileLength", bytes.size()},
            {"downloadCount", 0},
            {"downloadUrl", nullptr},
            {"gameVersions", game_versions},
            {"dependencies", deps},
            {"alternateFileId", 0},
            {"isServerPack", false},
            {"fileFingerprint", 1}};
  }
  void add_curseforge_project(nlohmann::json project, nlohmann::json files) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = project["id"];
    // Anything but an array, such as a default-constructed value, counts as no files. The project
    // then answers an empty list instead of 404.
    if (!files.is_array()) files = nlohmann::json::array();
    // The files are copied into the project before they are moved into their own map, so both
    // endpoints agree. Adding the same id again replaces the project and its files.
    project["latestFiles"] = files;
    cf_projects_[id] = std::move(project);
    cf_files_[id] = std::move(files);
  }

 private:
  std::optional<FakeResponse> check_key(const RecordedRequest& r) {
    // A missing header gives an empty optional, which differs from the key too, so it is refused
    // like a wrong one.
    if (r.header("x-api-key") != std::optional<std::string>(kApiKey)) {
      return FakeResponse::json(R"({"error":"forbidden"})", 403);
    }
    return std::nullopt;
  }

  FakeResponse modrinth_versions(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    std::string id = util::percent_decode(r.path.substr(std::string("/v2/project/").size()));
    // Cuts "abc/version" down to "abc".
    id = id.substr(0, id.find('/'));
    // A known slug is replaced by its project id, and any other text is taken as an id, so both
    // forms work in the path.
    if (auto s = mr_slugs_.find(id); s != mr_slugs_.end()) id = s->second;
    auto it = mr_projects_.find(id);
    if (it == mr_projects_.end()) return FakeResponse::json(R"({"error":"not_found"})", 404);
    const auto q = query_pairs(r.query);
    std::optional<std::string> game, loader;
    // The value is a JSON array in text form, such as ["1.21.1"], and only its first element is
    // used. A filter missing from the query stays empty and excludes nothing.
    if (auto g = q.find("game_versions"); g != q.end())
      game = nlohmann::json::parse(g->second).at(0);
    if (auto l = q.find("loaders"); l != q.end()) loader = nlohmann::json::parse(l->second).at(0);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : it->second) {
      auto has = [](const nlohmann::json& list, const std::string& x) {
        for (const auto& e : list) {
          if (e == x) return true;
        }
        return false;
      };
      if (game && !has(v["game_versions"], *game)) continue;
      if (loader && !has(v["loaders"], *loader)) continue;
      out.push_back(v);
    }
    return FakeResponse::json(out.dump());
  }

  FakeResponse curseforge_files(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    const std::string rest = r.path.substr(9);
    // The rest looks like "123/files", so the id ends at the slash.
    auto it = cf_files_.find(std::stoull(rest.substr(0, rest.find('/'))));
    if (it == cf_files_.end()) return FakeResponse::json(R"({"error":"not found"})", 404);
    const auto q = query_pairs(r.query);
    // The query names a loader by number, while the files list it by name among their game
    // versions. A number outside this table makes at() throw.
    static const std::map<std::string, std::string> kLoaders{
        {"1", "Forge"}, {"4", "Fabric"}, {"5", "Quilt"}, {"6", "NeoForge"}};
    nlohmann::json data = nlohmann::json::array();
    for (const auto& f : it->second) {
      // A filter that was not sent counts as met from the start. With gameVersion=1.21.1 and
      // modLoaderType=4, a file listing "1.21.1" and "Fabric" passes, while with modLoaderType=1
      // the same file fails for lack of "Forge".
      bool game_ok = !q.contains("gameVersion"), loader_ok = !q.contains("modLoaderType");
      for (const auto& g : f["gameVersions"]) {
        if (q.contains("gameVersion") && g == q.at("gameVersion")) game_ok = true;
        if (q.contains("modLoaderType") && g == kLoaders.at(q.at("modLoaderType")))
          loader_ok = true;
      }
      if (game_ok && loader_ok) data.push_back(f);
    }
    return FakeResponse::json(nlohmann::json{{"data", data},
                                             {"pagination",
                                              {{"index", 0},
                                               {"pageSize", 100},
                                               {"resultCount", data.size()},
                                               {"totalCount", data.size()}}}}
                                  .dump());
  }

  // Guards every member below. Methods that lock it must not be called by code that already holds
  // it.
  std::mutex mutex_;
  std::map<std::string, nlohmann::json> mr_projects_;
  // Holds the same versions as the project lists, keyed by version id for single lookups. An id
  // added twice keeps only its latest version here.
  std::map<std::string, nlohmann::json> mr_by_id_;
  std::map<std::string, std::string> mr_slugs_;
  nlohmann::json mr_search_ = {
      {"hits", nlohmann::json::array()}, {"offset", 0}, {"limit", 24}, {"total_hits", 0}};
  std::map<std::uint64_t, nlohmann::json> cf_projects_;
  std::map<std::uint64_t, nlohmann::json> cf_files_;
  // Keys are full decoded paths including the "/cdn/" prefix, so a request path can be looked up
  // directly.
  std::map<std::string, FakeResponse> files_;
};

}  // namespace velmora::testing
