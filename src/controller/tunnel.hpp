// The tunnel supervisor: keeps cloudflared running as a quick tunnel to the
// controller port, learns the public address from its log, and restarts it
// with a back-off when it ends. The program is downloaded and run only after
// its SHA-256 digest matches the configured one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/command.hpp"

namespace velmora::core {
class AppHandle;
}

namespace velmora::controller {

inline constexpr std::string_view kTunnelProgramName = "velmora-tunnel";
inline constexpr std::string_view kTunnelAdoptName = "cloudflared";
inline constexpr std::uint64_t kTunnelMinimumSize = 1'000'000;

struct TunnelOptions {
  std::filesystem::path program_dir;  // ".../bin"
  std::string release_url;            // the asset name is appended after "/"
  std::string asset_name;
  std::string sha256;  // lower-case hex; the program runs only when it matches
  std::string domain = "trycloudflare.com";
  std::uint16_t port = 3001;
  std::function<bool()> online;
  // One wait step (1 s in the launcher); tests pass a recorder.
  std::function<void(std::chrono::seconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The options of this machine: VELMORA_TUNNEL_RELEASE_URL,
// VELMORA_TUNNEL_SHA256, VELMORA_TUNNEL_DOMAIN, the data folder's "bin".
TunnelOptions tunnel_options(core::AppHandle& app, std::uint16_t port);

// The quick-tunnel address in one log line of cloudflared, if any.
std::optional<std::string> tunnel_url_in_line(std::string_view line, std::string_view domain);
// The back-off after a run: 2 s after a run of more than 60 s, else twice the
// previous one, at most 60 s.
std::chrono::seconds next_tunnel_backoff(std::chrono::seconds previous,
                                         std::chrono::steady_clock::duration run_time);
// Lower-case hex SHA-256 of a file's bytes.
std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& file);
// "cloudflared-linux-amd64" (or the machine's architecture).
std::string tunnel_asset_name();

// The supervisor loop; returns when the stop flag is seen. A program that
// cannot be stored for a full or read-only disk is said on standard error,
// and no further try is made until get_controller_tunnel_url is called.
void run_controller_tunnel(core::AppHandle& app, TunnelOptions options);
// Whether a tunnel program digest is configured (VELMORA_TUNNEL_SHA256):
// without one the page is never published beyond the local network.
bool controller_tunnel_configured();
// The setup hook's task: starts the supervisor thread "controller-tunnel" and
// returns. Without a configured digest there is nothing it may run, and it
// starts nothing.
void start_controller_tunnel(core::AppHandle& app, std::uint16_t port);
// Sets the stop flag, kills and waits for the child we started, clears the address.
void stop_controller_tunnel();
std::optional<std::string> controller_tunnel_url();
void reset_tunnel_for_tests();

// Front-end command (task): the address or null; also the phone panel's
// ask to try again after a full disk.
void cmd_get_controller_tunnel_url(core::CommandCall& call);

}  // namespace velmora::controller
