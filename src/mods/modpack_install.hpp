// Modpacks: a CurseForge pack file or a Modrinth .mrpack becomes a new,
// complete profile of its own. The game version and loader are installed by
// the version installer, reached through a slot the application fills.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "mods/content_state.hpp"
#include "mods/curseforge.hpp"
#include "mods/mod_install_status.hpp"
#include "mods/modrinth.hpp"
#include "storage/installed_versions.hpp"
#include "transfer/transfer.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::mods {

// ---- records of the pack archives ----------------------------------------------------

struct CurseForgeManifestLoader {
  std::string id;
  bool primary = false;
};
struct CurseForgeManifestMinecraft {
  std::string version;
  std::vector<CurseForgeManifestLoader> mod_loaders;
};
struct CurseForgeManifestFile {
  std::uint64_t project_id = 0;  // 0 when the entry names none
  std::uint64_t file_id = 0;
  bool required = false;
};
struct CurseForgeManifest {
  CurseForgeManifestMinecraft minecraft;
  std::string name;
  std::string version;
  std::string author;
  std::vector<CurseForgeManifestFile> files;
  std::optional<std::string> overrides;
};
json::Result decode(const json::Value& v, CurseForgeManifestLoader& out);
json::Result decode(const json::Value& v, CurseForgeManifestMinecraft& out);
// Real packs name the id "fileID"; "fileId" is read too. Both in one entry
// is "duplicate field `fileID`", neither "missing field `fileID`".
json::Result decode(const json::Value& v, CurseForgeManifestFile& out);
json::Result decode(const json::Value& v, CurseForgeManifest& out);

struct ModrinthPackEnv {
  std::optional<std::string> client;
};
struct ModrinthPackHashes {
  std::optional<std::string> sha1;
  std::optional<std::string> sha512;
};
struct ModrinthPackFile {
  std::string path;
  std::optional<ModrinthPackEnv> env;
  std::vector<std::string> downloads;
  ModrinthPackHashes hashes;
};
struct ModrinthPackIndex {
  std::vector<ModrinthPackFile> files;
  std::map<std::string, std::string> dependencies;
  std::optional<std::string> name;
};
json::Result decode(const json::Value& v, ModrinthPackEnv& out);
json::Result decode(const json::Value& v, ModrinthPackHashes& out);
json::Result decode(const json::Value& v, ModrinthPackFile& out);
json::Result decode(const json::Value& v, ModrinthPackIndex& out);

// Loader id (lower case) and version of a manifest: the first primary entry,
// else the first; none when the list is empty or the id has no "-".
std::optional<std::pair<std::string, std::string>> curseforge_pack_loader(
    const CurseForgeManifest& manifest);

// The files a client needs: every entry except env.client == "unsupported".
std::vector<ModrinthPackFile> modrinth_client_files(const ModrinthPackIndex& index);

// The folder of the game directory a CurseForge pack file belongs in, judged
// from the downloaded file: "mods" for a jar, "shaderpacks" for a zip with a
// shaders/ folder, "resourcepacks" for any other zip.
std::string pack_file_folder(const std::filesystem::path& downloaded, std::string_view file_name);

// POST /v1/mods/files in pieces of 50, then the required mods of those files.
std::expected<std::vector<CurseForgeFile>, std::string> resolve_curseforge_pack_files(
    const util::HttpClient& client, const storage::InstalledVersion& profile,
    const std::vector<CurseForgeManifestFile>& entries);

// ---- the version installer's hand-off -------------------------------------------------

struct PackGameVersion {
  std::string game_version;
  std::string loader_id;
  std::string loader_version;
};

// Installs a game version and loader as a new profile, left unregistered (the
// pack registers it once complete) and taken back whole when it fails; the
// version installer's reports arrive as ProgressUpdates with the progress of
// its own 0..1 scale.
using PackVersionInstaller = std::function<std::expected<storage::InstalledVersion, std::string>(
    const core::AppHandle& app, const PackGameVersion& request, const std::string& profile_id,
    const std::string& display_name, const transfer::TransferControl& control,
    const transfer::ProgressCallback& report)>;
void set_pack_version_installer(PackVersionInstaller installer);

// The progress mappings of the version install inside a pack install.
transfer::ProgressUpdate curseforge_pack_version_progress(transfer::ProgressUpdate update);
transfer::ProgressUpdate modrinth_pack_version_progress(transfer::ProgressUpdate update);

// ---- the installs ---------------------------------------------------------------------

inline constexpr std::string_view kPackLoaderUnsupported =
    "This modpack loader is not supported by the launcher.";
inline constexpr std::string_view kPackAlreadyInstalled = "This modpack is already installed.";
inline constexpr std::string_view kPackMissingMinecraft =
    "This modpack is missing its Minecraft dependency.";

// The modpack hand-off of the content installs: picks the pack's file for
// the starting profile, prepares a private work folder, runs the pack
// install and, whatever happens, removes the work folder and a half-built
// profile.
std::expected<InstalledMod, std::string> install_modpack_content(
    const core::AppHandle& app, const storage::InstalledVersion& profile,
    const InstallModRequest& request, const transfer::TransferControl& control,
    const transfer::ProgressCallback& report);

std::expected<InstalledMod, std::string> install_curseforge_modpack(
    const transfer::ProgressCallback& report, const util::HttpClient& client,
    const CurseForgeFile& file, const std::filesystem::path& archive,
    const transfer::TransferControl& control, const std::filesystem::path& extract_dir,
    const storage::InstalledVersion& profile, const InstallModRequest& request,
    const core::AppHandle& app, std::optional<std::string>& created_profile_id);

std::expected<InstalledMod, std::string> install_modrinth_modpack(
    const transfer::ProgressCallback& report, const util::HttpClient& client,
    const ModrinthFile& file, const std::filesystem::path& archive,
    const transfer::TransferControl& control, const std::filesystem::path& extract_dir,
    const storage::InstalledVersion& profile, const InstallModRequest& request,
    const ModrinthVersion& version, const core::AppHandle& app,
    std::optional<std::string>& created_profile_id);

}  // namespace velmora::mods
