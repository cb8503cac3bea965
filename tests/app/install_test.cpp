// `cmake --install` into a temporary prefix gives a program that starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "fakes/fake_server.hpp"
#include "headless_process.hpp"
#include "update/package.hpp"
#include "page_fetch.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(SandboxTest, InstalledProgramStartsFromItsPrefix) {
  // The build folder is taken from the path of the tested binary, so the install uses the same
  // build.
  const fs::path build = fs::path(VELMORA_BINARY).parent_path();
  const fs::path prefix = root() / "prefix";
  // The output goes to a log inside the sandbox, which the assertion below prints when the command
  // fails.
  const std::string cmd = "cmake --install '" + build.string() + "' --prefix '" + prefix.string() +
                          "' > '" + (root() / "install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << read_all(root() / "install.log");

  EXPECT_TRUE(fs::is_symlink(prefix / "bin" / "velmora"));
  EXPECT_TRUE(fs::exists(prefix / "libexec" / "velmora" / "velmora"));
  EXPECT_TRUE(fs::exists(prefix / "libexec" / "velmora" / "libvelmora_window.so"));
  const std::string desktop =
      read_all(prefix / "share" / "applications" / "velmora-client.desktop");
  // The newline in the searched text makes the value end there, so an Exec line with extra
  // arguments would not match.
  EXPECT_NE(desktop.find("Exec=velmora\n"), std::string::npos);
  EXPECT_NE(desktop.find("Icon=velmora-client\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" /
                         "velmora-client.svg"));

  // The program folder has the build tree's layout: program, window module
  // and the phone page together, so one update package serves both.
  const fs::path folder = prefix / "libexec" / "velmora";
  const std::string page = read_all(build / "controller-ui" / "index.html");
  // Without this check, two missing or empty pages could compare as equal below.
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(read_all(folder / "controller-ui" / "index.html"), page);

  const int port = closed_local_port();
  // The program is started through the symlink in bin, so the page fetch below also covers finding
  // controller-ui when the start path is not the program folder.
  HeadlessProcess app(
      root(),
      {{"VELMORA_PROBE_TARGETS", "127.0.0.1:1"}, {"VELMORA_CONTROLLER_PORT", std::to_string(port)}},
      {}, prefix / "bin" / "velmora");
  EXPECT_EQ(app.call(1, "get_launcher_meta"),
            R"({"id":1,"ok":{"product_name":"Velmora Client","version":"1.6.2"}})");
  // A phone asking the installed launcher for its page gets it.
  auto answer = fetch_local_page(port);
  // Stops the test before the answer is dereferenced when no connection was made.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, 200);
  EXPECT_EQ(answer->second, page);
  // Closing the input ends the request loop, and the program must then leave with code 0.
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

// The update archive the packaging makes is the installed program folder, and
// it passes the updater's own unpacking and checks.
TEST_F(SandboxTest, UpdateArchiveOfTheBuildIsWhatTheUpdaterInstalls) {
  const fs::path build = fs::path(VELMORA_BINARY).parent_path();
  const fs::path archive = root() / "velmora.update.tar.gz";
  // CMake passes only those -D definitions to a script that stand before -P, so their order in
  // this command matters.
  const std::string cmd = "cmake -DBUILD_DIR='" + build.string() + "' -DOUTPUT='" +
                          archive.string() +
                          "' -P '" VELMORA_SOURCE_DIR "/scripts/update_archive.cmake' > '" +
                          (root() / "archive.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << read_all(root() / "archive.log");

  const fs::path unpacked = root() / "unpacked";
  fs::create_directories(unpacked);
  auto ok = update::unpack_update_package(archive, unpacked);
  ASSERT_TRUE(ok) << ok.error();
  // Unpacking and checking are separate steps: the first fills the folder, the second judges what
  // lies in it, so it needs a successful unpack.
  auto checked = update::check_unpacked_program(unpacked);
  EXPECT_TRUE(checked) << (checked ? "" : checked.error());
  std::vector<std::string> top;
  // directory_iterator gives entries in no fixed order, so the names are sorted before they are
  // compared.
  for (const auto& e : fs::directory_iterator(unpacked)) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  // The whole list is compared, so an extra file at the top level fails the test just as a missing
  // one does.
  EXPECT_EQ(top, (std::vector<std::string>{"controller-ui", "libvelmora_window.so", "velmora"}));
  EXPECT_EQ(read_all(unpacked / "controller-ui" / "index.html"),
            read_all(build / "controller-ui" / "index.html"));
  // The archive script must not leave its staging folder next to the archive.
  EXPECT_FALSE(fs::exists(archive.string() + ".stage"));
}

}  // namespace
}  // namespace velmora::testing
