// Content search over CurseForge and Modrinth for one profile: query
// variants and slug lookups, hits merged by project, marked with what the
// profile has, and ranked by the launcher's own relevance score.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/installed_versions.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::mods {

struct ContentSearchResult {
  std::string id;
  std::string project_id;
  std::string slug;
  std::string title;
  std::string description;
  std::string author;
  std::optional<std::string> icon_url;
  std::string source;
  std::uint64_t downloads = 0;
  std::uint64_t followers = 0;
  std::vector<std::string> categories;
  std::optional<std::string> latest_game_version;
  bool installed = false;
  std::string content_type;
  bool install_supported = true;
  bool supported_for_profile = true;
  std::optional<std::string> support_message;
};
void write_json(json::Writer& w, const ContentSearchResult& r);
std::string content_search_results_json(const std::vector<ContentSearchResult>& results);

// ---- ranking ----------------------------------------------------------------------------
std::vector<std::string> search_tokens(std::string_view text);
std::string alphanumeric_lower(std::string_view text);
std::string word_slug(std::string_view text);
std::vector<std::string> query_variants(std::string_view query);
std::int64_t relevance_score(std::string_view query, std::string_view title, std::string_view slug,
                             std::string_view author, const std::vector<std::string>& categories);
// Negative: a before b; 0: equal; positive: b before a.
int compare_search_results(std::string_view query, const ContentSearchResult& a,
                           const ContentSearchResult& b);
// Stable sort by compare_search_results (each score computed once).
void sort_search_results(std::string_view query, std::vector<ContentSearchResult>& results);

// ---- the searches ----------------------------------------------------------------------
// The request URLs a CurseForge search sends, in order (without headers).
std::expected<std::vector<std::string>, std::string> curseforge_search_urls(
    const storage::InstalledVersion& profile, std::string_view query,
    std::string_view content_type);
std::vector<std::string> modrinth_search_urls(const storage::InstalledVersion& profile,
                                              std::string_view query,
                                              std::string_view content_type);

std::expected<std::vector<ContentSearchResult>, std::string> search_curseforge(
    const storage::InstalledVersion& profile, std::string_view query,
    std::string_view content_type);
std::expected<std::vector<ContentSearchResult>, std::string> search_modrinth(
    const storage::InstalledVersion& profile, std::string_view query,
    std::string_view content_type);

}  // namespace velmora::mods
