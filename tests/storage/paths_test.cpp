/*
 * Pins two contracts of the path helpers: where each stored file or folder sits below the data
 * folder, and which strings may serve as a single path component. Both tests are tables of input
 * and expected result, compared by value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storage/paths.hpp"

namespace velmora::storage {
namespace {

TEST(StoragePaths, HelpersAppendTheFixedComponents) {
  const std::filesystem::path data = "/home/player/.local/share/com.velmora.client";
  struct Case {
    std::filesystem::path got;
    const char* want;
  } cases[] = {
      {accounts_file_path(data), "accounts/accounts.json"},
      {launcher_settings_file_path(data), "launcher-settings.json"},
      {installed_versions_file_path(data), "minecraft/installed_versions.json"},
      {versions_dir(data, "1.20.1-fabric-0.15.0"), "minecraft/versions/1.20.1-fabric-0.15.0"},
      {assets_dir(data), "minecraft/assets"},
      {libraries_dir(data), "minecraft/libraries"},
      {java_runtimes_dir(data), "minecraft/runtime"},
      {launch_logs_dir(data), "logs/launches"},
  };
  for (const auto& c : cases) {
    // The wanted part must stay relative: with a leading slash, `/` would drop `data` and leave
    // the bare absolute path.
    EXPECT_EQ(c.got, data / c.want) << c.want;
  }
}

TEST(StoragePaths, SafePathComponentTrimsAndChecksOnlySlashesNulAndLength) {
  // 160 is the longest accepted length; the table also tries 161.
  const std::string b160(160, 'a');
  std::string e80, e81;
  // 80 of these make 160 bytes and pass, while 81 make 162 bytes and fail. With only 81 characters
  // the second would pass a limit counted in characters, so the pair shows that bytes are counted.
  for (int i = 0; i < 80; ++i) e80 += "\xC3\xA9";  // é, two bytes
  e81 = e80 + "\xC3\xA9";
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"  my-profile \t", "my-profile"},
      {"\xE3\x80\x80id\xC2\xA0\n", "id"},  // ideographic space, no-break space
      {"my profile.v1:2", "my profile.v1:2"},
      {"..", ".."},  // a lone dot pair passes: only slashes, NUL and length are checked
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"", std::nullopt},
      {" \t\r\n\xE3\x80\x80", std::nullopt},
      {b160, b160},
      {"  " + b160 + "  ", b160},  // the length is taken after trimming
      {b160 + "a", std::nullopt},
      {e80, e80},
      {e81, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_path_component(c.in), c.want) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace velmora::storage
