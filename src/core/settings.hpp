// Base URLs of the outside services and other environment settings. Every
// host is a setting so that tests (and deployments) can point it elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::core {

// The trimmed value of an environment variable when it is set and not blank,
// else `fallback`.
std::string env_setting(const char* name, std::string_view fallback);
// The trimmed value when set and not blank, else none.
std::optional<std::string> env_setting_optional(const char* name);

// Service base URLs, without a trailing "/".
std::string microsoft_login_url();       // VELMORA_MICROSOFT_LOGIN_URL
std::string xbox_user_auth_url();        // VELMORA_XBOX_USER_AUTH_URL
std::string xsts_url();                  // VELMORA_XSTS_URL
std::string minecraft_services_url();    // VELMORA_MINECRAFT_SERVICES_URL
std::string mojang_meta_url();           // VELMORA_MOJANG_META_URL
std::string libraries_url();             // VELMORA_LIBRARIES_URL
std::string resources_url();             // VELMORA_RESOURCES_URL
std::string fabric_meta_url();           // VELMORA_FABRIC_META_URL
std::string quilt_meta_url();            // VELMORA_QUILT_META_URL
std::string forge_maven_url();           // VELMORA_FORGE_MAVEN_URL
std::string forge_files_url();           // VELMORA_FORGE_FILES_URL
std::string neoforge_maven_url();        // VELMORA_NEOFORGE_MAVEN_URL
std::string curseforge_api_url();        // VELMORA_CURSEFORGE_API_URL
std::string curseforge_cdn_url();        // VELMORA_CURSEFORGE_CDN_URL
std::string modrinth_api_url();          // VELMORA_MODRINTH_API_URL
std::optional<std::string> capes_url();  // VELMORA_CAPES_URL; none = feature off
std::string tunnel_release_url();        // VELMORA_TUNNEL_RELEASE_URL
std::string microsoft_store_url();       // VELMORA_MICROSOFT_STORE_URL (the Store's web pages)

// The Microsoft application's OAuth client id (VELMORA_MICROSOFT_CLIENT_ID).
// No default: a deployment registers its own application with the loopback
// redirect. Empty when unset.
std::string microsoft_client_id();

// Connectivity probe endpoints in order: VELMORA_PROBE_TARGETS as
// comma-separated host:port ("[v6]:port" for IPv6 literals; a missing port is
// 443), else the sign-in, launcher metadata, Modrinth and CurseForge hosts at
// port 443.
std::vector<std::pair<std::string, std::uint16_t>> probe_targets();

}  // namespace velmora::core
