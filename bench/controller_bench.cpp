// The phone controller's server: latency from a WebSocket state message to
// the injected input event (median and 99th percentile over 1,000 messages;
// target: p99 under one 16 ms pump tick plus 4 ms), and the rate of file
// answers over 100 concurrent loopback connections.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "controller/emulation.hpp"
#include "controller/server.hpp"
#include "controller/session.hpp"
#include "platform/platform.hpp"
#include "test_app.hpp"
#include "test_files.hpp"

// Last: Xlib's macros (Bool, None, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace ws = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using velmora::controller::ControllerServer;
using velmora::controller::ServerOptions;

// Runs the real controller server on a loopback port and plays the phone against it. The two
// latency benchmarks set the session id and input gate first, then start the server, connect with
// the same id and send alternating stick states, timing each until its key event shows up, either
// in a sink inside this process or at an X window. The third fetches the web root's files over
// plain sockets from many threads. Hooks that refer to local state are taken out again before that
// state goes away.
constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The static initialiser writes the files on the first call only; later benchmarks in the same
// process reuse the folder.
std::filesystem::path web_root() {
  static const std::filesystem::path root = [] {
    auto dir = std::filesystem::temp_directory_path() / "velmora-controller-bench";
    std::filesystem::create_directories(dir / "_next" / "static");
    velmora::testing::write_all(dir / "index.html", std::string(2855, 'h'));
    velmora::testing::write_all(dir / "_next" / "static" / "index.js", std::string(4690, 'j'));
    return dir;
  }();
  return root;
}

// Port 0 lets the system pick a free port, so callers must ask the server for it. They declare the
// app before the server, so that the server is destroyed first.
std::unique_ptr<ControllerServer> start_server(velmora::core::AppHandle& app) {
  ServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  options.web_root = web_root();
  auto server = ControllerServer::start(app, std::move(options));
  if (!server) std::abort();
  return std::move(*server);
}

void BM_StateMessageToInjectedKey(benchmark::State& state) {
  velmora::testing::TestApp app;
  (void)velmora::controller::set_controller_session_id(kSession);
  // An open gate keeps the injection independent of which window has the focus.
  velmora::controller::set_input_gate([] { return true; });
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t keys_seen = 0;
  Clock::time_point last_key;
  // The sink captures locals by reference and takes the lock because it runs while the benchmark
  // thread waits. The time is stamped here, so the waking of the waiting thread is not counted.
  velmora::platform::set_input_sink_for_tests([&](const velmora::platform::InputEvent& e) {
    if (e.type != velmora::platform::InputEvent::Type::Keyboard) return;
    std::lock_guard lock(m);
    ++keys_seen;
    last_key = Clock::now();
    cv.notify_all();
  });
  auto server = start_server(app);

  asio::io_context ioc;
  ws::stream<tcp::socket> client(ioc);
  client.next_layer().connect({asio::ip::make_address("127.0.0.1"), server->port()});
  client.handshake("127.0.0.1", std::string("/?session=") + kSession);
  boost::beast::flat_buffer greeting;
  // Takes the server's first message off the connection before any timing starts.
  client.read(greeting);
  client.text(true);
  const std::string forward =
      R"({"type":"state","session":"b","timestamp":1,"payload":{"left":{"x":0,"y":-1},"right":{"x":0,"y":0},"buttons":{},"gyro":{"x":0,"y":0,"z":0}}})";
  const std::string rest =
      R"({"type":"state","session":"b","timestamp":2,"payload":{"left":{"x":0,"y":0},"right":{"x":0,"y":0},"buttons":{},"gyro":{"x":0,"y":0,"z":0}}})";

  std::vector<double> samples;
  bool pressed = false;
  // A phone's messages fall anywhere within a pump tick; sending right after
  // the last injection would always wait a whole tick.
  std::mt19937 random(17);
  // The range is one 16 ms pump tick in microseconds. The fixed seed repeats the same waits on
  // each run.
  std::uniform_int_distribution<int> phase_us(0, 16'000);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
    std::unique_lock lock(m);
    // The count is read before the message goes out. An event that arrives before the wait below
    // begins has then already raised it, so the wait returns at once instead of missing it.
    const std::uint64_t before = keys_seen;
    lock.unlock();
    const auto sent = Clock::now();
    // Alternating the two messages makes each one a change, a press and then a release; the wait
    // needs a new key event for each message.
    client.write(asio::buffer(pressed ? rest : forward));
    pressed = !pressed;
    lock.lock();
    cv.wait(lock, [&] { return keys_seen > before; });
    const double ms = std::chrono::duration<double, std::milli>(last_key - sent).count();
    lock.unlock();
    samples.push_back(ms);
    // Manual time is in seconds and leaves out the random sleep.
    state.SetIterationTime(ms / 1000.0);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["median_ms"] = samples[samples.size() / 2];
    // With 1,000 samples this is index 990 of the sorted list, leaving nine larger or equal
    // samples after it. The median is index 500.
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
  client.close(ws::close_code::normal);
  // The sink must go before the mutex, condition variable and counters it refers to.
  velmora::platform::set_input_sink_for_tests(nullptr);
}
BENCHMARK(BM_StateMessageToInjectedKey)
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same path to the X server: a window of this process has the focus and
// the time runs until its KeyPress or KeyRelease arrives. Needs a display.
void BM_StateMessageToXEvent(benchmark::State& state) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  const int screen = DefaultScreen(display);
  Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 200, 200, 0, 0, 0);
  // Xlib reads 32-bit format properties as an array of long, even where long has 64 bits, hence
  // the type.
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  // Marks the window as belonging to this process, which the input gate below compares with the
  // focused window's process id.
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  // Must come before mapping, or the MapNotify awaited below would not be delivered.
  XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(display, window);
  XEvent event;
  // Setting the focus on a window that is not yet viewable is an X error, so mapping has to finish
  // first.
  do XNextEvent(display, &event);
  while (event.type != MapNotify);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  // Passing True discards the events queued so far, so the timed loop starts with an empty queue.
  XSync(display, True);

  velmora::testing::TestApp app;
  (void)velmora::controller::set_controller_session_id(kSession);
  velmora::controller::set_input_gate([] {
    return velmora::platform::focused_window_pid() == static_cast<std::uint32_t>(::getpid());
  });
  auto server = start_server(app);
  asio::io_context ioc;
  ws::stream<tcp::socket> client(ioc);
  client.next_layer().connect({asio::ip::make_address("127.0.0.1"), server->port()});
  client.handshake("127.0.0.1", std::string("/?session=") + kSession);
  boost::beast::flat_buffer greeting;
  client.read(greeting);
  client.text(true);
  const std::string forward =
      R"({"type":"state","session":"b","timestamp":1,"payload":{"left":{"x":0,"y":-1},"right":{"x":0,"y":0},"buttons":{},"gyro":{"x":0,"y":0,"z":0}}})";
  const std::string rest =
      R"({"type":"state","session":"b","timestamp":2,"payload":{"left":{"x":0,"y":0},"right":{"x":0,"y":0},"buttons":{},"gyro":{"x":0,"y":0,"z":0}}})";
  std::vector<double> samples;
  bool pressed = false;
  std::mt19937 random(17);
  std::uniform_int_distribution<int> phase_us(0, 16'000);
  const int fd = ConnectionNumber(display);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
    // A held key is expected to be released next, and the other way round; other event types are
    // read and passed over.
    const int wanted = pressed ? KeyRelease : KeyPress;
    const auto sent = Clock::now();
    client.write(asio::buffer(pressed ? rest : forward));
    pressed = !pressed;
    for (bool seen = false; !seen;) {
      // The queue is drained before polling because events Xlib has already read no longer make
      // the socket readable. Polling first could sleep although the wanted event is there.
      while (!seen && XPending(display) > 0) {
        XNextEvent(display, &event);
        seen = event.type == wanted;
      }
      if (!seen) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1000);
      }
    }
    // Unlike the sink's stamp, this includes the time this thread takes to wake and read the
    // event.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
  client.close(ws::close_code::normal);
  // The keys went to the real X server, so one still held would stay down after the benchmark. An
  // even number of iterations ends on a release; an odd one would not.
  velmora::controller::release_held_inputs();
  velmora::controller::set_input_gate(nullptr);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}
// An even count, so presses and releases are measured equally often.
BENCHMARK(BM_StateMessageToXEvent)
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PageAnswers100Connections(benchmark::State& state) {
  velmora::testing::TestApp app;
  auto server = start_server(app);
  const auto port = server->port();
  constexpr int kClients = 100;
  constexpr int kRequestsEach = 20;
  for (auto _ : state) {
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // c is copied because the loop goes on changing it; the rest is captured by reference and
      // outlives the threads, which are joined below.
      clients.emplace_back([&, c] {
        asio::io_context ioc;
        for (int r = 0; r < kRequestsEach; ++r) {
          // A new socket per request, so each pass opens 100 x 20 = 2,000 connections, up to 100
          // at once.
          tcp::socket s(ioc);
          s.connect({asio::ip::make_address("127.0.0.1"), port});
          // Client and request number together alternate the files: client 3 starts with the page,
          // client 4 with the script, and each file is asked for 1,000 times.
          const std::string target = (c + r) % 2 ? "/" : "/_next/static/index.js";
          asio::write(s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n"));
          std::array<char, 8192> buf{};
          boost::system::error_code ec;
          // Reading goes on until an error, which includes the end of stream, so a request is
          // finished when the server closes the connection.
          std::size_t got = 0;
          while (!ec) got += s.read_some(asio::buffer(buf), ec);
          if (got > 0) ++answered;
        }
      });
    }
    for (auto& t : clients) t.join();
    state.counters["answers"] = benchmark::Counter(answered.load(), benchmark::Counter::kIsRate);
  }
}
// The work happens in other threads, so the main thread's CPU time would say little; wall time is
// used for both the duration and the rate.
BENCHMARK(BM_PageAnswers100Connections)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
