/*
 * Builds the result list of a content search for one profile: it sends a store several forms of
 * the query, merges the answers by project, checks and marks each hit for the profile, and ranks
 * what is left. search_curseforge and search_modrinth pass their own fetch and modpack check to
 * search_store, which runs the steps in a fixed order. The first step that fails ends the search
 * with its error, so a partial list is not returned. The word helpers feed both the request texts
 * and the relevance score, so a change to how they split words alters what is asked as well as how
 * it is ordered.
 */
#include "mods/content_search.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "core/network.hpp"
#include "core/settings.hpp"
#include "mods/api_fetch.hpp"
#include "mods/content_state.hpp"
#include "mods/curseforge.hpp"
#include "mods/modpack_compat.hpp"
#include "mods/modpack_files.hpp"
#include "mods/modrinth.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"

namespace velmora::mods {

namespace {

// Independent of the locale. The bytes of a multi-byte UTF-8 character lie outside all three
// ranges, so search_tokens treats them as separators.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

void write_json(json::Writer& w, const ContentSearchResult& r) {
  w.begin_object();
  w.field("id", r.id);
  w.field("project_id", r.project_id);
  w.field("slug", r.slug);
  w.field("title", r.title);
  w.field("description", r.description);
  w.field("author", r.author);
  w.field("icon_url", r.icon_url);
  w.field("source", r.source);
  w.field("downloads", r.downloads);
  w.field("followers", r.followers);
  w.key("categories").begin_array();
  for (const auto& c : r.categories) w.value(c);
  w.end_array();
  w.field("latest_game_version", r.latest_game_version);
  w.field("installed", r.installed);
  w.field("content_type", r.content_type);
  w.field("install_supported", r.install_supported);
  w.field("supported_for_profile", r.supported_for_profile);
  w.field("support_message", r.support_message);
  w.end_object();
}

std::string content_search_results_json(const std::vector<ContentSearchResult>& results) {
  json::Writer w;
  w.begin_array();
  for (const auto& r : results) write_json(w, r);
  w.end_array();
  return w.take();
}

// Splits at everything but ASCII letters and digits: "Sodium-Extra 2" gives sodium, extra and 2.
// An accented letter splits a word too, and a text without ASCII letters or digits gives no
// tokens, which callers must allow for.
std::vector<std::string> search_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (is_ascii_alnum(c)) {
      cur.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it has to be emptied before the next word
      // is collected.
      cur.clear();
    }
  }
  // The last word has no separator after it to push it out.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Joins the tokens without a gap, so "Just Enough Items" and "just-enough-items" both become
// "justenoughitems" and compare equal.
std::string alphanumeric_lower(std::string_view text) {
  std::string out;
  for (const auto& t : search_tokens(text)) out += t;
  return out;
}

std::string word_slug(std::string_view text) {
  std::string out;
  for (const auto& t : search_tokens(text)) {
    // Hyphens go only between tokens, so leading or trailing punctuation leaves none: "(Just
    // Enough) Items!" gives "just-enough-items".
    if (!out.empty()) out.push_back('-');
    out += t;
  }
  return out;
}

// The trimmed query, plus its joined form when that differs by more than case: "Sodium" stays
// alone, while "Just Enough Items" also gives "justenoughitems". Blank text gives no variants at
// all.
std::vector<std::string> query_variants(std::string_view query) {
  const std::string trimmed = util::trim_unicode(query);
  if (trimmed.empty()) return {};
  std::vector<std::string> out{trimmed};
  const std::string c = alphanumeric_lower(trimmed);
  if (!c.empty() && c != util::lower_ascii(trimmed)) {
    out.push_back(c);
    // Byte order decides which variant is asked first, so the typed text need not lead: "a_1"
    // comes after "a1". The order matters because MergedHits keeps a project where it first turns
    // up.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

// The bonuses add up, so an exact match also earns the prefix and substring ones below it. For
// "jei", the slug "jei" earns 923000 and the title "Just Enough Items (JEI)" another 80000: 34000
// and 22000 for containing it, 4000 for the token and 20000 for all tokens.
std::int64_t relevance_score(std::string_view query, std::string_view title, std::string_view slug,
                             std::string_view author, const std::vector<std::string>& categories) {
  const std::string trimmed = util::trim_unicode(query);
  // Every string starts with and contains an empty one, so a blank query would otherwise collect
  // bonuses on every result.
  if (trimmed.empty()) return 0;
  const std::string Q = util::lower_ascii(trimmed);
  const std::string QA = alphanumeric_lower(trimmed);
  const std::string QS = word_slug(trimmed);
  const auto T = search_tokens(trimmed);
  const std::string t = util::lower_ascii(title);
  const std::string s = util::lower_ascii(slug);
  const std::string a = util::lower_ascii(author);
  std::string g;
  for (std::size_t i = 0; i < categories.size(); ++i) {
    // Tokens hold no space, so this one stops a token from matching across the end of one category
    // and the start of the next.
    if (i) g.push_back(' ');
    g += util::lower_ascii(categories[i]);
  }
  const std::string tA = alphanumeric_lower(title);
  const std::string sA = alphanumeric_lower(slug);

  std::int64_t score = 0;
  // A query without ASCII letters or digits leaves QA and QS empty, and an empty text would match
  // every title and slug. Q needs no such guard, since the trimmed query is not empty here.
  const bool qa = !QA.empty(), qs = !QS.empty();
  if (qa && sA == QA) score += 210000;
  if (qa && tA == QA) score += 190000;
  if (qs && s == QS) score += 185000;
  if (s == Q) score += 180000;
  if (t == Q) score += 170000;
  if (qa && sA.starts_with(QA)) score += 95000;
  if (qs && s.starts_with(QS)) score += 88000;
  if (qa && tA.starts_with(QA)) score += 82000;
  if (s.starts_with(Q)) score += 72000;
  if (t.starts_with(Q)) score += 62000;
  if (qa && contains(sA, QA)) score += 38000;
  if (qa && contains(tA, QA)) score += 34000;
  if (contains(s, Q)) score += 26000;
  if (contains(t, Q)) score += 22000;
  // Without tokens the three flags would stay true and give every result 47000 points.
  if (!T.empty()) {
    bool all_s = true, all_t = true, all_a = true;
    for (const auto& tok : T) {
      const bool in_t = contains(t, tok), in_s = contains(s, tok), in_a = contains(a, tok);
      if (in_t) score += 4000;
      if (in_s) score += 5000;
      if (in_a) score += 800;
      if (contains(g, tok)) score += 500;
      all_s = all_s && in_s;
      all_t = all_t && in_t;
      all_a = all_a && in_a;
    }
    if (all_s) score += 24000;
    if (all_t) score += 20000;
    if (all_a) score += 3000;
  }
  return score;
}

namespace {

// Breaks ties between equal scores: supported first, then installed, more downloads, more
// followers, and the title without regard to ASCII case. A 0 leaves the order to the caller, and
// the stable sort then keeps the store's.
int compare_after_score(const ContentSearchResult& a, const ContentSearchResult& b) {
  if (a.supported_for_profile != b.supported_for_profile) return a.supported_for_profile ? -1 : 1;
  if (a.installed != b.installed) return a.installed ? -1 : 1;
  if (a.downloads != b.downloads) return a.downloads > b.downloads ? -1 : 1;
  if (a.followers != b.followers) return a.followers > b.followers ? -1 : 1;
  const std::string ta = util::lower_ascii(a.title), tb = util::lower_ascii(b.title);
  if (ta != tb) return ta < tb ? -1 : 1;
  return 0;
}

// The description takes no part in the score, and downloads count only as a tie-break.
std::int64_t score_of(std::string_view query, const ContentSearchResult& r) {
  return relevance_score(query, r.title, r.slug, r.author, r.categories);
}

}  // namespace

int compare_search_results(std::string_view query, const ContentSearchResult& a,
                           const ContentSearchResult& b) {
  // Scores both results on each call. sort_search_results applies the same order to stored scores,
  // so the two must be changed together.
  const auto sa = score_of(query, a), sb = score_of(query, b);
  if (sa != sb) return sa > sb ? -1 : 1;
  return compare_after_score(a, b);
}

void sort_search_results(std::string_view query, std::vector<ContentSearchResult>& results) {
  std::vector<std::pair<std::int64_t, ContentSearchResult>> keyed;
  keyed.reserve(results.size());
  // std::move is only a cast here: r is emptied inside emplace_back, after score_of has already
  // read it.
  for (auto& r : results) keyed.emplace_back(score_of(query, r), std::move(r));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return compare_after_score(a.second, b.second) < 0;
  });
  // What is left in the list are moved-from results, dropped before the sorted ones go back in.
  results.clear();
  for (auto& [score, r] : keyed) results.push_back(std::move(r));
}

namespace {

// The data folder a profile belongs to: minecraft/versions/<id> lies in it.
std::filesystem::path data_dir_of(const storage::InstalledVersion& profile) {
  // For D/minecraft/versions/abc this is D/minecraft/versions, and two levels further up lies D. A
  // profile kept anywhere else falls back to the platform's data folder.
  const std::filesystem::path root = std::filesystem::path(profile.install_dir).parent_path();
  if (root.filename() == "versions" && root.parent_path().filename() == "minecraft") {
    return root.parent_path().parent_path();
  }
  return platform::data_dir();
}

// The ids that search_store looks each result's project_id up in. Several entries of one project
// collapse into one id, and a failed lookup is an error rather than an empty set.
std::expected<std::set<std::string>, std::string> installed_set(
    const storage::InstalledVersion& profile, std::string_view content_type) {
  std::set<std::string> ids;
  // Installed modpacks are profiles of their own, each with its modpack-meta.json.
  if (content_type == "modpack") return installed_modpacks_by_project(data_dir_of(profile));
  auto entries = sync_profile_content(profile.install_dir, content_type);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) ids.insert(e.project_id);
  return ids;
}

std::optional<std::string> latest_numeric_version(const CurseForgeProject& p) {
  std::optional<std::string> best;
  for (const auto& f : p.latest_files) {
    for (const auto& v : f.game_versions) {
      // The list can hold loader names such as "Fabric" beside game versions; a leading digit
      // tells them apart. If no entry has one, the result stays empty.
      if (v.empty() || v[0] < '0' || v[0] > '9') continue;
      if (!best || v > *best) best = v;
    }
  }
  return best;
}

}  // namespace

// Text searches come first, then slug lookups. "Just Enough Items" asks for that text and
// "justenoughitems", then for the slugs "just-enough-items" and "justenoughitems".
std::expected<std::vector<std::string>, std::string> curseforge_search_urls(
    const storage::InstalledVersion& profile, std::string_view query,
    std::string_view content_type) {
  std::vector<std::string> urls;
  std::set<std::string> seen;
  auto add = [&](std::string_view text,
                 std::optional<std::string> slug) -> std::expected<void, std::string> {
    auto url = curseforge_search_url(profile, text, content_type, slug);
    if (!url) return std::unexpected(url.error());
    // The joined slug comes up more than once in the loop below; a URL already listed is skipped
    // so that no request is sent twice.
    if (seen.insert(*url).second) urls.push_back(*url);
    return {};
  };
  const std::string trimmed = util::trim_unicode(query);
  if (trimmed.empty()) {
    // A blank query still needs one request, with neither text nor slug.
    if (auto r = add("", std::nullopt); !r) return std::unexpected(r.error());
    return urls;
  }
  for (const auto& v : query_variants(trimmed)) {
    if (auto r = add(v, std::nullopt); !r) return std::unexpected(r.error());
  }
  std::vector<std::string> candidates;
  if (auto s = word_slug(trimmed); !s.empty()) candidates.push_back(s);
  if (auto a = alphanumeric_lower(trimmed); !a.empty()) candidates.push_back(a);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const auto& c : candidates) {
    if (auto r = add("", c); !r) return std::unexpected(r.error());
    if (auto a = alphanumeric_lower(c); !a.empty()) {
      if (auto r = add("", a); !r) return std::unexpected(r.error());
    }
  }
  return urls;
}

std::vector<std::string> modrinth_search_urls(const storage::InstalledVersion& profile,
                                              std::string_view query,
                                              std::string_view content_type) {
  std::vector<std::string> variants;
  // query_variants gives nothing for a blank query, so one empty text is put in; otherwise no
  // request would be sent.
  if (util::trim_unicode(query).empty())
    variants.push_back("");
  else
    variants = query_variants(query);
  // Modrinth requires every inner list of the facets to match. A Fabric mod search for 1.20.1
  // sends [["project_type:mod"],["versions:1.20.1"],["categories:fabric"]]. A modpack gets neither
  // the version nor the loader filter; search_store checks it afterwards.
  std::string facets =
      "[" + std::string("[") + json::quote("project_type:" + std::string(content_type)) + "]";
  if (content_type == "mod" || content_type == "shader" || content_type == "resourcepack") {
    facets += ",[" + json::quote("versions:" + profile.game_version) + "]";
  }
  if (content_type == "mod") facets += ",[" + json::quote("categories:" + profile.loader_id) + "]";
  facets += "]";
  std::vector<std::string> urls;
  for (const auto& v : variants) {
    const std::string text = util::trim_unicode(v);
    urls.push_back(core::modrinth_api_url() + "/search?" +
                   util::form_urlencode({{"query", text},
                                         {"index", text.empty() ? "downloads" : "relevance"},
                                         {"limit", content_type == "modpack" ? "48" : "24"},
                                         {"facets", facets}}));
  }
  return urls;
}

namespace {

// The store's own fields of a result.
ContentSearchResult search_result(const CurseForgeProject& p) {
  ContentSearchResult r;
  r.id = std::to_string(p.id);
  // The number as text, because the installed ids it is compared with are strings.
  r.project_id = r.id;
  r.slug = p.slug;
  r.title = p.name;
  r.description = p.summary;
  // front() on an empty list is undefined, hence the check first.
  r.author = p.authors.empty() ? "Unknown" : p.authors.front().name;
  if (p.logo) r.icon_url = p.logo->thumbnail_url;
  r.source = "curseforge";
  r.downloads = p.download_count;
  // With followers equal throughout, the tie-break between CurseForge results goes from downloads
  // straight to the title.
  r.followers = 0;
  for (const auto& c : p.categories) r.categories.push_back(c.name);
  r.latest_game_version = latest_numeric_version(p);
  return r;
}

// Like the CurseForge overload, this leaves the installed mark, content type and support fields at
// their defaults; search_store fills them in.
ContentSearchResult search_result(const ModrinthSearchHit& h) {
  ContentSearchResult r;
  r.id = h.project_id;
  r.project_id = h.project_id;
  r.slug = h.slug;
  r.title = h.title;
  r.description = h.description;
  r.author = h.author;
  r.icon_url = h.icon_url;
  r.source = "modrinth";
  r.downloads = h.downloads;
  r.followers = h.follows;
  r.categories = h.categories;
  r.latest_game_version = h.latest_version;
  return r;
}

// The store's answers to every search request, merged by project: a
// project's first answer kept, in the order the store gave them (for a blank
// query that order, by downloads, is the only one the list gets).
template <class Hit, class Key>
struct MergedHits {
  std::vector<Hit> hits;
  std::set<Key> seen;
  // Answers A, B and then B, C give A, B, C. The key is taken before the hit is moved, and the
  // answer is used up by the call.
  void add(std::vector<Hit>& answer, Key (*key)(const Hit&)) {
    for (auto& h : answer) {
      if (seen.insert(key(h)).second) hits.push_back(std::move(h));
    }
  }
};

std::uint64_t curseforge_key(const CurseForgeProject& p) { return p.id; }
std::string modrinth_key(const ModrinthSearchHit& h) { return h.project_id; }

std::expected<std::vector<CurseForgeProject>, std::string> curseforge_hits(
    const util::HttpClient& client, const storage::InstalledVersion& profile,
    std::string_view query, std::string_view content_type) {
  // Fetched before the loop, so missing headers end the search before a request goes out.
  auto headers = curseforge_headers();
  if (!headers) return std::unexpected(headers.error());
  auto urls = curseforge_search_urls(profile, query, content_type);
  if (!urls) return std::unexpected(urls.error());
  MergedHits<CurseForgeProject, std::uint64_t> merged;
  for (const auto& url : *urls) {
    auto answer = fetch_record<CurseForgeProjectsResponse>(client, get_request(url, *headers));
    // One failed request gives up the whole search, even when earlier ones were answered.
    if (!answer) return std::unexpected(answer.error());
    merged.add(answer->data, curseforge_key);
  }
  // A member of a local is not moved by a plain return, so without std::move the whole list would
  // be copied.
  return std::move(merged.hits);
}

std::expected<std::vector<ModrinthSearchHit>, std::string> modrinth_hits(
    const util::HttpClient& client, const storage::InstalledVersion& profile,
    std::string_view query, std::string_view content_type) {
  MergedHits<ModrinthSearchHit, std::string> merged;
  for (const auto& url : modrinth_search_urls(profile, query, content_type)) {
    auto answer = fetch_record<ModrinthSearchResponse>(client, get_request(url));
    if (!answer) return std::unexpected(answer.error());
    merged.add(answer->hits, modrinth_key);
  }
  return std::move(merged.hits);
}

// What both searches share around the store's own hits: the installed set,
// then the modpack check and filter, the installed mark and, for a query,
// the ranking.
template <class Hits, class Check>
std::expected<std::vector<ContentSearchResult>, std::string> search_store(
    const storage::InstalledVersion& profile, std::string_view query, std::string_view content_type,
    Hits hits, Check check_compat) {
  // Read before the client is made, so a local failure is reported without asking the store.
  auto installed = installed_set(profile, content_type);
  if (!installed) return std::unexpected(installed.error());
  auto client = core::content_http_client();
  if (!client) return std::unexpected(client.error());
  auto merged = hits(**client, profile, query, content_type);
  if (!merged) return std::unexpected(merged.error());
  std::vector<ContentSearchResult> results;
  for (const auto& hit : *merged) {
    // No message means the hit suits the profile. A hit with one may still be kept, and then
    // carries the message as its support note.
    const auto message = check_compat(content_type, profile, hit);
    if (!keep_search_result(content_type, message, query)) continue;
    ContentSearchResult r = search_result(hit);
    r.supported_for_profile = !message;
    r.support_message = message;
    r.installed = installed->contains(r.project_id);
    r.content_type = std::string(content_type);
    results.push_back(std::move(r));
  }
  // Every score is 0 for a blank query, so sorting would only pull supported and installed results
  // ahead and upset the store's order.
  if (!util::trim_unicode(query).empty() && results.size() > 1) sort_search_results(query, results);
  return results;
}

}  // namespace

std::expected<std::vector<ContentSearchResult>, std::string> search_curseforge(
    const storage::InstalledVersion& profile, std::string_view query,
    std::string_view content_type) {
  // The hit type that the fetch function returns picks the search_result overload in search_store,
  // so fetch and check must belong to the same store.
  return search_store(profile, query, content_type, curseforge_hits,
                      check_curseforge_modpack_compat);
}

std::expected<std::vector<ContentSearchResult>, std::string> search_modrinth(
    const storage::InstalledVersion& profile, std::string_view query,
    std::string_view content_type) {
  return search_store(profile, query, content_type, modrinth_hits, check_modrinth_modpack_compat);
}

}  // namespace velmora::mods
