// Plain-text helpers for loader version lists: maven-metadata.xml version
// elements and the game version a Forge/NeoForge build number belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::versions {

// The trimmed, non-empty values of every "<version>...</version>" pair, in
// document order, repeats kept. No XML reader: other elements are ignored and
// an unclosed element ends the list.
std::vector<std::string> maven_metadata_versions(std::string_view text);

// "1.20.1-47.1.106" -> "1.20.1" (text before the first '-' of a "1." build);
// "20.4.237" -> "1.20.4" (NeoForge major.minor); nothing when the text has no
// game version in it.
std::optional<std::string> loader_version_game_version(std::string_view version);

// The list without repeats; the first occurrence stays in place.
std::vector<std::string> dedup_strings(const std::vector<std::string>& texts);

// A build counts as stable unless it says "beta" or "alpha" (case-sensitive).
bool is_stable_build_text(std::string_view version);

}  // namespace velmora::versions
