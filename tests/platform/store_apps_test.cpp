/*
 * Starts real processes from a private copy of /bin/sleep and checks that the lookup by program
 * path finds just the ones that run that very file under the current user. The fixture prepares
 * the copy, and the tests then compare two views of the same rule: find_user_processes goes from a
 * path to pids, user_process_runs checks one pid against a path. A last test covers the store
 * package query, whose handler is replaced for the whole process and so has to be put back before
 * the test ends.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/platform.hpp"
#include "test_sandbox.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class ProcessLookupTest : public velmora::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    fs::create_directories(root() / "game");
    fs::copy_file("/bin/sleep", program());
    fs::permissions(program(), fs::perms::all);
    // Uid 65534 must be able to pass through the sandbox root to exec the copy in the other-user
    // test.
    fs::permissions(root(), fs::perms::all);
  }
  fs::path program() const { return root() / "game" / "Game.exe"; }

  // The child sleeps 60 seconds, long enough to outlast the checks, so a test ends it itself.
  ChildProcess start(const fs::path& exe) {
    ProcessSpec spec;
    spec.program = exe;
    spec.args = {"60"};
    auto child = ChildProcess::spawn(spec);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return std::move(*child);
  }
};

TEST_F(ProcessLookupTest, MatchesTheProgramFileNotItsName) {
  EXPECT_TRUE(find_user_processes(program()).empty());

  auto game = start(program());
  // The same file name in another folder, and the same program bytes at
  // another path, are other programs.
  fs::create_directories(root() / "elsewhere");
  fs::copy_file(program(), root() / "elsewhere" / "Game.exe");
  auto namesake = start(root() / "elsewhere" / "Game.exe");
  auto plain = start("/bin/sleep");

  // Comparing the whole vector also proves that neither the namesake nor plain sleep was listed.
  EXPECT_EQ(find_user_processes(program()), std::vector<std::uint32_t>{game.pid()});
  EXPECT_TRUE(user_process_runs(game.pid(), program()));
  EXPECT_FALSE(user_process_runs(namesake.pid(), program()));
  EXPECT_FALSE(user_process_runs(plain.pid(), program()));
  // A path through a link names the same file.
  fs::create_symlink(root() / "game", root() / "link");
  EXPECT_TRUE(user_process_runs(game.pid(), root() / "link" / "Game.exe"));
  // Only absolute program paths are looked for.
  EXPECT_TRUE(find_user_processes("Game.exe").empty());
  EXPECT_FALSE(user_process_runs(game.pid(), "Game.exe"));

  // Ended but not yet reaped: gone.
  ASSERT_TRUE(game.kill_tree());
  // Waits up to about 10 seconds (10000 polls of 1 ms) without calling wait(), which would reap
  // the child and lose the state under test.
  for (int i = 0; i < 10000 && is_process_alive(game.pid()); ++i) ::usleep(1000);
  ASSERT_FALSE(is_process_alive(game.pid()));
  EXPECT_FALSE(user_process_runs(game.pid(), program()));
  EXPECT_TRUE(find_user_processes(program()).empty());
  for (auto* c : {&game, &namesake, &plain}) {
    (void)c->kill_tree();
    (void)c->wait();
  }
  EXPECT_FALSE(user_process_runs(0, program()));
}

TEST_F(ProcessLookupTest, ProcessOfAnotherUserNeverMatches) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    const std::string exe = program().string();
    ::execl(exe.c_str(), exe.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the child runs the program (after exec).
  for (int i = 0;
       i < 5000 && fs::read_symlink("/proc/" + std::to_string(other) + "/exe") != program(); ++i) {
    ::usleep(1000);
  }
  // Rules out a timed-out wait, after which the two checks below would pass without testing
  // ownership.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(other) + "/exe"), program());
  EXPECT_TRUE(find_user_processes(program()).empty());
  EXPECT_FALSE(user_process_runs(static_cast<std::uint32_t>(other), program()));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(StorePackages, LinuxHasNoStoreAppsAndTheQueryCanBeReplaced) {
  auto own = query_store_package("Microsoft.MinecraftUWP");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->status.success());
  EXPECT_EQ(own->output, "");

  set_package_query_for_tests(
      [](std::string_view name) -> std::expected<PackageQueryAnswer, std::string> {
        PackageQueryAnswer a;
        a.status.code = 0;
        a.output = std::string(name);
        return a;
      });
  EXPECT_EQ(query_store_package("Some.Package")->output, "Some.Package");
  // Null brings back the built-in query, as the empty output below shows.
  set_package_query_for_tests(nullptr);
  EXPECT_EQ(query_store_package("Some.Package")->output, "");
}

}  // namespace
}  // namespace velmora::platform
