// What to install for a profile folder of another launcher: game version,
// loader and loader build, and a display name, read from the files such
// folders hold (our own portable manifest, CurseForge's manifest.json,
// MultiMC/Prism's mmc-pack.json and instance.cfg) with fallbacks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace velmora::storage {

struct ProfileHints {
  std::optional<std::string> display_name;
  std::optional<std::string> game_version;
  std::optional<std::string> loader_id;
  std::optional<std::string> loader_version;
  bool operator==(const ProfileHints&) const = default;
};

// Every field still none in `hints` takes the one of `more`.
void fill_missing_from(ProfileHints& hints, const ProfileHints& more);

// What to install: the game version with one loader build.
struct ImportRequest {
  std::string game_version;
  std::string loader_id;
  std::string loader_version;
  bool operator==(const ImportRequest&) const = default;
};

struct ResolvedImport {
  std::string display_name;
  ImportRequest request;
};

// One build of a loader as its metadata service lists it.
struct LoaderBuild {
  std::string version;
  bool stable = false;
};
// The builds of a loader for a game version, or the service's error text.
using LoaderBuildLister = std::function<std::expected<std::vector<LoaderBuild>, std::string>(
    const std::string& loader_id, const std::string& game_version)>;

// The largest hint file (velmora-profile.json, manifest.json, mmc-pack.json,
// instance.cfg) that is read.
inline constexpr std::uint64_t kMaxHintFileBytes = 1024 * 1024;

// None when nothing is at the path; the parsed value; or the error text
// ("Could not read {path}: {message}" for text that is not JSON, including
// an object that names one key twice; "Could not read {path}: it is a link,
// and links are not followed." and "Could not read {path}: the file is
// larger than 1 MiB."). Hint files are opened without following links.
std::expected<std::optional<json::Value>, std::string> read_json_file_if_present(
    const std::filesystem::path& path);

std::expected<ProfileHints, std::string> read_portable_manifest_hints(
    const std::filesystem::path& folder);
std::expected<ProfileHints, std::string> read_curseforge_manifest_hints(
    const std::filesystem::path& folder);
std::expected<ProfileHints, std::string> read_mmc_pack_hints(const std::filesystem::path& root);
std::expected<ProfileHints, std::string> read_instance_cfg_hints(const std::filesystem::path& root);

// "forge-47.2.0" -> {"forge", "47.2.0"}; a bare or unknown name: none.
std::optional<std::pair<std::string, std::string>> split_loader_id(std::string_view text);

// Whether any entry of the folder is named "*.jar" (any case).
bool folder_has_jar(const std::filesystem::path& folder);
std::string fallback_loader_id(bool has_jar);

// The first stable build, else the first; "Could not find a {} loader for
// Minecraft {}." when the list is empty.
std::expected<std::string, std::string> choose_loader_build(const LoaderBuildLister& lister,
                                                            const std::string& loader_id,
                                                            const std::string& game_version);

// The root folder's last name, or "Imported Profile".
std::string folder_display_name(const std::filesystem::path& root);

inline constexpr const char* kVersionUndetectedText =
    "Could not detect the Minecraft version. Export from the old client first, or choose a "
    "folder with manifest.json, mmc-pack.json, or instance.cfg.";

std::expected<ResolvedImport, std::string> resolve_import_request(
    const std::filesystem::path& game_folder, const std::filesystem::path& root,
    const LoaderBuildLister& lister);

}  // namespace velmora::storage
