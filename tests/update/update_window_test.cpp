// Self-update of the window program on the test's X display (scripts/test
// runs these under xvfb-run): the new program says that it started only
// once its window module is loaded and its page's script has called it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/fake_server.hpp"
#include "headless_process.hpp"
#include "page_fetch.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "update/package.hpp"
#include "update_package.hpp"

// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

template <class F>
bool eventually(F&& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The shown launcher window of process `pid` (of any process for 0), as a
// window manager finds it; 0 when there is none.
unsigned long launcher_window(pid_t pid) {
  const std::string search = "xdotool search --onlyvisible" +
                             (pid != 0 ? " --pid " + std::to_string(pid) : std::string()) +
                             " --name '^Velmora Client$' 2>/dev/null";
  FILE* out = ::popen(search.c_str(), "r");
  if (out == nullptr) return 0;
  unsigned long window = 0;
  if (std::fscanf(out, "%lu", &window) != 1) window = 0;
  ::pclose(out);
  return window;
}

// What a window manager sends for the close button.
void close_window(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &ev);
  XFlush(display);
  XCloseDisplay(display);
}

class WindowUpdateTest : public SandboxTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    SandboxTest::SetUp();
    folder_ = data_home() / "install";
    const fs::path build = fs::path(VELMORA_BINARY).parent_path();
    fs::create_directories(folder_ / "controller-ui");
    for (const char* name : {"velmora", "libvelmora_window.so"}) {
      std::error_code ec;
      fs::create_hard_link(build / name, folder_ / name, ec);
      if (ec) fs::copy_file(build / name, folder_ / name);
    }
    write_all(folder_ / "controller-ui" / "index.html", "old page");
    tool_ = std::make_unique<MinisignTool>(root() / "keys");
    port_ = closed_local_port();
    run_dir_ = data_home() / "run";
    fs::create_directories(run_dir_);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_RUNTIME_DIR", run_dir_.string()},
            {"VELMORA_DISCORD_CLIENT_ID", std::nullopt},
            {"VELMORA_PRESENCE_ENDPOINT", std::nullopt},
            {"VELMORA_UPDATER_PUBLIC_KEY", tool_->public_key_base64()},
            {"VELMORA_UPDATER_ENDPOINTS", service_.url() + "/updater.json"},
            {"VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(service_.port())},
            {"VELMORA_CONTROLLER_PORT", std::to_string(port_)}};
  }
  // 9.0.0 with this window module (and program), served as serve_update_offer
  // does.
  void offer(const std::string& module, bool always, const fs::path& program = VELMORA_BINARY,
             std::chrono::milliseconds spread = {}) {
    const std::string package =
        make_tar_gz({{"velmora", read_all(program), TarEntry::Kind::File, 0755},
                     {"libvelmora_window.so", module, TarEntry::Kind::File, 0755},
                     {"controller-ui/index.html", "new page"}});
    serve_update_offer(service_, *tool_, package, package, fetched_, always, spread);
  }
  std::size_t package_fetches() const {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.path == "/velmora.pkg";
    return n;
  }
  std::size_t manifest_requests() const {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.path == "/updater.json";
    return n;
  }
  std::string served_page() const {
    auto page = fetch_local_page(port_, "/", 5);
    return page ? page->second : std::string();
  }

  fs::path folder_;
  fs::path run_dir_;
  std::unique_ptr<MinisignTool> tool_;
  FakeServer service_;
  int port_ = 0;
  std::atomic<bool> fetched_{false};
};

// A window module that is no loadable library: the new program ends at once
// (exit code 101); the guard puts the old folder back and the old window
// program runs again in the same process.
TEST_F(WindowUpdateTest, AWindowModuleThatCannotBeLoadedIsRolledBack) {
  const auto before = folder_snapshot(folder_);
  offer(elf_header(this_elf_machine()) + "not a library", /*always=*/true);
  HeadlessProcess app(data_home(), env(), {}, folder_ / "velmora", /*headless=*/false);
  const std::string words =
      "The update to 9.0.0 did not start (exit code 101); the launcher went back to 1.6.2.";
  ASSERT_TRUE(eventually([&] {
    auto failed = failure_record(folder_);
    return failed && failed->error == words;
  }));
  // The old program, in the same process, serves the old page.
  ASSERT_TRUE(eventually([&] { return served_page() == "old page"; }));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"), folder_ / "velmora");
  EXPECT_EQ(read_all("/proc/" + std::to_string(app.pid()) + "/cmdline"),
            (folder_ / "velmora").string() + '\0');
  EXPECT_EQ(folder_snapshot(folder_), before);
  EXPECT_FALSE(fs::exists(folder_.string() + ".old"));
  // It keeps running, and its start-up check (the second manifest request)
  // does not fetch the release again.
  ASSERT_TRUE(eventually([&] { return manifest_requests() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(kill(app.pid(), 0), 0);
  EXPECT_EQ(package_fetches(), 1u);
}

// A good package: the new window program reports once its page has loaded,
// and only then does the old folder go.
TEST_F(WindowUpdateTest, TheNewWindowProgramReportsOnceItsPageHasLoaded) {
  const fs::path build = fs::path(VELMORA_BINARY).parent_path();
  offer(read_all(build / "libvelmora_window.so"), /*always=*/false);
  HeadlessProcess app(data_home(), env(), {}, folder_ / "velmora", /*headless=*/false);
  // Swapped in (the old folder kept beside it), then, once the new program
  // has reported, the old folder removed.
  ASSERT_TRUE(
      eventually([&] { return read_all(folder_ / "controller-ui" / "index.html") == "new page"; }));
  ASSERT_TRUE(eventually([&] { return !fs::exists(folder_.string() + ".old"); }));
  EXPECT_FALSE(fs::exists(update::update_state_path(folder_)));
  ASSERT_TRUE(eventually([&] { return served_page() == "new page"; }));
  // The new program is the guard's only child (the old program's web
  // engine helpers are reaped), from the program folder.
  ASSERT_TRUE(eventually([&] {
    std::istringstream children(read_all("/proc/" + std::to_string(app.pid()) + "/task/" +
                                         std::to_string(app.pid()) + "/children"));
    std::vector<pid_t> pids;
    for (pid_t child = 0; children >> child;) pids.push_back(child);
    std::error_code ec;
    return pids.size() == 1 &&
           fs::read_symlink("/proc/" + std::to_string(pids[0]) + "/exe", ec) == folder_ / "velmora";
  }));
  EXPECT_EQ(package_fetches(), 1u);
}

// The launcher's window closed while its update downloads: the process ends
// within moments, no new program starts, the folder is as it was and
// nothing but the lock file lies beside it.
TEST_F(WindowUpdateTest, AWindowClosedWhileItsUpdateDownloadsStaysClosed) {
  const fs::path build = fs::path(VELMORA_BINARY).parent_path();
  const auto before = folder_snapshot(folder_);
  offer(read_all(build / "libvelmora_window.so"), /*always=*/true, VELMORA_BINARY,
        std::chrono::seconds(10));
  HeadlessProcess app(data_home(), env(), {}, folder_ / "velmora", /*headless=*/false);
  ASSERT_TRUE(eventually([&] { return package_fetches() == 1; }));
  // Its window, as a window manager finds it.
  unsigned long window = 0;
  ASSERT_TRUE(eventually([&] { return (window = launcher_window(app.pid())) != 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // some bytes arrive
  close_window(window);
  ASSERT_TRUE(app.wait_exit(std::chrono::seconds(5)));
  EXPECT_EQ(folder_snapshot(folder_), before);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(folder_.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("install") || name.starts_with(".install")) beside.push_back(name);
  }
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{".install.update-lock", "install"}));
}

// A release whose page does not load: its window opens, its page never runs
// a script, so it never says that it started; the guard rolls it back once
// the wait is over and the old window program runs again.
TEST_F(WindowUpdateTest, AReleaseWhosePageDoesNotLoadIsRolledBack) {
  const auto before = folder_snapshot(folder_);
  const fs::path build = fs::path(VELMORA_BINARY).parent_path();
  offer(read_all(build / "libvelmora_window.so"), /*always=*/true, VELMORA_BLANK_PAGE_PROGRAM);
  auto e = env();
  e["VELMORA_UPDATE_HEALTH_TIMEOUT_MS"] = "10000";
  HeadlessProcess app(data_home(), e, {}, folder_ / "velmora", /*headless=*/false);
  // The new program's window is up (its controller page is served).
  ASSERT_TRUE(eventually([&] { return served_page() == "new page"; }));
  const std::string words =
      "The update to 9.0.0 did not start (it did not report that it started within 10 s); the "
      "launcher went back to 1.6.2.";
  ASSERT_TRUE(eventually(
      [&] {
        auto failed = failure_record(folder_);
        return failed && failed->error == words;
      },
      std::chrono::seconds(90)));
  ASSERT_TRUE(eventually([&] { return served_page() == "old page"; }));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"), folder_ / "velmora");
  EXPECT_EQ(folder_snapshot(folder_), before);
  EXPECT_FALSE(fs::exists(folder_.string() + ".old"));
  EXPECT_EQ(package_fetches(), 1u);
}

// The new release's window closed the moment it is shown, before its page
// has answered (a release whose page never loads, so that it cannot answer
// first): the launcher stays closed, with no window left; the old folder is
// back as it was, and nothing is recorded against the release.
TEST_F(WindowUpdateTest, ANewWindowClosedBeforeItsPageAnsweredClosesTheLauncher) {
  const auto before = folder_snapshot(folder_);
  const fs::path build = fs::path(VELMORA_BINARY).parent_path();
  offer(read_all(build / "libvelmora_window.so"), /*always=*/true, VELMORA_BLANK_PAGE_PROGRAM);
  HeadlessProcess app(data_home(), env(), {}, folder_ / "velmora", /*headless=*/false);
  // The new program (the guard's child, from the program folder) and its
  // window, as soon as it is shown.
  const std::string guard = "/proc/" + std::to_string(app.pid());
  unsigned long window = 0;
  ASSERT_TRUE(eventually(
      [&] {
        if (read_all(guard + "/cmdline").find("--update-guard") == std::string::npos) return false;
        std::istringstream children(
            read_all(guard + "/task/" + std::to_string(app.pid()) + "/children"));
        for (pid_t child = 0; children >> child;) {
          std::error_code ec;
          const auto exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
          if (exe == folder_ / "velmora") window = launcher_window(child);
        }
        return window != 0;
      },
      std::chrono::seconds(90)));
  close_window(window);
  EXPECT_TRUE(app.wait_exit(std::chrono::seconds(10)));
  EXPECT_EQ(launcher_window(0), 0u);
  EXPECT_EQ(folder_snapshot(folder_), before);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(folder_.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("install") || name.starts_with(".install")) beside.push_back(name);
  }
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{".install.update-lock", "install"}));
}

}  // namespace
}  // namespace velmora::testing
