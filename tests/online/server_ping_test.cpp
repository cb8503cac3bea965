/*
 * Tests the status ping from address text to stored player counts. The first tests check the pure
 * parts, parsing an address and encoding the handshake, and the next ones run ping_server over
 * loopback against a FakeMinecraftServer. The last test goes through process-wide state: a scanned
 * log line sets the current server address, and the ping thread stores its counts if that address
 * still matches.
 */
#include "online/server_ping.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_minecraft_server.hpp"
#include "launch/output_watcher.hpp"

namespace velmora::online {
namespace {

using testing::FakeMinecraftServer;
using testing::status_response_bytes;
using testing::varint_bytes;

TEST(ParseServerAddress, Table) {
  struct Case {
    const char* address;
    const char* host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5", "10.0.0.5", 25565},           {"10.0.0.5:25566", "10.0.0.5", 25566},
      {"10.0.0.5:+25566", "10.0.0.5", 25566},    {"10.0.0.5:99999", "10.0.0.5:99999", 25565},
      {"10.0.0.5:", "10.0.0.5:", 25565},         {"::1", "::1", 25565},
      {"fe80::1:25565", "fe80::1:25565", 25565}, {"host:-1", "host:-1", 25565},
  };
  for (const auto& c : cases) {
    auto [host, port] = parse_server_address(c.address);
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(StatusHandshake, BytesOnTheWire) {
  const std::string packet = status_handshake_packet("10.0.0.5", 25565);
  // The prefix 0x0F is 15: one byte of packet id, two of protocol version, one of host length,
  // eight of host and two of big-endian port (0x63DD is 25565), then the next state 1. The
  // explicit size 5 keeps the NUL byte, and splitting the literal stops \x08 from swallowing the
  // digits of the host.
  EXPECT_EQ(encode_varint(static_cast<std::uint32_t>(packet.size())) + packet,
            std::string("\x0F\x00\xF2\x05\x08", 5) + "10.0.0.5" + "\x63\xDD\x01");
  // 754 is 5 * 128 + 114: the low seven bits, 0x72, go first with the continuation bit set, giving
  // 0xF2, then 0x05.
  EXPECT_EQ(encode_varint(754), "\xF2\x05");
}

TEST(Ping, RealExchangeGivesTheCounts) {
  FakeMinecraftServer server;
  auto counts = ping_server("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_TRUE(counts->known);
  EXPECT_EQ(counts->online, 3u);
  EXPECT_EQ(counts->max, 20u);
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  const std::string handshake =
      status_handshake_packet("127.0.0.1", static_cast<std::uint16_t>(server.port()));
  // The status request, length 1 and id 0, must follow the handshake directly. Its string needs
  // the size 2 because it ends in a NUL.
  EXPECT_EQ(got[0], encode_varint(static_cast<std::uint32_t>(handshake.size())) + handshake +
                        std::string("\x01\x00", 2));
}

TEST(Ping, AnswersAreReadStrictly) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
    std::uint32_t online, max;
  };
  // A low maximum is raised rather than refused: to the online count (25 of 20 becomes 25 of 25)
  // and to at least 1 for an empty server. Counts must be non-negative integers, so 3.0 fails.
  const std::vector<Case> cases = {
      {"more online than max", status_response_bytes(R"({"players":{"online":25,"max":20}})"), true,
       25, 25},
      {"empty server", status_response_bytes(R"({"players":{"online":0,"max":0}})"), true, 0, 1},
      {"fraction", status_response_bytes(R"({"players":{"online":3.0,"max":20}})"), false, 0, 0},
      {"negative", status_response_bytes(R"({"players":{"online":-1,"max":20}})"), false, 0, 0},
      {"no players", status_response_bytes(R"({"version":{}})"), false, 0, 0},
      {"garbage JSON", status_response_bytes("{players"), false, 0, 0},
      {"packet id 1", varint_bytes(3) + varint_bytes(1) + varint_bytes(1) + "x", false, 0, 0},
      // A JSON length of -1 as the protocol's signed VarInt.
      {"negative length",
       varint_bytes(7) + varint_bytes(0) + std::string("\xFF\xFF\xFF\xFF\x0F", 5), false, 0, 0},
      {"huge length", varint_bytes(6) + varint_bytes(0) + varint_bytes(0x7FFFFFFF), false, 0, 0},
      {"over-long varint", std::string("\xFF\xFF\xFF\xFF\xFF\x01", 6), false, 0, 0},
      {"cut short", varint_bytes(40) + varint_bytes(0) + varint_bytes(30) + "{\"pl", false, 0, 0},
  };
  for (const auto& c : cases) {
    FakeMinecraftServer server;
    server.answer_raw(c.reply);
    auto counts = ping_server("127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(counts.has_value(), c.ok) << c.name;
    if (counts && c.ok) {
      EXPECT_EQ(counts->online, c.online) << c.name;
      EXPECT_EQ(counts->max, c.max) << c.name;
    }
  }
}

TEST(Ping, VarintTooLargeHasItsText) {
  FakeMinecraftServer server;
  // Five bytes are enough for a 32-bit varint, yet here the fifth still announces another one.
  server.answer_raw(std::string("\xFF\xFF\xFF\xFF\xFF\x01", 6));
  auto counts = ping_server("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error(), "Minecraft status varint is too large");
}

TEST(PingThread, StoresOnlyWhileTheAddressIsStillCurrent) {
  launch::set_server_change_listener({});
  FakeMinecraftServer server;
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  // The log separates host and port with a comma, while the stored address joins them with a
  // colon. It has to equal the string given to the thread, or the answer would be dropped.
  launch::scan_game_output_line("[12:00:01] [Render thread/INFO]: Connecting to 127.0.0.1, " +
                                std::to_string(server.port()));
  ASSERT_EQ(current_server_address_snapshot(), address);
  // Emptied first, so that known counts below can come only from this ping.
  clear_player_counts();
  server_status_ping_thread(address);
  auto counts = player_counts_snapshot();
  EXPECT_TRUE(counts.known);
  EXPECT_EQ(counts.online, 3u);

  // The game left the server before the answer came: nothing is stored.
  clear_player_counts();
  launch::clear_current_server_address();
  server_status_ping_thread(address);
  EXPECT_FALSE(player_counts_snapshot().known);
}

}  // namespace
}  // namespace velmora::online
