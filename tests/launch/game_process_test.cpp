// The game's process: start with captured output and exit code (a real
// program), the javaw.exe -> java.exe fallback, the missing-file test,
// liveness and the window wait's outcomes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "launch/game_process.hpp"
#include "launch/output_watcher.hpp"
#include "test_sandbox.hpp"

namespace velmora::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs small shell scripts in place of Java and checks how they are started, what they print and
// how they end, then covers the liveness test and the window wait. The fixture creates a program
// folder and a game folder under the sandbox's home; script() writes a program there,
// spawn_game_process starts it, and read_all drains a pipe before wait() collects the exit code.
// The other tests need no fixture: they use fixed texts, a forked child, or callbacks that replace
// the window and liveness checks. The scripts and commands need a POSIX system with sh and sleep.
class LaunchProcess : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    dir_ = home() / "runtime" / "bin";
    game_dir_ = home() / "profile" / "instance";
    fs::create_directories(dir_);
    // The child is started inside this folder, so it has to exist before the first spawn.
    fs::create_directories(game_dir_);
  }

  // A shell script standing in for the Java program.
  fs::path script(const std::string& name, const std::string& body, bool executable = true) {
    const fs::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before anything runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // The permissions are replaced, not added to. Without an execute bit the system refuses the
    // start with error 13, which the refusal tests depend on.
    fs::permissions(
        path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  // Takes over the descriptor and closes it. It returns once no process holds the writing end
  // open, normally when the child has ended, so it blocks on a child that keeps running.
  static std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  }

  fs::path dir_;
  fs::path game_dir_;
};

TEST_F(LaunchProcess, StartsWithArgumentsFolderAndCapturedOutput) {
  // Each argument is printed with a "|" behind it, so the empty one shows up as "||" and the one
  // with a space can be told from two arguments. The unusual exit code 7 cannot be mistaken for a
  // default.
  const fs::path java = script("java",
                               "printf '%s|' \"$@\"; echo; pwd\n"
                               "echo 'to stderr' >&2\n"
                               "exit 7\n");
  auto game = spawn_game_process(java, {"-Xmx1G", "with space", "", "Main"}, game_dir_);
  ASSERT_TRUE(game.has_value()) << game.error();
  EXPECT_FALSE(game->fallback_program);
  EXPECT_GT(game->process.pid(), 0u);

  // Both pipes are read concurrently, as the game's readers do.
  std::string err_text;
  std::thread err_reader([&] { err_text = read_all(game->process.take_stderr_fd()); });
  const std::string out_text = read_all(game->process.take_stdout_fd());
  // The thread writes err_text, so it must be finished before that text is compared.
  err_reader.join();
  auto status = game->process.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 7);
  // The expected folder is resolved first, because the sandbox path may contain a symbolic link
  // that pwd prints in resolved form.
  EXPECT_EQ(out_text, "-Xmx1G|with space||Main|\n" + fs::canonical(game_dir_).string() + "\n");
  EXPECT_EQ(err_text, "to stderr\n");
}

TEST_F(LaunchProcess, MissingJavawFallsBackToJavaExeBesideIt) {
  const fs::path java_exe = script("java.exe", "echo fallback \"$1\"\n");
  // The upper-case name shows that the comparison ignores case. The script echoes its first
  // argument, which proves that the fallback program receives the same arguments.
  for (const char* name : {"javaw.exe", "JAVAW.EXE"}) {
    auto game = spawn_game_process(dir_ / name, {"arg"}, game_dir_);
    ASSERT_TRUE(game.has_value()) << game.error();
    EXPECT_EQ(game->fallback_program, java_exe);
    EXPECT_EQ(read_all(game->process.take_stdout_fd()), "fallback arg\n");
    EXPECT_EQ(game->process.wait()->code, 0);
  }
}

TEST_F(LaunchProcess, RefusedJavawFallsBackToo) {
  // Here the file exists but may not be executed, so the fallback has to react to a refused start
  // as well as to a missing file.
  script("javaw.exe", "echo primary\n", /*executable=*/false);
  const fs::path java_exe = script("java.exe", "echo fallback\n");
  auto game = spawn_game_process(dir_ / "javaw.exe", {}, game_dir_);
  ASSERT_TRUE(game.has_value()) << game.error();
  EXPECT_EQ(game->fallback_program, java_exe);
  EXPECT_EQ(read_all(game->process.take_stdout_fd()), "fallback\n");
  game->process.wait();
}

TEST_F(LaunchProcess, StartErrors) {
  // A missing program not named javaw.exe: the system's text, no fallback.
  script("javaw.exe", "echo never\n");
  // A working javaw.exe lies beside the missing java.exe, which shows that the fallback goes in
  // one direction only.
  auto missing = spawn_game_process(dir_ / "java.exe", {}, game_dir_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(is_missing_file_error(missing.error()));

  auto plain = spawn_game_process(dir_ / "java", {}, game_dir_);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), "No such file or directory (os error 2)");

  // Refused, but not javaw.exe: no fallback either.
  script("java", "echo x\n", /*executable=*/false);
  auto refused = spawn_game_process(dir_ / "java", {}, game_dir_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
  EXPECT_FALSE(is_missing_file_error(refused.error()));

  // javaw.exe missing and no java.exe beside it: both errors combined.
  const fs::path empty_dir = home() / "empty";
  fs::create_directories(empty_dir);
  auto both = spawn_game_process(empty_dir / "javaw.exe", {}, game_dir_);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), "No such file or directory (os error 2) (primary: " +
                              (empty_dir / "javaw.exe").string() +
                              "; fallback: " + (empty_dir / "java.exe").string() +
                              " => No such file or directory (os error 2))");
  // The combined text still contains the system's missing-file wording, so a caller can recognise
  // this case without taking the message apart.
  EXPECT_TRUE(is_missing_file_error(both.error()));
}

TEST(LaunchProcessErrors, MissingFileErrorTable) {
  struct Case {
    const char* text;
    bool missing;
  } cases[] = {
      {"No such file or directory (os error 2)", true},
      {"NO SUCH FILE OR DIRECTORY (OS ERROR 2)", true},
      {"The system cannot find the file specified. (os error 2)", true},
      {"File Not Found", true},
      {"java: command not found", true},
      {"Permission denied (os error 13)", false},
      {"Access is denied. (os error 5)", false},
      {"Exec format error (os error 8)", false},
      {"", false},
  };
  // Letter case does not matter, and both the Unix and the Windows wording count. Other start
  // errors, such as a refused permission or a wrong file format, must not be taken for a missing
  // file.
  for (const auto& c : cases) EXPECT_EQ(is_missing_file_error(c.text), c.missing) << c.text;
}

TEST(LaunchProcessErrors, StreamAndRetryTexts) {
  EXPECT_EQ(game_stdout_unavailable_error(), "Minecraft stdout stream was unavailable.");
  EXPECT_EQ(game_stderr_unavailable_error(), "Minecraft stderr stream was unavailable.");
  // The arguments are in order of time, but the text puts the second failure first and the
  // original one at the end.
  EXPECT_EQ(java_repair_retry_error("first failure", "second failure"),
            "Java runtime repair completed, but Minecraft still could not start: second failure. "
            "Previous launch error: first failure");
}

TEST(LaunchProcessLiveness, OwnProcessLivesEndedChildDoesNot) {
  EXPECT_EQ(is_process_alive(static_cast<std::uint32_t>(::getpid())), true);

  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program; a plain exit could print that output twice.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Ended but not yet reaped (a zombie) already counts as not alive.
  for (int i = 0; i < 200 && is_process_alive(static_cast<std::uint32_t>(child)).value(); ++i) {
    // At most 200 rounds of 10 ms, so a child that never counts as ended fails the test after
    // about two seconds instead of hanging it.
    std::this_thread::sleep_for(10ms);
  }
  // The child has not been reaped yet, so its pid still exists; a mere test for the pid would
  // report it as alive.
  EXPECT_EQ(is_process_alive(static_cast<std::uint32_t>(child)), false);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(is_process_alive(static_cast<std::uint32_t>(child)), false);
}

// ---- window probe and wait ---------------------------------------------------------------------

TEST(LaunchProcessWindow, EnumCallbackCountsOnlyVisibleUnownedWindowsOfThePid) {
  struct Case {
    platform::TopLevelWindow window;
    bool found;
  } cases[] = {
      {{1, 42u, true, false}, true},           {{2, 42u, false, false}, false},  // hidden
      {{3, 42u, true, true}, false},   // a dialog owned by another window
      {{4, 43u, true, false}, false},  // someone else's window
      {{5, std::nullopt, true, false}, false},
  };
  for (const auto& c : cases) {
    GameWindowProbe probe{42, false};
    // The return value tells the enumeration whether to go on, so it is the opposite of found:
    // once a window matches, the remaining ones need not be looked at.
    const bool go_on = game_window_enum_callback(c.window, probe);
    EXPECT_EQ(probe.found, c.found) << c.window.id;
    EXPECT_EQ(go_on, !c.found) << c.window.id;
  }
}

TEST(LaunchProcessWindow, WaitEndsWhenTheWindowAppears) {
  std::atomic<int> polls{0};
  WindowWaitOptions options;
  options.interval = 1ms;
  // The counter rises only for the right pid, so the window "appears" at the third look. The exact
  // count checked below also shows that polling stops there.
  options.window_visible = [&](std::uint32_t pid) { return pid == 77 && ++polls >= 3; };
  options.process_alive = [](std::uint32_t) -> std::expected<bool, std::string> { return true; };
  EXPECT_TRUE(wait_for_game_window(77, options).has_value());
  EXPECT_EQ(polls.load(), 3);
}

TEST(LaunchProcessWindow, WaitOutcomesWithoutAWindow) {
  WindowWaitOptions options;
  options.interval = 5ms;
  options.timeout = 200ms;
  options.window_visible = [](std::uint32_t) { return false; };

  // A real process that ends before any window.
  platform::ProcessSpec quick{"sh", {"-c", "exit 0"}, {}, {}, false};
  auto child = platform::ChildProcess::spawn(quick);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait().has_value());
  // The child has already ended and been collected. No liveness callback is set, so the real test
  // runs and must end the wait before the 200 ms are over.
  auto r = wait_for_game_window(child->pid(), options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Minecraft exited before its window appeared.");

  // A real process that keeps running without a window: the timeout.
  platform::ProcessSpec sleeper{"sleep", {"30"}, {}, {}, false};
  // The 30 seconds far outlast the 200 ms timeout, so the process is still alive when the wait
  // gives up.
  auto running = platform::ChildProcess::spawn(sleeper);
  ASSERT_TRUE(running.has_value());
  const auto start = std::chrono::steady_clock::now();
  r = wait_for_game_window(running->pid(), options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Minecraft did not show a window in time.");
  // Guards against giving up early: the timeout has to pass in full while the process lives.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // The process would otherwise outlive the test; the wait after the kill collects it so that no
  // zombie stays behind.
  running->kill_tree();
  running->wait();

  // The liveness test's own error ends the wait with its text.
  options.process_alive = [](std::uint32_t) -> std::expected<bool, std::string> {
    return std::unexpected(std::string("Access is denied. (os error 5)"));
  };
  // The pid is of no importance here, since both callbacks ignore it and no real process is looked
  // up.
  r = wait_for_game_window(1, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Access is denied. (os error 5)");
}

}  // namespace
}  // namespace velmora::launch
