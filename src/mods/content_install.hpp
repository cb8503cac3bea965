// Installing one CurseForge or Modrinth project into a profile with the mods
// it requires, the content download they share, and the shader runtime.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mods/content_state.hpp"
#include "mods/mod_install_status.hpp"
#include "mods/modrinth.hpp"
#include "storage/installed_versions.hpp"
#include "transfer/download.hpp"
#include "transfer/transfer.hpp"
#include "util/http.hpp"

namespace velmora::mods {

struct ContentInstallTarget {
  std::string project_id;
  std::string title;
  std::string description;
  std::string author;
  std::string content_type;
  std::optional<std::string> icon_url;
};

// Digests a content file is checked against while it streams.
struct ContentDigests {
  std::optional<std::string> sha1;
  std::optional<std::string> sha512;
  bool operator==(const ContentDigests&) const = default;
};

// Content files already downloaded and checked against their digests, by
// download address: an install that needs one of them moves it into place
// instead of fetching it again.
struct FetchedContentFile {
  std::filesystem::path file;
  ContentDigests digests;
};
using FetchedContent = std::map<std::string, FetchedContentFile>;

// The download of one content file to `target`, checked against its digests
// while it streams; an existing matching file is kept. Only http and https
// addresses are fetched.
std::expected<transfer::DownloadSpec, std::string> content_download_spec(
    const std::string& url, const std::filesystem::path& target, const ContentDigests& digests);

// Downloads one content file to `target` (temporary "*.part", renamed when
// complete and matching its digests) as content_download_spec describes.
// `report` empty: no reports.
std::expected<void, std::string> download_content_file(
    const util::HttpClient& client, const std::string& url, const std::filesystem::path& target,
    const transfer::TransferControl& control, float start, float end, const std::string& label,
    const transfer::ProgressCallback& report, const ContentDigests& digests = {});

// The Modrinth and CurseForge installers. The request's content type is
// normalised. A failure removes the files this install downloaded and
// leaves content_state.json as it was. `chosen`: the version of the
// request's project its caller already looked up, installed without asking
// Modrinth again (the mods it requires are still resolved). `fetched`: files
// the caller already downloaded; one whose address and digests match a file
// to install is moved into place (a fetched file that cannot be moved is
// downloaded again).
std::expected<InstalledMod, std::string> install_modrinth_content(
    const storage::InstalledVersion& profile, const InstallModRequest& request,
    const transfer::TransferControl& control, const transfer::ProgressCallback& report,
    const ModrinthVersion* chosen = nullptr, const FetchedContent* fetched = nullptr);
std::expected<InstalledMod, std::string> install_curseforge_content(
    const storage::InstalledVersion& profile, const InstallModRequest& request,
    const transfer::TransferControl& control, const transfer::ProgressCallback& report);

// ---- shader runtime ---------------------------------------------------------------------
inline constexpr std::string_view kNoShaderRuntime =
    "This loader does not have a built-in shader runtime installer yet.";
std::expected<std::string, std::string> shader_runtime_project(std::string_view loader_id);
std::expected<ContentInstallTarget, std::string> shader_runtime_target(std::string_view loader_id);
// Makes sure a profile with an enabled shader pack has its runtime mod
// installed and enabled: true when it changed something. `report` hears the
// install's reports (a launch logs its download retries); empty: none.
std::expected<bool, std::string> ensure_shader_runtime(
    const storage::InstalledVersion& profile, const transfer::ProgressCallback& report = {});

}  // namespace velmora::mods
