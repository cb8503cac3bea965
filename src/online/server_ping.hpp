// The Minecraft Java server list ping: how many players the joined server
// has, for the party size that Discord shows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "online/presence_activity.hpp"

namespace velmora::online {

// A status answer longer than this is refused: real answers (with a server
// icon) stay well below it.
inline constexpr std::uint32_t kMaxStatusJson = 1u << 20;

// "host:port" when the text after the last ":" is a port and the host holds
// no other ":"; else the whole text with port 25565.
std::pair<std::string, std::uint16_t> parse_server_address(std::string_view address);

std::string encode_varint(std::uint32_t value);
// The handshake (id 0, protocol 754, host, port, next state 1) with its length.
std::string status_handshake_packet(std::string_view host, std::uint16_t port);

std::expected<void, std::string> send_status_packet(int fd, std::string_view packet);
std::expected<std::uint32_t, std::string> read_status_varint(int fd);

// One ping: the counts, or why it failed.
std::expected<PlayerCounts, std::string> ping_server(std::string_view address);

// The thread body: pings once and, while the address is still the joined
// server's, stores the counts and has the activity sent again.
void server_status_ping_thread(std::string address);

// Starts the ping on a thread of its own.
void start_server_status_ping(std::string address);

}  // namespace velmora::online
