/*
 * Builds CurseForge API requests for an installed profile, decodes the answers and chooses which
 * file to download. Both fetch functions get the API key header first and then turn the project id
 * into a path segment, so a missing key or a refused id ends the call before a request is sent.
 * curseforge_search_url only builds the address. From a list of files, pick_best_curseforge_file
 * selects one, and curseforge_download_url gives the place to load it from.
 */
#include "mods/curseforge.hpp"

#include "core/settings.hpp"
#include "mods/content_sources.hpp"
#include "util/text.hpp"

namespace velmora::mods {

json::Result decode(const json::Value& v, CurseForgeAuthor& out) {
  json::StructReader r("CurseForgeAuthor");
  r.required("name", out.name).allow_array();
  return r.read(v);
}

json::Result decode(const json::Value& v, CurseForgeCategory& out) {
  json::StructReader r("CurseForgeCategory");
  r.required("name", out.name).allow_array();
  return r.read(v);
}

json::Result decode(const json::Value& v, CurseForgeLogo& out) {
  json::StructReader r("CurseForgeLogo");
  r.required("thumbnailUrl", out.thumbnail_url).allow_array();
  return r.read(v);
}

json::Result decode(const json::Value& v, CurseForgeFileIndex& out) {
  json::StructReader r("CurseForgeFileIndex");
  r.required("fileId", out.file_id)
      .required("gameVersion", out.game_version)
      .optional("modLoader", out.mod_loader)
      .allow_array();
  return r.read(v);
}

json::Result decode(const json::Value& v, CurseForgeDependency& out) {
  json::StructReader r("CurseForgeDependency");
  r.required("modId", out.mod_id).required("relationType", out.relation_type).allow_array();
  return r.read(v);
}

json::Result decode(const json::Value& v, CurseForgeFile& out) {
  json::StructReader r("CurseForgeFile");
  r.required("id", out.id)
      .required("displayName", out.display_name)
      .required("fileName", out.file_name)
      .required("releaseType", out.release_type)
      .required("fileDate", out.file_date)
      .optional("downloadUrl", out.download_url)
      .required("gameVersions", out.game_versions)
      .defaulted("dependencies", out.dependencies)
      .allow_array();
  // A Result that holds a value is an error; the nullopt at the end means success.
  if (auto e = r.read(v)) return e;
  // The published SHA-1, when the answer carries a well-formed one; anything
  // else about the hashes list leaves the file unchecked rather than unread.
  out.sha1.reset();
  // Read by hand instead of through the reader, so that a malformed hash cannot fail the whole
  // file. An answer in array form has no keys to look up, which leaves sha1 empty.
  if (const json::Value* hashes = v.is_object() ? v.find("hashes") : nullptr;
      hashes != nullptr && hashes->kind == json::Kind::Array) {
    for (const auto& h : hashes->items) {
      if (!h.is_object()) continue;
      const json::Value* algo = h.find("algo");
      const json::Value* value = h.find("value");
      // In the CurseForge API algo 1 is SHA-1, whose 20 bytes take 40 hex characters. The kinds
      // are tested before `u` and `s` are read, and the first match wins.
      if (algo && value && algo->kind == json::Kind::UInt && algo->u == 1 &&
          value->kind == json::Kind::String && value->s.size() == 40) {
        out.sha1 = value->s;
        break;
      }
    }
  }
  return std::nullopt;
}

// The logo is optional, but one that is present must carry thumbnailUrl, because its own decoder
// requires it.
json::Result decode(const json::Value& v, CurseForgeProject& out) {
  json::StructReader r("CurseForgeProject");
  r.required("id", out.id)
      .required("name", out.name)
      .required("slug", out.slug)
      .required("summary", out.summary)
      .required("downloadCount", out.download_count)
      .required("authors", out.authors)
      .optional("logo", out.logo)
      .required("categories", out.categories)
      .required("latestFiles", out.latest_files)
      .required("latestFilesIndexes", out.latest_files_indexes)
      .allow_array();
  return r.read(v);
}

json::Result decode(const json::Value& v, CurseForgeProjectResponse& out) {
  json::StructReader r("CurseForgeProjectResponse");
  r.required("data", out.data).allow_array();
  return r.read(v);
}

json::Result decode(const json::Value& v, CurseForgeFilesResponse& out) {
  json::StructReader r("CurseForgeFilesResponse");
  r.required("data", out.data).allow_array();
  return r.read(v);
}

json::Result decode(const json::Value& v, CurseForgeProjectsResponse& out) {
  json::StructReader r("CurseForgeProjectsResponse");
  r.required("data", out.data).allow_array();
  return r.read(v);
}

// Reads the key anew for each call and refuses one with control characters, since a line break
// inside a header value would break up the request's header block.
std::expected<Headers, std::string> curseforge_headers() {
  auto key = curseforge_api_key();
  if (!key) return std::unexpected(std::string(kCurseForgeNotConfigured));
  // Unsigned, because a plain char can be negative: bytes from 128 up would then fall below 32 and
  // be refused. Tab is the one control character let through.
  for (unsigned char c : *key) {
    if ((c < 32 && c != '\t') || c == 127) {
      return std::unexpected(std::string("failed to parse header value"));
    }
  }
  return Headers{{"x-api-key", *key}};
}

// The classId value for a content type. No value means the type is unsupported, which the callers
// turn into an error.
std::optional<std::uint32_t> curseforge_class_id(std::string_view t) {
  if (t == "mod") return 6;
  if (t == "shader") return 6552;
  if (t == "modpack") return 4471;
  if (t == "resourcepack") return 12;
  return std::nullopt;
}

// Unlike a missing class id, a missing loader type is no error: the callers just leave the
// modLoaderType filter out.
std::optional<std::uint32_t> curseforge_mod_loader_type(std::string_view loader) {
  if (loader == "forge") return 1;
  if (loader == "fabric") return 4;
  if (loader == "quilt") return 5;
  if (loader == "neoforge") return 6;
  return std::nullopt;
}

std::expected<std::string, std::string> curseforge_search_url(
    const storage::InstalledVersion& profile, std::string_view text, std::string_view content_type,
    const std::optional<std::string>& slug) {
  const auto class_id = curseforge_class_id(content_type);
  if (!class_id) return std::unexpected(std::string(kUnsupportedContentType));
  const std::string trimmed = util::trim_unicode(text);
  std::vector<std::pair<std::string, std::string>> q{
      {"gameId", "432"}, {"classId", std::to_string(*class_id)}, {"pageSize", "50"}};
  // A slug takes the place of the search text, so the two are never sent together. Text of nothing
  // but white space counts as no text.
  if (slug)
    q.emplace_back("slug", *slug);
  else if (!trimmed.empty())
    q.emplace_back("searchFilter", trimmed);
  const auto loader = curseforge_mod_loader_type(profile.loader_id);
  // Mods are always narrowed to the profile's version and loader. Modpacks are narrowed only while
  // browsing without text, so a typed search covers packs for other versions too. Shaders and
  // resource packs get the version but no loader, as they are not tied to one.
  if (content_type == "mod" || (content_type == "modpack" && trimmed.empty())) {
    q.emplace_back("gameVersion", profile.game_version);
    if (loader) q.emplace_back("modLoaderType", std::to_string(*loader));
  } else if (content_type == "shader" || content_type == "resourcepack") {
    q.emplace_back("gameVersion", profile.game_version);
  }
  return core::curseforge_api_url() + "/v1/mods/search?" + util::form_urlencode(q);
}

std::expected<CurseForgeProject, std::string> fetch_curseforge_project(
    const util::HttpClient& client, std::string_view project_id) {
  auto headers = curseforge_headers();
  if (!headers) return std::unexpected(headers.error());
  auto segment = util::url_path_segment(project_id, "project id");
  if (!segment) return std::unexpected(segment.error());
  auto answer = fetch_record<CurseForgeProjectResponse>(
      client, get_request(core::curseforge_api_url() + "/v1/mods/" + *segment, *headers));
  if (!answer) return std::unexpected(answer.error());
  // The explicit move is needed because `data` is a member of a local, which a return would
  // otherwise copy.
  return std::move(answer->data);
}

std::expected<std::vector<CurseForgeFile>, std::string> fetch_curseforge_files(
    const util::HttpClient& client, std::string_view project_id,
    const storage::InstalledVersion& profile, std::string_view content_type) {
  auto headers = curseforge_headers();
  if (!headers) return std::unexpected(headers.error());
  const auto class_id = curseforge_class_id(content_type);
  if (!class_id) return std::unexpected(std::string(kUnsupportedContentType));
  auto segment = util::url_path_segment(project_id, "project id");
  if (!segment) return std::unexpected(segment.error());
  std::vector<std::pair<std::string, std::string>> q{{"pageSize", "100"},
                                                     {"gameVersion", profile.game_version},
                                                     {"classId", std::to_string(*class_id)}};
  // Differs from the search: modpack files are always narrowed to the loader here, with or without
  // search text. For a "fabric" profile this adds modLoaderType=4.
  if (content_type == "mod" || content_type == "modpack") {
    if (auto loader = curseforge_mod_loader_type(profile.loader_id)) {
      q.emplace_back("modLoaderType", std::to_string(*loader));
    }
  }
  auto answer = fetch_record<CurseForgeFilesResponse>(
      client, get_request(core::curseforge_api_url() + "/v1/mods/" + *segment + "/files?" +
                              util::form_urlencode(q),
                          *headers));
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->data);
}

namespace {
// Turns the API's numbering around so that a greater rank is better: type 1 gets 3, type 3 gets 1,
// and an unknown type ranks below them all.
int release_rank(std::uint8_t t) {
  switch (t) {
    case 1: return 3;
    case 2: return 2;
    case 3: return 1;
    default: return 0;
  }
}
}  // namespace

std::expected<CurseForgeFile, std::string> pick_best_curseforge_file(
    std::vector<CurseForgeFile> files) {
  if (files.empty()) return std::unexpected(std::string(kNoCompatibleBuild));
  std::size_t best = 0;
  for (std::size_t i = 1; i < files.size(); ++i) {
    const int a = release_rank(files[i].release_type);
    const int b = release_rank(files[best].release_type);
    // The release type outweighs the date: an older file of type 1 beats a newer one of type 2.
    // Within a rank the later fileDate wins, and with equal dates the file further down the list,
    // because of >=.
    if (a > b || (a == b && files[i].file_date >= files[best].file_date)) best = i;
  }
  return std::move(files[best]);
}

// CurseForge lists loader and environment names among the game versions. From "1.20.1", "Fabric"
// and "Client" only "1.20.1" is kept.
std::vector<std::string> numeric_game_versions(const std::vector<std::string>& versions) {
  std::vector<std::string> out;
  for (const auto& v : versions) {
    // The test for an empty string has to come before v[0] is read. Only the first character
    // counts, so a snapshot such as "24w10a" is kept as well.
    if (!v.empty() && v[0] >= '0' && v[0] <= '9') out.push_back(v);
  }
  return out;
}

std::string curseforge_download_url(const CurseForgeFile& file) {
  if (file.download_url) return *file.download_url;
  // Without a given URL the path is derived from the file id, split at the thousands: 4567890
  // gives /files/4567/890/. The remainder is not padded, so 4567008 gives /files/4567/8/. The name
  // is encoded because it can contain spaces or a plus sign.
  return core::curseforge_cdn_url() + "/files/" + std::to_string(file.id / 1000) + "/" +
         std::to_string(file.id % 1000) + "/" + util::percent_encode_component(file.file_name);
}

}  // namespace velmora::mods
