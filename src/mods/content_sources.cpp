/*
 * Checks and normalises the names of content types, stores and loaders, and refuses unknown types
 * and stores with a fixed message. CurseForge is accepted only while its API key is set in the
 * environment, which is read again on each check.
 */
#include "mods/content_sources.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace velmora::mods {

// Callers should go on with the returned text, not their own: " Shader " comes back as "shader".
std::expected<std::string, std::string> parse_content_type(std::string_view text) {
  std::string t = util::lower_ascii(util::trim_unicode(text));
  if (t == "mod" || t == "shader" || t == "resourcepack" || t == "modpack") return t;
  return std::unexpected(std::string(kUnsupportedContentType));
}

std::expected<void, std::string> check_content_source(std::string_view source) {
  if (util::equals_ascii_ignore_case(source, "modrinth")) return {};
  if (util::equals_ascii_ignore_case(source, "curseforge")) {
    if (curseforge_api_key()) return {};
    return std::unexpected(std::string(kCurseForgeNotConfigured));
  }
  return std::unexpected(std::string(kSourceNotAvailable));
}

std::string loader_display_name(std::string_view id) {
  if (id == "fabric") return "Fabric";
  if (id == "forge") return "Forge";
  if (id == "neoforge") return "NeoForge";
  if (id == "quilt") return "Quilt";
  if (id == "vanilla") return "Vanilla";
  // An unknown id is shown as it stands.
  return std::string(id);
}

bool is_modded_loader(std::string_view id) {
  return id == "fabric" || id == "forge" || id == "neoforge" || id == "quilt";
}

// Matches the exact spelling and keeps the order: "1.20.1", "Forge", "Fabric" gives forge, fabric.
// An empty result means the file names none of the four.
std::vector<std::string> curseforge_file_loaders(const std::vector<std::string>& game_versions) {
  std::vector<std::string> out;
  for (const auto& v : game_versions) {
    if (v == "Forge" || v == "Quilt" || v == "NeoForge" || v == "Fabric") {
      out.push_back(util::lower_ascii(v));
    }
  }
  return out;
}

std::optional<std::string> curseforge_api_key() {
  const char* raw = std::getenv("VELMORA_CURSEFORGE_API_KEY");
  if (raw == nullptr || !util::is_valid_utf8(raw)) return std::nullopt;
  std::string key = util::trim_unicode(raw);
  // A variable holding only blanks counts as not set.
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace velmora::mods
