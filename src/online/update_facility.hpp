// The launcher's own update facility on Linux: the update manifest, version
// comparison, the package download with its minisign check, the atomic
// replacement of the program file and the restart by exec.
//
// Manifest (JSON, no duplicated keys):
//   {"version": "1.7.0", "notes": "...", "pub_date": "2025-01-02T03:04:05.5Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig
//    file>"}}}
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

#include "online/minisign.hpp"

namespace velmora::online {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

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
  std::string signature;  // the .minisig file's text
};

// The manifest's update when it is newer than `current`; none when it is not.
std::expected<std::optional<UpdateRecord>, std::string> parse_update_manifest(
    std::string_view text, std::string_view current);

// Plain http only to this machine; everything else must be https.
std::expected<void, std::string> check_update_url(std::string_view url);

// Where the update goes and how the launcher starts again; tests replace it.
struct UpdateTarget {
  std::filesystem::path program;
  std::function<void()> restart;
};
UpdateTarget default_update_target();
void set_update_target_for_tests(std::optional<UpdateTarget> target);
UpdateTarget current_update_target();

struct DownloadedPackage {
  std::filesystem::path file;  // next to the program, removed unless installed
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
  std::expected<DownloadedPackage, std::string> download(
      const UpdateRecord& update,
      const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk) const;
  std::expected<void, std::string> verify(const UpdateRecord& update,
                                          const DownloadedPackage& package) const;
  // Replaces the program file (rename over it) with the verified package.
  std::expected<void, std::string> install(const DownloadedPackage& package) const;

 private:
  MinisignPublicKey key_;
  std::vector<std::string> endpoints_;
  std::chrono::milliseconds timeout_;
  std::string current_version_;
};

std::expected<Updater, std::string> build_updater(std::chrono::milliseconds timeout);

// Starts the program file again with the same arguments (exec).
void restart_launcher_by_exec(const std::filesystem::path& program);

}  // namespace velmora::online
