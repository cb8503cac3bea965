/*
 * Tests the Linux platform layer: where data and downloads folders are looked up, how child
 * processes are started, read, waited for and killed, and how files and links are handed to
 * xdg-open. Folder and opener tests run in a SandboxTest, which lets them change HOME, PATH and
 * the XDG variables. Process tests start real shells and check the outcome through pipes, exit
 * statuses and /proc. Those that wait for a process to disappear poll with a limit, because its
 * end is not immediate.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/platform.hpp"
#include "test_sandbox.hpp"
#include "util/fs.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class PlatformFoldersTest : public velmora::testing::SandboxTest {};

TEST_F(PlatformFoldersTest, DataDirFollowsXdgDataHomeThenHome) {
  EXPECT_EQ(data_dir(), data_home() / "com.velmora.client");
  set_env("XDG_DATA_HOME", "relative/path");  // not absolute: ignored
  EXPECT_EQ(data_dir(), home() / ".local" / "share" / "com.velmora.client");
  // An empty variable counts as unset, as the XDG rules ask.
  set_env("XDG_DATA_HOME", "");
  EXPECT_EQ(data_dir(), home() / ".local" / "share" / "com.velmora.client");
  set_env("HOME", std::nullopt);
  EXPECT_EQ(try_data_dir(), std::nullopt);
  // With neither variable usable, data_dir ends the process with code 101 where try_data_dir
  // returns nothing. EXPECT_EXIT runs the call in a child process, so the test itself survives,
  // and matches the text against its stderr.
  EXPECT_EXIT(data_dir(), ::testing::ExitedWithCode(101), "failed to get app data dir");
}

TEST_F(PlatformFoldersTest, DownloadsDirLookupOrder) {
  // Nothing configured and no ~/Downloads: none.
  EXPECT_EQ(downloads_dir(), std::nullopt);

  fs::create_directories(home() / "Downloads");
  EXPECT_EQ(downloads_dir(), home() / "Downloads");

  fs::create_directories(home() / ".config");
  ASSERT_TRUE(util::write_file_atomic(home() / ".config" / "user-dirs.dirs",
                                      "# written by xdg-user-dirs-update\n"
                                      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                      "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n"));
  // The configured folder was not created, so an entry in user-dirs.dirs is taken without checking
  // that it exists. The ~/Downloads fallback does need to exist, as the first expectation shows.
  EXPECT_EQ(downloads_dir(), home() / "Telechargements");

  // "$HOME" alone switches the folder off; the fallback applies.
  ASSERT_TRUE(util::write_file_atomic(home() / ".config" / "user-dirs.dirs",
                                      "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"));
  EXPECT_EQ(downloads_dir(), home() / "Downloads");

  // The environment variable wins over both the file and the fallback. No shell is involved, so
  // downloads_dir has to expand $HOME itself.
  set_env("XDG_DOWNLOAD_DIR", "/srv/downloads");
  EXPECT_EQ(downloads_dir(), fs::path("/srv/downloads"));
  set_env("XDG_DOWNLOAD_DIR", "$HOME/dl");
  EXPECT_EQ(downloads_dir(), home() / "dl");
}

// The script travels as a single argument after -c, so its quotes and variables are handled by the
// child shell.
ProcessSpec shell(std::string script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

TEST(PlatformProcessTest, RunCapturedCollectsBothOutputsAndTheExitCode) {
  auto spec = shell("printf 'out %s\\n' \"$VELMORA_T\"; pwd; echo err >&2; exit 3");
  spec.env_extra = {{"VELMORA_T", "value"}};
  spec.cwd = "/tmp";
  auto run = run_captured(spec);
  // A non-zero exit is still a completed run: the result holds a value, and the code 3 is found in
  // its status.
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text, "out value\n/tmp\n");
  EXPECT_EQ(run->stderr_text, "err\n");
  EXPECT_EQ(run->status.code, 3);
  EXPECT_FALSE(run->status.success());
}

// The leading cat returns at once only if standard input is at its end; an inherited terminal
// would hang the test. The exact size of stdout also shows that cat contributed nothing.
TEST(PlatformProcessTest, StandardInputIsEmptyAndLargeOutputDoesNotBlock) {
  // 1 MiB on each stream at once would dead-lock a reader that drains them in turn.
  auto run = run_captured(shell("cat; head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text.size(), 1048576u);
  EXPECT_EQ(run->stderr_text.size(), 1048576u);
  EXPECT_TRUE(run->status.success());
}

TEST(PlatformProcessTest, StartFailureGivesTheOsErrorText) {
  ProcessSpec spec;
  spec.program = "/nonexistent/velmora-java";
  auto child = ChildProcess::spawn(spec);
  ASSERT_FALSE(child);
  // The failed exec has to travel back to the parent as errno 2, so spawn itself fails rather than
  // giving a child that exits early.
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  spec.program = "velmora-no-such-program-on-path";
  EXPECT_FALSE(ChildProcess::spawn(spec));
}

TEST(PlatformProcessTest, ReadLinesSplitsLinesAndKeepsTheLastPartialOne) {
  auto spec = shell("printf 'one\\r\\ntwo\\n\\nlast'");
  spec.capture_output = true;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error();
  std::vector<std::string> lines;
  // A carriage return before the newline is dropped, empty lines are kept, and the unterminated
  // "last" still arrives. The views are copied into strings because they need not outlive the
  // callback.
  read_lines(child->take_stdout_fd(), [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));
  EXPECT_TRUE(child->wait()->success());
}

TEST(PlatformProcessTest, TryWaitThenKillTreeEndsTheWholeGroup) {
  // The shell puts a sleep in the background, prints its pid and waits, which gives a grandchild
  // that killing the shell alone would leave running.
  auto spec = shell("sleep 30 & echo $!; wait");
  spec.capture_output = true;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error();
  // Own process group, so the tree can be killed without touching us.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child->pid())), static_cast<pid_t>(child->pid()));

  // Reads byte by byte up to the newline. Reading to the end of the output would block for 30
  // seconds, since the sleep holds the pipe open as well.
  std::string first_line;
  {
    char c;
    while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') first_line += c;
  }
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(first_line));
  EXPECT_TRUE(is_process_alive(grandchild));
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  // An empty inner value means still running, as opposed to an outer error from the wait call.
  EXPECT_FALSE(running->has_value());
  EXPECT_TRUE(is_process_alive(child->pid()));

  ASSERT_TRUE(child->kill_tree());
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  // A process ended by a signal has no exit code, so exactly one of code and signal is set here.
  EXPECT_EQ(status->code, std::nullopt);
  EXPECT_EQ(status->signal, SIGKILL);
  // The grandchild is not our child and cannot be waited for, so it is polled for up to 200 * 10
  // ms, two seconds.
  for (int i = 0; i < 200 && is_process_alive(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(is_process_alive(grandchild));
  EXPECT_FALSE(is_process_alive(child->pid()));
  // Waiting again answers the same status.
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

TEST(PlatformProcessTest, ZombieCountsAsNotAlive) {
  auto child = ChildProcess::spawn(shell("exit 0"));
  ASSERT_TRUE(child) << child.error();
  const auto pid = child->pid();
  // Not reaped yet: the process is a zombie once it has exited.
  for (int i = 0; i < 200 && is_process_alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(is_process_alive(pid));
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));  // still there as a zombie
  EXPECT_TRUE(child->wait()->success());
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(is_process_alive(0));
}

TEST(PlatformOpenerTest, OpenerCanBeReplaced) {
  std::vector<std::string> opened;
  set_opener_for_tests([&](const std::string& target) -> std::expected<void, std::string> {
    opened.push_back(target);
    return {};
  });
  EXPECT_TRUE(open_path("/data/exports"));
  // Revealing a file opens its parent folder, which is why the list below holds /data/exports
  // twice.
  EXPECT_TRUE(reveal_path("/data/exports/skin.png"));
  // The replacement refers to the local vector, so it must be removed before the test returns.
  set_opener_for_tests(nullptr);
  EXPECT_EQ(opened, (std::vector<std::string>{"/data/exports", "/data/exports"}));
}

// The real opener against stand-in xdg-open programs put first on PATH.
class PlatformXdgOpenTest : public velmora::testing::SandboxTest {
 protected:
  void stand_in(const std::string& script_body) {
    const fs::path bin = root() / "bin";
    fs::create_directories(bin);
    const fs::path program = bin / "xdg-open";
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(program) << "#!/bin/sh\n" << script_body << "\n";
    fs::permissions(program, fs::perms::owner_all);
    // The folder goes first so this xdg-open is found before an installed one. The system folders
    // stay on the path because a script calls dirname.
    set_env("PATH", bin.string() + ":/usr/bin:/bin");
  }
};

TEST_F(PlatformXdgOpenTest, AFailingXdgOpenIsReportedAndASuccessfulOneIsNot) {
  struct Case {
    const char* script;
    std::optional<std::string> error;
  } cases[] = {
      {"echo \"$1\" > \"$(dirname \"$0\")/opened\"; exit 0", std::nullopt},
      {"exit 3", "xdg-open exited with code 3: no program to open it with was found"},
      {"exit 4", "xdg-open exited with code 4: the program that should open it failed"},
      {"exit 2", "xdg-open exited with code 2: the file does not exist"},
      {"kill -9 $$", "xdg-open was ended by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    stand_in(c.script);
    const auto opened = open_path("https://login.example/authorize?x=1");
    if (c.error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), *c.error);
    } else {
      EXPECT_TRUE(opened.has_value()) << opened.error();
      // The file holds the first argument as the script received it, so the link arrived whole,
      // question mark included. Reading it right away works because open_path waits for xdg-open
      // to finish.
      EXPECT_EQ(util::read_file(root() / "bin" / "opened").value_or(""),
                "https://login.example/authorize?x=1\n");
    }
  }
  // No xdg-open at all.
  set_env("PATH", (root() / "nothing-here").string());
  const auto missing = open_path("/tmp");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("xdg-open could not be started: ")) << missing.error();
}

TEST(PlatformProcessAlive, ProcessesEndingWhileTheyAreCheckedGiveAnAnswer) {
  // A process that ends between the open and the read of its /proc entry
  // fails the read (ESRCH): the check must answer, not throw.
  std::atomic<bool> done{false};
  // Zero means that nothing has been forked yet, and the checker skips it.
  std::atomic<pid_t> latest{0};
  std::atomic<long> checks{0};
  std::thread checker([&] {
    while (!done.load()) {
      if (const pid_t pid = latest.load()) {
        EXPECT_NO_THROW((void)is_process_alive(static_cast<std::uint32_t>(pid)));
        checks.fetch_add(1);
      }
    }
  });
  pid_t last = 0;
  for (int i = 0; i < 100; ++i) {
    const pid_t pid = ::fork();
    // _exit leaves at once, without running exit handlers or flushing the buffers copied from the
    // parent.
    if (pid == 0) ::_exit(0);
    ASSERT_GT(pid, 0);
    // Waiting for two more checks matters: the first to finish may have begun on the previous pid,
    // while the second must have loaded this one.
    latest.store(pid);
    // Give the checker a moment on the live process, then reap it mid-check.
    for (long seen = checks.load(); checks.load() < seen + 2;) std::this_thread::yield();
    ::waitpid(pid, nullptr, 0);
    last = pid;
  }
  done.store(true);
  checker.join();
  EXPECT_GT(checks.load(), 200);
  EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(last)));
}

}  // namespace
}  // namespace velmora::platform
