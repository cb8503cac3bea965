/*
 * Asks a Minecraft server for its player counts and passes them on to the Discord activity. A ping
 * runs on its own thread: it resolves and connects with a time limit, sends the handshake and the
 * status request, then reads one length-prefixed JSON answer. Packets go out and come in over a
 * blocking socket, with numbers as varints of seven bits per byte. The result is stored only if
 * the player is still on that server, and then the activity is sent again.
 */
#include "online/server_ping.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/job.hpp"
#include "online/discord_worker.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace velmora::online {
namespace {

constexpr std::string_view kEndOfData = "unexpected end of data";

// Applies separately to the wait for the connection and to each blocking receive or send, so a
// whole ping can take longer.
constexpr int kTimeoutMs = 2000;

// Owns a connected descriptor and closes it on each return path of ping_server(). Copying is
// disabled because two owners would close the same number twice, perhaps after it was reused.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Returns a connected, blocking descriptor that the caller must close; failures after the socket
// was made close it here. Only the first address found is tried.
std::expected<int, std::string> connect_with_timeout(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  if (found == nullptr) return std::unexpected(std::string("no address"));
  const addrinfo first = *found;
  // The address is copied out because ai_addr points into the list that is freed next. After that
  // only plain numbers of first are used.
  sockaddr_storage addr{};
  std::memcpy(&addr, first.ai_addr, first.ai_addrlen);
  const socklen_t addr_len = first.ai_addrlen;
  ::freeaddrinfo(found);

  // Non-blocking at first, so that connect() returns at once and poll() can limit the wait.
  int fd = ::socket(first.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(util::io_error_text(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, since close() may change errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(util::io_error_text(e));
    }
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, kTimeoutMs);
    int err = 0;
    socklen_t len = sizeof err;
    // A socket also becomes ready when the connection failed, so SO_ERROR has to tell the two
    // apart. A poll() result of 0 means that the time ran out.
    if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return std::unexpected(std::string(ready == 0 ? "connection timed out" : "connect failed"));
    }
  }
  // Back to blocking mode, because the receive and send limits set below have an effect only on
  // calls that may wait.
  int flags = ::fcntl(fd, F_GETFL);
  (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Whole seconds only: 2000 gives 2. A value under 1000 would give 0, which means no limit at
  // all.
  timeval tv{kTimeoutMs / 1000, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// A non-negative integer written without fraction or exponent, low 32 bits.
std::optional<std::uint32_t> count_member(const json::Value& players, std::string_view key) {
  const json::Value* v = players.find(key);
  if (v == nullptr || v->kind != json::Kind::UInt) return std::nullopt;
  return static_cast<std::uint32_t>(v->u & 0xffffffffu);
}

}  // namespace

std::pair<std::string, std::uint16_t> parse_server_address(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    // One leading "+" is accepted, so "host:+25570" gives port 25570; a lone "+" leaves no digits
    // and falls back.
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    bool digits = !port.empty() && host.find(':') == std::string_view::npos;
    std::uint32_t value = 0;
    for (char c : port) {
      // Testing value before each further digit keeps it from overflowing on long input.
      // "host:70000" passes the loop but fails the range test after it, so the whole text becomes
      // the host with port 25565.
      if (c < '0' || c > '9' || value > 65535) {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (digits && value <= 65535) return {std::string(host), static_cast<std::uint16_t>(value)};
  }
  return {std::string(address), 25565};
}

// Puts the low seven bits first and sets the top bit while more follow: 754 becomes F2 05. The do
// loop makes 0 one byte instead of none.
std::string encode_varint(std::uint32_t value) {
  std::string out;
  do {
    unsigned char byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

std::string status_handshake_packet(std::string_view host, std::uint16_t port) {
  std::string packet = encode_varint(0);
  packet += encode_varint(754);
  packet += encode_varint(static_cast<std::uint32_t>(host.size()));
  packet += host;
  // The port goes high byte first and is not a varint: 25565 is 63 DD.
  packet.push_back(static_cast<char>(port >> 8));
  packet.push_back(static_cast<char>(port & 0xff));
  packet += encode_varint(1);
  return packet;
}

std::expected<void, std::string> send_status_packet(int fd, std::string_view packet) {
  // Each packet is preceded by its own length, which does not count the length bytes themselves.
  std::string buffer = encode_varint(static_cast<std::uint32_t>(packet.size()));
  buffer += packet;
  return util::send_all(fd, buffer);
}

std::expected<std::uint32_t, std::string> read_status_varint(int fd) {
  std::uint32_t value = 0;
  // Five bytes of seven bits cover 32 bits. The bytes AC 02 give 44 + (2 << 7) = 300; a fifth byte
  // that still announces another is an error.
  for (int index = 0; index < 5; ++index) {
    char byte = 0;
    if (auto r = util::read_exact(fd, &byte, 1, kEndOfData); !r) return std::unexpected(r.error());
    const auto b = static_cast<unsigned char>(byte);
    value |= static_cast<std::uint32_t>(b & 0x7f) << (7 * index);
    if ((b & 0x80) == 0) return value;
  }
  return std::unexpected(std::string("Minecraft status varint is too large"));
}

std::expected<PlayerCounts, std::string> ping_server(std::string_view address) {
  auto [host, port] = parse_server_address(address);
  auto fd = connect_with_timeout(host, port);
  if (!fd) return std::unexpected(fd.error());
  Socket socket(*fd);
  if (auto s = send_status_packet(socket.fd(), status_handshake_packet(host, port)); !s) {
    return std::unexpected(s.error());
  }
  // The status request is packet id 0 with no content, hence a single zero byte. It may follow the
  // handshake directly, as the server sends no answer to that.
  if (auto s = send_status_packet(socket.fd(), std::string(1, '\0')); !s) {
    return std::unexpected(s.error());
  }
  // Read to move past it; the text below is sized by its own length instead.
  auto length = read_status_varint(socket.fd());
  if (!length) return std::unexpected(length.error());
  auto id = read_status_varint(socket.fd());
  if (!id) return std::unexpected(id.error());
  if (*id != 0) return std::unexpected("unexpected status packet id " + std::to_string(*id));
  auto json_length = read_status_varint(socket.fd());
  if (!json_length) return std::unexpected(json_length.error());
  // A length that reads as negative in the protocol's signed VarInt, or one
  // beyond any real answer, is refused before anything is allocated.
  if (*json_length > kMaxStatusJson) {
    return std::unexpected("status answer of " + std::to_string(*json_length) + " bytes refused");
  }
  std::string text(*json_length, '\0');
  if (auto r = util::read_exact(socket.fd(), text.data(), text.size(), kEndOfData); !r) {
    return std::unexpected(r.error());
  }
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Value* players = parsed->is_object() ? parsed->find("players") : nullptr;
  if (players == nullptr || !players->is_object())
    return std::unexpected(std::string("no players"));
  auto online = count_member(*players, "online");
  auto max = count_member(*players, "max");
  if (!online || !max) return std::unexpected(std::string("player counts are not whole numbers"));
  PlayerCounts counts;
  counts.known = true;
  counts.online = *online;
  // Keeps the party size valid: 12 online of 10 becomes 12 of 12, and 0 of 0 becomes 0 of 1.
  counts.max = std::max(*max, *online);
  if (counts.max == 0) counts.max = 1;
  return counts;
}

void server_status_ping_thread(std::string address) {
  auto result = ping_server(address);
  // A failed ping stores default counts, which replace those of an earlier ping.
  PlayerCounts counts = result ? *result : PlayerCounts{};
  // The player may have left or changed servers while the ping ran; a late answer must not
  // overwrite the counts of the current server.
  if (current_server_address_snapshot() != address) return;
  store_player_counts(counts);
  resend_running_activity();
}

void start_server_status_ping(std::string address) {
  // The address moves into the closure, so the thread owns its text and does not depend on the
  // caller's. If no thread starts, the failure is only printed and no counts are stored.
  if (auto started = core::start_job_thread([address = std::move(address)]() mutable {
        server_status_ping_thread(std::move(address));
      });
      !started) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", started.error().c_str());
  }
}

}  // namespace velmora::online
