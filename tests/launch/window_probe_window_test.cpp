// The game window wait against real X11 windows: a small AWT program built
// with javac shows a frame, a hidden frame or only an owned dialog, and the
// launcher's window probe must find exactly the visible, unowned top-level
// window of that process. Runs on the test's X display (xvfb in scripts/test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "launch/game_process.hpp"
#include "launch/output_watcher.hpp"
#include "platform/platform.hpp"

namespace velmora::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compiles one small Java program for the whole suite, starts it with a mode argument in each
// test, and compares what the probe reports with what that mode put on the display. A reader
// thread collects the child's output, so a test can wait for the "ready" line, printed after the
// toolkit sync, before it lists windows. The frame and exit tests call the window wait straight
// after the start, since that wait is what they check. TearDown ends the child first and the
// reader second.
constexpr const char* kProgram = R"(import java.awt.*;

public class GameWindow {
  public static void main(String[] args) throws Exception {
    String mode = args[0];
    if (mode.equals("exit")) System.exit(4);
    if (mode.equals("frame")) {
      Frame f = new Frame("Minecraft* 1.20.1");
      f.setSize(320, 200);
      f.setVisible(true);
    } else if (mode.equals("hidden")) {
      Frame f = new Frame("hidden");
      f.addNotify();  // the native window exists but is never mapped
    } else if (mode.equals("dialog")) {
      Frame owner = new Frame("owner");
      Dialog d = new Dialog(owner, "Crash report");
      d.setSize(200, 100);
      d.setVisible(true);
    }
    Toolkit.getDefaultToolkit().sync();
    System.out.println("[10:00:00] [Render thread/INFO]: Connecting to localhost, 25565");
    System.out.println("ready " + mode);
    System.out.flush();
    Thread.sleep(60000);
  }
}
)";

class LaunchProcessX11Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the six X characters in this buffer, so the path may be
    // copied to classes_ only after the call.
    std::string tmpl = (fs::temp_directory_path() / "velmora-window-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    classes_ = tmpl;
    // The stream is a temporary that closes at the end of this statement, so the source is
    // complete on disk before javac reads it. The file name must match the public class.
    std::ofstream(classes_ / "GameWindow.java") << kProgram;
    platform::ProcessSpec javac{
        "javac", {"-d", classes_.string(), (classes_ / "GameWindow.java").string()}, {}, {}, true};
    auto built = platform::run_captured(javac);
    ASSERT_TRUE(built.has_value()) << built.error();
    ASSERT_TRUE(built->status.success()) << built->stderr_text;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(classes_, ec);
  }

  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display";
  }

  // The kill comes before the join: the program sleeps for 60 seconds after its last line, and the
  // reader could block on the open pipe that long. Both checks cover a test in which nothing was
  // started.
  void TearDown() override {
    if (game_) {
      game_->process.kill_tree();
      game_->process.wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // Starts the program the way the launch starts the game; its standard output
  // runs through the game's stdout reader.
  void start(const std::string& mode) {
    auto game = spawn_game_process(
        "java", {"-Djava.awt.headless=false", "-cp", classes_.string(), "GameWindow", mode},
        classes_);
    ASSERT_TRUE(game.has_value()) << game.error();
    game_.emplace(std::move(*game));
    // The descriptor is taken on the test thread, before the reader runs. The line callback runs
    // on the reader thread, hence the lock around lines_.
    reader_ = std::thread([this, fd = game_->process.take_stdout_fd()] {
      pump_game_stdout(
          fd, "", [](std::string_view) { return true; },
          [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
          });
    });
  }

  std::uint32_t pid() const { return game_->process.pid(); }

  // Polls for a whole line equal to the wanted text. The lock is released before the sleep so the
  // reader can add lines meanwhile.
  bool wait_for_line(const std::string& wanted, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (std::ranges::find(lines_, wanted) != lines_.end()) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::vector<platform::TopLevelWindow> windows_of(std::uint32_t pid) {
    std::vector<platform::TopLevelWindow> found;
    auto listed = platform::enum_top_level_windows([&](const platform::TopLevelWindow& w) {
      if (w.pid == pid) found.push_back(w);
      return true;
    });
    EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error());
    return found;
  }

  // Static because the suite setup compiles once and all tests share the classes.
  static inline fs::path classes_;
  std::optional<SpawnedGame> game_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(LaunchProcessX11Window, VisibleFrameOfTheGameIsDetectedByPid) {
  start("frame");
  WindowWaitOptions options;
  options.timeout = 60s;
  const auto waited = wait_for_game_window(pid(), options);
  ASSERT_TRUE(waited.has_value()) << waited.error();

  const auto windows = windows_of(pid());
  EXPECT_TRUE(std::ranges::any_of(windows, [](const auto& w) { return w.visible && !w.owned; }));
  // Another process's probe does not see the game's window.
  EXPECT_FALSE(game_window_visible(static_cast<std::uint32_t>(::getpid())));

  // Its output came through the stdout reader while it ran.
  ASSERT_TRUE(wait_for_line("ready frame"));
  // One second is enough: the program prints this line before "ready frame", which has already
  // been seen.
  EXPECT_TRUE(wait_for_line("[10:00:00] [Render thread/INFO]: Connecting to localhost, 25565", 1s));
}

TEST_F(LaunchProcessX11Window, HiddenFrameDoesNotCount) {
  start("hidden");
  ASSERT_TRUE(wait_for_line("ready hidden"));
  const auto windows = windows_of(pid());
  // none_of is true for an empty list, so the hidden window must first be shown to exist.
  ASSERT_FALSE(windows.empty()) << "the hidden frame should exist on the display";
  EXPECT_TRUE(std::ranges::none_of(windows, [](const auto& w) { return w.visible; }));
  EXPECT_FALSE(game_window_visible(pid()));

  WindowWaitOptions options;
  // The program stays alive well past this limit, so the wait has to end by timeout and not by the
  // exit of the game.
  options.timeout = 1500ms;
  const auto waited = wait_for_game_window(pid(), options);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), "Minecraft did not show a window in time.");
}

TEST_F(LaunchProcessX11Window, OwnedDialogDoesNotCount) {
  // The dialog is modeless, so setVisible returns and the ready line is printed. Its owner frame
  // is never shown, which leaves no unowned visible window.
  start("dialog");
  ASSERT_TRUE(wait_for_line("ready dialog"));
  const auto windows = windows_of(pid());
  EXPECT_TRUE(std::ranges::any_of(windows, [](const auto& w) { return w.visible && w.owned; }))
      << "the dialog should be visible and owned";
  EXPECT_FALSE(game_window_visible(pid()));
}

TEST_F(LaunchProcessX11Window, GameThatExitsBeforeItsWindow) {
  start("exit");
  WindowWaitOptions options;
  options.timeout = 60s;
  const auto waited = wait_for_game_window(pid(), options);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), "Minecraft exited before its window appeared.");
  // The exit code can still be read after the window wait has noticed the exit.
  EXPECT_EQ(game_->process.wait()->code, 4);
}

}  // namespace
}  // namespace velmora::launch
