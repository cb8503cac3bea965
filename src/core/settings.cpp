/*
 * Turns environment variables into service addresses, a client id and the connectivity probe's
 * target list. Every getter reads the environment anew and caches nothing, so a changed variable
 * shows on the next call; no other thread may modify the environment meanwhile. Values are
 * trimmed, and blank ones count as unset. URL getters then strip trailing slashes, while probe
 * targets go through a small host and port parser.
 */
#include "core/settings.hpp"

#include <charconv>
#include <cstdlib>

#include "util/text.hpp"

namespace velmora::core {

namespace {

std::string base_url(const char* name, std::string_view fallback) {
  std::string v = env_setting(name, fallback);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// Splits one trimmed entry into host and port, giving none for a malformed one. The views point
// into `entry`; the result owns its host text.
std::optional<std::pair<std::string, std::uint16_t>> parse_target(std::string_view entry) {
  std::string_view host;
  std::string_view port_text;
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8443" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // `rest` is ":8443".
    host = entry.substr(1, close - 1);
    const auto rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) {
      host = entry;
    } else {
      // First and last colon differ when there are several: "::1" has them at 0 and 1 and is
      // refused, because its port could not be told from the address.
      if (entry.find(':') != colon) return std::nullopt;  // bare IPv6 needs brackets
      host = entry.substr(0, colon);
      port_text = entry.substr(colon + 1);
    }
  }
  if (host.empty()) return std::nullopt;
  // Stays in force when no port is given, including an entry that ends in a bare colon such as
  // "host:".
  std::uint16_t port = 443;
  if (!port_text.empty()) {
    const auto [ptr, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Overflow such as 65536 sets `ec`; "80x" parses as 80 but stops short of the end, which the
    // pointer check catches. Port 0 parses, so it needs its own test.
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port == 0)
      return std::nullopt;
  }
  return std::make_pair(std::string(host), port);
}

}  // namespace

std::string env_setting(const char* name, std::string_view fallback) {
  if (auto v = env_setting_optional(name)) return *v;
  return std::string(fallback);
}

std::optional<std::string> env_setting_optional(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string v = util::trim_unicode(raw);
  if (v.empty()) return std::nullopt;
  return v;
}

std::string microsoft_login_url() {
  return base_url("VELMORA_MICROSOFT_LOGIN_URL", "https://login.live.com");
}
std::string xbox_user_auth_url() {
  return base_url("VELMORA_XBOX_USER_AUTH_URL", "https://user.auth.xboxlive.com");
}
std::string xsts_url() { return base_url("VELMORA_XSTS_URL", "https://xsts.auth.xboxlive.com"); }
std::string minecraft_services_url() {
  return base_url("VELMORA_MINECRAFT_SERVICES_URL", "https://api.minecraftservices.com");
}
std::string mojang_meta_url() {
  return base_url("VELMORA_MOJANG_META_URL", "https://piston-meta.mojang.com");
}
std::string libraries_url() {
  return base_url("VELMORA_LIBRARIES_URL", "https://libraries.minecraft.net");
}
std::string resources_url() {
  return base_url("VELMORA_RESOURCES_URL", "https://resources.download.minecraft.net");
}
std::string fabric_meta_url() {
  return base_url("VELMORA_FABRIC_META_URL", "https://meta.fabricmc.net");
}
std::string quilt_meta_url() {
  return base_url("VELMORA_QUILT_META_URL", "https://meta.quiltmc.org");
}
std::string forge_maven_url() {
  return base_url("VELMORA_FORGE_MAVEN_URL", "https://maven.minecraftforge.net");
}
std::string forge_files_url() {
  return base_url("VELMORA_FORGE_FILES_URL", "https://files.minecraftforge.net");
}
std::string neoforge_maven_url() {
  return base_url("VELMORA_NEOFORGE_MAVEN_URL", "https://maven.neoforged.net");
}
std::string curseforge_api_url() {
  return base_url("VELMORA_CURSEFORGE_API_URL", "https://api.curseforge.com");
}
std::string curseforge_cdn_url() {
  return base_url("VELMORA_CURSEFORGE_CDN_URL", "https://edge.forgecdn.net");
}
// An override replaces the whole value, the "/v2" path included.
std::string modrinth_api_url() {
  return base_url("VELMORA_MODRINTH_API_URL", "https://api.modrinth.com/v2");
}
// The empty fallback is what turns into none. Slashes go before the test, so a value of just "/"
// gives none as well.
std::optional<std::string> capes_url() {
  const std::string v = base_url("VELMORA_CAPES_URL", "");
  if (v.empty()) return std::nullopt;
  return v;
}
std::string tunnel_release_url() {
  return base_url("VELMORA_TUNNEL_RELEASE_URL",
                  "https://github.com/cloudflare/cloudflared/releases/latest/download");
}

std::string microsoft_store_url() {
  return base_url("VELMORA_MICROSOFT_STORE_URL", "https://apps.microsoft.com");
}

std::string microsoft_client_id() { return env_setting("VELMORA_MICROSOFT_CLIENT_ID", ""); }

std::vector<std::pair<std::string, std::uint16_t>> probe_targets() {
  std::vector<std::pair<std::string, std::uint16_t>> out;
  if (auto list = env_setting_optional("VELMORA_PROBE_TARGETS")) {
    // A view into `list`, which lives to the end of this block; each entry is copied out before
    // parsing.
    std::string_view rest = *list;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // With no comma left, the npos count takes the whole remainder, and `rest` then becomes
      // empty and ends the loop.
      const std::string entry = util::trim_unicode(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (entry.empty()) continue;
      // Malformed entries are dropped without a message and the others kept: "a:80, ,b:x" yields
      // only a at port 80.
      if (auto target = parse_target(entry)) out.push_back(std::move(*target));
    }
    // A list without one usable entry falls through to the defaults, so the result is never empty.
    // Order matters, as the probe stops at the first host that answers.
    if (!out.empty()) return out;
  }
  return {{"login.live.com", 443},
          {"piston-meta.mojang.com", 443},
          {"api.modrinth.com", 443},
          {"api.curseforge.com", 443}};
}

}  // namespace velmora::core
