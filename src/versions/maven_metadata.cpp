/*
 * Pulls version strings out of Maven metadata text and offers small helpers to sort through them
 * by game version, repetition and stability. It searches for literal tags and does not parse XML.
 */
#include "versions/maven_metadata.hpp"

#include <set>

#include "util/text.hpp"

namespace velmora::versions {

std::vector<std::string> maven_metadata_versions(std::string_view text) {
  static constexpr std::string_view kOpen = "<version>";
  static constexpr std::string_view kClose = "</version>";
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto open = text.find(kOpen, at);
    if (open == std::string_view::npos) break;
    const auto value_start = open + kOpen.size();
    const auto close = text.find(kClose, value_start);
    // An unclosed tag ends the scan, and the versions found before it are still returned.
    if (close == std::string_view::npos) break;
    auto value = util::trim_unicode(text.substr(value_start, close - value_start));
    if (!value.empty()) out.push_back(std::move(value));
    at = close + kClose.size();
  }
  return out;
}

// Text starting with "1." yields what precedes the first dash: "1.20.1-47.2.0" gives "1.20.1".
// Otherwise the first two numbers get a "1." prefix: "20.4.237" gives "1.20.4". Without the needed
// dash or dot there is no result.
std::optional<std::string> loader_version_game_version(std::string_view version) {
  if (version.size() >= 2 && version.starts_with("1.")) {
    const auto dash = version.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return std::string(version.substr(0, dash));
  }
  const auto dot = version.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto major = version.substr(0, dot);
  const auto rest = version.substr(dot + 1);
  const auto minor = rest.substr(0, rest.find('.'));
  return "1." + std::string(major) + "." + std::string(minor);
}

// Keeps the first occurrence of each text in input order; the set only tracks what was seen.
std::vector<std::string> dedup_strings(const std::vector<std::string>& texts) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

bool is_stable_build_text(std::string_view version) {
  return version.find("beta") == std::string_view::npos &&
         version.find("alpha") == std::string_view::npos;
}

}  // namespace velmora::versions
