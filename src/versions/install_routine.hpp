// The one routine that turns a resolved install request into an installed,
// registered profile (game files, loader, post-install touches), and the
// preparation around it shared by the version install job and modpack installs.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/status_cell.hpp"
#include "storage/installed_versions.hpp"
#include "transfer/transfer.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "versions/forge_installer.hpp"
#include "versions/install_status.hpp"
#include "versions/mojang_meta.hpp"

namespace velmora::app {
class AppHandle;
}

namespace velmora::versions {

struct VersionInstallContext {
  std::string profile_id;
  std::string display_name;
  const std::filesystem::path& install_dir;
  const InstallProgressSink& progress;
  std::shared_ptr<util::HttpClient> client;
  const MojangVersion& version;
  const versions::InstallRequest& request;
  const DownloadArtifact& client_download;
  // The version document as fetched once for the install plan.
  const json::Value& document;
  const transfer::TransferControl& transfer;
  const core::AppHandle& app;
  // The caller's copy of installed_versions.json; replaced by the store as
  // saved when the profile is registered.
  storage::InstalledVersions& installed_versions;
  // Set once the new entry is saved: from then on the profile exists.
  bool& registered;
  // False when the caller runs the smart optimizer itself once the profile's
  // own content is in place (a modpack, an import).
  bool smart_step = true;
  // False when the caller registers the profile itself once its own content
  // is complete (a modpack): until then the profile is never listed.
  bool register_entry = true;
};

// Installs the game version and loader into the context's install folder and
// registers the profile (under the store's lock) unless the context leaves
// that to the caller. Reports go to the context's sink. `registered` tells
// the caller whether a failure left an entry to take back.
std::expected<storage::InstalledVersion, std::string> install_game_version(
    VersionInstallContext& context);

// The request's game version and (for a loader) loader version as URL path
// segments: util::url_path_segment's refusal ("Invalid game version: \"..\"",
// "Invalid loader version: \"\"") for the first that cannot be one. Checked
// before any request of an install.
std::expected<void, std::string> check_install_request_segments(
    const versions::InstallRequest& request);

// Fabric: <fabric meta>/v2/versions/loader/{gv}/{lv}/profile/json; Quilt:
// <quilt meta>/v3/versions/loader/...; none for other loaders and for texts
// check_install_request_segments refuses. The version texts are
// percent-encoded as path segments.
std::optional<std::string> loader_profile_url(const versions::InstallRequest& request);
// Forge: <forge maven>/net/minecraftforge/forge/{full}/forge-{full}-installer.jar
// (full = lv when it starts with "{gv}-", else "{gv}-{lv}"); NeoForge:
// <neoforge maven>/releases/net/neoforged/neoforge/{lv}/neoforge-{lv}-installer.jar.
// None as above.
std::optional<std::string> loader_installer_url(const versions::InstallRequest& request);

// How an existing registration of the new profile is looked for.
enum class ExistingEntryMatch {
  RequestThenId,  // same game version, loader and loader version; else same id
  IdOnly,
};

// Whether the new profile gets the smart optimizer step here, or from the
// caller once its own content has been moved in.
enum class SmartStep { Run, LeaveToCaller };

// Whether the routine registers the new profile, or the caller does once the
// profile's own content is complete.
enum class Registration { Now, LeaveToCaller };

// A profile the routine installed, and where the files that an unlisted
// folder of its id already held were moved (beside it, never deleted). A
// failure after that move ends its error text with kept_files_text.
struct NewProfile {
  storage::InstalledVersion entry;
  std::optional<std::filesystem::path> kept_files;
};

// The words the install's result adds when earlier files were kept.
std::string kept_files_text(const std::filesystem::path& kept);

// Everything around the routine: cancel and pause checkpoint, manifest
// lookup, version document, duplicate check, clean-up of a stale entry and of
// a folder of the profile's id that no listed profile uses (never one a
// registered profile lives in): the launcher's own leftover of a stopped
// install is removed, a folder holding the player's files is moved aside
// under a new name (see NewProfile). Then the routine and, when it fails, the
// take-back of what it made: its entry (when it got as far as registering)
// and its folder.
std::expected<NewProfile, std::string> install_new_profile(
    const core::AppHandle& app, const versions::InstallRequest& request,
    const std::string& profile_id, const std::string& display_name,
    const transfer::TransferControl& transfer, const InstallProgressSink& progress,
    ExistingEntryMatch match, SmartStep smart = SmartStep::Run,
    Registration registration = Registration::Now);

// The entry of the modpack installs and the profile import: install_new_profile
// with IdOnly, leaving the smart optimizer to the caller (a pack's or an
// import's own mods are not in place yet). A modpack passes LeaveToCaller and
// gets its profile back unregistered. Where an earlier folder's files were
// kept is not handed back here (see install_new_profile).
std::expected<storage::InstalledVersion, std::string> install_pack_game_version(
    const core::AppHandle& app, versions::InstallRequest request, std::string profile_id,
    std::string display_name, core::Flag paused, core::Flag cancelled,
    const InstallProgressSink& progress, Registration registration = Registration::Now);

}  // namespace velmora::versions
