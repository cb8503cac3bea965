// In-process fake HTTP server for tests: listens on 127.0.0.1 at a free port,
// answers with scripted responses and records every request it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // raw, without the query
  std::string query;  // raw text after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<RecordedPart> parts;  // multipart/form-data bodies, in the order sent (POST)

  // First header with this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait before answering at all.
  std::chrono::milliseconds delay{0};
  // Send the body in pieces of this size with a pause between them (0: at once).
  std::size_t drip_chunk = 0;
  std::chrono::milliseconds drip_interval{0};
  // Send the body chunked, without Content-Length.
  bool no_content_length = false;
  // Announce the full Content-Length but close the connection after this
  // many body bytes.
  std::optional<std::size_t> cut_after;
  // Send the body again and again, chunked, without Content-Length, until
  // the client stops reading or this many bytes went out (a host that
  // streams "without end", with a cap so that a test stops by itself).
  std::optional<std::size_t> repeat_up_to;
  // When set, counts the bytes a repeat_up_to answer handed to the
  // connection: shows where a client stopped reading.
  std::shared_ptr<std::atomic<std::size_t>> repeat_sent{};

  static FakeResponse json(std::string body, int status = 200) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static FakeResponse text(std::string body, int status = 200) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "text/plain";
    return r;
  }
  // `body` as text, dripped out in pieces every 100 ms over about `spread`
  // (at once when `spread` is zero).
  static FakeResponse dripped(std::string body, std::chrono::milliseconds spread) {
    FakeResponse r = text(std::move(body));
    const auto pieces = static_cast<std::size_t>(spread / std::chrono::milliseconds(100));
    if (pieces == 0) return r;
    r.drip_chunk = r.body.size() / pieces + 1;
    r.drip_interval = std::chrono::milliseconds(100);
    return r;
  }
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string url() const;
  int port() const;

  // Adds a route: `method` ("GET", "POST", ... or "*" for any) and a regular
  // expression that must match the whole path. Later routes win over earlier
  // ones, so a test can override a default. Unmatched requests get 404.
  void on(std::string method, std::string path_pattern, FakeHandler handler);
  void on(std::string method, std::string path_pattern, FakeResponse response);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A local TCP port with nothing listening on it (bound then released).
int closed_local_port();

}  // namespace velmora::testing
