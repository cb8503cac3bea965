// Runs the real program with its window on the test's X display (scripts/test
// runs these under xvfb-run) and checks what a person would see.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launch_fixture.hpp"
#include "small_disk.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "util/json.hpp"

// Last: Xlib's macros (Bool, None, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A child process that is killed (whole process group) when the test ends.
class Child {
 public:
  Child(std::vector<std::string> args, const std::filesystem::path& log) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  bool running() {
    reap(WNOHANG);
    return pid_ > 0;
  }
  // Exit code within the limit, or nothing.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return exit_code_;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void reap(int flags) {
    if (pid_ <= 0) return;
    int status = 0;
    if (waitpid(pid_, &status, flags) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

std::optional<std::string> window_title(Display* d, Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

std::optional<long> window_pid(Display* d, Window w) {
  Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<long> pid;
  if (count == 1) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  return pid;
}

// The viewable top-level window of process `pid` with the given title (tests
// may run side by side on one display).
std::optional<Window> find_window(Display* d, pid_t pid, const std::string& title) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    if (window_pid(d, children[i]) == static_cast<long>(pid) &&
        window_title(d, children[i]) == title) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

class WindowShellTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY"))
      GTEST_SKIP() << "no X display (scripts/test runs this under xvfb-run)";
    SandboxTest::SetUp();
    // Other programs' windows may vanish while this test looks at them; a
    // failed query then just finds nothing.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "cannot open DISPLAY " << std::getenv("DISPLAY");
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    SandboxTest::TearDown();
  }

  std::optional<Window> wait_for_window(Child& child, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    pid_t pid = child.pid();
    while (std::chrono::steady_clock::now() < deadline && child.running()) {
      if (auto w = find_window(display_, pid, "Velmora Client")) return w;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  Display* display_ = nullptr;
};

TEST_F(WindowShellTest, MainWindowOpensCentredUndecoratedWithItsMinimumSize) {
  auto log = root() / "velmora.log";
  Child child({VELMORA_BINARY}, log);
  auto window = wait_for_window(child, 20s);
  ASSERT_TRUE(window) << "no window titled \"Velmora Client\" within 20 s; output:\n"
                      << velmora::testing::read_all(log);

  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(display_, *window, &attrs));
  // 1280 x 700 asked, but the height cannot go below the 720 minimum.
  EXPECT_EQ(attrs.width, 1280);
  EXPECT_EQ(attrs.height, 720);
  Window child_window;
  int x = 0, y = 0;
  XTranslateCoordinates(display_, *window, DefaultRootWindow(display_), 0, 0, &x, &y,
                        &child_window);
  Screen* screen = DefaultScreenOfDisplay(display_);
  EXPECT_NEAR(x, (WidthOfScreen(screen) - attrs.width) / 2, 1);
  EXPECT_NEAR(y, (HeightOfScreen(screen) - attrs.height) / 2, 1);

  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display_, *window, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 1100);
  EXPECT_EQ(hints.min_height, 720);

  // No system title bar: Motif hints with the decorations flag and none set.
  Atom motif = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display_, *window, motif, 0, 5, False, AnyPropertyType, &type,
                               &format, &count, &after, &data),
            Success);
  ASSERT_NE(data, nullptr) << "no _MOTIF_WM_HINTS";
  ASSERT_GE(count, 3u);
  auto* fields = reinterpret_cast<unsigned long*>(data);
  EXPECT_TRUE(fields[0] & 2) << "decorations flag";
  EXPECT_EQ(fields[2], 0u) << "decorations";
  XFree(data);

  EXPECT_TRUE(child.running());
}

TEST_F(WindowShellTest, ClosingTheWindowEndsTheProgram) {
  auto log = root() / "velmora.log";
  Child child({VELMORA_BINARY}, log);
  auto window = wait_for_window(child, 20s);
  ASSERT_TRUE(window) << "no window within 20 s; output:\n" << velmora::testing::read_all(log);

  // What a window manager sends for the close button or Alt+F4.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *window;
  ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, *window, False, NoEventMask, &ev);
  XFlush(display_);

  auto code = child.wait_exit(20s);
  ASSERT_TRUE(code) << "still running 20 s after the close; output:\n"
                    << velmora::testing::read_all(log);
  EXPECT_EQ(*code, 0) << velmora::testing::read_all(log);
}

// A first start on a read-only disk cannot make its data folder: the reason
// stays on screen in a dialog until the player closes it, and only then does
// the program end (exit code 101).
TEST_F(WindowShellTest, AStartThatCannotWriteItsDataFolderShowsWhyBeforeItEnds) {
  testing::SmallDisk disk(data_home(), 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  ASSERT_TRUE(disk.set_read_only(true));
  auto log = root() / "velmora.log";
  Child child({VELMORA_BINARY}, log);
  std::optional<Window> dialog;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !dialog && child.running() && std::chrono::steady_clock::now() < deadline;) {
    dialog = find_window(display_, child.pid(), "Velmora Client could not start");
    if (!dialog) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(dialog) << "no dialog within 20 s; output:\n" << velmora::testing::read_all(log);
  const std::string words = "The disk holding " + (data_home() / "com.velmora.client").string() +
                            " is read-only: make it writable and try again.";
  EXPECT_NE(velmora::testing::read_all(log).find(words), std::string::npos)
      << velmora::testing::read_all(log);
  // Still there well after the 0.7 s the window used to last.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(find_window(display_, child.pid(), "Velmora Client could not start"));

  // What a window manager sends for the close button.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *dialog;
  ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, *dialog, False, NoEventMask, &ev);
  XFlush(display_);
  auto code = child.wait_exit(20s);
  ASSERT_TRUE(code) << "still running 20 s after the dialog was closed";
  EXPECT_EQ(*code, 101);
}

// ---- the page and its bridge, driven through WebKit's WebDriver ----------------------

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One WebDriver request; the parsed answer.
std::optional<json::Value> webdriver(const std::string& method, const std::string& url,
                                     const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method != "GET") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  auto parsed = json::parse(answer);
  if (!parsed) return std::nullopt;
  return *parsed;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class WindowPageTest : public WindowShellTest {
 protected:
  // Runs after the sandbox exists and before the launcher starts.
  virtual void before_session() {}

  void SetUp() override {
    WindowShellTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    before_session();
    int port = free_port();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    driver_.emplace(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)},
        root() / "webdriver.log");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!webdriver("GET", base_ + "/status", "") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    std::string caps =
        std::string(R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":)") +
        json::quote(VELMORA_BINARY) + R"(,"args":["--automation"]}}}})";
    auto session = webdriver("POST", base_ + "/session", caps);
    ASSERT_TRUE(session) << velmora::testing::read_all(root() / "webdriver.log");
    const json::Value* value = session->find("value");
    const json::Value* id = value ? value->find("sessionId") : nullptr;
    ASSERT_TRUE(id && id->kind == json::Kind::String) << json::to_string(*session);
    session_ = base_ + "/session/" + id->s;
  }
  void TearDown() override {
    if (!session_.empty()) webdriver("DELETE", session_, "");
    driver_.reset();
    WindowShellTest::TearDown();
  }

  // Runs a page script; `done` is the callback that ends it.
  json::Value run(const std::string& body) {
    std::string script = "const done = arguments[0];\n" + body;
    auto answer = webdriver("POST", session_ + "/execute/async",
                            R"({"script":)" + json::quote(script) + R"(,"args":[]})");
    if (!answer) return json::Value::string("<no answer>");
    const json::Value* value = answer->find("value");
    return value ? *value : json::Value::null();
  }
  // The outcome of a promise as ["ok", value] or ["err", reason], compact.
  std::string settle(const std::string& promise) {
    return json::to_string(
        run("(" + promise + ").then(v => done(['ok', v]), e => done(['err', e]));"));
  }
  std::string open(const std::string& url) {
    // Leave the current document first so that its page cannot answer.
    webdriver("POST", session_ + "/url", R"({"url":"about:blank"})");
    webdriver("POST", session_ + "/url", R"({"url":)" + json::quote(url) + "}");
    // On a busy machine the document that the script starts in may still be
    // replaced by the one asked for; the script then runs again in that one.
    std::string shown;
    for (int attempt = 0; attempt < 3; ++attempt) {
      shown = json::to_string(
          run("const wait = () => { const p = document.querySelector('[data-page]');"
              " if (p) done([location.pathname, p.getAttribute('data-page')]); else "
              "setTimeout(wait, 50); };"
              " wait();"));
      if (shown.find("before the unload event") == std::string::npos) break;
    }
    return shown;
  }

  std::optional<Child> driver_;
  std::string base_, session_;
};

TEST_F(WindowPageTest, PageCallsReachTheBackendAndFailuresCarryItsText) {
  EXPECT_EQ(settle("window.__velmora.invoke('get_launcher_meta', {})"),
            R"(["ok",{"product_name":"Velmora Client","version":"1.6.2"}])");
  EXPECT_EQ(settle("window.__velmora.invoke('no_such_command', {})"),
            R"(["err","Command no_such_command not found"])");
  // Window controls of the title bar answer; facilities outside the granted
  // set are refused.
  EXPECT_EQ(settle("window.__velmora.window.isMaximized()"), R"(["ok",false])");
  EXPECT_EQ(settle("window.__velmora.window.title()"), R"(["ok","Velmora Client"])");
  EXPECT_EQ(settle("window.__velmora.window.request('set-title', {title: 'x'})"),
            R"(["err","window.set-title not allowed"])");
  EXPECT_EQ(settle("window.__velmora.window.request('read-file', {})"),
            R"(["err","window.read-file not allowed"])");
}

TEST_F(WindowPageTest, RoutesAreServedFromTheEmbeddedTable) {
  EXPECT_EQ(open("velmora://app/index.html"), R"(["/","home"])");
  EXPECT_EQ(open("velmora://app/versions"), R"(["/versions","versions"])");
  EXPECT_EQ(open("velmora://app/setting/"), R"(["/setting/","settings"])");
  EXPECT_EQ(open("velmora://app/bedrock.html"), R"(["/bedrock","bedrock"])");
  // A path naming no file gets the Home document, which shows the not-found page.
  EXPECT_EQ(open("velmora://app/no/such/page"), R"(["/no/such/page","not-found"])");
  // The title bar is the window's drag region; its buttons are not.
  EXPECT_EQ(json::to_string(run(
                "const t = document.querySelector('[data-velmora-drag-region]');"
                " done([t.tagName, t.querySelector('button').closest('[data-velmora-drag-region]')"
                ".getAttribute('data-velmora-drag-region')]);")),
            R"(["HEADER","false"])");
}

// PLAY in the real window launches the stand-in game through the whole
// pipeline, and the launch console shows the game's own output.
class WindowPlayTest : public WindowPageTest {
 protected:
  void before_session() override {
    world_ =
        std::make_unique<testing::launch_fixture::LaunchWorld>(data_home() / "com.velmora.client");
    world_->plant_account();
    world_->plant_profile();
    // The launcher inherits the driver's environment.
    for (const auto& [name, value] : world_->env()) set_env(name.c_str(), value);
  }
  void TearDown() override {
    if (!session_.empty()) settle("window.__velmora.invoke('stop_active_launch', {})");
    WindowPageTest::TearDown();
    world_.reset();
  }
  std::unique_ptr<testing::launch_fixture::LaunchWorld> world_;
};

TEST_F(WindowPlayTest, PlayLaunchesTheGameAndTheConsoleShowsItsOutput) {
  // The page scripts below wait for the whole launch.
  webdriver("POST", session_ + "/timeouts", R"({"script":180000})");
  // Home is up and names the planted profile; then PLAY.
  auto clicked =
      json::to_string(run("const started = Date.now();"
                          "const tryClick = () => {"
                          "  const b = [...document.querySelectorAll('button')].find((x) => "
                          "x.innerText.trim() === 'PLAY');"
                          "  if (b && !b.disabled) { b.click(); done('clicked'); }"
                          "  else if (Date.now() - started > 30000) done('no PLAY button');"
                          "  else setTimeout(tryClick, 100); };"
                          "tryClick();"));
  ASSERT_EQ(clicked, R"("clicked")");
  // The console follows the launch log until the game's output shows (it
  // draws only the rows in sight, the newest ones, so any of the game's
  // lines will do).
  auto seen =
      json::to_string(run("const started = Date.now();"
                          "const look = () => {"
                          "  const text = document.body.innerText;"
                          "  if (text.includes('STANDIN-')) done('game output shown');"
                          "  else if (Date.now() - started > 120000) done(text.slice(-2000));"
                          "  else setTimeout(look, 250); };"
                          "look();"));
  EXPECT_EQ(seen, R"("game output shown")");
  auto status = settle("window.__velmora.invoke('get_launch_status', {})");
  EXPECT_NE(status.find(R"("profile_id":"fabric-1_20_1-0_15_11")"), std::string::npos) << status;
}

}  // namespace
}  // namespace velmora
