/*
 * Serves the controller page over HTTP and its WebSocket on one port. A single thread runs an
 * io_context on which the accept loop, one coroutine per connection, and either the input pump or
 * an exit watch take turns. A connection's head is read first: an upgrade request is rebuilt and
 * becomes a WebSocket session, anything else gets one answer from the web root and is closed. The
 * port is bound before the thread starts, and stopping ends the loop and then joins the thread.
 * The coroutines hold a bare State pointer, so the State has to outlive that thread.
 */
#include "controller/server.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "controller/emulation.hpp"
#include "controller/firewall.hpp"
#include "core/app_handle.hpp"
#include "core/job.hpp"
#include "core/process_flags.hpp"
#include "core/settings.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::controller {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

// Errors arrive as the first element of the awaited tuple instead of being thrown, so the
// coroutines can test or ignore them in place.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadReadChunk = 4096;
constexpr std::chrono::milliseconds kPumpPeriod{16};
constexpr std::chrono::milliseconds kPumpLateSkip{5};
constexpr std::chrono::milliseconds kPumpIdle{100};
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Frames past this end the session: no controller message comes near it.
constexpr std::size_t kMaxMessageBytes = 64 * 1024;

struct MediaRow {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array<MediaRow, 30> kMediaTypes = {{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "application/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "text/plain"},
    {"txt", "text/plain"},
    {"xml", "text/xml"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "application/font-sfnt"},
    {"ogg", "audio/ogg"},
    {"webm", "video/webm"},
    {"pdf", "application/pdf"},
    {"csv", "text/csv"},
}};

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of a path's last component: after its last ".", unless that
// "." opens the name; ".." has none.
std::optional<std::string_view> extension_of(std::string_view path) {
  const std::string_view name = last_component(path);
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz", while ".env" and "readme" give none. "name." gives an empty extension,
  // which still counts as having one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Compares component by component, not as text, so "/srv/ui-old" does not lie within "/srv/ui".
// Links and ".." are not resolved here: both paths must come in normalized or canonical.
bool is_within(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty() && std::next(r) == root.end()) return true;  // root ends in "/"
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

// Folds "." and ".." by text alone, so it also works for a path that does not exist and leaves
// links as they are. If no absolute path can be formed, p comes back as given.
fs::path absolute_lexical(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  return abs.lexically_normal();
}

// status is the whole first line, such as "HTTP/1.1 200 OK", and length must be the exact byte
// count of the body that the caller appends. The connection is announced as closing because it
// carries one request only.
std::string head_for(std::string_view status, std::string_view type, std::size_t length,
                     std::string_view cache) {
  std::string out;
  out.reserve(160);
  out.append(status).append("\r\nContent-Type: ").append(type);
  out.append("\r\nContent-Length: ").append(std::to_string(length));
  out.append("\r\nCache-Control: ").append(cache).append("\r\nConnection: close\r\n\r\n");
  return out;
}

std::optional<std::string> read_whole(const fs::path& path) {
  // A read error (a folder, a vanished file) is an answer, never a throw.
  auto body = util::read_file(path);
  if (!body) return std::nullopt;
  return std::move(*body);
}

// Request target and headers of the rebuilt upgrade head.
std::pair<std::string, Headers> parse_head(std::string_view head) {
  std::string target;
  Headers headers;
  bool first = true;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    if (first) {
      first = false;
      std::istringstream words{std::string(line)};
      std::string method;
      words >> method >> target;
      continue;
    }
    // The empty line ends the head. What follows are bytes the client sent early, which must not
    // be read as headers.
    if (line.empty()) break;
    // Split at the first colon, so a value such as "localhost:8080" keeps its own.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(util::trim_unicode(line.substr(0, colon)),
                         util::trim_unicode(line.substr(colon + 1)));
  }
  return {target, headers};
}

}  // namespace

// A setting that is no port number falls back to the default. The number must take up the whole
// text, so "8080x" is refused, and so is 65536. "0" passes: the system then picks a port at the
// bind, and port() tells which.
std::uint16_t controller_port() {
  const std::string text = core::env_setting("VELMORA_CONTROLLER_PORT", "");
  unsigned long value = 0;
  if (!text.empty()) {
    try {
      std::size_t used = 0;
      value = std::stoul(text, &used);
      if (used == text.size() && value <= 65535) return static_cast<std::uint16_t>(value);
    } catch (...) {
    }
  }
  return kDefaultControllerPort;
}

// The link names the running executable, so the folder beside it is found whatever the working
// directory is. The fallback does depend on the working directory.
fs::path controller_web_root() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = exe.parent_path() / "controller-ui";
    if (fs::is_directory(beside, ec)) return beside;
  }
  return fs::path("resources/controller-ui");
}

// For "GET //play?s=1 HTTP/1.1" the second word is "//play?s=1"; the query goes first, then the
// leading slashes, which leaves "play". An empty line, "/" or "/?s=1" gives "index.html".
std::string request_relative_path(std::string_view head_text) {
  const std::string_view first_line = head_text.substr(0, head_text.find('\n'));
  std::istringstream words{std::string(first_line)};
  std::string method;
  std::string path;
  words >> method >> path;
  if (path.empty()) path = "/";
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  // The leading slashes have to go: joining web_root with an absolute path would drop web_root
  // altogether.
  const auto start = path.find_first_not_of('/');
  path = start == std::string::npos ? std::string() : path.substr(start);
  if (path.empty()) path = "index.html";
  return path;
}

std::optional<fs::path> resolve_controller_file(const fs::path& web_root,
                                                const fs::path& absolute_root,
                                                std::string_view relative) {
  // Normalizing first makes "../x" show where it leads, so a path that climbs out of the root is
  // refused before the disk is asked about it.
  const fs::path joined = absolute_lexical(web_root / fs::path(relative));
  if (!is_within(absolute_root, joined)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(joined, ec)) return std::nullopt;
  // A link inside the root may point anywhere; the file it reaches must lie
  // under the root too.
  const fs::path real_root = fs::canonical(absolute_root, ec);
  if (ec) return std::nullopt;
  const fs::path real_file = fs::canonical(joined, ec);
  if (ec || !is_within(real_root, real_file)) return std::nullopt;
  // The path as requested, not the target of a link, so the media type follows the requested name.
  return joined;
}

std::string media_type_for(std::string_view path) {
  auto ext = extension_of(path);
  if (!ext || !util::is_valid_utf8(*ext)) return "application/octet-stream";
  // The table's extensions are in lower case, so "Logo.PNG" has to be lowered to find "image/png".
  const std::string lower = util::lower_ascii(*ext);
  for (const auto& row : kMediaTypes) {
    if (row.ext == lower) return std::string(row.type);
  }
  return "application/octet-stream";
}

// Tries the path itself, then the path with ".html" added, so "play" can be answered by
// "play.html". If both are missing, a name with an extension gets 404, while one without is taken
// for a page of the application and gets index.html.
std::string answer_file_request(const fs::path& web_root, std::string_view head_text) {
  const std::string relative = request_relative_path(head_text);
  const fs::path absolute_root = absolute_lexical(web_root);
  auto file = resolve_controller_file(web_root, absolute_root, relative);
  if (!file) file = resolve_controller_file(web_root, absolute_root, relative + ".html");
  // A year (365 × 86400 = 31536000 seconds) without asking again, which works only while a changed
  // file under this prefix also gets a new name. Elsewhere the browser must check back before it
  // reuses a copy.
  const std::string cache = relative.size() >= 13 && relative.starts_with("_next/static/")
                                ? "public, max-age=31536000, immutable"
                                : "no-cache";
  fs::path answered;
  if (file) {
    answered = *file;
  } else if (extension_of(relative) && relative != "index.html") {
    return head_for("HTTP/1.1 404 NOT FOUND", media_type_for(relative), 0, cache);
  } else {
    answered = web_root / "index.html";  // the single-page fallback
  }
  // A missing index.html also arrives here, through the fallback, and so ends as 500 rather than
  // 404.
  auto body = read_whole(answered);
  if (!body) {
    // An unreadable file is a fault of ours, not an empty page.
    return head_for("HTTP/1.1 500 INTERNAL SERVER ERROR", "text/plain", 0, "no-cache");
  }
  std::string out =
      head_for("HTTP/1.1 200 OK", media_type_for(answered.string()), body->size(), cache);
  out += *body;
  return out;
}

// Either sign is enough: a head that lost its Upgrade header but kept the key still counts, since
// rebuild_upgrade_head puts the header back.
bool is_upgrade_request(std::string_view head_text) {
  const std::string lower = util::lower_ascii(head_text);
  return lower.find("upgrade: websocket") != std::string::npos ||
         lower.find("sec-websocket-key") != std::string::npos;
}

// Produces a head in the form the WebSocket handshake expects. "Connection: keep-alive" becomes
// "Connection: Upgrade", a missing Connection or Upgrade line is added at the end, blank lines are
// dropped and bare line feeds become CRLF. The other lines keep their order, so the request line
// stays first. rest holds bytes read past the head and is appended unchanged, or the client's
// first frames would be lost.
std::string rebuild_upgrade_head(std::string_view head_text, std::string_view rest) {
  std::vector<std::string> lines;
  bool saw_connection = false;
  bool saw_upgrade = false;
  while (true) {
    const auto lf = head_text.find('\n');
    std::string_view line = head_text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string trimmed = util::trim_unicode(line);
    const std::string lower = util::lower_ascii(trimmed);
    if (lower.starts_with("connection:")) {
      lines.emplace_back("Connection: Upgrade");
      saw_connection = true;
    } else if (lower.starts_with("upgrade:")) {
      lines.emplace_back("Upgrade: websocket");
      saw_upgrade = true;
    } else if (!trimmed.empty()) {
      lines.push_back(std::move(trimmed));
    }
    if (lf == std::string_view::npos) break;
    head_text.remove_prefix(lf + 1);
  }
  if (!saw_connection) lines.emplace_back("Connection: Upgrade");
  if (!saw_upgrade) lines.emplace_back("Upgrade: websocket");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  out += "\r\n\r\n";
  out.append(rest);
  return out;
}

// ---- the running server -----------------------------------------------------------------

struct ControllerServer::State {
  // One thread runs this context, so the coroutines never run at the same time and need no lock
  // among themselves. It is declared before the acceptor, which is built on it and must be
  // destroyed first.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  core::AppHandle* app = nullptr;
  ServerOptions options;
  std::thread thread;
  // Atomic because stop may be called from another thread than the one running the accept loop.
  std::atomic<bool> stopped{false};
};

namespace {

using State = ControllerServer::State;

asio::awaitable<void> serve_controller_connection(State* state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  std::string buffer;
  buffer.reserve(kHeadReadChunk);
  std::size_t head_end = std::string::npos;
  // Set once for the whole head, not per read, so a client that sends one byte at a time still
  // runs out of time.
  stream.expires_after(state->options.head_time_limit);
  std::array<char, kHeadReadChunk> chunk{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kAwait);
    buffer.append(chunk.data(), n);
    // The client has finished sending. Whatever arrived is used even without the closing blank
    // line, unless nothing came at all.
    if (ec == asio::error::eof) {
      head_end = buffer.find("\r\n\r\n");
      break;
    }
    if (ec) co_return;  // time limit or read error: dropped without an answer
    if (buffer.size() >= 4) head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    // Past the limit reading stops, and the text so far is taken as the head.
    if (buffer.size() > kHeadSizeLimit) break;
  }
  if (buffer.empty()) co_return;
  // The deadline was for the head alone. Left running, it would also cut off a slow answer or the
  // session that takes over this stream.
  stream.expires_never();
  // Measured on the raw bytes, since lossy_utf8 may change the length. rest only points into
  // buffer, so buffer must not change until rebuilt has been made.
  const std::size_t cut = head_end == std::string::npos ? buffer.size() : head_end + 4;
  const std::string head_text = util::lossy_utf8(std::string_view(buffer).substr(0, cut));
  const std::string_view rest = std::string_view(buffer).substr(cut);

  if (is_upgrade_request(head_text)) {
    const std::string rebuilt = rebuild_upgrade_head(head_text, rest);
    const auto [target, headers] = parse_head(rebuilt);
    const auto session_id = check_controller_upgrade(target, headers);
    if (!session_id) {
      static constexpr std::string_view kRefusal = "HTTP/1.1 400 Bad Request\r\n\r\nBad request";
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kRefusal), kAwait);
      (void)ec;
      (void)n;
      beast::error_code ignored;
      // Closes the sending side only, which tells the client the answer is complete; the socket
      // itself closes when the stream is destroyed.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto ws = std::make_shared<WebSocket>(std::move(stream));
    ws->read_message_max(kMaxMessageBytes);
    // The handshake has already been taken off the socket, so it is passed in as a buffer, along
    // with any frames that came with it.
    auto [ec] = co_await ws->async_accept(asio::buffer(rebuilt), kAwait);
    if (ec) co_return;
    co_await run_controller_session(ws, *state->app, *session_id, state->options.timings);
    co_return;
  }

  // The write only points at this string, which lives in the coroutine's frame and so lasts until
  // the write has finished.
  const std::string answer = answer_file_request(state->options.web_root, head_text);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), kAwait);
  (void)ec;
  (void)n;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(State* state) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kAwait);
    // A failed accept does not end the server unless it is stopping. The pause keeps a lasting
    // error, such as running out of descriptors, from turning this into a busy loop.
    if (ec) {
      if (core::APP_EXITING.load() || state->stopped.load()) co_return;
      pause.expires_after(kAcceptRetry);
      co_await pause.async_wait(kAwait);
      continue;
    }
    beast::error_code ignored;
    // Small writes go out at once instead of being held back to be joined with later ones. A
    // failure here costs only speed.
    socket.set_option(tcp::no_delay(true), ignored);
    // Each connection runs as a coroutine of its own, so a slow client does not keep the loop from
    // accepting the next.
    asio::co_spawn(executor, serve_controller_connection(state, std::move(socket)), asio::detached);
  }
}

// Ticks on a 16 ms grid; a tick taken late does not bring the missed ones in a burst.
asio::awaitable<void> run_controller_input_pump(State* state) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto first = std::chrono::steady_clock::now();
  auto next = first;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(kAwait);
    if (core::APP_EXITING.load()) {
      // The whole server goes with the application.
      state->ioc.stop();
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    next += kPumpPeriod;
    // next has already moved on, so next minus one period is when this tick was due. Beyond 5 ms
    // late, next returns to the grid: a tick due at 32 ms and taken at 70 gives 70 / 16 + 1 = 5
    // periods, so the next is due at 80, and those at 48 and 64 are dropped.
    if (now - (next - kPumpPeriod) > kPumpLateSkip) {
      const auto periods = (now - first) / kPumpPeriod + 1;
      next = first + periods * kPumpPeriod;
    }
    // Without a session the pump wakes only about every 100 ms. next falls behind meanwhile, so
    // the following wait ends at once and the late-tick rule above brings it back to the grid.
    if (!controller_sessions_active()) {
      timer.expires_after(kPumpIdle);
      co_await timer.async_wait(kAwait);
      continue;
    }
    (void)apply_controller_state();
  }
}

// Stops the server's loop when the application exits, also without the pump.
asio::awaitable<void> exit_watch(State* state) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(kAwait);
    if (core::APP_EXITING.load()) {
      state->ioc.stop();
      co_return;
    }
  }
}

}  // namespace

// Binds on the caller's thread, pausing between attempts, so it can block for up to bind_attempts
// tries. It gives up early when the application exits, and no thread has been started if it
// returns an error.
std::expected<std::unique_ptr<ControllerServer>, std::string> ControllerServer::start(
    core::AppHandle& app, ServerOptions options) {
  auto state = std::make_shared<State>();
  state->app = &app;
  state->options = std::move(options);
  const auto& opts = state->options;
  // Survives only if the loop makes no attempt, that is with bind_attempts below 1.
  std::string last_error = "could not resolve to any address";
  bool bound = false;
  for (int attempt = 1; attempt <= opts.bind_attempts; ++attempt) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(opts.bind_address, ec);
    if (!ec) {
      // A new acceptor for each attempt, since a failed one may already be open. It replaces the
      // State's own only once it is listening.
      tcp::acceptor acceptor(state->ioc);
      const tcp::endpoint endpoint(address, opts.port);
      acceptor.open(endpoint.protocol(), ec);
      // Has to come before the bind. It lets a restarted server take the port while old
      // connections on it are still timing out.
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor.bind(endpoint, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) {
        state->acceptor = std::move(acceptor);
        bound = true;
        break;
      }
    }
    last_error = ec.message();
    if (attempt == opts.bind_attempts || core::APP_EXITING.load()) break;
    if (!core::sleep_unless_exiting(opts.bind_pause)) break;
  }
  if (!bound) return std::unexpected(last_error);

  // The coroutines are only queued here and first run on the server's thread. Queuing them before
  // run() also gives it work, without which it would return at once.
  asio::co_spawn(state->ioc, accept_loop(state.get()), asio::detached);
  if (opts.run_input_pump) {
    asio::co_spawn(state->ioc, run_controller_input_pump(state.get()), asio::detached);
  } else {
    asio::co_spawn(state->ioc, exit_watch(state.get()), asio::detached);
  }
  // The thread gets a bare pointer. The ControllerServer holds the State and joins the thread in
  // stop before letting go of it.
  state->thread = std::thread([state = state.get()] {
    core::JobThreadToken counted;
    state->ioc.run();
  });
  return std::unique_ptr<ControllerServer>(new ControllerServer(state));
}

ControllerServer::ControllerServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

ControllerServer::~ControllerServer() { stop(); }

std::uint16_t ControllerServer::port() const {
  beast::error_code ec;
  // Asks the socket, so port 0 in the options shows up as the port the system chose. If the query
  // fails, the result is 0.
  return state_->acceptor.local_endpoint(ec).port();
}

// Only the first call does the work; a later one returns at once, perhaps before the first has
// finished joining. Must not be called on the server's own thread, which cannot join itself.
void ControllerServer::stop() {
  if (state_->stopped.exchange(true)) return;
  state_->ioc.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

namespace {
// -1 until a server has bound, then the port really in use, which may differ from the one
// configured.
std::atomic<int> g_serving_port{-1};
// The setup hook's server, stopped by the exit rather than at its next timer.
std::mutex g_kept_mutex;
ControllerServer* g_kept = nullptr;
}  // namespace

std::optional<std::uint16_t> controller_serving_port() {
  const int port = g_serving_port.load();
  if (port < 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Returns without waiting for the firewall rule or the bind. app is captured by reference and used
// by the server's coroutines, so it must outlive them.
void run_controller_server(core::AppHandle& app) {
  const std::uint16_t port = controller_port();
  start_firewall_rule_thread(port);
  // Binding may be retried for seconds: that waits on a thread of its own,
  // not on the runtime's workers.
  (void)core::start_job_thread([&app, port] {
    ServerOptions options;
    options.port = port;
    options.web_root = controller_web_root();
    auto server = ControllerServer::start(app, std::move(options));
    if (!server) {
      std::fprintf(stderr, "Controller WebSocket server failed: %s\n", server.error().c_str());
      std::fflush(stderr);
      return;
    }
    g_serving_port.store((*server)->port());
    // Serves for the life of the process; its own thread ends at exit.
    std::lock_guard lock(g_kept_mutex);
    // Returning here destroys the unique_ptr, which stops and joins the server. Once release() has
    // run, the server is reached through g_kept.
    if (core::APP_EXITING.load()) return;  // the exit came while it bound
    g_kept = server->release();
  });
}

void stop_controller_server() {
  ControllerServer* kept = nullptr;
  {
    // Held only to copy the pointer: stop waits for the server's thread, and that wait happens
    // outside the lock. The pointer is null when the bind failed or has not finished.
    std::lock_guard lock(g_kept_mutex);
    kept = g_kept;
  }
  // Not deleted: a handler still running may hold it.
  if (kept != nullptr) kept->stop();
}

}  // namespace velmora::controller
