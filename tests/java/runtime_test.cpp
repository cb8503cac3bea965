// Java runtime selection: component names, the managed runtime folder, the
// choice among installed runtime versions (probed by really running them) and
// the system Java fallback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "java/runtime.hpp"
#include "platform/platform.hpp"
#include "storage/paths.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "util/json.hpp"

namespace velmora::java {
namespace {

namespace fs = std::filesystem;
using velmora::testing::SandboxTest;

// Missing parent folders are created first, so a test can name a deep path in one call. The stream
// is a temporary that closes at the end of its statement, so the content is on disk before the
// mode changes and before a script is started; Linux refuses to execute a file that is still open
// for writing.
void write_file(const fs::path& path, const std::string& content, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (executable) {
    // Adding to the mode keeps the read bits, which a script needs as well as the execute bit
    // because its interpreter has to open it.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
  }
}

// A runtime version folder whose bin/java is a script; `body` follows the shebang.
fs::path make_runtime(const fs::path& component_dir, const std::string& version,
                      const std::string& body) {
  const fs::path dir = component_dir / version;
  write_file(dir / "bin/java", "#!/bin/sh\n" + body + "\n", true);
  return dir;
}

// The single quotes keep a path with spaces in one word, "$@" hands the probe's arguments on
// unchanged, and exec replaces the shell, so the exit code seen is that of Java itself.
std::string exec_real_java() {
  return "exec '" + velmora::testing::command_path("java") + "' \"$@\"";
}

class JavaRuntimeSelection : public SandboxTest {
 protected:
  fs::path data() const { return data_home() / "com.velmora.client"; }
  // The layout is spelled out as runtimes folder, "linux", component, and below that
  // version/bin/java. It does not go through java_runtime_component_dir, so a changed layout there
  // makes these tests fail.
  fs::path component_dir(const std::string& c) const {
    return storage::java_runtimes_dir(data()) / "linux" / c;
  }
};

// A string component wins over majorVersion, even when it is empty; a component of another type is
// ignored, so 5 with major 17 gives gamma. The major then picks by lower bounds: 9 starts alpha,
// 17 gamma, 21 delta, and the rest is jre-legacy. A number must be written as an integer to count,
// so 17.0 and 1.7e1 fall back to jre-legacy, as does a value too large for a signed 64-bit
// integer.
TEST(JavaRuntimeComponent, DerivedFromTheVersionJson) {
  const struct {
    const char* version_json;
    const char* component;
  } cases[] = {
      {R"({"javaVersion":{"component":"java-runtime-beta","majorVersion":17}})",
       "java-runtime-beta"},
      {R"({"javaVersion":{"component":"","majorVersion":17}})", ""},
      {R"({"javaVersion":{"component":5,"majorVersion":17}})", "java-runtime-gamma"},
      {R"({"javaVersion":{"majorVersion":8}})", "jre-legacy"},
      {R"({"javaVersion":{"majorVersion":9}})", "java-runtime-alpha"},
      {R"({"javaVersion":{"majorVersion":16}})", "java-runtime-alpha"},
      {R"({"javaVersion":{"majorVersion":17}})", "java-runtime-gamma"},
      {R"({"javaVersion":{"majorVersion":20}})", "java-runtime-gamma"},
      {R"({"javaVersion":{"majorVersion":21}})", "java-runtime-delta"},
      {R"({"javaVersion":{"majorVersion":25}})", "java-runtime-delta"},
      {R"({"javaVersion":{"majorVersion":-3}})", "jre-legacy"},
      {R"({"javaVersion":{"majorVersion":"17"}})", "jre-legacy"},
      {R"({"javaVersion":{"majorVersion":17.0}})", "jre-legacy"},
      {R"({"javaVersion":{"majorVersion":1.7e1}})", "jre-legacy"},
      {R"({"javaVersion":{"majorVersion":18446744073709551615}})", "jre-legacy"},
      {R"({"javaVersion":"17"})", "jre-legacy"},
      {R"({"javaVersion":{}})", "jre-legacy"},
      {R"({"id":"1.20.1"})", "jre-legacy"},
      {R"([1,2])", "jre-legacy"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.version_json);
    // Stops before an empty result is dereferenced below; the streamed text tells which row
    // failed.
    ASSERT_TRUE(v) << c.version_json;
    EXPECT_EQ(required_java_component(*v), c.component) << c.version_json;
  }
}

TEST_F(JavaRuntimeSelection, PicksTheUsableFolderWithTheHighestVersionNumber) {
  ASSERT_FALSE(velmora::testing::command_path("java").empty()) << "a JDK on PATH is needed";
  const fs::path comp = component_dir("java-runtime-gamma");
  // Byte order would put 17.0.8 last.
  make_runtime(comp, "17.0.8", exec_real_java());
  // The expected winner: 17.0 is equal in both, then 15 is greater than 8. The higher versions
  // that follow must be passed over without ending the search.
  make_runtime(comp, "17.0.15", exec_real_java());
  // Newer still, but unusable in three different ways.
  make_runtime(comp, "17.0.16-fails", "exit 3");
  write_file(comp / "17.0.17/bin/java", "", true);
  // By name this would rank above the rest, so the result also shows that plain files are not
  // taken for versions.
  write_file(comp / "18-not-a-folder", "x");
  auto found = find_installed_java_runtime(data(), "java-runtime-gamma");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, comp / "17.0.15" / "bin/java");
}

// Runs of digits compare by value: 1.8.0_51 is below 1.8.0_202 because 51 is less than 202, and 08
// equals 8. When one version is the beginning of the other, the longer one is higher, which puts
// 17.0.9-beta above 17.0.9. The row of nines is too large for 64 bits, so the comparison must not
// squeeze a part into such an integer.
TEST(RuntimeVersionOrder, ComparesNumbersAsNumbers) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"17.0.15", "17.0.8", 1},
      {"17.0.8", "17.0.15", -1},
      {"17.0.8", "17.0.8", 0},
      {"21.0.3", "17.0.15", 1},
      {"1.8.0_51", "1.8.0_202", -1},
      {"17.0.8", "17.0.8.1", -1},
      {"17.0.08", "17.0.8", 0},
      {"17.0.9-beta", "17.0.9", 1},
      {"8u51", "8u202", -1},
      {"99999999999999999999999", "99999999999999999999998", 1},
      {"", "1", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_runtime_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign; an order that disagrees with itself could not
    // pick a highest version reliably.
    EXPECT_EQ(compare_runtime_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST_F(JavaRuntimeSelection, NothingUsableGivesNothing) {
  // Nothing has been created yet, so a missing component folder has to give an empty result too.
  EXPECT_FALSE(find_installed_java_runtime(data(), "java-runtime-gamma"));
  const fs::path comp = component_dir("java-runtime-gamma");
  make_runtime(comp, "17.0.8", "exit 1");
  write_file(comp / "17.0.9/bin/javaw", "x");  // no bin/java at all
  EXPECT_FALSE(find_installed_java_runtime(data(), "java-runtime-gamma"));
  // The probe takes the version folder, not the path of bin/java.
  EXPECT_FALSE(java_runtime_works(comp / "17.0.8"));
}

// The script would run for 60 seconds against a limit of 300 ms. With exec the sleeper takes over
// the shell's process, so no child of the shell is left sleeping. The marker has a relative name,
// so where it appears shows the working directory of the probe.
TEST_F(JavaRuntimeSelection, AProbeThatHangsIsKilledAtTheTimeLimit) {
  const fs::path dir =
      make_runtime(component_dir("c"), "1", "echo started > probe-ran; exec sleep 60");
  EXPECT_FALSE(java_runtime_works(dir, std::chrono::milliseconds(300)));
  // It did run, in the version folder.
  EXPECT_TRUE(fs::exists(dir / "probe-ran"));
}

TEST_F(JavaRuntimeSelection, BadComponentNamesAreRefusedAndNothingIsDeleted) {
  write_file(data() / "accounts/accounts.json", "{}");
  write_file(storage::java_runtimes_dir(data()) / "keep.txt", "x");
  // Joined to the component parent, ".." would name the runtimes folder itself, and "" or "." the
  // folder that holds all components, so removing one of them would take far more than one
  // runtime. The two planted files would show such a loss.
  for (const char* bad : {"..", "../..", "../../..", "a/b", "/abs", "", ".", "x\\y"}) {
    auto dir = java_runtime_component_dir(data(), bad);
    ASSERT_FALSE(dir) << bad;
    EXPECT_EQ(dir.error(), std::string("Invalid Java runtime component name: ") + bad);
    auto removed = remove_java_runtime_dir(data(), bad);
    ASSERT_FALSE(removed) << bad;
    // Removal must refuse with the same message as the path function, before it touches the disk.
    EXPECT_EQ(removed.error(), dir.error());
    EXPECT_FALSE(find_installed_java_runtime(data(), bad));
  }
  EXPECT_TRUE(fs::exists(data() / "accounts/accounts.json"));
  EXPECT_TRUE(fs::exists(storage::java_runtimes_dir(data()) / "keep.txt"));
}

TEST_F(JavaRuntimeSelection, RemoveDeletesEveryVersionOfTheComponentOnly) {
  // Removing what is not there counts as success, so a caller need not look first.
  EXPECT_TRUE(remove_java_runtime_dir(data(), "java-runtime-gamma"));  // never installed
  EXPECT_FALSE(fs::exists(component_dir("java-runtime-gamma")));
  make_runtime(component_dir("java-runtime-gamma"), "17.0.8", "exit 0");
  make_runtime(component_dir("java-runtime-gamma"), "17.0.9", "exit 0");
  make_runtime(component_dir("java-runtime-delta"), "21.0.3", "exit 0");
  ASSERT_TRUE(remove_java_runtime_dir(data(), "java-runtime-gamma"));
  EXPECT_FALSE(fs::exists(component_dir("java-runtime-gamma")));
  EXPECT_TRUE(fs::exists(component_dir("java-runtime-delta") / "21.0.3/bin/java"));
}

// A file is current when it is a regular, non-empty file whose size equals the expected one, if
// one is given. Emptiness is decided apart from the size: an empty file fails even when 0 bytes
// are expected.
TEST_F(JavaRuntimeSelection, RuntimeFileIsCurrentBySizeAndKind) {
  write_file(root() / "f999", std::string(999, 'a'));
  write_file(root() / "empty", "");
  fs::create_directories(root() / "dir");
  fs::create_symlink(root() / "f999", root() / "link");
  EXPECT_FALSE(runtime_file_is_current(root() / "f999", 1000));
  EXPECT_TRUE(runtime_file_is_current(root() / "f999", 999));
  EXPECT_TRUE(runtime_file_is_current(root() / "f999", std::nullopt));
  EXPECT_TRUE(runtime_file_is_current(root() / "link", 999));  // links are followed
  EXPECT_FALSE(runtime_file_is_current(root() / "empty", 0));
  EXPECT_FALSE(runtime_file_is_current(root() / "empty", std::nullopt));
  EXPECT_FALSE(runtime_file_is_current(root() / "dir", std::nullopt));
  EXPECT_FALSE(runtime_file_is_current(root() / "missing", std::nullopt));
}

TEST_F(JavaRuntimeSelection, SystemJavaFromJavaHomeThenFromThePath) {
  const fs::path home_with = root() / "jdk";
  write_file(home_with / "bin/java", "#!/bin/sh\nexit 1\n", true);
  set_env("JAVA_HOME", home_with.string());
  auto found = find_system_java();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, home_with / "bin/java");  // taken without being run

  // JAVA_HOME is set but has no bin/java, so the search has to go on to PATH instead of failing
  // here.
  set_env("JAVA_HOME", (root() / "no-jdk").string());
  const fs::path bin = root() / "pathbin";
  write_file(bin / "java", "#!/bin/sh\nexit 7\n", true);  // exit code is not looked at
  set_env("PATH", bin.string());
  found = find_system_java();
  ASSERT_TRUE(found) << found.error();
  // Java from PATH comes back as the bare name, not as the full path that JAVA_HOME gives.
  EXPECT_EQ(*found, fs::path("java"));

  set_env("PATH", (root() / "nothing-here").string());
  found = find_system_java();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), kNoSystemJava);
}

}  // namespace
}  // namespace velmora::java
