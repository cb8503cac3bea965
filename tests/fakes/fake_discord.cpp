/*
 * Runs a scripted Discord IPC peer on one background thread, which accepts a client, reads
 * length-prefixed frames and answers each before reading the next. Test code calls the public
 * methods from its own thread; replies, recorded frames and the current descriptor are shared with
 * the server thread under one mutex. Replies are built under that lock but sent outside it. A byte
 * written to a pipe at destruction wakes the blocking polls and is not read back, so the nested
 * read loop and then the accept loop both see it.
 */
#include "fakes/fake_discord.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace velmora::testing {

// The shifts give little-endian headers on any host. Opcode 1 with payload {} becomes 01 00 00 00,
// 02 00 00 00, then the two payload bytes.
std::string discord_frame_bytes(std::uint32_t opcode, const std::string& payload) {
  std::string out(8, '\0');
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>((opcode >> (8 * i)) & 0xff);
    out[4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  }
  return out + payload;
}

struct FakeDiscord::Impl {
  std::filesystem::path path;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable received;
  std::string handshake_reply =
      R"({"cmd":"DISPATCH","data":{"v":1,"user":{"id":"1","username":"tester"}},"evt":"READY","nonce":null})";
  std::deque<std::string> before_reply;
  // Empty means nothing is queued, so an empty byte string cannot be sent this way.
  std::string raw;
  std::vector<DiscordFrame> frames;
  std::size_t connections = 0;
  int client_fd = -1;

  // Returns false when the peer closes, on a receive error or on shutdown, which takes precedence
  // over pending data. With n at 0 it returns true at once, so an empty payload is accepted.
  bool read_exact(int fd, char* data, std::size_t n) {
    while (n > 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0) continue;
      if (fds[1].revents) return false;
      ssize_t got = ::recv(fd, data, n, 0);
      if (got <= 0) return false;
      data += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  void send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed client into an error return; otherwise SIGPIPE
      // could kill the whole test process.
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  void serve(int fd) {
    for (;;) {
      char header[8];
      if (!read_exact(fd, header, 8)) return;
      std::uint32_t opcode = 0, length = 0;
      for (int i = 0; i < 4; ++i) {
        // The cast to unsigned char prevents sign extension. Where char is signed, a length byte
        // of 0xc8 would otherwise widen to 0xffffffc8 instead of 200.
        opcode |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[4 + i])) << (8 * i);
      }
      std::string payload(length, '\0');
      if (!read_exact(fd, payload.data(), length)) return;
      std::string out;
      {
        std::lock_guard lock(mutex);
        // Recorded before the reply goes out, so a client that has seen its answer can rely on the
        // frame being in frames().
        frames.push_back({opcode, payload});
        // Raw bytes win over both the handshake reply and a command reply. Frames in before_reply
        // stay queued for a later command.
        if (!raw.empty()) {
          out = std::move(raw);
          raw.clear();
        } else if (opcode == 0) {
          out = discord_frame_bytes(1, handshake_reply);
        } else {
          // The first command answered normally drains the whole queue, and all those frames go
          // out in one buffer ahead of its reply.
          while (!before_reply.empty()) {
            out += discord_frame_bytes(1, before_reply.front());
            before_reply.pop_front();
          }
          auto parsed = nlohmann::json::parse(payload, nullptr, false);
          nlohmann::json reply = {
              {"cmd", parsed.value("cmd", "")}, {"data", nullptr}, {"evt", nullptr}};
          // Echoing the nonce lets the client pair the reply with its command; a command without
          // one gets null.
          reply["nonce"] = parsed.contains("nonce") ? parsed["nonce"] : nlohmann::json();
          out += discord_frame_bytes(1, reply.dump());
        }
      }
      received.notify_all();
      send_all(fd, out);
    }
  }

  // Clients are served one at a time. A second one waits in the listen backlog until serve returns
  // for the first.
  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0) continue;
      if (fds[1].revents) return;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex);
        ++connections;
        client_fd = fd;
      }
      serve(fd);
      {
        std::lock_guard lock(mutex);
        // Cleared before the close below, so drop_connection can't shut down a descriptor number
        // the system has already reused.
        if (client_fd == fd) client_fd = -1;
      }
      ::close(fd);
    }
  }
};

FakeDiscord::FakeDiscord(std::filesystem::path socket_path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(socket_path);
  (void)::pipe(impl_->stop_pipe);
  impl_->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, impl_->path.c_str(), sizeof(addr.sun_path) - 1);
  // Bind fails if the path already exists, so a socket file left by an earlier run has to go
  // first.
  std::filesystem::remove(impl_->path);
  (void)::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::listen(impl_->listen_fd, 8);
  // Started last because run uses the listening socket and the pipe straight away.
  impl_->thread = std::thread([this] { impl_->run(); });
}

FakeDiscord::~FakeDiscord() {
  (void)::write(impl_->stop_pipe[1], "x", 1);
  impl_->thread.join();
  ::close(impl_->listen_fd);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove(impl_->path, ec);
}

void FakeDiscord::set_handshake_reply(std::string json) {
  std::lock_guard lock(impl_->mutex);
  impl_->handshake_reply = std::move(json);
}

void FakeDiscord::queue_before_reply(std::vector<std::string> frames) {
  std::lock_guard lock(impl_->mutex);
  for (auto& f : frames) impl_->before_reply.push_back(std::move(f));
}

void FakeDiscord::queue_raw(std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->raw = std::move(bytes);
}

std::vector<DiscordFrame> FakeDiscord::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

// The predicate runs with the mutex held, so it must use only the vector it is given; calling
// frames() or another locking method from it would deadlock. It is tested once before any waiting,
// so frames that already arrived count.
bool FakeDiscord::wait_for_frames(
    const std::function<bool(const std::vector<DiscordFrame>&)>& done) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->received.wait_for(lock, std::chrono::seconds(120),
                                  [&] { return done(impl_->frames); });
}

// Searches a copy taken by frames(), so the server thread isn't blocked meanwhile. An empty needle
// matches every frame.
std::vector<DiscordFrame> FakeDiscord::frames_containing(const std::string& needle) const {
  std::vector<DiscordFrame> out;
  for (auto& f : frames()) {
    if (f.json.find(needle) != std::string::npos) out.push_back(f);
  }
  return out;
}

// Counts every accepted connection since construction, including closed ones.
std::size_t FakeDiscord::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

void FakeDiscord::drop_connection() {
  std::lock_guard lock(impl_->mutex);
  // Shutdown only ends the stream: the server thread's recv then returns, and that thread closes
  // the descriptor it owns. The listener stays open, so the client can reconnect.
  if (impl_->client_fd >= 0) ::shutdown(impl_->client_fd, SHUT_RDWR);
}

}  // namespace velmora::testing
