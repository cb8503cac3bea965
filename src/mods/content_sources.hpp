// Content types, content sources and loader names as every content command
// and installer checks and names them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mods {

inline constexpr std::string_view kUnsupportedContentType = "Unsupported content type.";
inline constexpr std::string_view kCurseForgeNotConfigured =
    "CurseForge is not configured for this launcher build.";
inline constexpr std::string_view kSourceNotAvailable = "This content source is not available yet.";

// Trimmed, ASCII lower case, one of "mod", "shader", "resourcepack", "modpack".
std::expected<std::string, std::string> parse_content_type(std::string_view text);

// "modrinth" always; "curseforge" only with an API key (ASCII case ignored,
// not trimmed).
std::expected<void, std::string> check_content_source(std::string_view source);

std::string loader_display_name(std::string_view loader_id);
bool is_modded_loader(std::string_view loader_id);
inline std::string default_content_type() { return "mod"; }

// The loader tags of a CurseForge file's game versions, lower-cased.
std::vector<std::string> curseforge_file_loaders(const std::vector<std::string>& game_versions);

// The CurseForge API key from VELMORA_CURSEFORGE_API_KEY (read anew every
// call, trimmed; blank is none). The program carries no key of its own.
std::optional<std::string> curseforge_api_key();

}  // namespace velmora::mods
