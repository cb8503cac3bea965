// The packaged cpp-httplib is a compiled library built with these features;
// the class layouts must match it.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include "fakes/fake_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace velmora::testing {

namespace {

// The casts matter because std::tolower is undefined for negative values other than EOF, which a
// signed char can hold.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// Returns the first match in recorded order. An absent header gives nullopt, while one sent with
// an empty value gives an empty string.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Every request, whatever its method, ends up in handle, which records it, picks a route and turns
// the FakeResponse into an httplib response. Handlers run on httplib's worker threads, so the
// mutex guards routes, recorded and stopping.
struct FakeServer::Impl {
  struct Route {
    std::string method;
    std::regex pattern;
    FakeHandler handler;
  };

  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::vector<Route> routes;
  std::vector<RecordedRequest> recorded;

  // Sleeps unless the server is shutting down; false when it is.
  bool pause(std::chrono::milliseconds d) {
    // The wait releases the mutex, so other requests proceed during a pause. If stopping is
    // already set it returns at once.
    std::unique_lock lock(mutex);
    return !stopping_cv.wait_for(lock, d, [&] { return stopping; });
  }

  // POST bodies are read here so multipart parts keep the order they came in
  // (the library's own map sorts them by name).
  void handle_post(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
    std::string body;
    std::vector<RecordedPart> parts;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& header) {
            parts.push_back({header.name, header.filename, header.content_type, ""});
            return true;
          },
          [&](const char* data, std::size_t size) {
            // Content can arrive in several pieces, each belonging to the part whose header came
            // last, hence the append.
            if (!parts.empty()) parts.back().content.append(data, size);
            return true;
          });
    } else {
      reader([&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      });
    }
    // For multipart requests body stays empty and the content is found only in parts.
    handle(req, res, &body, &parts);
  }

  // Null pointers mean the library has already read the body, so body and parts come from the
  // request itself. Only handle_post passes its own.
  void handle(const httplib::Request& req, httplib::Response& res,
              const std::string* read_body = nullptr,
              std::vector<RecordedPart>* read_parts = nullptr) {
    RecordedRequest r;
    r.method = req.method;
    // Splits the raw target: /a?x=1 gives path /a and query x=1. Without a question mark, the
    // whole target is the path and the query stays empty.
    const auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these entries itself to describe the connection; the client did not send
      // them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      r.headers.emplace_back(k, v);
    }
    r.body = read_body != nullptr ? *read_body : req.body;
    if (read_parts != nullptr) {
      r.parts = std::move(*read_parts);
    } else {
      for (const auto& [name, file] : req.files) {
        r.parts.push_back({file.name, file.filename, file.content_type, file.content});
      }
    }
    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      // Recording happens before routing and any delay, so unmatched and still-pending requests
      // show up in requests() too.
      recorded.push_back(r);
      // Searching from the back lets a later on() override an earlier one for the same path. The
      // pattern must match the whole path, so /a does not match /a/b, and HEAD falls back to GET
      // routes.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if ((it->method == "*" || it->method == r.method ||
             (r.method == "HEAD" && it->method == "GET")) &&
            std::regex_match(req.path, it->pattern)) {
          // Copied so that it can be called after the lock is released. A handler may then call
          // on() or requests() without deadlocking, and a slow one does not hold up other
          // requests.
          handler = it->handler;
          break;
        }
      }
    }
    FakeResponse answer = handler ? handler(r) : FakeResponse::text("not found", 404);
    if (answer.delay.count() > 0 && !pause(answer.delay)) {
      res.status = 503;
      return;
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    // The content providers below run after this function has returned, so they share ownership of
    // the body.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    // The body must not be empty, since its size is the divisor in the modulo below. Repeating
    // takes precedence over the drip, cut and length settings.
    if (answer.repeat_up_to && !body->empty()) {
      const std::size_t cap = *answer.repeat_up_to;
      res.set_chunked_content_provider(
          answer.content_type,
          [body, cap, sent = answer.repeat_sent](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= cap) {
              sink.done();
              return true;
            }
            // Offset counts the bytes sent so far. A 10-byte body with a cap of 25 is written as
            // 10, 10 and 5 bytes, and the call at offset 25 ends the response.
            const std::size_t at = offset % body->size();
            const std::size_t n = std::min(body->size() - at, cap - offset);
            if (!sink.write(body->data() + at, n)) return false;
            // Counts only bytes the sink accepted, so a client that hangs up early leaves the
            // total below the cap.
            if (sent) *sent += n;
            return true;
          });
      return;
    }
    const bool streamed = answer.drip_chunk > 0 || answer.no_content_length || answer.cut_after;
    if (!streamed) {
      res.set_content(*body, answer.content_type);
      return;
    }
    // Without a drip size, one chunk covers the whole body. The extra 1 keeps the chunk size above
    // zero for an empty body.
    const std::size_t chunk = answer.drip_chunk > 0 ? answer.drip_chunk : body->size() + 1;
    const auto interval = answer.drip_interval;
    const auto cut = answer.cut_after;
    auto writer = [this, body, chunk, interval, cut](std::size_t offset, httplib::DataSink& sink) {
      // A 100-byte body cut at 40 with 16-byte chunks sends 16, 16 and 8 bytes, then fails at
      // offset 40.
      const std::size_t limit = cut ? std::min(*cut, body->size()) : body->size();
      if (offset >= limit) {
        if (cut) return false;  // drop the connection before the announced end
        sink.done();
        return true;
      }
      // The interval falls between chunks, not before the first. Shutdown during it aborts the
      // response, so the destructor doesn't wait out a slow drip.
      if (offset > 0 && interval.count() > 0 && !pause(interval)) return false;
      const std::size_t n = std::min(chunk, limit - offset);
      return sink.write(body->data() + offset, n);
    };
    if (answer.no_content_length) {
      res.set_chunked_content_provider(
          answer.content_type,
          [writer](std::size_t offset, httplib::DataSink& sink) { return writer(offset, sink); });
    } else {
      // Announces the full body size even when a cut is set, so the client can see that the
      // response was truncated.
      res.set_content_provider(body->size(), answer.content_type,
                               [writer](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return writer(offset, sink);
                               });
    }
  }
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  auto* impl = impl_.get();
  const auto h = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  // Catch-all patterns send everything to handle, so routes can be added while the server is
  // already running.
  impl->server.Get(".*", h);
  impl->server.Post(
      ".*", [impl](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) { impl->handle_post(req, res, reader); });
  impl->server.Put(".*", h);
  impl->server.Patch(".*", h);
  impl->server.Delete(".*", h);
  impl->server.Options(".*", h);
  // One request per connection: a pooled idle connection would otherwise keep
  // a worker (and the destructor) waiting for the keep-alive time-out.
  impl->server.set_keep_alive_max_count(1);
  // Binding happens on this thread, so the port is known before the constructor returns, and a
  // failure throws before any thread exists.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("fake server could not bind a port");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // Wait until the accept loop runs so the first request is not refused.
  for (int i = 0; i < 500 && !impl->server.is_running(); ++i) {
    // The wait is bounded at 500 rounds of 2 ms, about one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The flag is set under the mutex before the notify, so a pausing handler cannot miss it. Waking
// those handlers first lets the workers finish; otherwise the join would last as long as the
// longest configured delay.
FakeServer::~FakeServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeServer::port() const { return impl_->port; }

// An invalid pattern makes std::regex throw here, in the calling test, and no route is added.
void FakeServer::on(std::string method, std::string path_pattern, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), std::regex(path_pattern), std::move(handler)});
}

// Each matching request gets its own copy of the response, which matters because handle moves the
// body out of what it receives.
void FakeServer::on(std::string method, std::string path_pattern, FakeResponse response) {
  on(std::move(method), std::move(path_pattern),
     [response = std::move(response)](const RecordedRequest&) { return response; });
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Forgets the recorded requests only; the routes stay.
void FakeServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

// Binds to a system-chosen port without ever listening, reads the number and releases it, so a
// connection attempt finds no listener from here. If any socket call fails, it returns 1.
int closed_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace velmora::testing
