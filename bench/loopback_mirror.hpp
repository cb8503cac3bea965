// A keep-alive HTTP/1.1 file host on 127.0.0.1 for the download benchmarks:
// one thread per connection, every request answered after a fixed delay from
// bodies held in memory, so that concurrency matters as it does on a network.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::bench {

class LoopbackMirror {
 public:
  explicit LoopbackMirror(std::chrono::milliseconds delay) : delay_(delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 256);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Serves these bodies at once.
  LoopbackMirror(std::chrono::milliseconds delay, std::map<std::string, std::string> bodies)
      : LoopbackMirror(delay) {
    bodies_ = std::move(bodies);
    start();
  }
  ~LoopbackMirror() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : conns_) ::close(fd);
  }

  // Bodies are fixed before serving starts, so readers need no lock.
  void add(std::string path, std::string body) { bodies_[std::move(path)] = std::move(body); }
  void start() {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t requests() const { return requests_.load(); }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return conns_.size();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      // Answers go out whole, without waiting on the client's delayed ACK.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(mutex_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[8192];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      const auto sp1 = head.find(' ');
      const auto sp2 = head.find(' ', sp1 + 1);
      const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      ++requests_;
      std::this_thread::sleep_for(delay_);
      const auto it = bodies_.find(path);
      const std::string& body = it == bodies_.end() ? not_found_ : it->second;
      const std::string out = "HTTP/1.1 " +
                              std::string(it == bodies_.end() ? "404 Not Found" : "200 OK") +
                              "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nContent-Type: application/octet-stream\r\n\r\n";
      // No copy of the body: the mirror runs in the measured process.
      if (!send_both(fd, out, body)) return;
    }
  }
  // Head and body in one gathered write, as one response would leave a server.
  static bool send_both(int fd, std::string_view head, std::string_view body) {
    while (!head.empty() || !body.empty()) {
      iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
      msghdr msg{};
      msg.msg_iov = head.empty() ? iov + 1 : iov;
      msg.msg_iovlen = head.empty() ? 1 : 2;
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n <= 0) return false;
      const auto from_head = std::min<std::size_t>(head.size(), static_cast<std::size_t>(n));
      head.remove_prefix(from_head);
      body.remove_prefix(static_cast<std::size_t>(n) - from_head);
    }
    return true;
  }

  std::chrono::milliseconds delay_;
  std::map<std::string, std::string> bodies_;
  std::string not_found_ = "not found";
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> requests_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// A fresh folder for downloaded files on tmpfs (/dev/shm), so that the disk
// does not decide a download figure; the temporary folder where there is none.
inline std::filesystem::path make_tmpfs_root(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path shm = "/dev/shm";
  const std::filesystem::path base =
      std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
  std::string tmpl = (base / (name + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

}  // namespace velmora::bench
