/*
 * Finds the Discord client's Unix socket, shakes hands with it and exchanges length-prefixed JSON
 * frames over it. discord_connect_and_set_activity is the way in: it scans for a socket when none
 * is open, writes the command and reads frames until a reply carries its nonce. Join events can
 * turn up among those frames, so the read loop parses their secret and passes the request to the
 * sender registered with set_discord_join_sender. The caller owns the DiscordConnection, which has
 * no lock; DISCORD_RPC_CONNECTED mirrors its state for other threads.
 */
#include "online/discord_rpc.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "online/presence_activity.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::online {

std::atomic<bool> DISCORD_RPC_CONNECTED{false};

namespace {

constexpr std::string_view kEndOfData = "failed to fill whole buffer";

std::mutex g_join_mutex;
ChannelPtr<DiscordJoinRequest> g_join_sender;

// A Discord client that accepts the connection but never answers must not
// hold the worker forever.
constexpr int kSocketTimeoutSeconds = 5;

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Writes the lowest byte first whatever the machine's byte order: 258 (0x0102) becomes 02 01 00
// 00.
void put_u32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t get_u32(const char* in) {
  std::uint32_t v = 0;
  // The cast to unsigned char prevents sign extension: a byte 0x80 held in a signed char would
  // otherwise widen to 0xffffff80 and set the higher bytes.
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

// Opens the socket at `path` when it is a socket of this user; a socket
// planted by someone else in a shared folder (/tmp) is never spoken to.
int open_trusted_socket(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow symbolic links, so a link to a socket fails the S_ISSOCK test below.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  if (!S_ISSOCK(st.st_mode)) return -1;
  if (st.st_uid != ::geteuid()) {
    log_line("Discord RPC ignored " + path.string() + ": the socket belongs to another user");
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{kSocketTimeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

json::Value obj(std::vector<json::Member> members) {
  return json::Value::object(std::move(members));
}

json::Value handshake_payload(std::string_view client_id) {
  return obj({{"v", {}, json::Value::uinteger(1)},
              {"client_id", {}, json::Value::string(std::string(client_id))}});
}

// Returns null for a non-object, a missing key or a value of another kind, so a non-null result
// can be read through ->s at once. The pointer reaches into v and must not outlive it.
const json::Value* string_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::Value* m = v.find(key);
  return m != nullptr && m->kind == json::Kind::String ? m : nullptr;
}

// Sends the client id under opcode 0 and accepts only a reply whose evt is READY, then subscribes
// to join events under opcode 1. The descriptor stays the caller's: scan closes it on false.
bool handshake(int fd, int index, std::string_view client_id, const DiscordRuntime& runtime) {
  if (auto w = discord_write_frame(fd, 0, handshake_payload(client_id)); !w) {
    log_line("Discord RPC handshake write failed on pipe " + std::to_string(index) + ": " +
             w.error());
    return false;
  }
  auto reply = discord_read_frame(fd);
  if (!reply) {
    log_line("Discord RPC handshake read failed on pipe " + std::to_string(index) + ": " +
             reply.error());
    return false;
  }
  const json::Value* evt = string_member(*reply, "evt");
  if (evt == nullptr || evt->s != "READY") {
    log_line("Discord RPC handshake rejected on pipe " + std::to_string(index) + ": " +
             json::to_string(*reply));
    return false;
  }
  const std::string nonce = "velmora-subscribe-ACTIVITY_JOIN-" + std::to_string(runtime.now_unix());
  auto subscribe = obj({{"cmd", {}, json::Value::string("SUBSCRIBE")},
                        {"evt", {}, json::Value::string("ACTIVITY_JOIN")},
                        {"nonce", {}, json::Value::string(nonce)}});
  // A failed subscription does not fail the handshake, as the activity can be set without join
  // events.
  if (discord_write_frame(fd, 1, subscribe)) (void)discord_read_until_nonce(fd, nonce);
  return true;
}

// Scans every folder's ten names; true when one answered READY.
bool scan(std::string_view client_id, DiscordConnection& connection,
          const DiscordRuntime& runtime) {
  for (const auto& dir : discord_socket_dirs()) {
    for (int index = 0; index < 10; ++index) {
      int fd = open_trusted_socket(dir / ("discord-ipc-" + std::to_string(index)));
      if (fd < 0) continue;
      if (!handshake(fd, index, client_id, runtime)) {
        ::close(fd);
        continue;
      }
      connection.connected = true;
      connection.fd = fd;
      DISCORD_RPC_CONNECTED.store(true);
      return true;
    }
  }
  return false;
}

// discord_close resets only the connection, so the shared flag has to be lowered along with it.
void mark_closed(DiscordConnection& connection) {
  discord_close(connection);
  DISCORD_RPC_CONNECTED.store(false);
}

}  // namespace

void set_discord_join_sender(ChannelPtr<DiscordJoinRequest> sender) {
  std::lock_guard lock(g_join_mutex);
  // The first sender stays; later calls change nothing.
  if (!g_join_sender) g_join_sender = std::move(sender);
}

// Hands out a copy of the shared pointer, so callers send after the mutex is released and the
// channel stays alive meanwhile.
ChannelPtr<DiscordJoinRequest> discord_join_sender() {
  std::lock_guard lock(g_join_mutex);
  return g_join_sender;
}

// A frame is the opcode, the body length in bytes and the JSON text. Opcode 1 with the body {}
// goes out as 01 00 00 00 02 00 00 00 7b 7d.
std::expected<void, std::string> discord_write_frame(int fd, std::uint32_t opcode,
                                                     const json::Value& payload) {
  const std::string body = json::to_string(payload);
  std::string frame(8, '\0');
  put_u32(frame.data(), opcode);
  put_u32(frame.data() + 4, static_cast<std::uint32_t>(body.size()));
  frame += body;
  return util::send_all(fd, frame);
}

std::expected<json::Value, std::string> discord_read_frame(int fd) {
  char header[8];
  if (auto r = util::read_exact(fd, header, sizeof header, kEndOfData); !r)
    return std::unexpected(r.error());
  const std::uint32_t opcode = get_u32(header);
  const std::uint32_t length = get_u32(header + 4);
  // HANDSHAKE, FRAME, CLOSE, PING and PONG are the client's opcodes; anything
  // else means the stream is not what it should be.
  if (opcode > 4)
    return std::unexpected("unexpected Discord frame opcode " + std::to_string(opcode));
  if (length > kMaxDiscordFrame) {
    return std::unexpected("Discord frame of " + std::to_string(length) +
                           " bytes exceeds the limit of " + std::to_string(kMaxDiscordFrame));
  }
  std::string payload(length, '\0');
  if (auto r = util::read_exact(fd, payload.data(), length, kEndOfData); !r)
    return std::unexpected(r.error());
  if (opcode == 2)
    return std::unexpected("Discord closed the connection: " + util::lossy_utf8(payload));
  auto parsed = json::parse(payload);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(*parsed);
}

// Events can arrive ahead of a command's reply, so this looks at up to four frames and handles
// joins on the way. It stops early at the matching nonce, at an ERROR event or, when no nonce is
// given, after the first frame. Running out of frames counts as success; only a failed read is an
// error.
std::expected<void, std::string> discord_read_until_nonce(int fd,
                                                          const std::optional<std::string>& nonce) {
  for (int i = 0; i < 4; ++i) {
    auto frame = discord_read_frame(fd);
    if (!frame) return std::unexpected(frame.error());
    if (frame->is_object()) {
      const json::Value* evt = string_member(*frame, "evt");
      if (evt != nullptr && evt->s == "ACTIVITY_JOIN") {
        const json::Value* data = frame->find("data");
        if (data != nullptr && data->is_object()) {
          if (const json::Value* secret = string_member(*data, "secret")) {
            if (auto request = parse_join_secret(secret->s)) {
              if (auto sender = discord_join_sender()) (void)sender->send(std::move(*request));
            }
          }
        }
      }
      if (evt != nullptr && evt->s == "ERROR") {
        log_line("Discord RPC command failed: " + json::to_string(*frame));
        return {};
      }
      if (!nonce) return {};
      const json::Value* got = string_member(*frame, "nonce");
      if (got != nullptr && got->s == *nonce) return {};
    } else if (!nonce) {
      return {};
    }
  }
  return {};
}

// Reads the secret like a URL query: server=host%3A25565&profile=My+World gives server
// "host:25565" and profile "My World". Unknown names and blank values are ignored, a repeated name
// keeps its last non-blank value, and without a server there is no request.
std::optional<DiscordJoinRequest> parse_join_secret(std::string_view secret) {
  std::optional<std::string> server;
  std::optional<std::string> profile;
  auto decode = [](std::string_view text) {
    std::string plus(text);
    for (char& c : plus) {
      // Plus signs are replaced before percent-decoding, so an encoded %2B still comes out as a
      // real plus.
      if (c == '+') c = ' ';
    }
    return util::lossy_utf8(util::percent_decode(plus));
  };
  std::size_t start = 0;
  while (start <= secret.size()) {
    std::size_t end = secret.find('&', start);
    if (end == std::string_view::npos) end = secret.size();
    std::string_view piece = secret.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name = decode(piece.substr(0, eq));
    std::string value = util::trim_unicode(
        eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
    if (value.empty()) continue;
    if (name == "server")
      server = std::move(value);
    else if (name == "profile")
      profile = std::move(value);
  }
  if (!server) return std::nullopt;
  return DiscordJoinRequest{std::move(*server), std::move(profile)};
}

std::vector<std::filesystem::path> discord_socket_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0') {
    const std::filesystem::path base(runtime);
    dirs.push_back(base);
    // A Discord installed as a Flatpak or a Snap keeps its socket in its
    // sandbox's own runtime folder.
    dirs.push_back(base / "app" / "com.discordapp.Discord");
    dirs.push_back(base / "snap.discord");
  }
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0')
    dirs.emplace_back(tmp);
  dirs.emplace_back("/tmp");
  // The same folder named twice is scanned once.
  std::vector<std::filesystem::path> unique;
  for (auto& d : dirs) {
    bool seen = false;
    // Compares spellings only: /var/../tmp equals /tmp, but symbolic links are not resolved. The
    // first mention keeps its place in the search order.
    for (auto& u : unique) seen = seen || u.lexically_normal() == d.lexically_normal();
    if (!seen) unique.push_back(std::move(d));
  }
  return unique;
}

DiscordRuntime default_discord_runtime() {
  return {[](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, &presence_now_unix};
}

void discord_close(DiscordConnection& connection) {
  if (connection.fd >= 0) ::close(connection.fd);
  connection.fd = -1;
  connection.connected = false;
}

// Makes up to two attempts. If the write on an open socket fails, the first pass closes it, and
// the second scans and sends again. If no client answers, each pass scans and pauses for 600 ms,
// 1.2 s in total with the default runtime, and the call returns without reporting failure.
void discord_connect_and_set_activity(std::string_view client_id, DiscordConnection& connection,
                                      const std::optional<json::Value>& activity,
                                      const DiscordRuntime& runtime) {
  const std::uint64_t now = runtime.now_unix();
  const bool clearing = !activity.has_value();
  const std::string nonce =
      clearing ? "velmora-clear-" + std::to_string(now) : "velmora-" + std::to_string(now);
  // Built once, so a retry repeats the same nonce. A null activity is what clears the display.
  auto command =
      obj({{"cmd", {}, json::Value::string("SET_ACTIVITY")},
           {"args",
            {},
            obj({{"pid", {}, json::Value::uinteger(static_cast<std::uint64_t>(::getpid()))},
                 {"activity", {}, clearing ? json::Value::null() : *activity}})},
           {"nonce", {}, json::Value::string(nonce)}});

  for (int pass = 0; pass < 2; ++pass) {
    if (!connection.connected) {
      if (!scan(client_id, connection, runtime)) {
        connection.connected = false;
        DISCORD_RPC_CONNECTED.store(false);
        runtime.pause(std::chrono::milliseconds(600));
        continue;
      }
    }
    if (!discord_write_frame(connection.fd, 1, command)) {
      mark_closed(connection);
      continue;
    }
    (void)discord_read_until_nonce(connection.fd, nonce);
    // A cleared activity leaves no reason to hold the socket; the next activity scans afresh.
    if (clearing) mark_closed(connection);
    return;
  }
}

}  // namespace velmora::online
