// The program with the window module it loads: the libraries the module
// brings (WebKit, JavaScriptCore) keep running their own copies of the
// standard library's code, neither the program's nor the module's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(SandboxTest, LibraryUnderTheWindowModuleRunsItsOwnSharedPtrRelease) {
  const fs::path folder = root() / "program";
  fs::create_directories(folder);
  const auto place = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
  };
  place(VELMORA_BINARY, folder / "velmora");
  place(VELMORA_STAND_IN_WINDOW_MODULE, folder / "libvelmora_window.so");
  // The stand-in opens no display; the program only asks that one is named.
  set_env("DISPLAY", ":0");
  set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:1");
  const fs::path log = root() / "program.log";
  const std::string cmd = "cd '" + root().string() + "' && '" + (folder / "velmora").string() +
                          "' < /dev/null > '" + log.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << read_all(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_all(log);
}

}  // namespace
}  // namespace velmora::testing
