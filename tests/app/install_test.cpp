// `cmake --install` into a temporary prefix gives a program that starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "headless_process.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(SandboxTest, InstalledProgramStartsFromItsPrefix) {
  const fs::path build = fs::path(VELMORA_BINARY).parent_path();
  const fs::path prefix = root() / "prefix";
  const std::string cmd = "cmake --install '" + build.string() + "' --prefix '" + prefix.string() +
                          "' > '" + (root() / "install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << read_all(root() / "install.log");

  EXPECT_TRUE(fs::is_symlink(prefix / "bin" / "velmora"));
  EXPECT_TRUE(fs::exists(prefix / "libexec" / "velmora" / "velmora"));
  EXPECT_TRUE(fs::exists(prefix / "libexec" / "velmora" / "libvelmora_window.so"));
  const std::string desktop =
      read_all(prefix / "share" / "applications" / "velmora-client.desktop");
  EXPECT_NE(desktop.find("Exec=velmora\n"), std::string::npos);
  EXPECT_NE(desktop.find("Icon=velmora-client\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" /
                         "velmora-client.svg"));

  HeadlessProcess app(root(), {{"VELMORA_PROBE_TARGETS", "127.0.0.1:1"}}, {},
                      prefix / "bin" / "velmora");
  EXPECT_EQ(app.call(1, "get_launcher_meta"),
            R"({"id":1,"ok":{"product_name":"Velmora Client","version":"1.6.2"}})");
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace velmora::testing
