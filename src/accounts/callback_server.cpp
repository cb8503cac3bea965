/*
 * Runs a small HTTP listener on a background thread that polls the listening socket together with
 * the open connections and gathers bytes until a blank line ends a request head. Each parsed
 * request is queued together with its socket; receive hands it to the owner, whose respond call or
 * destructor closes the connection. The mutex guards the queue and the failure text, while the
 * atomic stop flag ends the loop. The order of use is bind, start, receive, then stop, which the
 * destructor also runs.
 */
#include "accounts/callback_server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/fs.hpp"
#include "util/http.hpp"

namespace velmora::accounts {

namespace {

// Tested after a chunk is appended, so a buffer can reach 16384 + 4096 = 20480 bytes before the
// connection is refused.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// A connection that has not sent its request head by then is dropped, so a
// browser's idle pre-connection cannot hold a slot for long.
constexpr auto kHeadTimeout = std::chrono::seconds(10);

// Has no destructor that closes fd: each path in run must close it, hand it to a CallbackRequest
// or carry the entry over.
struct PendingConnection {
  int fd;
  std::string buffer;
  // Set once at accept and not extended by arriving bytes, so a slow sender is cut off as well.
  std::chrono::steady_clock::time_point deadline;
};

// "GET /callback?code=x HTTP/1.1" -> method and target.
bool parse_request_line(std::string_view head, std::string& method, std::string& target) {
  const auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  // For "GET /callback?code=x HTTP/1.1" sp1 is 3 and sp2 is 20, so the target is the 16 characters
  // from position 4.
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  // Also refuses a target with a space in it: "GET /a b HTTP/1.1" leaves "b HTTP/1.1" here.
  if (!line.substr(sp2 + 1).starts_with("HTTP/")) return false;
  method = std::string(line.substr(0, sp1));
  target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  return true;
}

void send_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole process. A send may take just part of the data, hence the offset.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Takes ownership of fd.
CallbackRequest::CallbackRequest(std::string method, std::string target, int fd)
    : method_(std::move(method)), target_(std::move(target)), fd_(fd) {}

CallbackRequest::~CallbackRequest() {
  if (fd_ >= 0) ::close(fd_);
}

void CallbackRequest::respond(int status, std::string_view content_type, std::string_view body) {
  // A second call finds the socket gone and does nothing.
  if (fd_ < 0) return;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(util::reason_phrase(status)) + "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  send_all(fd_, head);
  send_all(fd_, body);
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
  // Keeps the destructor from closing the number again, which the system may already have given to
  // another file.
  fd_ = -1;
}

std::expected<std::unique_ptr<CallbackServer>, std::string> CallbackServer::bind(
    std::string_view address, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host(address);
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::string last_error = "no address to bind";
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = util::io_error_text(errno);
      continue;
    }
    // Lets a new sign-in bind while the last one's connections linger in
    // TIME_WAIT; a live listener still keeps the port.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The first address that both binds and listens wins, and its socket stays open after the
    // loop.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 16) == 0) break;
    last_error = util::io_error_text(errno);
    ::close(fd);
    // Past the loop, a negative fd means that no address worked.
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return std::unexpected(last_error);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<CallbackServer>(new CallbackServer(fd));
}

CallbackServer::CallbackServer(int listen_fd) : listen_fd_(listen_fd) {}

CallbackServer::~CallbackServer() { stop(); }

std::expected<void, std::string> CallbackServer::start() {
  // std::thread throws when the system cannot create a thread; callers get that as text.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void CallbackServer::stop() {
  // The order matters: the flag ends the loop, the join waits until run no longer uses the
  // listener, and only then is the descriptor closed.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    // Lets the destructor call stop again after an explicit stop.
    listen_fd_ = -1;
  }
  std::lock_guard lock(mutex_);
  // Destroying the queued requests closes their sockets.
  queue_.clear();
}

std::expected<std::unique_ptr<CallbackRequest>, std::string> CallbackServer::receive(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wake-ups and returns at once when something is already
  // waiting.
  ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || failure_.has_value(); });
  // Requests queued before a failure are still delivered; the failure is reported once the queue
  // is empty, and again on later calls.
  if (!queue_.empty()) {
    auto request = std::move(queue_.front());
    queue_.pop_front();
    return request;
  }
  if (failure_) return std::unexpected(*failure_);
  return std::unique_ptr<CallbackRequest>();
}

void CallbackServer::run() {
  std::vector<PendingConnection> pending;
  auto fail = [&](std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
    ready_.notify_all();
  };
  while (!stopping_) {
    // Rebuilt each round so that fds[0] is the listener and fds[i + 1] belongs to pending[i]. New
    // connections are therefore appended only after the loop over pending.
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& c : pending) fds.push_back({c.fd, POLLIN, 0});
    // The 100 ms limit lets the loop notice the stop flag and passed deadlines when no socket has
    // news.
    const int rc = ::poll(fds.data(), fds.size(), 100);
    if (rc < 0) {
      if (errno == EINTR) continue;
      fail(util::io_error_text(errno));
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<PendingConnection> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      auto& c = pending[i];
      bool done = false;
      // Hang-ups and errors count too: recv then reports them and the connection is closed.
      if (fds[i + 1].revents != 0) {
        char chunk[4096];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ::close(c.fd);
          continue;
        }
        c.buffer.append(chunk, static_cast<std::size_t>(n));
        // Searches the whole buffer, since the blank line may be split between two chunks.
        if (c.buffer.find("\r\n\r\n") != std::string::npos) {
          std::string method, target;
          if (parse_request_line(c.buffer, method, target)) {
            std::lock_guard lock(mutex_);
            // The request now owns the socket; done keeps it out of the pending list, so this
            // thread does not touch it again.
            queue_.push_back(
                std::make_unique<CallbackRequest>(std::move(method), std::move(target), c.fd));
            ready_.notify_all();
          } else {
            // A temporary request is used just to write the error answer and close the socket.
            CallbackRequest(std::string(), std::string(), c.fd).respond(400, "", "");
          }
          done = true;
        } else if (c.buffer.size() > kMaxHeadBytes) {
          CallbackRequest(std::string(), std::string(), c.fd).respond(431, "", "");
          done = true;
        }
      }
      if (done) continue;
      if (now > c.deadline) {
        ::close(c.fd);
        continue;
      }
      still.push_back(std::move(c));
    }
    pending = std::move(still);
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) pending.push_back({fd, {}, now + kHeadTimeout});
    }
  }
  // Reached after a stop and after a poll failure; sockets of queued requests are no longer in
  // this list.
  for (const auto& c : pending) ::close(c.fd);
}

}  // namespace velmora::accounts
