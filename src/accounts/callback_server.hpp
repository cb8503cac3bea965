// The sign-in's one-shot loopback HTTP server: a thread of its own accepts
// connections and reads each request head; the owner takes complete requests
// one at a time and answers each with one response.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velmora::accounts {

// One complete request; answered at most once (a request dropped unanswered
// just closes its connection).
class CallbackRequest {
 public:
  CallbackRequest(std::string method, std::string target, int fd);
  ~CallbackRequest();
  CallbackRequest(const CallbackRequest&) = delete;
  CallbackRequest& operator=(const CallbackRequest&) = delete;

  const std::string& method() const { return method_; }
  // Path and query as the client sent them.
  const std::string& target() const { return target_; }

  // Writes the response and closes the connection; a failed write is ignored.
  void respond(int status, std::string_view content_type, std::string_view body);

 private:
  std::string method_;
  std::string target_;
  int fd_;
};

class CallbackServer {
 public:
  // Binds a listener on address:port (every resolved address in turn); the
  // system's error text when none binds.
  static std::expected<std::unique_ptr<CallbackServer>, std::string> bind(std::string_view address,
                                                                          std::uint16_t port);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // Starts the accepting thread.
  std::expected<void, std::string> start();
  // The next complete request, waiting at most `timeout`; none when none came.
  std::expected<std::unique_ptr<CallbackRequest>, std::string> receive(
      std::chrono::milliseconds timeout);
  // Stops accepting; requests not yet taken are dropped without an answer.
  void stop();

 private:
  explicit CallbackServer(int listen_fd);
  void run();

  int listen_fd_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<CallbackRequest>> queue_;
  std::optional<std::string> failure_;
};

}  // namespace velmora::accounts
