/*
 * Plays a Minecraft status server on a loopback port chosen by the system, handling one connection
 * at a time on a background thread. Each connection is read as two VarInt-framed packets, logged,
 * and then either answered with the configured bytes and closed or held open in silence. The mutex
 * guards the answer, the silent flag and the log, which test code may touch while the thread runs.
 * Destruction writes to a pipe that every wait also polls, then joins the thread before closing
 * descriptors.
 */
#include "fakes/fake_minecraft_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace velmora::testing {

// Emits seven bits per byte, lowest group first, with the top bit set while more follow. 300 gives
// ac 02: 0x2c with the top bit set, then 300 >> 7 = 2. The do-while makes 0 produce one zero byte
// rather than nothing.
std::string varint_bytes(unsigned value) {
  std::string out;
  do {
    unsigned char b = value & 0x7f;
    value >>= 7;
    if (value) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (value);
  return out;
}

std::string status_response_bytes(const std::string& json) {
  // The inner length covers the JSON alone; the outer one also covers the packet id and the inner
  // length. For {} the result is 04 00 02 followed by the two JSON bytes.
  std::string body = varint_bytes(0) + varint_bytes(static_cast<unsigned>(json.size())) + json;
  return varint_bytes(static_cast<unsigned>(body.size())) + body;
}

struct FakeMinecraftServer::Impl {
  int listen_fd = -1;
  int port = 0;
  int stop_pipe[2] = {-1, -1};
  std::thread thread;
  mutable std::mutex mutex;
  std::string reply = status_response_bytes(R"({"players":{"online":3,"max":20}})");
  bool silent = false;
  std::vector<std::string> received;

  // False means a five-second timeout, a poll error or shutdown. Callers that must tell these
  // apart check the stop pipe again.
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, 5000) <= 0) return false;
    return fds[1].revents == 0;
  }

  // Reads one VarInt-framed packet; its bytes go to `log`.
  bool read_packet(int fd, std::string& log) {
    unsigned length = 0;
    // Five bytes of seven bits are enough for a 32-bit length. Reading one byte at a time avoids
    // consuming part of the body.
    for (int i = 0; i < 5; ++i) {
      char b;
      if (!wait_readable(fd) || ::recv(fd, &b, 1, 0) != 1) return false;
      log.push_back(b);
      length |= static_cast<unsigned>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    std::string body(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      if (!wait_readable(fd)) return false;
      ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    // A body cut short is not logged, though its length bytes already are.
    log += body;
    return true;
  }

  void run() {
    for (;;) {
      if (!wait_readable(listen_fd)) {
        // A zero-timeout poll separates shutdown from an idle period, after which accepting simply
        // resumes.
        pollfd p{stop_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) return;
        continue;
      }
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::string log;
      bool ok = read_packet(fd, log) && read_packet(fd, log);
      std::string out;
      bool quiet;
      {
        std::lock_guard lock(mutex);
        // Logged even if a packet was incomplete, and before answering, so a client that has its
        // answer finds its bytes in received().
        received.push_back(log);
        out = reply;
        quiet = silent;
      }
      // Keeps the client connected without data until destruction, then ends the thread. No
      // further connection is accepted after this one.
      if (ok && quiet) {
        pollfd p{stop_pipe[0], POLLIN, 0};
        (void)::poll(&p, 1, -1);
        ::close(fd);
        return;
      }
      if (ok) (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }
};

FakeMinecraftServer::FakeMinecraftServer() : impl_(std::make_unique<Impl>()) {
  (void)::pipe(impl_->stop_pipe);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // No port was set before bind, so the system picked a free one and getsockname reports it. It is
  // stored before the thread starts, so port() needs no lock.
  impl_->port = ntohs(addr.sin_port);
  ::listen(impl_->listen_fd, 8);
  impl_->thread = std::thread([this] { impl_->run(); });
}

FakeMinecraftServer::~FakeMinecraftServer() {
  (void)::write(impl_->stop_pipe[1], "x", 1);
  impl_->thread.join();
  ::close(impl_->listen_fd);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
}

int FakeMinecraftServer::port() const { return impl_->port; }

void FakeMinecraftServer::answer_status(const std::string& json) {
  answer_raw(status_response_bytes(json));
}

// The bytes stay in force for all later connections until replaced.
void FakeMinecraftServer::answer_raw(std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->reply = std::move(bytes);
}

// Nothing resets the flag, so a later answer_status or answer_raw does not end the silence.
void FakeMinecraftServer::answer_nothing() {
  std::lock_guard lock(impl_->mutex);
  impl_->silent = true;
}

std::vector<std::string> FakeMinecraftServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

}  // namespace velmora::testing
