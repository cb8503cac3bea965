/*
 * Turns Modrinth API answers into records and picks from them what gets installed. The fetch
 * functions check the id, build a URL below the configured API base and hand the request to
 * fetch_record, while the decode overloads map the JSON to the records. A caller usually passes
 * the fetched versions to pick_best_modrinth_version and then the winner's files to
 * pick_modrinth_file; both work on their arguments alone and send nothing. Failures come back as
 * text in the expected, and no state is kept between calls.
 */
#include "mods/modrinth.hpp"

#include "core/settings.hpp"
#include "mods/api_fetch.hpp"
#include "mods/curseforge.hpp"
#include "util/text.hpp"

namespace velmora::mods {

namespace {

// The length is compared first, so a cut-off digest fails before its characters are looked at.
// Upper and lower case both pass, and callers hand the text on in the case it came in.
bool is_hex(const std::string& s, std::size_t size) {
  if (s.size() != size) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A digest that is absent, not a string or of the wrong length gives nullopt instead of an error,
// so one odd hash does not make the whole record fail to decode.
std::optional<std::string> hash_member(const json::Value& hashes, std::string_view key,
                                       std::size_t size) {
  const json::Value* h = hashes.find(key);
  if (h == nullptr || h->kind != json::Kind::String || !is_hex(h->s, size)) return std::nullopt;
  return h->s;
}

// The version query takes its filters as JSON arrays, even for one value: fabric becomes
// ["fabric"]. The quoting also escapes characters that would break the array.
std::string json_string_array(std::string_view one) { return "[" + json::quote(one) + "]"; }

}  // namespace

json::Result decode(const json::Value& v, ModrinthFile& out) {
  json::StructReader r("ModrinthFile");
  r.required("url", out.url)
      .required("filename", out.filename)
      .required("primary", out.primary)
      .allow_array();
  if (auto e = r.read(v)) return e;
  // The caller may pass a record that was filled before, so old digests are cleared; otherwise a
  // file without hashes would keep those of another file.
  out.sha1.reset();
  out.sha512.reset();
  // The reader also accepts the array form of the record, which has no named members, so hashes
  // are looked up in an object only and stay empty otherwise.
  if (const json::Value* hashes = v.is_object() ? v.find("hashes") : nullptr;
      hashes != nullptr && hashes->is_object()) {
    out.sha1 = hash_member(*hashes, "sha1", 40);
    out.sha512 = hash_member(*hashes, "sha512", 128);
  }
  return std::nullopt;
}

json::Result decode(const json::Value& v, ModrinthDependency& out) {
  json::StructReader r("ModrinthDependency");
  r.optional("project_id", out.project_id)
      .optional("version_id", out.version_id)
      .required("dependency_type", out.dependency_type)
      .allow_array();
  return r.read(v);
}

json::Result decode(const json::Value& v, ModrinthVersion& out) {
  json::StructReader r("ModrinthVersion");
  r.required("id", out.id)
      .required("project_id", out.project_id)
      .required("name", out.name)
      .required("version_number", out.version_number)
      .optional("date_published", out.date_published)
      .defaulted("dependencies", out.dependencies)
      .defaulted("game_versions", out.game_versions)
      .defaulted("loaders", out.loaders)
      .required("version_type", out.version_type)
      .defaulted("featured", out.featured)
      .defaulted("files", out.files)
      .allow_array();
  return r.read(v);
}

json::Result decode(const json::Value& v, ModrinthSearchHit& out) {
  json::StructReader r("ModrinthSearchHit");
  r.required("slug", out.slug)
      .required("title", out.title)
      .required("description", out.description)
      .required("author", out.author)
      .required("project_id", out.project_id)
      .optional("icon_url", out.icon_url)
      .required("downloads", out.downloads)
      .required("follows", out.follows)
      .defaulted("categories", out.categories)
      .defaulted("versions", out.versions)
      .optional("latest_version", out.latest_version)
      .allow_array();
  return r.read(v);
}

json::Result decode(const json::Value& v, ModrinthSearchResponse& out) {
  json::StructReader r("ModrinthSearchResponse");
  r.required("hits", out.hits).allow_array();
  return r.read(v);
}

std::expected<std::string, std::string> modrinth_project_versions_url(
    std::string_view project_id, const storage::InstalledVersion& profile,
    std::string_view content_type) {
  // The id becomes part of the path, so one that cannot be a single path segment ends here with an
  // error and no request is sent.
  auto segment = util::url_path_segment(project_id, "project id");
  if (!segment) return std::unexpected(segment.error());
  std::vector<std::pair<std::string, std::string>> q{
      {"game_versions", json_string_array(profile.game_version)}};
  // A shader or resource pack is asked for by game version alone; filtering by the profile's
  // loader, such as fabric, would hide packs not published for that loader.
  if (content_type == "mod" || content_type == "modpack") {
    q.emplace_back("loaders", json_string_array(profile.loader_id));
  }
  return core::modrinth_api_url() + "/project/" + *segment + "/version?" + util::form_urlencode(q);
}

std::expected<std::vector<ModrinthVersion>, std::string> fetch_modrinth_project_versions(
    const util::HttpClient& client, std::string_view project_id,
    const storage::InstalledVersion& profile, std::string_view content_type,
    std::function<bool()> keep_going) {
  auto url = modrinth_project_versions_url(project_id, profile, content_type);
  if (!url) return std::unexpected(url.error());
  return fetch_record<std::vector<ModrinthVersion>>(client, get_request(*url),
                                                    std::move(keep_going));
}

std::expected<ModrinthVersion, std::string> fetch_modrinth_version(const util::HttpClient& client,
                                                                   std::string_view version_id) {
  auto segment = util::url_path_segment(version_id, "version id");
  if (!segment) return std::unexpected(segment.error());
  return fetch_record<ModrinthVersion>(
      client, get_request(core::modrinth_api_url() + "/version/" + *segment));
}

namespace {

// An unknown type ranks 0, below alpha, but is not excluded: it still wins when nothing better is
// offered.
int version_rank(const std::string& t) {
  if (t == "release") return 3;
  if (t == "beta") return 2;
  if (t == "alpha") return 1;
  return 0;
}

// <0, 0, >0 like a three-way comparison.
int compare_versions(const ModrinthVersion& a, const ModrinthVersion& b) {
  // The type outweighs the date: a release from January beats a beta from March. Date, then the
  // featured flag, count only between versions of equal rank.
  const int ra = version_rank(a.version_type), rb = version_rank(b.version_type);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (a.date_published.has_value() != b.date_published.has_value()) {
    return a.date_published ? 1 : -1;
  }
  // Dates are compared as text, which follows time order as long as they share one ISO 8601 form,
  // since the largest unit comes first.
  if (a.date_published && *a.date_published != *b.date_published) {
    return *a.date_published < *b.date_published ? -1 : 1;
  }
  if (a.featured != b.featured) return a.featured ? 1 : -1;
  return 0;
}

}  // namespace

std::expected<ModrinthVersion, std::string> pick_best_modrinth_version(
    std::vector<ModrinthVersion> versions) {
  if (versions.empty()) return std::unexpected(std::string(kNoCompatibleBuild));
  std::size_t best = 0;
  for (std::size_t i = 1; i < versions.size(); ++i) {
    // On a tie the later entry replaces the earlier one, so of two equal versions at 0 and 1 the
    // one at 1 is returned.
    if (!(compare_versions(versions[best], versions[i]) > 0)) best = i;
  }
  return std::move(versions[best]);
}

std::expected<ModrinthFile, std::string> pick_modrinth_file(const std::vector<ModrinthFile>& files,
                                                            std::string_view content_type) {
  if (files.empty()) return std::unexpected(std::string(kNoDownloadableFile));
  std::vector<std::string_view> endings;
  if (content_type == "modpack")
    endings = {".mrpack", ".zip", ".jar"};
  else if (content_type == "shader" || content_type == "resourcepack")
    endings = {".zip", ".jar"};
  else
    endings = {".jar"};
  // Endings are matched with their case, and their order in the list carries no preference: one
  // match is as good as another.
  auto fits = [&](const ModrinthFile& f) {
    for (auto e : endings) {
      if (f.filename.ends_with(e)) return true;
    }
    return false;
  };
  for (const auto& f : files) {
    if (f.primary && fits(f)) return f;
  }
  for (const auto& f : files) {
    if (fits(f)) return f;
  }
  // With no fitting name the first file is returned anyway, so a caller cannot assume that the
  // result has one of the endings.
  return files.front();
}

std::optional<std::pair<std::string, std::string>> modrinth_pack_loader(
    const std::map<std::string, std::string>& deps) {
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"fabric-loader", "fabric"},
      {"quilt-loader", "quilt"},
      {"forge", "forge"},
      {"neoforge", "neoforge"}};
  // The table order decides when a pack names several loaders. Given fabric-loader 0.15.0 and
  // forge 47.2.0, the result is fabric with 0.15.0.
  for (const auto& [key, id] : kKeys) {
    if (auto it = deps.find(std::string(key)); it != deps.end()) {
      return std::make_pair(std::string(id), it->second);
    }
  }
  return std::nullopt;
}

}  // namespace velmora::mods
