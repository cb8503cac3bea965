// The headless shell: the backend without a window, driven by JSON lines on
// standard input ({"id":N,"cmd":"name","args":{...}}) and answering one JSON
// line per call ({"id":N,"ok":VALUE} or {"id":N,"err":"text"}) and per event
// ({"event":"name","payload":VALUE}).
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/context.hpp"
#include "app/shell_api.hpp"
#include "core/app_handle.hpp"
#include "core/managed_states.hpp"
#include "platform/platform.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::app {

using namespace velmora::core;
namespace {

class HeadlessApp final : public AppHandle {
 public:
  HeadlessApp(const AppContext& context, ManagedStates& states)
      : context_(context), states_(states), pool_(4) {}
  ~HeadlessApp() override { pool_.join(); }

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
    cv_.notify_one();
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
      }
      next();
    }
  }

  void input_ended() {
    {
      std::lock_guard lock(mutex_);
      input_done_ = true;
    }
    cv_.notify_one();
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
    cv_.notify_one();
  }

 private:
  const AppContext& context_;
  ManagedStates& states_;
  boost::asio::thread_pool pool_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool input_done_ = false;
  int pending_ = 0;
  std::mutex out_mutex_;
};

// No command needs more (a skin image is a few kilobytes); a longer line is
// refused without being kept, as a line of numbers costs some fifty times
// its size once parsed.
constexpr std::size_t kMaxRequestLine = 1024 * 1024;

enum class LineRead { Line, TooLong, End };

// One line of standard input without its line feed; the rest of a line over
// the cap is read and dropped.
LineRead read_request_line(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  bool any = false;
  bool too_long = false;
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      if (!any) return LineRead::End;
      return too_long ? LineRead::TooLong : LineRead::Line;
    }
    any = true;
    if (c == '\n') return too_long ? LineRead::TooLong : LineRead::Line;
    if (too_long) continue;
    if (line.size() >= kMaxRequestLine) {
      too_long = true;
      std::string().swap(line);
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
}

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
    std::string line;
    for (;;) {
      const LineRead read = read_request_line(std::cin, line);
      if (read == LineRead::End) break;
      if (read == LineRead::TooLong) {
        app.run_on_main([&app] {
          app.write_line(answer_line(json::Value::null(), false,
                                     "invalid request: the line is longer than " +
                                         std::to_string(kMaxRequestLine) + " bytes"));
        });
        continue;
      }
      app.run_on_main([&app, &hooks, line = std::move(line)] { handle_line(app, hooks, line); });
    }
    app.input_ended();
  });
  app.loop();
  reader.join();
  // The end of input is this shell's close request.
  if (hooks.on_close_requested) hooks.on_close_requested();
  if (hooks.on_exit) hooks.on_exit();
  return 0;
}

}  // namespace velmora::app
