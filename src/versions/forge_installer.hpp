// Forge and NeoForge installers: the headless installer run on a Java runtime
// (managed first, then the system's), the legacy Forge install that reads the
// installer archive itself, the search for the loader's version JSON, and the
// checksum check of a downloaded installer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/status_cell.hpp"
#include "transfer/transfer.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "versions/install_status.hpp"

namespace velmora::app {
class AppHandle;
}

namespace velmora::versions {

// Where an installer's status reports go; called on the installing thread.
using InstallProgressSink = std::function<void(versions::InstallStatus)>;

// How long one installer process may run before it is ended.
inline constexpr std::chrono::minutes kInstallerTimeLimit{20};

// Installs the loader of `request` ("forge" or "neoforge") from
// `installer_jar` into `install_dir`; succeeds once the loader's version JSON
// exists. A cancel ends a running installer process and gives the marker.
std::expected<void, std::string> run_loader_installer(
    const std::shared_ptr<util::HttpClient>& client, const core::AppHandle& app,
    const versions::InstallRequest& request, const std::filesystem::path& install_dir,
    const std::filesystem::path& installer_jar, const json::Value& version_json,
    const transfer::TransferControl& transfer, const std::string& profile_id,
    const std::string& display_name, const InstallProgressSink& progress);

// ---- the loader's version JSON --------------------------------------------------------

// <install_dir>/versions/<id>/<id>.json for each candidate id, in order.
std::vector<std::filesystem::path> loader_version_json_candidates(
    const std::filesystem::path& install_dir, std::string_view loader_id,
    std::string_view game_version, std::string_view loader_version);
// The first existing candidate, or "Version metadata for {} was not found.".
std::expected<std::filesystem::path, std::string> find_loader_version_json(
    const std::filesystem::path& install_dir, std::string_view loader_id,
    std::string_view game_version, std::string_view loader_version);
// Up to `passes` looks, `interval` apart; the cancel marker when cancelled,
// "{} installer finished, but the launch metadata was not created." after the
// last pass.
std::expected<std::filesystem::path, std::string> wait_for_loader_version_json(
    const std::filesystem::path& install_dir, const versions::InstallRequest& request,
    const core::Flag& cancelled, int passes = 80,
    std::chrono::milliseconds interval = std::chrono::milliseconds(150));

// ---- the installer process ----------------------------------------------------------------

bool is_legacy_forge(const versions::InstallRequest& request);

// Writes {"profiles": {}, "settings": {}} unless the file exists.
std::expected<void, std::string> ensure_launcher_profiles(const std::filesystem::path& path);

struct InstallerStartError {
  std::string text;  // "{OS message} (os error {code})"
};

struct InstallerRun {
  std::optional<int> exit_code;  // none when ended by a signal
  std::string stdout_text;
  std::string stderr_text;
  bool cancelled = false;  // ended by us because the install was cancelled
  bool timed_out = false;  // ended by us after the time limit
};

// Starts `java -jar <installer_jar> --installClient <install_dir>` in
// `install_dir` with both outputs captured, and waits for it. While it runs the
// cancelled flag is polled: a cancel, or the time limit, ends the process (and
// its children) and is marked in the result.
std::expected<InstallerRun, InstallerStartError> run_installer_process(
    const std::filesystem::path& java, const std::filesystem::path& installer_jar,
    const std::filesystem::path& install_dir, const core::Flag& cancelled,
    std::chrono::milliseconds time_limit = kInstallerTimeLimit);

// Trimmed standard error, else trimmed standard output, else
// "The installer exited without a detailed error message.".
std::string installer_failure_detail(const InstallerRun& run);
std::string installer_retry_failure_message(std::string_view loader_id,
                                            std::string_view retry_error,
                                            std::string_view first_error);
// The start error is of the kind "not found" (ENOENT).
bool is_not_found_error(const InstallerStartError& error);

// ---- legacy Forge ------------------------------------------------------------------------

// group:artifact:version[:classifier][@ext] -> group/dirs/artifact/version/file
std::expected<std::string, std::string> maven_artifact_path(std::string_view name);
std::expected<std::string, std::string> read_archive_text(const std::filesystem::path& archive,
                                                          const std::string& entry_name);
// Copies the first entry whose last name component is `file_name` to
// `target`, unless `target` exists already.
std::expected<void, std::string> extract_archive_file(const std::filesystem::path& archive,
                                                      std::string_view file_name,
                                                      const std::filesystem::path& target);
std::expected<void, std::string> write_loader_version_json(const std::filesystem::path& install_dir,
                                                           std::string_view id,
                                                           const json::Value& version_json);
std::expected<void, std::string> install_legacy_forge(const std::filesystem::path& install_dir,
                                                      const std::filesystem::path& installer_jar);

// ---- installer checksums ---------------------------------------------------------------------

struct PublishedChecksum {
  std::string algorithm;  // "sha256" or "sha1"
  std::string hex;        // lower case
};

// The checksum the Maven repository publishes beside `artifact_url`
// (<url>.sha256, else <url>.sha1). When neither can be had:
// "The {loader} installer cannot be verified: no checksum is published for {url}."
std::expected<PublishedChecksum, std::string> fetch_published_checksum(
    const std::shared_ptr<util::HttpClient>& client, const std::string& artifact_url,
    std::string_view loader_display);

}  // namespace velmora::versions
