// The controller server over real sockets: raw HTTP for the file answers and
// the upgrade refusals, a Boost.Beast WebSocket client for the sessions.
#include "controller/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "controller/emulation.hpp"
#include "controller/session.hpp"
#include "controller/typing.hpp"
#include "core/app_handle.hpp"
#include "core/job.hpp"
#include "core/process_flags.hpp"
#include "platform/platform.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::controller {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The id that SetUp registers before a test runs. An upgrade naming it is admitted until a test
// clears it or hands over another, and tests that need a foreign id use a second UUID.
constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Left stick at y -1 with RT held: the tests expect it to press W and the left mouse button. Its
// session field is "x", not the registered id, and it is still acted on, so admission rests on the
// upgrade target and not on this field.
constexpr const char* kForward =
    R"({"type":"state","session":"x","timestamp":1,"payload":{"left":{"x":0,"y":-1},"right":{"x":0,"y":0},"buttons":{"RT":true},"gyro":{"x":0,"y":0,"z":0}}})";
// The neutral counterpart of kForward: sticks centred and no buttons, which must release what
// kForward pressed.
constexpr const char* kRest =
    R"({"type":"state","session":"x","timestamp":2,"payload":{"left":{"x":0,"y":0},"right":{"x":0,"y":0},"buttons":{},"gyro":{"x":0,"y":0,"z":0}}})";

// Records events with a lock; waits for them without fixed sleeps.
class EventApp final : public core::AppHandle {
 public:
  // The context and states come from a real TestApp, so only event delivery and task running
  // differ from it.
  const core::AppContext& context() const override { return inner_.context(); }
  core::ManagedStates& states() override { return inner_.states(); }
  std::filesystem::path data_dir() const override { return {}; }
  // May be called from server threads while the test thread reads, hence the lock. Waiters are
  // woken on each event and recount for themselves.
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    cv_.notify_all();
  }
  // Runs the function at once on the calling thread, so no main loop has to be pumped for it to
  // take effect.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void spawn_task(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  bool has_main_window() const override { return false; }
  std::expected<void, std::string> close_main_window() override { return std::unexpected("none"); }
  std::expected<void, std::string> create_main_window() override { return std::unexpected("none"); }

  // Returns a copy taken under the lock, so a caller can look at front() or back() while the
  // server goes on emitting.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // A snapshot that does not wait. A test that wants to prove an event did not happen must first
  // make sure the server has handled what could have caused it, for instance with a ping and its
  // echo.
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.first == name; });
  }
  // Counts from the start of the test, not from the moment of the call:
  // wait_for("controller-ready", 2) is already satisfied if two sessions have announced
  // themselves. Returns false when the limit runs out, which KeepAlivePingsAndReadLimit uses to
  // show that nothing happened for 1500 ms.
  bool wait_for(const std::string& name, std::size_t n = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      return std::count_if(events_.begin(), events_.end(),
                           [&](auto& e) { return e.first == name; }) >= static_cast<long>(n);
    });
  }

 private:
  testing::TestApp inner_;
  // Guards events_; cv_ is signalled after an append.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Gives each test a small web site in a sandbox, a registered session id and a list of captured
// input events. The server is not started here, so a test can add files or choose its timings
// before it calls start().
class ControllerServerTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    root_ = root() / "site" / "controller-ui";
    std::filesystem::create_directories(root_ / "_next" / "static");
    testing::write_all(root_ / "index.html", "<html>index</html>");
    testing::write_all(root_ / "settings.html", "settings page");
    // There is no app.js beside it, so a request for /app.js shows that ".html" is appended even
    // to a name that already has an extension.
    testing::write_all(root_ / "app.js.html", "app.js as html");
    testing::write_all(root_ / "_next" / "static" / "a1.js", "console.log(1)");
    testing::write_all(root_ / "_next" / "data.json", "{}");
    // These two files lie one level above the web root. The traversal cases and the symlink below
    // aim at them, and their text must not turn up in an answer.
    testing::write_all(root() / "site" / "outside.txt", "secret");
    testing::write_all(root() / "site" / "x.txt", "secret");
    std::filesystem::create_symlink(root() / "site" / "outside.txt", root_ / "link.txt");

    // The emulation state, the session id and the exit flag belong to the process, not to the
    // fixture, so what an earlier test left behind has to be cleared before the next server
    // starts.
    reset_emulation_for_tests();
    clear_controller_session_id_for_tests();
    ASSERT_TRUE(set_controller_session_id(kSession));
    core::APP_EXITING.store(false);
    // Input events end up in inputs_ instead of reaching the real system. The sink captures this
    // fixture and may be called from server threads, so it takes the lock, and TearDown has to
    // remove it.
    platform::set_input_sink_for_tests([this](const platform::InputEvent& e) {
      std::lock_guard lock(input_mutex_);
      inputs_.push_back(e);
      input_cv_.notify_all();
    });
    // A gate that answers yes throughout, so whether an input event appears depends on the session
    // alone.
    set_input_gate([] { return true; });
  }
  void TearDown() override {
    // The server goes first, while the sink and the list it fills still exist. Left to the
    // destructors this order would be wrong: inputs_ and its lock are declared after server_ and
    // are therefore destroyed before it.
    server_.reset();
    platform::set_input_sink_for_tests(nullptr);
    set_input_gate(nullptr);
    SandboxTest::TearDown();
  }

  // Called once the test has prepared its files. The default timings suit tests that do not depend
  // on time; the others pass a shorter limit or their own clock.
  void start(SessionTimings timings = {}) {
    ServerOptions options;
    options.bind_address = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The clients
    // read the real number from server_->port().
    options.port = 0;
    options.web_root = root_;
    options.timings = std::move(timings);
    // Short, because the silent connection in OddHeadsAreAnsweredAndTheServerKeepsServing has to
    // sit through it.
    options.head_time_limit = 1s;
    auto server = ControllerServer::start(app_, std::move(options));
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }

  // Sends raw bytes and reads until the server closes.
  std::string raw(const std::string& request) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    asio::write(socket, asio::buffer(request));
    std::string out;
    beast::error_code ec;
    std::array<char, 4096> buf{};
    for (;;) {
      // The bytes are appended before the error is checked, so nothing read together with the
      // error is lost. The normal way out is the end-of-file error when the server closes; a
      // server that kept the connection open would block this loop.
      const auto n = socket.read_some(asio::buffer(buf), ec);
      out.append(buf.data(), n);
      if (ec) break;
    }
    return out;
  }
  std::string get(const std::string& target, const std::string& method = "GET") {
    return raw(method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }

  // Uses the blocking calls, so ioc_ is never run. A refused upgrade makes handshake() throw and
  // fails the test. The stream refers to ioc_, so it must be gone before the fixture is, which
  // holds while tests keep it in a local variable.
  std::unique_ptr<ws::stream<tcp::socket>> connect_ws(const std::string& target) {
    auto stream = std::make_unique<ws::stream<tcp::socket>>(ioc_);
    stream->next_layer().connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    stream->handshake("127.0.0.1", target);
    return stream;
  }

  // Returns one whole message, however many frames it came in. There is no time limit: call it
  // only when an answer is due. Pings from the server are answered inside this read and are not
  // returned.
  static std::string read_text(ws::stream<tcp::socket>& s) {
    beast::flat_buffer buffer;
    s.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  // The predicate runs under input_mutex_ against the whole list so far, again after each new
  // event. It must not lock that mutex itself. Since the list only grows, repeated presses are
  // told apart by counting: two W presses means a count of 2.
  bool wait_inputs(const std::function<bool(const std::vector<platform::InputEvent>&)>& done) {
    std::unique_lock lock(input_mutex_);
    return input_cv_.wait_for(lock, 10s, [&] { return done(inputs_); });
  }
  static bool has(const std::vector<platform::InputEvent>& v, const platform::InputEvent& e) {
    return std::find(v.begin(), v.end(), e) != v.end();
  }

  // The web root, two folders below the sandbox's own root(), so that there is room for files
  // outside it.
  std::filesystem::path root_;
  EventApp app_;
  std::unique_ptr<ControllerServer> server_;
  asio::io_context ioc_;
  std::mutex input_mutex_;
  std::condition_variable input_cv_;
  std::vector<platform::InputEvent> inputs_;
};

// Press and release of W share the code 0x11 and differ by one bit in the last value: 0x0008 with
// 0x0002 added gives 0x000A. The mouse pair below works differently, with a separate value for
// each direction.
const platform::InputEvent kWDown{platform::InputEvent::Type::Keyboard, 0x11, 0x0008};
const platform::InputEvent kWUp{platform::InputEvent::Type::Keyboard, 0x11, 0x000A};
const platform::InputEvent kLeftDown{platform::InputEvent::Type::Mouse, 0, 0x0002};
const platform::InputEvent kLeftUp{platform::InputEvent::Type::Mouse, 0, 0x0004};

// Keeps the blank line that ends the head, hence the 4 added to its position. The response must
// contain such a line.
std::string header_block(const std::string& response) {
  return response.substr(0, response.find("\r\n\r\n") + 4);
}

TEST_F(ControllerServerTest, AnswersFilesWithTheirTypesAndCaching) {
  start();
  struct Case {
    std::string request;  // target, or a whole raw request when it holds "\r\n"
    std::string status;
    std::string type;
    std::string cache;
    std::string body;
  };
  const std::string index = "<html>index</html>";
  // A path without an extension falls back to index.html when no page matches, while one with an
  // extension gets a 404. On a 404 the type still follows the requested name, so /missing.png is
  // image/png; on success it follows the file that was found, so /app.js is text/html. Only the
  // file under _next/static is cached for long. The method plays no part: POST and HEAD get the
  // same body as GET, and a head with no target at all gets the index.
  const std::vector<Case> cases = {
      {"/", "200 OK", "text/html", "no-cache", index},
      {"/?session=abc", "200 OK", "text/html", "no-cache", index},
      {"//index.html", "200 OK", "text/html", "no-cache", index},
      {"/settings", "200 OK", "text/html", "no-cache", "settings page"},
      {"/profile", "200 OK", "text/html", "no-cache", index},
      {"/_next", "200 OK", "text/html", "no-cache", index},
      {"/app.js", "200 OK", "text/html", "no-cache", "app.js as html"},
      {"/_next/static/a1.js", "200 OK", "text/javascript", "public, max-age=31536000, immutable",
       "console.log(1)"},
      {"/_next/data.json", "200 OK", "application/json", "no-cache", "{}"},
      {"/missing.png", "404 NOT FOUND", "image/png", "no-cache", ""},
      {"/missing.zzz", "404 NOT FOUND", "application/octet-stream", "no-cache", ""},
      {"/../outside.txt", "404 NOT FOUND", "text/plain", "no-cache", ""},
      {"/../x.txt", "404 NOT FOUND", "text/plain", "no-cache", ""},
      {"/%2e%2e/x.txt", "404 NOT FOUND", "text/plain", "no-cache", ""},
      {"/%5C..%5Cx.txt", "404 NOT FOUND", "text/plain", "no-cache", ""},
      {"/C:/Windows/win.ini", "404 NOT FOUND", "application/octet-stream", "no-cache", ""},
      {"/link.txt", "404 NOT FOUND", "text/plain", "no-cache", ""},
      {"POST /index.html HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "200 OK", "text/html",
       "no-cache", index},
      {"HEAD / HTTP/1.1\r\n\r\n", "200 OK", "text/html", "no-cache", index},
      {"GET\r\n\r\n", "200 OK", "text/html", "no-cache", index},
      {"\r\n\r\n", "200 OK", "text/html", "no-cache", index},
  };
  for (const auto& c : cases) {
    const std::string response =
        c.request.find("\r\n") != std::string::npos ? raw(c.request) : get(c.request);
    // The whole answer is compared byte for byte, so the order of the header lines counts too. For
    // "/" the body is 18 bytes long and the head must say Content-Length: 18.
    const std::string expected_head = "HTTP/1.1 " + c.status + "\r\nContent-Type: " + c.type +
                                      "\r\nContent-Length: " + std::to_string(c.body.size()) +
                                      "\r\nCache-Control: " + c.cache +
                                      "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(response, expected_head + c.body) << c.request;
  }
}

TEST_F(ControllerServerTest, UnreadableFileIsAnErrorNotAnEmptyPage) {
  // Permission bits do not stop root, so the file could be read and the case would not arise.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  testing::write_all(root_ / "locked.js", "x");
  std::filesystem::permissions(root_ / "locked.js", std::filesystem::perms::none);
  start();
  // 36 is the length of the status line with its line break: 34 characters and two more.
  EXPECT_EQ(header_block(get("/locked.js")).substr(0, 36),
            "HTTP/1.1 500 INTERNAL SERVER ERROR\r\n");
}

TEST_F(ControllerServerTest, OddHeadsAreAnsweredAndTheServerKeepsServing) {
  // Each part below is an ill-behaved client, and the plain request at the end shows that the
  // server has survived them all.
  start();
  // 70,000 bytes without a blank line: answered as if the head were complete.
  const std::string long_head = "GET /settings HTTP/1.1\r\nX: " + std::string(70'000, 'a');
  EXPECT_NE(raw(long_head).find("settings page"), std::string::npos);
  // Connections opened and dropped at once, and one that says nothing.
  for (int i = 0; i < 10'000; ++i) {
    // The socket is closed at the end of each round without having sent a byte, so the server
    // keeps meeting connections that vanish before their head arrives.
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  }
  {
    asio::io_context ioc;
    tcp::socket silent(ioc);
    silent.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    std::array<char, 16> buf{};
    beast::error_code ec;
    const auto n = silent.read_some(asio::buffer(buf), ec);  // closed after the head time limit
    // Nothing was sent, so nothing is answered: the server just closes, and the read ends with an
    // error and no bytes.
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec);
  }
  EXPECT_NE(get("/").find("<html>index</html>"), std::string::npos);
}

TEST_F(ControllerServerTest, RefusesUpgradesWithoutTheHandedOverId) {
  start();
  // There is no Connection or Upgrade line in here. The loop below adds an Upgrade line itself;
  // the last request of this test relies on the key alone to count as an upgrade.
  const std::string good_key =
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // None of these names the registered id in the place that counts. They cover a missing id, a
  // foreign one, odd lengths, an underscore and a percent escape cut short. The last one has the
  // right id first, but an empty session piece follows it, and the last piece decides.
  const std::vector<std::string> targets = {
      "/",
      "/?session=1b4e28ba-2fa1-11d2-883f-0016d3ccd6d2",  // well formed, not ours
      "/?session=" + std::string(15, 'a'),
      "/?session=" + std::string(65, 'a'),
      "/?session=aaaaaaaaaaaaaaaa_",
      "/?session=aaaaaaaaaaaaaaaa%2",
      std::string("/?session=") + kSession + "&session=",
  };
  for (const auto& target : targets) {
    // The refusal carries no Content-Length, so its end is marked by the server closing the
    // connection, which is what raw() reads up to.
    EXPECT_EQ(
        raw("GET " + target + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n" + good_key + "\r\n"),
        "HTTP/1.1 400 Bad Request\r\n\r\nBad request")
        << target;
  }
  // Without a key the request is still an upgrade (its Upgrade line), and refused.
  EXPECT_EQ(
      raw(std::string("GET /?session=") + kSession + " HTTP/1.1\r\nUpgrade: WebSocket\r\n\r\n"),
      "HTTP/1.1 400 Bad Request\r\n\r\nBad request");
  // With no id registered, the one that was good a moment ago is refused too.
  clear_controller_session_id_for_tests();
  EXPECT_EQ(raw(std::string("GET /?session=") + kSession + " HTTP/1.1\r\n" + good_key + "\r\n"),
            "HTTP/1.1 400 Bad Request\r\n\r\nBad request");
  // A refused upgrade must not announce a session to the app.
  EXPECT_EQ(app_.count("controller-ready"), 0u);
}

TEST_F(ControllerServerTest, UpgradeCheckReadsTheLastSessionPiece) {
  // Written in capitals to show that header names are matched without regard to case, unlike the
  // name of the query piece further down.
  const Headers key = {{"SEC-WEBSOCKET-KEY", "x"}};
  // The id is found between other query pieces and returned without them.
  EXPECT_EQ(check_controller_upgrade(std::string("/?a=1&session=") + kSession + "&b=2", key),
            std::optional<std::string>(kSession));
  EXPECT_EQ(check_controller_upgrade(std::string("/?session=x&session=") + kSession, key),
            std::optional<std::string>(kSession));
  // "Session" is not "session" here, so no id is found.
  EXPECT_FALSE(check_controller_upgrade(std::string("/?Session=") + kSession, key));
  // The right id is not enough: without the key header this is no WebSocket upgrade.
  EXPECT_FALSE(check_controller_upgrade(std::string("/?session=") + kSession, {}));
}

TEST_F(ControllerServerTest, PanelHandsOverItsSessionId) {
  testing::TestApp app;
  const std::string other = "1b4e28ba-2fa1-11d2-883f-0016d3ccd6d2";
  // Goes through the command the panel uses instead of the setter, and replaces the id that SetUp
  // registered.
  auto ok = testing::call_command(app, "register_controller_session",
                                  R"({"sessionId":")" + other + "\"}");
  EXPECT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(controller_session_id(), other);
  // Too short, characters outside the permitted set, and no id at all.
  for (const char* bad :
       {R"({"sessionId":"short"})", R"({"sessionId":"aaaaaaaaaaaaaaaa/../x"})", R"({})"}) {
    auto refused = testing::call_command(app, "register_controller_session", bad);
    EXPECT_FALSE(refused.ok) << bad;
  }
  EXPECT_EQ(controller_session_id(), other) << "a refused id leaves the last good one";
  EXPECT_TRUE(check_controller_upgrade("/?session=" + other, {{"Sec-WebSocket-Key", "k"}}));
  // The id it replaced no longer opens a session: one id is valid at a time.
  EXPECT_FALSE(
      check_controller_upgrade(std::string("/?session=") + kSession, {{"Sec-WebSocket-Key", "k"}}));
}

TEST_F(ControllerServerTest, RebuildsTheUpgradeHead) {
  // The client's own Connection and Upgrade lines are dropped whatever their case, one fixed pair
  // is added at the end of the head, and the bytes that came after the head follow unchanged.
  // Losing those bytes would lose a frame sent early.
  EXPECT_EQ(
      rebuild_upgrade_head("GET /?s HTTP/1.1\r\nHost: h\r\nconnection: keep-alive, Upgrade\r\n"
                           "UPGRADE: WebSocket\r\n\r\n",
                           "rest"),
      "GET /?s HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nrest");
  // Blanks around a header line are trimmed, and the pair is added even if the client sent neither
  // line.
  EXPECT_EQ(rebuild_upgrade_head("GET / HTTP/1.1\r\n  Sec-WebSocket-Key: k  \r\n\r\n", ""),
            "GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\nConnection: Upgrade\r\nUpgrade: "
            "websocket\r\n\r\n");
  // Two signs make a request an upgrade: an Upgrade line written with a blank after the colon, in
  // any letter case, or a key header. The second request lacks the blank but has the key; the last
  // one has neither and is treated as a plain request.
  EXPECT_TRUE(is_upgrade_request("GET / HTTP/1.1\r\nUpgrade: WEBSOCKET\r\n\r\n"));
  EXPECT_TRUE(
      is_upgrade_request("GET / HTTP/1.1\r\nUpgrade:websocket\r\nSec-WebSocket-Key: k\r\n\r\n"));
  EXPECT_FALSE(is_upgrade_request("GET / HTTP/1.1\r\nUpgrade:websocket\r\n\r\n"));
}

TEST_F(ControllerServerTest, SessionGreetsEchoesAndDrivesInput) {
  start();
  auto client = connect_ws(std::string("/?session=") + kSession);
  EXPECT_EQ(read_text(*client),
            std::string(R"({"type":"connected","session":")") + kSession + "\"}");
  // The greeting and the event are not tied to each other from here, so having read the one does
  // not mean the other has been recorded.
  ASSERT_TRUE(app_.wait_for("controller-ready"));
  // The payload is JSON, so the id arrives with its quotation marks.
  EXPECT_EQ(app_.events().front(), (std::pair<std::string, std::string>{
                                       "controller-ready", std::string("\"") + kSession + "\""}));

  // Junk changes nothing and does not end the session.
  client->text(true);
  // None of the next three messages is answered. If one were, the read after the ping would return
  // that answer instead of the echo.
  client->write(asio::buffer(std::string(R"({"type":"ready","session":"x"})")));
  client->write(asio::buffer(std::string("not json")));
  client->binary(true);
  client->write(asio::buffer(std::string("\x01\x02")));
  client->text(true);
  // The echo repeats the session and timestamp of the message itself, here "other" and 42, not
  // those of the connection.
  client->write(asio::buffer(std::string(R"({"type":"ping","session":"other","timestamp":42})")));
  EXPECT_EQ(read_text(*client), R"({"type":"ping","session":"other","timestamp":42})");

  client->write(asio::buffer(std::string(kForward)));
  EXPECT_TRUE(wait_inputs([](auto& v) { return has(v, kWDown) && has(v, kLeftDown); }));
  ASSERT_TRUE(app_.wait_for("controller-state"));
  client->write(asio::buffer(std::string(kRest)));
  EXPECT_TRUE(wait_inputs([](auto& v) { return has(v, kWUp) && has(v, kLeftUp); }));

  client->write(asio::buffer(std::string(kForward)));
  // The first press is still in the list, so a count of 2 proves that W went down again after its
  // release.
  EXPECT_TRUE(wait_inputs([](auto& v) { return std::count(v.begin(), v.end(), kWDown) == 2; }));
  // The last phone leaving lets go of everything.
  client->close(ws::close_code::normal);
  ASSERT_TRUE(app_.wait_for("controller-disconnected"));
  // No rest state was sent after the second press, so this second release can only come from the
  // end of the session.
  EXPECT_TRUE(wait_inputs([](auto& v) { return std::count(v.begin(), v.end(), kWUp) == 2; }));
  // The stored state is back at rest as well: the -1 of the last message would otherwise outlive
  // the phone that sent it.
  EXPECT_EQ(stored_controller_state().left_stick.y, 0.0);
}

TEST_F(ControllerServerTest, OversizedMessageEndsTheSessionWithNothingHeld) {
  start();
  auto client = connect_ws(std::string("/?session=") + kSession);
  (void)read_text(*client);
  client->write(asio::buffer(std::string(kForward)));
  // W has to be down before the oversized message goes out, or its release would prove nothing.
  EXPECT_TRUE(wait_inputs([](auto& v) { return has(v, kWDown); }));
  // The text alone is 1,048,576 bytes, and the JSON around it adds some more.
  std::string huge = R"({"type":"text","session":"x","text":")" + std::string(1 << 20, 'a') + "\"}";
  beast::error_code ec;
  // The server may hang up while the message is still being written, so an error is accepted here
  // and not looked at.
  client->write(asio::buffer(huge), ec);
  ASSERT_TRUE(app_.wait_for("controller-disconnected"));
  EXPECT_TRUE(wait_inputs([](auto& v) { return has(v, kWUp); }));
  // Only that session ended; the server still answers others.
  EXPECT_NE(get("/").find("index"), std::string::npos);
}

TEST_F(ControllerServerTest, TextsWaitForTheOneBeingTypedAndComeInOrder) {
  // The typing pauses hold until the test lets them go.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  // Stands in for the pause between keystrokes. It ignores the length asked for and blocks the
  // typing until open is set, after which it returns at once. It refers to locals of this test, so
  // it must be removed before they go, as the last line does.
  set_typing_sleeper_for_tests([&](std::chrono::milliseconds) {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open; });
  });
  start();
  auto client = connect_ws(std::string("/?session=") + kSession);
  (void)read_text(*client);
  // The words are pasted into the JSON as they are, so they must not contain characters that need
  // escaping.
  auto send_text = [&](const std::string& words, bool submit) {
    client->write(asio::buffer(R"({"type":"text","session":"s","text":")" + words +
                               R"(","submit":)" + (submit ? "true" : "false") + "}"));
  };
  // Messages are handled in the order they came, so once the ping has been echoed, it is settled
  // for each earlier text whether it was queued or dropped.
  auto sync = [&] {
    client->write(asio::buffer(std::string(R"({"type":"ping","session":"s","timestamp":1})")));
    (void)read_text(*client);
  };
  // Rebuilds the typed text from the captured events: a Unicode key press gives its character, and
  // an Enter press gives a line break. Releases are skipped, or each letter would count twice. The
  // cast to char is enough for the plain letters used here.
  auto typed = [this] {
    std::string out;
    std::lock_guard lock(input_mutex_);
    for (const auto& e : inputs_) {
      if ((e.flags & platform::kKeyUnicode) && !(e.flags & platform::kKeyUp))
        out += static_cast<char>(e.scan);
      if (e.scan == kEnterScanCode && e.flags == platform::kKeyScanCode) out += '\n';
    }
    return out;
  };
  send_text("ab", false);
  // Once a key has gone out, "ab" has left the queue and holds the typing. Without this wait it
  // might still take up a place in the queue, and one letter fewer would fit.
  EXPECT_TRUE(wait_inputs([](auto& v) { return !v.empty(); }));
  // Sent while "ab" is still being typed: they wait, in order, up to the
  // queue's bound; the ones beyond it are dropped.
  send_text("cd", true);
  // The submit flag of "cd" shows as an Enter press, which typed() turns into a line break.
  std::string queued = "cd\n";
  // Starts at 1 because "cd" already takes one place. With a bound of 3, the letters e to j would
  // be sent, e and f would be kept, and g to j would be dropped.
  for (std::size_t i = 1; i < kMaxQueuedTexts + 4; ++i) {
    const std::string letter(1, static_cast<char>('e' + i - 1));
    send_text(letter, false);
    if (i < kMaxQueuedTexts) queued += letter;
  }
  sync();
  // The pause after the first letter is still blocked, so not even "b" is out yet.
  EXPECT_EQ(typed(), "a");
  {
    // Set under the lock, so the typing thread cannot check open and then miss the wake-up.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  const std::string expected = "ab" + queued;
  // Polls for up to 5 seconds and stops early once enough characters have arrived; the comparison
  // below then checks which ones.
  for (int i = 0; i < 500 && typed().size() < expected.size(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(typed(), expected);
  // Once the queue has run dry, the next text is typed at once.
  send_text("z", false);
  for (int i = 0; i < 500 && typed().size() < expected.size() + 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(typed(), expected + "z");
  set_typing_sleeper_for_tests(nullptr);
}

TEST_F(ControllerServerTest, ANewSessionIdClosesTheConnectionsOfTheOldOne) {
  start();
  auto owner = connect_ws(std::string("/?session=") + kSession);
  (void)read_text(*owner);
  auto older = connect_ws(std::string("/?session=") + kSession);
  (void)read_text(*older);
  // Both connections use the same id and both are admitted; each announces itself, which makes two
  // events in total.
  ASSERT_TRUE(app_.wait_for("controller-ready", 2));
  owner->write(asio::buffer(std::string(kForward)));
  EXPECT_TRUE(wait_inputs([](auto& v) { return has(v, kWDown); }));

  // The panel hands over the id it already had: nothing changes.
  testing::TestApp panel;
  auto same = testing::call_command(panel, "register_controller_session",
                                    std::string(R"({"sessionId":")") + kSession + "\"}");
  ASSERT_TRUE(same.ok) << same.text;
  // An echo shows that this connection has outlived the repeated registration.
  owner->write(asio::buffer(std::string(R"({"type":"ping","session":"s","timestamp":5})")));
  EXPECT_EQ(read_text(*owner), R"({"type":"ping","session":"s","timestamp":5})");

  // A new id: both connections of the old one end, the held key is let go.
  const std::string fresh = "1b4e28ba-2fa1-11d2-883f-0016d3ccd6d2";
  auto handed = testing::call_command(panel, "register_controller_session",
                                      R"({"sessionId":")" + fresh + "\"}");
  ASSERT_TRUE(handed.ok) << handed.text;
  // The state sent above left W down, so the end of the old sessions has both an event to report
  // and a key to release.
  ASSERT_TRUE(app_.wait_for("controller-disconnected", 1, 5s));
  EXPECT_TRUE(wait_inputs([](auto& v) { return has(v, kWUp); }));
  EXPECT_EQ(stored_controller_state().left_stick.y, 0.0);
  for (auto* old : {owner.get(), older.get()}) {
    beast::flat_buffer b;
    beast::error_code ec;
    // This read blocks until the server ends the connection, and any error counts as its end. Both
    // connections are checked, since closing the owner alone would already satisfy the lines
    // above.
    old->read(b, ec);
    EXPECT_TRUE(ec) << "the old connection is still open";
  }
  // The new id gets in.
  auto phone = connect_ws("/?session=" + fresh);
  EXPECT_EQ(read_text(*phone), R"({"type":"connected","session":")" + fresh + "\"}");
}

TEST_F(ControllerServerTest, SameIdTwiceOnlyTheOwnerDisconnects) {
  start();
  auto older = connect_ws(std::string("/?session=") + kSession);
  (void)read_text(*older);
  auto newer = connect_ws(std::string("/?session=") + kSession);
  (void)read_text(*newer);
  // Both sessions must be established before a state is sent, so that it is clear which one came
  // last.
  ASSERT_TRUE(app_.wait_for("controller-ready", 2));
  newer->write(asio::buffer(std::string(kForward)));
  EXPECT_TRUE(wait_inputs([](auto& v) { return has(v, kWDown); }));

  older->close(ws::close_code::normal);
  // The newer connection still answers, so the older one's end is done by now.
  newer->write(asio::buffer(std::string(R"({"type":"ping","session":"s","timestamp":1})")));
  (void)read_text(*newer);
  // The older connection no longer owned the session, so its end is not reported and must not let
  // go of the key that the newer one holds.
  EXPECT_EQ(app_.count("controller-disconnected"), 0u);
  // Still the -1 of the newer connection's state.
  EXPECT_EQ(stored_controller_state().left_stick.y, -1.0);

  newer->close(ws::close_code::normal);
  ASSERT_TRUE(app_.wait_for("controller-disconnected"));
  EXPECT_TRUE(wait_inputs([](auto& v) { return has(v, kWUp); }));
}

TEST_F(ControllerServerTest, KeepAlivePingsAndReadLimit) {
  SessionTimings timings;
  // Six keep-alive pings fit into one read limit, so a client that answers cannot be dropped
  // because a single ping came late.
  timings.read_limit = 600ms;
  timings.keep_alive = 100ms;
  start(timings);
  // A page that answers pings stays; the Beast client answers them while it reads.
  auto client = connect_ws(std::string("/?session=") + kSession);
  (void)read_text(*client);
  // Counted on the reader thread, where the control callback runs inside read(), and checked from
  // the test thread, hence the atomic.
  std::atomic<int> pings{0};
  client->control_callback([&](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::ping) ++pings;
  });
  // No message is expected. The read is there because Beast answers pings while a read is under
  // way; without it the client would look just as silent as the one further down.
  std::thread reader([&] {
    beast::flat_buffer b;
    beast::error_code ec;
    client->read(b, ec);
  });
  // 1500 ms is two and a half times the read limit, and the page sends no message in that time, so
  // its answers to the pings are what keeps it connected.
  EXPECT_FALSE(app_.wait_for("controller-disconnected", 1, 1500ms));
  // About 15 pings fit into the wait. Asking for 5 leaves room for a slow machine.
  EXPECT_GE(pings.load(), 5);

  // A page that falls silent and answers nothing is dropped.
  asio::io_context ioc;
  tcp::socket silent(ioc);
  silent.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  // A bare socket sends the upgrade by hand, so nothing behind it answers pings.
  asio::write(silent,
              asio::buffer(std::string("GET /?session=") + kSession +
                           " HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(app_.wait_for("controller-ready", 2));
  // Ends the blocking read in the reader thread, without which join() would not return.
  client->next_layer().shutdown(tcp::socket::shutdown_both);
  reader.join();
  // The silent one took over the id; its end is the one that reports.
  ASSERT_TRUE(app_.wait_for("controller-disconnected", 1, 5s));
  EXPECT_EQ(app_.events().back().second, std::string("\"") + kSession + "\"");
}

// A client frame (masked, as clients must send them) carrying a text message.
std::string masked_text_frame(const std::string& payload) {
  std::string frame;
  // 0x81 marks a final frame that carries text.
  frame.push_back(static_cast<char>(0x81));
  // The high bit says that a mask follows, the rest is the length. That works for payloads of up
  // to 125 bytes, because 126 and 127 announce a longer length field. The 44-byte ping of the test
  // below gives 0x80 | 0x2C = 0xAC.
  frame.push_back(static_cast<char>(0x80 | payload.size()));
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  // The four mask bytes repeat over the payload: the opening brace 0x7B becomes 0x7B ^ 0x12 =
  // 0x69.
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}

TEST_F(ControllerServerTest, BytesAfterTheUpgradeHeadReachTheSession) {
  SessionTimings timings;
  timings.read_limit = 3s;  // a lost frame ends in a closed socket, not a hang
  start(timings);
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  // Head and first frame in one write, with a Connection line the server
  // must replace and no Upgrade line at all.
  const std::string ping = R"({"type":"ping","session":"s","timestamp":77})";
  // Sent as one piece, the frame can land in the same read as the head. The server then has to
  // pass on the bytes behind the blank line to the session.
  asio::write(
      socket,
      asio::buffer(
          std::string("GET /?session=") + kSession +
          " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
          masked_text_frame(ping)));
  std::string received;
  std::array<char, 4096> buf{};
  // The 101 answer, the greeting, then the echo of the early ping.
  while (received.find("77}") == std::string::npos) {
    beast::error_code ec;
    const auto n = socket.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message() << " after: " << received;
    received.append(buf.data(), n);
  }
  EXPECT_TRUE(received.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << received;
  const auto greeting = received.find(R"({"type":"connected")");
  const auto echo = received.find(ping);
  ASSERT_NE(greeting, std::string::npos);
  ASSERT_NE(echo, std::string::npos);
  // The greeting comes first although the ping was already there when the session began.
  EXPECT_LT(greeting, echo);
}

TEST_F(ControllerServerTest, StateEventsAreSpacedUnlessButtonsChange) {
  // A clock the test sets by hand. It is shared with the server through a shared_ptr because the
  // server lives until TearDown, longer than this variable.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  SessionTimings timings;
  timings.now = [now] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
  };
  start(timings);
  auto client = connect_ws(std::string("/?session=") + kSession);
  (void)read_text(*client);
  auto send_and_sync = [&](const std::string& text) {
    client->write(asio::buffer(text));
    client->write(asio::buffer(std::string(R"({"type":"ping","session":"s","timestamp":1})")));
    (void)read_text(*client);  // the echo: the state before it has been handled
  };
  send_and_sync(kRest);  // no buttons, within 100 ms of the start: nothing
  EXPECT_EQ(app_.count("controller-state"), 0u);
  now->store(50);
  send_and_sync(kRest);
  EXPECT_EQ(app_.count("controller-state"), 0u);
  // RT is new compared with the last state, so the event goes out at 50 ms and the spacing is
  // counted from there.
  send_and_sync(kForward);  // a button changed: at once
  EXPECT_EQ(app_.count("controller-state"), 1u);
  // 120 is 70 ms after the last event and the buttons are the same, so this state is not passed
  // on.
  now->store(120);
  send_and_sync(kForward);
  EXPECT_EQ(app_.count("controller-state"), 1u);
  // 150 is exactly 100 ms after the last event, which is enough.
  now->store(150);
  send_and_sync(kForward);
  EXPECT_EQ(app_.count("controller-state"), 2u);
  // The event holds the state alone, without type, session or timestamp, and whole numbers come
  // out with a decimal place: -1 becomes -1.0.
  EXPECT_EQ(
      app_.events().back().second,
      R"({"left":{"x":0.0,"y":-1.0},"right":{"x":0.0,"y":0.0},"buttons":{"RT":true},"gyro":{"x":0.0,"y":0.0,"z":0.0}})");
}

TEST_F(ControllerServerTest, BindFailureIsReported) {
  start();
  ServerOptions options;
  options.bind_address = "127.0.0.1";
  // The port of the running server, so the second bind cannot succeed however often it is tried.
  options.port = server_->port();
  options.bind_attempts = 3;
  // Keeps the three attempts within a few milliseconds.
  options.bind_pause = 1ms;
  auto second = ControllerServer::start(app_, options);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
}

TEST_F(ControllerServerTest, ExitCutsTheBindRetriesShort) {
  // A busy port retried every 10 s would hold the launcher's exit; once it is
  // exiting, the server start gives up at the next pause.
  start();
  ServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = server_->port();
  options.bind_attempts = 5;
  options.bind_pause = 10s;
  // start() below blocks the test thread, so the flag has to be raised from another one, after the
  // first attempt has had time to fail.
  std::thread exiting([] {
    std::this_thread::sleep_for(100ms);
    core::APP_EXITING.store(true);
  });
  const auto began = std::chrono::steady_clock::now();
  auto second = ControllerServer::start(app_, options);
  const auto took = std::chrono::steady_clock::now() - began;
  exiting.join();
  // Cleared before the checks, since a failed ASSERT leaves the test at once and the flag would
  // stay raised.
  core::APP_EXITING.store(false);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
  // Less than a single 10 s pause, so the pause already begun must be cut short; skipping the
  // later ones would not be enough.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace velmora::controller
