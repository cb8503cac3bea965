// The headless shell: the backend without a window, driven by JSON lines on
// standard input ({"id":N,"cmd":"name","args":{...}}) and answering one JSON
// line per call ({"id":N,"ok":VALUE} or {"id":N,"err":"text"}) and per event
// ({"event":"name","payload":VALUE}).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/context.hpp"
#include "app/shell_api.hpp"
#include "core/app_handle.hpp"
#include "core/managed_states.hpp"
#include "core/process_flags.hpp"
#include "platform/platform.hpp"
#include "update/guard.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::app {

using namespace velmora::core;
namespace {

class HeadlessApp final : public AppHandle {
 public:
  HeadlessApp(const AppContext& context, ManagedStates& states)
      : context_(context), states_(states), pool_(4) {}
  ~HeadlessApp() override {
    pool_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  const AppContext& context() const override { return context_; }
  ManagedStates& states() override { return states_; }
  std::filesystem::path data_dir() const override { return platform::data_dir(); }

  void emit(std::string_view event, std::string payload_json) override {
    json::Writer w;
    w.begin_object();
    w.field("event", event);
    w.key("payload");
    w.raw(payload_json.empty() ? "null" : payload_json);
    w.end_object();
    write_line(w.str());
  }

  void run_on_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }

  void spawn_task(std::function<void()> fn) override { boost::asio::post(pool_, std::move(fn)); }

  bool has_main_window() const override { return false; }
  std::expected<void, std::string> close_main_window() override {
    return std::unexpected("the headless launcher has no window");
  }
  std::expected<void, std::string> create_main_window() override {
    return std::unexpected("the headless launcher has no window");
  }

  void write_line(const std::string& line) {
    std::lock_guard lock(out_mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // Main loop: runs queued work until input has ended and no call is open.
  void loop() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || (input_done_ && pending_ == 0); });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
      }
      next();
      {
        std::lock_guard lock(mutex_);
        running_ = false;
      }
      cv_.notify_all();
    }
  }

  void input_ended() {
    {
      std::lock_guard lock(mutex_);
      input_done_ = true;
    }
    cv_.notify_all();
  }

  void call_started() {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  void call_finished() {
    {
      std::lock_guard lock(mutex_);
      --pending_;
    }
    cv_.notify_all();
  }

  // ---- the hand-over of standard input and output to the program a restart
  // execs: everything read has been answered and nothing unread is held, so
  // the next program reads on from the same descriptor where this one
  // stopped; the output lock is held through the exec, so no line is cut.

  // The reader's side: true when it is to stop reading (it then waits).
  bool park_if_asked() {
    std::unique_lock lock(mutex_);
    if (!park_asked_) return false;
    parked_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !park_asked_; });
    parked_ = false;
    return true;
  }
  bool park_asked() {
    std::lock_guard lock(mutex_);
    return park_asked_;
  }
  int wake_fd() const { return wake_fd_; }

  // The restart's side: answers what undoes it when the exec failed, or
  // nothing when the launcher began to end first (the exit announced, or its
  // input ended: what a parked reader no longer sees, the poll below does).
  std::function<void()> hand_over_streams() {
    auto undo = [this] {
      {
        std::lock_guard lock(mutex_);
        park_asked_ = false;
      }
      cv_.notify_all();
    };
    {
      std::unique_lock lock(mutex_);
      park_asked_ = true;
      const std::uint64_t one = 1;
      (void)::write(wake_fd_, &one, sizeof one);
      for (;;) {
        pollfd input{0, POLLIN, 0};
        const bool hung_up = parked_ && ::poll(&input, 1, 0) > 0 &&
                             (input.revents & (POLLHUP | POLLERR)) != 0 &&
                             (input.revents & POLLIN) == 0;
        if (core::APP_EXITING.load() || hung_up || input_done_) {
          lock.unlock();
          undo();
          return {};
        }
        if (parked_ && queue_.empty() && !running_ && pending_ == 0) break;
        cv_.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    out_mutex_.lock();
    std::fflush(stdout);
    return [this, undo] {
      out_mutex_.unlock();
      undo();
    };
  }

 private:
  const AppContext& context_;
  ManagedStates& states_;
  boost::asio::thread_pool pool_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool input_done_ = false;
  bool running_ = false;
  int pending_ = 0;
  bool park_asked_ = false;
  bool parked_ = false;
  int wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex out_mutex_;
};

// No command needs more (a skin image is a few kilobytes); a longer line is
// refused without being kept, as a line of numbers costs some fifty times
// its size once parsed.
constexpr std::size_t kMaxRequestLine = 1024 * 1024;

// Standard input, read in chunks into a buffer of its own and cut into
// lines; a restart can stop it where no unread byte is held.
class RequestReader {
 public:
  explicit RequestReader(HeadlessApp& app) : app_(app) {}

  // Calls `line` for each request line (without its line feed) and
  // `too_long` for each line over the cap, until input ends.
  template <class OnLine, class OnTooLong>
  void run(OnLine&& line, OnTooLong&& too_long) {
    for (;;) {
      take_lines(line, too_long);
      if (app_.park_asked()) {
        // A line begun is read to its end, byte by byte, so that nothing
        // past it leaves the descriptor.
        if (!buffer_.empty() || dropping_) {
          if (!finish_line_bytewise()) break;
          continue;
        }
        if (app_.park_if_asked()) continue;
      }
      pollfd fds[2] = {{0, POLLIN, 0}, {app_.wake_fd(), POLLIN, 0}};
      if (::poll(fds, app_.wake_fd() >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)::read(app_.wake_fd(), &count, sizeof count);
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      append(chunk, static_cast<std::size_t>(n));
    }
    // The last line may end without a line feed.
    take_lines(line, too_long);
    if (dropping_) too_long();
    if (!dropping_ && !buffer_.empty()) line(std::move(buffer_));
  }

 private:
  void append(const char* data, std::size_t n) {
    if (!dropping_) {
      buffer_.append(data, n);
      return;
    }
    // Dropping the rest of a line over the cap: only its end matters.
    const void* nl = std::memchr(data, '\n', n);
    if (nl == nullptr) return;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
    ended_dropped_ = true;
    buffer_.assign(data + at + 1, n - at - 1);
  }

  template <class OnLine, class OnTooLong>
  void take_lines(OnLine& line, OnTooLong& too_long) {
    if (ended_dropped_) {
      ended_dropped_ = false;
      dropping_ = false;
      too_long();
    }
    if (dropping_) return;
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = buffer_.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start > kMaxRequestLine) {
        too_long();
      } else {
        line(buffer_.substr(start, nl - start));
      }
      start = nl + 1;
    }
    buffer_.erase(0, start);
    if (buffer_.size() > kMaxRequestLine) {
      // No command needs more; the line is not kept.
      std::string().swap(buffer_);
      dropping_ = true;
    }
  }

  // Reads up to and with the next line feed one byte at a time; false at the
  // end of input.
  bool finish_line_bytewise() {
    for (;;) {
      char c = 0;
      const ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (dropping_) {
        if (c == '\n') ended_dropped_ = true;
        if (c == '\n') return true;
        continue;
      }
      buffer_.push_back(c);
      if (c == '\n') return true;
      if (buffer_.size() > kMaxRequestLine) {
        std::string().swap(buffer_);
        dropping_ = true;
      }
    }
  }

  HeadlessApp& app_;
  std::string buffer_;
  bool dropping_ = false;
  bool ended_dropped_ = false;
};

std::string answer_line(const json::Value& id, bool ok, const std::string& text) {
  json::Writer w;
  w.begin_object();
  w.field("id", id);
  if (ok) {
    w.key("ok");
    w.raw(text);
  } else {
    w.field("err", text);
  }
  w.end_object();
  return w.take();
}

void handle_line(HeadlessApp& app, const ShellHooks& hooks, const std::string& line) {
  if (util::trim_unicode(line).empty()) return;
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) {
    app.write_line(answer_line(
        json::Value::null(), false,
        "invalid request: " + (parsed ? std::string("expected an object") : parsed.error())));
    return;
  }
  json::Value id = json::Value::null();
  if (const auto* v = parsed->find("id")) id = *v;
  const json::Value* cmd = parsed->find("cmd");
  if (cmd == nullptr || cmd->kind != json::Kind::String) {
    app.write_line(answer_line(id, false, "invalid request: missing string `cmd`"));
    return;
  }

  CommandCall call;
  call.name = cmd->s;
  call.app = &app;
  if (const auto* bytes = parsed->find("bytes"); bytes && bytes->kind == json::Kind::String) {
    call.payload.is_bytes = true;
    call.payload.bytes = util::base64_decode(bytes->s).value_or(std::string());
  } else {
    // Moved, not copied: the arguments may be most of a large line.
    for (auto& member : parsed->members) {
      if (member.key == "args") {
        call.payload.value = std::move(member.value);
        break;
      }
    }
  }
  app.call_started();
  call.responder = std::make_shared<Responder>([&app, id](bool ok, std::string text) {
    app.write_line(answer_line(id, ok, text));
    app.call_finished();
  });
  auto responder = call.responder;
  const std::string name = call.name;
  if (!hooks.dispatch(call)) responder->reject(command_not_found_text(name));
}

}  // namespace

int run_headless_shell(const AppContext& context, ManagedStates& states, ShellHooks hooks) {
  HeadlessApp app(context, states);
  if (hooks.on_setup) {
    if (auto ok = hooks.on_setup(app); !ok) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
      return 101;
    }
  }
  if (hooks.on_ready) hooks.on_ready();
  std::thread reader([&] {
    RequestReader requests(app);
    requests.run(
        [&](std::string line) {
          app.run_on_main(
              [&app, &hooks, line = std::move(line)] { handle_line(app, hooks, line); });
        },
        [&] {
          app.run_on_main([&app] {
            app.write_line(answer_line(json::Value::null(), false,
                                       "invalid request: the line is longer than " +
                                           std::to_string(kMaxRequestLine) + " bytes"));
          });
        });
    app.input_ended();
  });
  // A restart after an update takes the streams over from this shell.
  update::set_restart_handover([&app] { return app.hand_over_streams(); });
  app.loop();
  reader.join();
  update::set_restart_handover(nullptr);
  // The end of input is this shell's close request.
  if (hooks.on_close_requested) hooks.on_close_requested();
  if (hooks.on_exit) hooks.on_exit();
  return 0;
}

}  // namespace velmora::app
