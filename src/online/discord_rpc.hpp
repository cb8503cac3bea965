// The client side of the Discord desktop client's local IPC socket: finding
// the socket, the frame format, the handshake and join subscription, the
// command that sets or clears the activity, and the join secret. It keeps no
// thread: the Discord worker owns the connection and calls in.
#pragma once

#include <atomic>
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

#include "online/channel.hpp"
#include "util/json.hpp"

namespace velmora::online {

// A frame longer than this is refused as a read error: nothing the launcher
// asks for comes close, and a bogus length must not make it allocate GiBs.
inline constexpr std::uint32_t kMaxDiscordFrame = 1u << 20;

struct DiscordJoinRequest {
  std::string server;
  std::optional<std::string> profile;
  bool operator==(const DiscordJoinRequest&) const = default;
};

struct DiscordConnection {
  bool connected = false;
  int fd = -1;
};

// True while a socket is open and its handshake succeeded.
extern std::atomic<bool> DISCORD_RPC_CONNECTED;

// The join queue's sending end, set once by the setup hook.
void set_discord_join_sender(ChannelPtr<DiscordJoinRequest> sender);
ChannelPtr<DiscordJoinRequest> discord_join_sender();

std::expected<void, std::string> discord_write_frame(int fd, std::uint32_t opcode,
                                                     const json::Value& payload);
std::expected<json::Value, std::string> discord_read_frame(int fd);
std::expected<void, std::string> discord_read_until_nonce(int fd,
                                                          const std::optional<std::string>& nonce);

std::optional<DiscordJoinRequest> parse_join_secret(std::string_view secret);

// The folders searched for "discord-ipc-0".."discord-ipc-9", in order:
// $XDG_RUNTIME_DIR, its Flatpak and Snap folders "app/com.discordapp.Discord"
// and "snap.discord", $TMPDIR, /tmp (unset or empty variables skipped).
std::vector<std::filesystem::path> discord_socket_dirs();

// What a call waits with and which time it stamps nonces with; tests
// replace both so that no real pause is taken.
struct DiscordRuntime {
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<std::uint64_t()> now_unix;
};
DiscordRuntime default_discord_runtime();

// Shows the activity (a JSON object), or clears it when none is given.
void discord_connect_and_set_activity(std::string_view client_id, DiscordConnection& connection,
                                      const std::optional<json::Value>& activity,
                                      const DiscordRuntime& runtime = default_discord_runtime());

// Closes an open connection (the worker's end).
void discord_close(DiscordConnection& connection);

}  // namespace velmora::online
