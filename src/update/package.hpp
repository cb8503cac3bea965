// The update package: the update manifest, version comparison, the package
// download with its minisign check, its unpacking and the checks of what may
// be replaced (record.hpp swaps it in, guard.hpp restarts).
//
// Manifest (JSON, no duplicated keys):
//   {"version": "1.7.0", "notes": "...", "pub_date": "2025-01-02T03:04:05.5Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig
//    file>", "size": 12345678}}}
// ("size", the package's length in bytes, is optional.)
//
// Package: a gzip tar of the program folder (the program "velmora", its
// window module and "controller-ui/"), entries relative to that folder. Its
// minisign signature's trusted comment names what it is, e.g.
// "version:1.7.0 platform:linux-x86_64" (further tokens allowed).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/minisign.hpp"

namespace velmora::update {

inline constexpr std::string_view kProgramFileName = "velmora";
inline constexpr std::string_view kWindowModuleName = "libvelmora_window.so";
inline constexpr std::string_view kManagedBySystem =
    "This launcher is managed by the system's package manager; update it there.";
inline constexpr std::string_view kBuildFolder =
    "This launcher runs from a build folder; it does not update itself.";
inline constexpr std::string_view kUpdateAlreadyInstalling =
    "An update of this launcher is already being installed by another launcher.";
inline constexpr std::string_view kNewerVersionInFolder =
    "A newer version of this launcher was installed in its folder while it ran; restart the "
    "launcher to use it.";

// No package is downloaded past this many bytes.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 512ull << 20;
// The bound in force: kMaxUpdatePackageBytes unless a test lowered it.
std::uint64_t update_package_limit();
void set_update_package_limit_for_tests(std::optional<std::uint64_t> limit);

// This machine's update target: "linux-" and the running architecture
// ("linux-x86_64", "linux-aarch64", ...).
std::string update_platform();

struct PublishedAt {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  int offset_seconds = 0;
};
// RFC 3339 ("2025-01-02T03:04:05.5Z", "...+02:00").
std::optional<PublishedAt> parse_published_at(std::string_view text);
// "2025-01-02 3:04:05.5 +00:00:00".
std::string format_published_at(const PublishedAt& at);

// Dotted numeric versions with an optional pre-release ("1.7.0", "2.0.0-rc.1").
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct UpdateRecord {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<PublishedAt> published_at;
  std::string url;
  std::string signature;              // the .minisig file's text
  std::optional<std::uint64_t> size;  // the manifest's declared package size
};

// The manifest's update for `platform` when it is newer than `current`; none
// when it is not.
std::expected<std::optional<UpdateRecord>, std::string> parse_update_manifest(
    std::string_view text, std::string_view current, std::string_view platform = update_platform());

// The signed trusted comment must name the offered version, newer than the
// running one, and this machine's platform.
std::expected<void, std::string> check_trusted_comment(std::string_view comment,
                                                       std::string_view offered,
                                                       std::string_view current,
                                                       std::string_view platform);

// Plain http only to this machine; everything else must be https.
std::expected<void, std::string> check_update_url(std::string_view url);

// What the restart hands to the guard (guard.hpp): the version that
// was installed and the descriptor of the held update lock.
struct RestartPlan {
  std::string version;
  int lock_fd = -1;
};
// Where the update goes and how the launcher starts again; tests replace it.
// `restart` does not return when it succeeds (exec); it answers why it failed.
struct UpdateTarget {
  std::filesystem::path program;
  std::function<std::expected<void, std::string>(const RestartPlan&)> restart;
  // The file this process runs ("/proc/self/exe"); empty: `program` itself.
  std::filesystem::path running{};
};
// The folder's program is no longer the file this launcher runs: another
// launcher installed a newer version since it started.
bool program_replaced_since_start(const UpdateTarget& target);
UpdateTarget default_update_target();
void set_update_target_for_tests(std::optional<UpdateTarget> target);
UpdateTarget current_update_target();

struct DownloadedPackage {
  std::filesystem::path file;  // beside the program folder, always removed in the end
  std::array<unsigned char, 64> blake2b{};
  std::uint64_t size = 0;
};

class Updater {
 public:
  Updater(MinisignPublicKey key, std::vector<std::string> endpoints,
          std::chrono::milliseconds timeout, std::string current_version);

  // No update, or the update of the first endpoint that answers.
  std::expected<std::optional<UpdateRecord>, std::string> check() const;
  // Streams the package into a file beside the program; `on_chunk` gets each
  // chunk's length and the announced size.
  // `keep_going` is asked while the download runs, also while no byte moves;
  // false stops it (and removes its file).
  std::expected<DownloadedPackage, std::string> download(
      const UpdateRecord& update,
      const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
      const std::function<bool()>& keep_going = {}) const;
  std::expected<void, std::string> verify(const UpdateRecord& update,
                                          const DownloadedPackage& package) const;
  // Unpacks the verified package into a staging folder beside the program
  // folder and checks it; the package is removed either way, the staging
  // folder on failure.
  std::expected<std::filesystem::path, std::string> unpack(const DownloadedPackage& package) const;

 private:
  MinisignPublicKey key_;
  std::vector<std::string> endpoints_;
  std::chrono::milliseconds timeout_;
  std::string current_version_;
};

std::expected<Updater, std::string> build_updater(std::chrono::milliseconds timeout);

// Nothing in the program folder may change: it belongs to the system (an
// install under /usr, a folder of another user, a read-only mount).
std::expected<void, std::string> check_program_folder_writable(const std::filesystem::path& folder);
// Only a program folder is replaced: one that holds nothing but what an
// update package holds (the program, its window module, controller-ui/). A
// build folder or a folder shared with other
// programs is refused in words.
std::expected<void, std::string> check_program_folder_contents(const std::filesystem::path& folder);
// Both checks, writable first.
std::expected<void, std::string> check_update_folder(const std::filesystem::path& folder);

struct UnpackLimits {
  std::size_t max_entries = 20'000;
  std::uint64_t max_bytes = 4ull << 30;
};
// Unpacks a gzip tar into `staging` (an existing empty folder): only plain
// relative files and folders, every name checked before it becomes a path.
std::expected<void, std::string> unpack_update_package(const std::filesystem::path& archive,
                                                       const std::filesystem::path& staging,
                                                       const UnpackLimits& limits = {});
// The unpacked folder holds a program for this machine (same ELF class and
// machine as the running program) and the window module.
std::expected<void, std::string> check_unpacked_program(const std::filesystem::path& folder);

}  // namespace velmora::update
