/*
 * Runs HTTP requests over libcurl and turns the outcome into either a response or a one-line error
 * text. Client and session calls meet in perform, which sets up an easy handle and a Transfer on
 * its stack, then lets curl call back into on_header, on_body and on_progress with that Transfer.
 * A callback that wants to stop sets a flag there and returns a value that makes curl give up;
 * perform reads the flags before curl's own result code. The head is handed over once, just before
 * the first body bytes or, for an empty body, after the transfer. One-shot handles borrow the
 * client's share, while a session keeps its handle and may work without the share.
 */
#include "util/http.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::util {

namespace {

std::once_flag g_curl_once;
// Written inside the call_once, which runs from the HttpClient constructor or from display_url,
// whichever comes first. build reads it after constructing a client, so the once flag guarantees
// that the value is there by then.
CURLcode g_curl_init = CURLE_OK;

// The two ends differ: line breaks are stripped at the back but not at the front. The bare "\r\n"
// that ends a header block therefore becomes empty, which is how on_header recognises the end of
// the block.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The state of one request, living on perform's stack and reached by the callbacks through curl's
// user pointers. status_error, too_large, aborted and stalled each record why a callback stopped
// the transfer, because curl's result code cannot tell these reasons apart.
struct Transfer {
  CURL* easy = nullptr;
  const StreamHandlers* handlers = nullptr;  // null: buffer the body
  const HttpRequest* request = nullptr;
  HttpResponse response;
  long block_status = 0;  // status of the header block being read
  bool block_has_location = false;
  std::string block_location;
  bool final_head_seen = false;  // a non-1xx header block ended
  bool head_delivered = false;
  bool aborted = false;
  bool stalled = false;
  bool too_large = false;        // the body passed the request's bound
  std::uint64_t body_bytes = 0;  // kept or handed on so far
  // Compared for inequality in on_progress, so counters that start again at a lower value also
  // count as movement.
  curl_off_t last_moved = 0;  // body and upload bytes at the last activity
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::optional<std::string> status_error;
  std::optional<std::uint64_t> content_length;
};

// Fills status, reason and final URL from the handle.
void fill_head(Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  // Falls back to the status parsed from the header block when curl has no code to give.
  t.response.status = code != 0 ? code : t.block_status;
  t.response.reason = std::string(reason_phrase(t.response.status));
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) t.response.url = display_url(effective);
}

// True when `more` body bytes would take the body past the request's bound;
// the transfer is then marked too large and must stop.
bool past_bound(Transfer& t, std::uint64_t more) {
  // The room left is the bound minus what was already taken, with the inner min keeping the
  // unsigned subtraction from wrapping. With a bound of 100 and 90 bytes taken, 10 more are
  // accepted and 11 are refused. Comparing against the room also avoids the overflow that adding
  // `more` to the count could cause.
  const auto& bound = t.request->max_body_bytes;
  if (!bound || more <= *bound - std::min(*bound, t.body_bytes)) return false;
  t.too_large = true;
  return true;
}

// A body cut at the bound: an error status says more than the size of its
// page does.
std::string too_large_error(const Transfer& t) {
  if (auto err = status_error_text(t.response.status, t.response.url)) return *err;
  // Dereferencing the bound is valid because too_large is set in past_bound alone, after it has
  // found a bound.
  return body_too_large_text(t.request->url, *t.request->max_body_bytes);
}

// Returns false when the transfer must stop.
bool deliver_head(Transfer& t) {
  if (t.head_delivered) return true;
  t.head_delivered = true;
  fill_head(t);
  // A declared length beyond the bound ends the transfer before any byte is kept. Without a
  // Content-Length this passes as 0, and on_body applies the bound to the bytes as they arrive.
  if (t.handlers == nullptr) return !past_bound(t, t.content_length.value_or(0));
  // Comes before the size check and on_head, so with error_for_status set the caller's handlers
  // see neither the head nor the body of an error answer.
  if (t.handlers->error_for_status && !t.response.ok()) {
    t.status_error = status_error_text(t.response.status, t.response.url);
    // status_error_text covers 400 to 599 only, so another status that is not ok gets its text
    // here.
    if (!t.status_error) {
      t.status_error = "unexpected HTTP status (" + std::to_string(t.response.status) + " " +
                       t.response.reason + ") for url (" + t.response.url + ")";
    }
    return false;
  }
  if (past_bound(t, t.content_length.value_or(0))) return false;
  if (t.handlers->on_head && !t.handlers->on_head(t.response, t.content_length)) {
    t.aborted = true;
    return false;
  }
  return true;
}

// The absolute URL a redirect's Location names, resolved against the URL
// that answered it.
std::string redirect_target(const Transfer& t) {
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  std::string out = t.block_location;
  CURLU* url = curl_url();
  if (url == nullptr) return out;
  char* resolved = nullptr;
  // Setting a second URL on a handle that already holds one resolves it as a reference: "/b" set
  // after a URL ending in "/a" keeps that scheme and host. If any step fails, the raw Location
  // text is returned, so a redirect check must be ready for a relative or malformed value.
  if ((effective == nullptr || curl_url_set(url, CURLUPART_URL, effective, 0) == CURLUE_OK) &&
      curl_url_set(url, CURLUPART_URL, t.block_location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &resolved, 0) == CURLUE_OK) {
    out = resolved;
  }
  curl_free(resolved);
  curl_url_cleanup(url);
  return out;
}

// curl hands over one header line per call, and any return value other than the line's size fails
// the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // Every status line starts a new block, as after a 1xx answer or a followed redirect. Clearing
  // here leaves the caller with the headers and length of the last block, not a mix of several.
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();
    t.content_length.reset();
    t.block_status = 0;
    t.block_has_location = false;
    t.block_location.clear();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos)
      t.block_status = std::strtol(line.data() + sp + 1, nullptr, 10);
    return n;
  }
  const std::string_view trimmed = trim_ascii(line);
  if (trimmed.empty()) {
    // A redirect that curl follows is not the final answer.
    const bool followed_redirect =
        t.block_status >= 300 && t.block_status < 400 && t.block_has_location;
    if (t.block_status >= 200 && !followed_redirect) t.final_head_seen = true;
    // Asked at the end of the redirect's header block, before curl opens the next request, so a
    // refused target is never contacted. The refusal text goes into status_error, which perform
    // returns ahead of curl's own error.
    if (followed_redirect && t.request->check_redirect) {
      auto allowed = t.request->check_redirect(redirect_target(t));
      if (!allowed) {
        t.status_error = allowed.error();
        return 0;
      }
    }
    return n;
  }
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(trim_ascii(trimmed.substr(0, colon)));
  std::string value(trim_ascii(trimmed.substr(colon + 1)));
  if (equals_ascii_ignore_case(name, "location")) {
    t.block_has_location = true;
    t.block_location = value;
  }
  if (equals_ascii_ignore_case(name, "content-length")) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(value.c_str(), &end, 10);
    // The whole value must be a number: "120" is taken, while "120, 120" or an empty value does
    // not set the length.
    if (end != value.c_str() && *end == '\0') t.content_length = v;
  }
  t.response.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

// Returning 0 for a non-empty chunk makes curl fail with a write error; the flag set beforehand
// tells perform the true reason. The bound is tested before the chunk is stored or handed on, so a
// chunk that crosses it is dropped whole.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!deliver_head(t)) return 0;
  if (past_bound(t, n)) return 0;
  t.body_bytes += n;
  if (t.handlers == nullptr) {
    t.response.body.append(data, n);
    return n;
  }
  if (t.handlers->on_chunk && !t.handlers->on_chunk(std::string_view(data, n))) {
    t.aborted = true;
    return 0;
  }
  // A handler may have waited (a paused job): that is not a stalled peer.
  t.last_activity = std::chrono::steady_clock::now();
  return n;
}

// libcurl calls this often while data moves and about once a second while the
// connection is idle, which is what lets a stalled transfer be cancelled.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  // `handlers` needs no null check because perform installs this callback only for streamed
  // requests. Cancellation is tested first, so a cancel wins over a stall noticed in the same
  // call.
  if (t.handlers->keep_going && !t.handlers->keep_going()) {
    t.aborted = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != t.last_moved) {
    t.last_moved = dlnow + ulnow;
    t.last_activity = now;
    return 0;
  }
  const auto limit = t.handlers->stall_limit;
  // A limit of zero or less turns stall detection off. With a limit of 30 seconds, the first call
  // at least 30 seconds after the last movement stops the transfer.
  if (limit.count() > 0 && now - t.last_activity >= limit) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// Of the 4xx codes only 408 and 429 count as worth another try: 503 gives true, 404 gives false.
bool status_is_transient(long status) { return status >= 500 || status == 408 || status == 429; }

// Covers connections that broke or timed out. Failures to resolve, connect or verify a certificate
// fall to the default and are not transient, and neither is the write error that a stopping
// callback causes.
bool code_is_transient(CURLcode rc) {
  switch (rc) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

// What the easy handles of one client have in common, with one mutex for each kind of shared data.
// curl keeps `this` as the callbacks' user pointer, so the object must stay at its address while
// the share exists.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  Shared() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Shared() {
    // curl refuses to clean up a share that an easy handle is still attached to, so handles using
    // it must be gone first.
    if (share != nullptr) curl_share_cleanup(share);
  }
};

// Cannot report failure itself: a failed global setup stays in g_curl_init and a failed share
// stays null. build checks both, so a client from there has a working share.
HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  shared_ = std::make_unique<Shared>();
}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::build(
    HttpClientOptions options) {
  auto client = std::make_shared<HttpClient>(std::move(options));
  if (g_curl_init != CURLE_OK) {
    return std::unexpected(std::string("error building HTTP client: ") +
                           curl_easy_strerror(g_curl_init));
  }
  if (client->shared_->share == nullptr) {
    return std::unexpected(std::string("error building HTTP client: connection cache unavailable"));
  }
  return client;
}

// Returns the first match; a header sent several times has its further values only in `headers`.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equals_ascii_ignore_case(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

// `reused`: a session's handle, reset to its defaults here; else a handle
// made for this request alone.
std::expected<HttpResponse, std::string> perform(const HttpClientOptions& options, CURLSH* share,
                                                 const HttpRequest& request,
                                                 const StreamHandlers* handlers,
                                                 CURL* reused = nullptr) {
  std::unique_ptr<CURL, EasyDeleter> own;
  if (reused != nullptr) {
    // Drops every option of the previous request, including its method, body and pointers to that
    // call's Transfer, but keeps the handle's live connections, which is what a session gains.
    curl_easy_reset(reused);
  } else {
    own.reset(curl_easy_init());
  }
  CURL* c = reused != nullptr ? reused : own.get();
  // The address as error texts show it, made only for a failure: parsing it
  // costs more than a whole request on a kept connection.
  const auto shown = [&request] { return display_url(request.url); };
  if (c == nullptr)
    return std::unexpected(send_error_text(shown(), "failed to create a request handle"));
  Transfer t;
  t.easy = c;
  t.handlers = handlers;
  t.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which would affect the whole process when
  // requests run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Both lists are needed: this one limits the request's own URL, the next one what a redirect may
  // lead to, so neither can reach schemes such as file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // For curl a zero here means no overall limit, whereas a zero connect timeout means its built-in
  // default.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  if (!options.user_agent.empty())
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (handlers != nullptr) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  curl_slist* raw_headers = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (equals_ascii_ignore_case(name, "content-type")) has_content_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw_headers = curl_slist_append(raw_headers, line.c_str());
  }
  // An empty value removes the header. curl would otherwise send "Expect: 100-continue" with some
  // uploads and wait for the server's go-ahead before sending the body.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  const std::string& method = request.method;
  if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& part : request.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      // The explicit size lets a part contain NUL bytes; curl copies the data into the part.
      curl_mime_data(p, part.data.data(), part.data.size());
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    // Replaces just the method word; the request is still built as a multipart upload.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    // Tells curl not to wait for the body that a HEAD answer's Content-Length may announce. A body
    // set on the request is not sent.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // A raw body is sent as given; curl would otherwise label it as a form.
    if (!has_content_type) raw_headers = curl_slist_append(raw_headers, "Content-Type:");
    // Also taken by a GET with a body and by methods such as DELETE with none, which send a length
    // of 0. curl does not copy POSTFIELDS, so request.body must stay unchanged until the transfer
    // ends; the explicit size keeps NUL bytes in it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  // Restarts the stall clock so that the setup above does not count as silence from the peer.
  t.last_activity = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(c);

  // Tells the caller whether a retry could help. A cancelled transfer never qualifies. An
  // oversized body is judged by its status alone: a 503 page past the bound is transient, a 200
  // answer is not. A plain success writes false.
  if (handlers != nullptr && handlers->transient_failure != nullptr) {
    *handlers->transient_failure =
        !t.aborted &&
        (t.too_large ? status_is_transient(t.response.status)
                     : t.stalled || code_is_transient(rc) ||
                           (t.status_error && status_is_transient(t.response.status)));
  }
  // These come before the rc check because a callback's stop reaches rc as a generic curl error
  // that would hide the real reason.
  if (t.status_error) return std::unexpected(*t.status_error);
  if (t.too_large) return std::unexpected(too_large_error(t));
  if (t.aborted) return std::unexpected(std::string(kRequestAborted));
  if (t.stalled) return std::unexpected(stall_error_text(shown(), handlers->stall_limit));
  if (rc != CURLE_OK) {
    std::string detail =
        errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // Once a final head has arrived the request itself got through, so the timeout is reported
      // as a failure of the body.
      if (t.final_head_seen) return std::unexpected(decode_error_text("operation timed out"));
      return std::unexpected(send_error_text(shown(), "operation timed out"));
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
      return std::unexpected("error following redirect for url (" + shown() +
                             "): too many redirects");
    }
    if (t.final_head_seen) {
      return std::unexpected(decode_error_text("error reading a body from connection: " + detail));
    }
    std::string cause;
    if (rc == CURLE_COULDNT_CONNECT) {
      long os_errno = 0;
      // The system's errno gives a more exact cause, such as a refused connection; curl's text
      // stands in when there is none.
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
      cause = "error trying to connect: tcp connect error: " +
              (os_errno != 0 ? io_error_text(static_cast<int>(os_errno)) : detail);
    } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
      cause = "error trying to connect: dns error: " + detail;
    } else if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION ||
               rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_SSL_CIPHER ||
               rc == CURLE_SSL_CACERT_BADFILE) {
      cause = "error trying to connect: " + detail;
    } else {
      cause = detail;
    }
    return std::unexpected(send_error_text(shown(), cause));
  }
  // Reached with work left to do when on_body never ran, as for a 204 or an error with an empty
  // body. A refusal here comes after transient_failure was written above, so it has to be worked
  // out again.
  if (!deliver_head(t)) {
    if (handlers != nullptr && handlers->transient_failure != nullptr) {
      *handlers->transient_failure = t.status_error && status_is_transient(t.response.status);
    }
    if (t.status_error) return std::unexpected(*t.status_error);
    if (t.too_large) return std::unexpected(too_large_error(t));
    return std::unexpected(std::string(kRequestAborted));
  }
  return std::move(t.response);
}

}  // namespace

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
  return perform(options_, shared_->share, request, nullptr);
}

std::expected<HttpResponse, std::string> HttpClient::send_checked(
    const HttpRequest& request) const {
  auto response = send(request);
  if (!response) return response;
  // Only 400 to 599 become errors; a redirect that was not followed is returned as a normal
  // response.
  if (auto err = status_error_text(response->status, response->url)) return std::unexpected(*err);
  return response;
}

std::expected<HttpResponse, std::string> HttpClient::stream(const HttpRequest& request,
                                                            const StreamHandlers& handlers) const {
  return perform(options_, shared_->share, request, &handlers);
}

HttpSession::HttpSession(const HttpClient& client, bool own_connections)
    : client_(client), own_connections_(own_connections) {}

HttpSession::~HttpSession() {
  if (easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

std::expected<HttpResponse, std::string> HttpSession::stream(const HttpRequest& request,
                                                             const StreamHandlers& handlers) {
  // The handle is made on first use and kept for later requests. An easy handle must not be used
  // by two threads at once, so a session serves one request at a time. If none can be made, the
  // client's one-shot path takes over.
  if (easy_ == nullptr) easy_ = curl_easy_init();
  if (easy_ == nullptr) return client_.stream(request, handlers);
  // A session of its own shares nothing: no lock is taken per request.
  CURLSH* share = own_connections_ ? nullptr : client_.shared_->share;
  return perform(client_.options_, share, request, &handlers, static_cast<CURL*>(easy_));
}

// Phrases come from this table, not from the server's status line, so error texts read the same
// for HTTP/2 answers, which carry no phrase.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::optional<std::string> status_error_text(long status, std::string_view url) {
  const char* kind = nullptr;
  if (status >= 400 && status <= 499)
    kind = "HTTP status client error";
  else if (status >= 500 && status <= 599)
    kind = "HTTP status server error";
  else
    return std::nullopt;
  return std::string(kind) + " (" + std::to_string(status) + " " +
         std::string(reason_phrase(status)) + ") for url (" + std::string(url) + ")";
}

std::string send_error_text(std::string_view url, std::string_view cause) {
  return "error sending request for url (" + std::string(url) + "): " + std::string(cause);
}

std::string stall_error_text(std::string_view url, std::chrono::milliseconds limit) {
  // 30000 ms reads "30 seconds", while 1500 ms stays "1500 milliseconds" rather than being
  // rounded.
  const auto amount = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " seconds"
                                                : std::to_string(limit.count()) + " milliseconds";
  return "transfer stalled for url (" + std::string(url) + "): no data received for " + amount;
}

std::string body_too_large_text(std::string_view url, std::uint64_t max_bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // 8388608 reads "8 MiB" and 1000000 stays "1000000 bytes". Zero divides evenly too and is
  // excluded so that it reads "0 bytes".
  const std::string limit = max_bytes % kMiB == 0 && max_bytes != 0
                                ? std::to_string(max_bytes / kMiB) + " MiB"
                                : std::to_string(max_bytes) + " bytes";
  return "The answer from " + display_url(url) + " is larger than " + limit + "; it was not read.";
}

std::string decode_error_text(std::string_view message) {
  return "error decoding response body: " + std::string(message);
}

std::string display_url(std::string_view url) {
  // May run before any client exists, so it makes sure of curl's global setup itself.
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURLU* h = curl_url();
  if (h == nullptr) return std::string(url);
  // curl needs a NUL-terminated string, which a string_view does not promise. `out` starts as the
  // input, so text that cannot be parsed comes back unchanged.
  std::string text(url);
  std::string out(url);
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    // Host names are case-insensitive and shown in lower case.
    char* host = nullptr;
    if (curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
      std::string lowered(host);
      curl_free(host);
      for (char& ch : lowered) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      curl_url_set(h, CURLUPART_HOST, lowered.c_str(), 0);
    }
    char* full = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr) {
      out = full;
      curl_free(full);
    }
  }
  curl_url_cleanup(h);
  return out;
}

// Frees OpenSSL's state for the calling thread alone, so it has to be called on the thread that is
// finished with TLS, not on its behalf from another.
void release_thread_tls_state() { OPENSSL_thread_stop(); }

}  // namespace velmora::util
