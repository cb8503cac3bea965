// Blocking HTTP client over libcurl with the error texts the rest of the
// launcher reports unchanged ("error sending request for url (...): ...",
// "HTTP status client error (404 Not Found) for url (...)", ...).
//
// A client is safe to use from several threads at once: every request gets its
// own easy handle, and all requests of one client share a connection cache.
// A worker that sends many requests one after another uses an HttpSession,
// which keeps one handle for all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::util {

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // When not empty the body is multipart/form-data made of these parts and
  // `body` is ignored.
  std::vector<MultipartPart> multipart{};
  // When set, asked with the next URL before each redirect is followed; an
  // error text stops the request there and is its failure.
  std::function<std::expected<void, std::string>(std::string_view next_url)> check_redirect{};
  // The largest body read: a longer one, stated by Content-Length or seen
  // while it streams, stops the request before a byte past the bound is kept
  // or handed on; the request then fails with body_too_large_text. None: no
  // bound (bodies that go to a file, not into memory).
  std::optional<std::uint64_t> max_body_bytes{};
};

// Bounds for whole documents read into memory. The real ones are far smaller:
// a version document or a loader profile is a few hundred KiB, the version
// manifest and the runtime index a few MiB.
inline constexpr std::uint64_t kMaxDocumentBytes = 16ull * 1024 * 1024;
// A manifest or index that lists many other files.
inline constexpr std::uint64_t kMaxIndexBytes = 64ull * 1024 * 1024;

struct HttpResponse {
  long status = 0;
  std::string reason;                                        // standard reason phrase of `status`
  std::vector<std::pair<std::string, std::string>> headers;  // final response only
  std::string body;
  std::string url;  // final URL after redirects

  // First header with this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{900'000};
  // Off: a 3xx answer is the final answer. For clients whose requests carry
  // a secret meant for one origin only.
  bool follow_redirects = true;
};

// Streaming download callbacks. `on_head` runs once, before the first body
// byte (or after the end for an empty body), with the final response's head and
// its Content-Length when the server sent one. `on_chunk` gets the body piece
// by piece. Either returning false stops the transfer; the call then fails
// with kRequestAborted.
struct StreamHandlers {
  std::function<bool(const HttpResponse& head, std::optional<std::uint64_t> content_length)>
      on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
  // A status outside 200..299 fails with the status error text before any
  // body byte is delivered.
  bool error_for_status = true;
  // Asked while the transfer runs, also while no byte moves (the HTTP library
  // asks about once a second then); false stops it with kRequestAborted. A
  // stalled connection can therefore still be given up at once.
  std::function<bool()> keep_going{};
  // A transfer that moves no byte for this long ends with stall_error_text;
  // zero: only the request time-out applies. Time spent inside on_head or
  // on_chunk (a paused job waits there) does not count.
  std::chrono::milliseconds stall_limit{0};
  // When set, told after a failure whether a new attempt may succeed: a 5xx,
  // 408 or 429 status, a refused, reset or dropped connection, a body cut
  // short or a stall. Status 4xx, aborts and local faults are not.
  bool* transient_failure = nullptr;
};

inline constexpr std::string_view kRequestAborted = "request aborted by the caller";

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Builds a client; fails only when the HTTP library cannot be set up.
  static std::expected<std::shared_ptr<HttpClient>, std::string> build(HttpClientOptions options);

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and reads the whole body. Any final status is success.
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) const;
  // As send, but a status from 400 to 599 gives the status error text.
  std::expected<HttpResponse, std::string> send_checked(const HttpRequest& request) const;
  // Streams the body to the handlers; the returned response has no body.
  std::expected<HttpResponse, std::string> stream(const HttpRequest& request,
                                                  const StreamHandlers& handlers) const;

 private:
  friend class HttpSession;
  struct Shared;
  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// One request handle kept for requests sent one after another (a download
// worker's): no handle is set up and torn down per request, and the
// connection the last request left open is used again. With
// `own_connections` the session shares nothing with the client: it keeps its
// connections (closed when it ends), resolved names and TLS sessions to
// itself, so workers running side by side never wait on each other's locks.
// Use from one thread at a time, and let it end before its client.
class HttpSession {
 public:
  explicit HttpSession(const HttpClient& client, bool own_connections = false);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  const HttpClient& client() const { return client_; }
  // As HttpClient::stream.
  std::expected<HttpResponse, std::string> stream(const HttpRequest& request,
                                                  const StreamHandlers& handlers);

 private:
  const HttpClient& client_;
  bool own_connections_ = false;
  void* easy_ = nullptr;  // CURL*, made at the first request
};

// Standard reason phrase ("Not Found"), "<unknown status code>" when none.
std::string_view reason_phrase(long status);
// "HTTP status client error (404 Not Found) for url (URL)" for 400..499,
// "HTTP status server error (...)" for 500..599, none otherwise.
std::optional<std::string> status_error_text(long status, std::string_view url);
// "error sending request for url (URL): CAUSE".
std::string send_error_text(std::string_view url, std::string_view cause);
// "transfer stalled for url (URL): no data received for N seconds" (N in
// milliseconds below one second).
std::string stall_error_text(std::string_view url, std::chrono::milliseconds limit);
// "The answer from {url} is larger than {16 MiB | 4000 bytes}; it was not read."
std::string body_too_large_text(std::string_view url, std::uint64_t max_bytes);
// "error decoding response body: MESSAGE" (MESSAGE from the JSON reader).
std::string decode_error_text(std::string_view message);
// The URL as the error texts show it (scheme and host normalised, "/" path
// added when empty); the input unchanged when it cannot be parsed.
std::string display_url(std::string_view url);

// Frees what the TLS library keeps for the calling thread. A detached thread
// calls it last, before it counts as ended: its thread-exit clean-up could
// otherwise still be running when the process ends.
void release_thread_tls_state();

}  // namespace velmora::util
