#include "controller/session.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "controller/emulation.hpp"
#include "controller/protocol.hpp"
#include "controller/typing.hpp"
#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/job.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::controller {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A session's outgoing messages; every session runs on the server's one
// thread, so the queue needs no lock of its own.
struct Outbox {
  explicit Outbox(asio::any_io_executor ex) : wake(ex) {}
  std::deque<ControllerMessage> queue;
  asio::steady_timer wake;
  bool closed = false;
  bool writer_ended = false;

  void push(ControllerMessage message) {
    if (closed || writer_ended) return;
    queue.push_back(std::move(message));
    wake.cancel();
  }
};

// A connection's registration: its identity in the registry. It holds no
// I/O object, so an entry may outlive the server that made it; only a
// duplicate of the socket's descriptor, so that shutting the connection down
// from another thread never meets a descriptor number already reused.
struct Registration {
  std::string id;
  int fd = -1;
  Registration(std::string session_id, int socket_fd)
      : id(std::move(session_id)),
        fd(socket_fd >= 0 ? ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0) : -1) {}
  ~Registration() {
    if (fd >= 0) ::close(fd);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
};

struct Registry {
  std::mutex mutex;
  bool broken = false;
  std::map<std::string, std::shared_ptr<Registration>, std::less<>> sessions;
  // Every open connection, also those whose id a newer one took over.
  std::set<std::shared_ptr<Registration>> live;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::mutex g_id_mutex;
std::optional<std::string> g_session_id;

asio::awaitable<void> run_controller_writer(std::shared_ptr<WebSocket> ws,
                                            std::shared_ptr<Outbox> outbox,
                                            std::chrono::milliseconds keep_alive) {
  for (;;) {
    if (outbox->closed) break;
    if (!outbox->queue.empty()) {
      const std::string text = controller_message_to_json(outbox->queue.front());
      outbox->queue.pop_front();
      ws->text(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(text), kAwait);
      (void)n;
      if (ec) break;
      continue;
    }
    outbox->wake.expires_after(keep_alive);
    auto [ec] = co_await outbox->wake.async_wait(kAwait);
    if (outbox->closed) break;
    if (ec) continue;  // woken by a new message
    auto [ping_ec] = co_await ws->async_ping({}, kAwait);
    if (ping_ec) break;
  }
  outbox->writer_ended = true;
}

// A phone's texts, typed one after another in the order they came, on one
// thread at a time: a text sent while the previous one is still typing
// waits for it. Bounded, so that a flood cannot queue minutes of typing.
struct TypingQueue {
  struct Text {
    std::string words;
    bool submit = false;
  };
  std::mutex mutex;
  std::deque<Text> waiting;
  bool typing = false;
  bool closed = false;
};

void type_queued_texts(const std::shared_ptr<TypingQueue>& queue) {
  for (;;) {
    TypingQueue::Text next;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->waiting.empty() || queue->closed) {
        queue->typing = false;
        return;
      }
      next = std::move(queue->waiting.front());
      queue->waiting.pop_front();
    }
    type_controller_text(next.words, next.submit);
  }
}

void queue_text(const std::shared_ptr<TypingQueue>& queue, std::string words, bool submit) {
  {
    std::lock_guard lock(queue->mutex);
    if (queue->closed) return;
    if (queue->waiting.size() >= kMaxQueuedTexts) {
      std::fprintf(stderr, "Controller text dropped: %zu texts are already waiting to be typed\n",
                   queue->waiting.size());
      std::fflush(stderr);
      return;
    }
    queue->waiting.push_back({std::move(words), submit});
    if (queue->typing) return;
    queue->typing = true;
  }
  if (!core::start_job_thread([queue] { type_queued_texts(queue); })) {
    std::lock_guard lock(queue->mutex);
    queue->typing = false;
    queue->waiting.clear();
  }
}

// The read limit: anything that arrives, control frames included, moves the
// deadline on; a page silent for the whole limit loses its connection.
struct ReadWatch {
  explicit ReadWatch(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool ended = false;
};

asio::awaitable<void> run_read_watch(std::shared_ptr<WebSocket> ws,
                                     std::shared_ptr<ReadWatch> watch,
                                     std::chrono::milliseconds limit) {
  for (;;) {
    watch->timer.expires_at(watch->last + limit);
    co_await watch->timer.async_wait(kAwait);
    if (watch->ended) co_return;
    if (std::chrono::steady_clock::now() >= watch->last + limit) {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
      co_return;
    }
  }
}

bool buttons_differ(const ButtonMap& a, const ButtonMap& b) {
  if (a.size() != b.size()) return true;
  for (const auto& [name, flag] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != flag) return true;
  }
  return false;
}

}  // namespace

bool valid_session_id(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, std::string> set_controller_session_id(std::string id) {
  if (!valid_session_id(id)) {
    return std::unexpected(
        std::string("A controller session id has 16 to 64 letters, digits or hyphens"));
  }
  {
    std::lock_guard lock(g_id_mutex);
    g_session_id = id;
  }
  // A phone that got in with an id that is no longer current must not go on
  // moving the game: its connection ends like any other (its read fails).
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& entry : r.live) {
    if (entry->id != id && entry->fd >= 0) ::shutdown(entry->fd, SHUT_RDWR);
  }
  return {};
}

std::optional<std::string> controller_session_id() {
  std::lock_guard lock(g_id_mutex);
  return g_session_id;
}

void clear_controller_session_id_for_tests() {
  std::lock_guard lock(g_id_mutex);
  g_session_id.reset();
}

std::optional<std::string> check_controller_upgrade(std::string_view target,
                                                    const Headers& headers) {
  std::string session;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    for (;;) {
      const auto amp = query.find('&');
      std::string_view piece = query.substr(0, amp);
      if (piece.starts_with("session=")) session = std::string(piece.substr(8));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  bool has_key = false;
  for (const auto& [name, value] : headers) {
    if (util::equals_ascii_ignore_case(name, "sec-websocket-key")) has_key = true;
  }
  if (!has_key || !valid_session_id(session)) return std::nullopt;
  const auto expected_id = controller_session_id();
  if (!expected_id || !util::same_secret(session, *expected_id)) return std::nullopt;
  return session;
}

bool controller_sessions_active() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return !r.broken && !r.sessions.empty();
}

asio::awaitable<void> run_controller_session(std::shared_ptr<WebSocket> ws, core::AppHandle& app,
                                             std::string session_id, SessionTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  auto outbox = std::make_shared<Outbox>(executor);
  auto registration = std::make_shared<Registration>(
      session_id, beast::get_lowest_layer(*ws).socket().native_handle());

  auto& reg = registry();
  bool current = false;
  {
    std::lock_guard lock(reg.mutex);
    // The panel may have handed over a new id since the upgrade was checked.
    const auto id_now = controller_session_id();
    current = id_now && *id_now == session_id;
    if (current) {
      reg.live.insert(registration);
      if (!reg.broken) reg.sessions[session_id] = registration;
    }
  }
  if (!current) {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    co_return;
  }
  // A session dropped with its server (never resumed to its end) still
  // gives its registration back.
  struct Unregister {
    Registry& reg;
    const std::string& id;
    std::shared_ptr<Registration>& mine;
    ~Unregister() {
      if (!mine) return;
      std::lock_guard lock(reg.mutex);
      reg.live.erase(mine);
      auto it = reg.sessions.find(id);
      if (it != reg.sessions.end() && it->second == mine) reg.sessions.erase(it);
    }
  } unregister{reg, session_id, registration};
  app.emit("controller-ready", json::quote(session_id));

  {
    const std::string greeting = controller_message_to_json(message::Connected{session_id});
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(greeting), kAwait);
    (void)ec;
    (void)n;
  }
  asio::co_spawn(executor, run_controller_writer(ws, outbox, timings.keep_alive), asio::detached);

  auto last_event = timings.now();
  ButtonMap last_buttons;
  auto texts = std::make_shared<TypingQueue>();

  auto watch = std::make_shared<ReadWatch>(executor);
  ws->control_callback([watch](beast::websocket::frame_type, beast::string_view) {
    watch->last = std::chrono::steady_clock::now();
  });
  asio::co_spawn(executor, run_read_watch(ws, watch, timings.read_limit), asio::detached);

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    watch->last = std::chrono::steady_clock::now();
    auto [ec, n] = co_await ws->async_read(buffer, kAwait);
    (void)n;
    if (ec) break;
    watch->last = std::chrono::steady_clock::now();
    if (!ws->got_text()) continue;
    auto parsed = controller_message_from_json(beast::buffers_to_string(buffer.data()));
    if (!parsed) continue;
    if (auto* state = std::get_if<message::State>(&*parsed)) {
      store_controller_state(controller_input_from_payload(state->payload));
      (void)apply_controller_buttons();
      const auto now = timings.now();
      if (buttons_differ(state->payload.buttons, last_buttons) ||
          now - last_event >= timings.state_event_spacing) {
        last_event = now;
        last_buttons = state->payload.buttons;
        app.emit("controller-state", controller_payload_to_json(state->payload));
      }
    } else if (auto* ping = std::get_if<message::Ping>(&*parsed)) {
      outbox->push(message::Ping{ping->session, ping->timestamp});
    } else if (auto* text = std::get_if<message::Text>(&*parsed)) {
      queue_text(texts, std::move(text->text), text->submit);
    }
  }

  // Session end: the writer stops without sending what still waits.
  watch->ended = true;
  watch->timer.cancel();
  ws->control_callback();
  outbox->closed = true;
  outbox->wake.cancel();
  {
    // Texts still waiting go with the phone; one being typed runs to its end.
    std::lock_guard lock(texts->mutex);
    texts->closed = true;
    texts->waiting.clear();
  }
  bool removed = false;
  bool empty = false;
  bool usable = false;
  {
    std::lock_guard lock(reg.mutex);
    reg.live.erase(registration);
    if (!reg.broken) {
      usable = true;
      auto it = reg.sessions.find(session_id);
      if (it != reg.sessions.end() && it->second == registration) {
        reg.sessions.erase(it);
        removed = true;
      }
      empty = reg.sessions.empty();
    }
  }
  registration.reset();
  if (usable && empty) {
    store_controller_state(ControllerInput{});
    release_held_inputs();
  }
  if (removed) app.emit("controller-disconnected", json::quote(session_id));
  beast::error_code ignored;
  beast::get_lowest_layer(*ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

void cmd_register_controller_session(core::CommandCall& call) {
  auto id = core::required_arg<std::string>(call, "sessionId");
  if (!id) return core::respond_error(call, id.error());
  if (auto stored = set_controller_session_id(std::move(*id)); !stored) {
    return core::respond_error(call, stored.error());
  }
  core::respond_null(call);
}

}  // namespace velmora::controller
