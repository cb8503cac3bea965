// The content commands through `velmora --headless` against the fake
// stores: install with a dependency, list, toggle, update, remove.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "content_fixture.hpp"
#include "headless_process.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Puts the program in a separate process, so the sandbox folders and the fake stores have to reach
// it as environment variables.
class ContentHeadlessTest : public ContentTest {
 protected:
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home().string()},
            {"XDG_DATA_HOME", data_home().string()},
            {"VELMORA_MODRINTH_API_URL", fakes.modrinth_url()},
            {"VELMORA_CURSEFORGE_API_URL", fakes.curseforge_url()},
            {"VELMORA_CURSEFORGE_CDN_URL", fakes.cdn_url()},
            {"VELMORA_CURSEFORGE_API_KEY", std::string(ContentFakes::kApiKey)},
            {"VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(fakes.server.port())}};
  }
};

// Parses one answer line and returns its "ok" value. A line without "ok" is recorded as a failure
// showing the whole line, and null is returned so that the test goes on; text that is not JSON
// throws.
nlohmann::ordered_json ok_of(const std::string& line) {
  auto j = nlohmann::ordered_json::parse(line);
  EXPECT_TRUE(j.contains("ok")) << line;
  return j.contains("ok") ? j["ok"] : nlohmann::ordered_json();
}

TEST_F(ContentHeadlessTest, InstallListToggleUpdateRemove) {
  const auto p = add_profile("fab");
  fakes.add_modrinth_versions(
      "lamps", nlohmann::json::array({fakes.modrinth_version(
                   "lamps", "l1", "Lamps 1", "2024-01-01", {{std::string("lib"), std::nullopt}})}));
  fakes.add_modrinth_versions(
      "lib", nlohmann::json::array({fakes.modrinth_version("lib", "b1", "Lib 1", "2024-01-01")}));

  HeadlessProcess proc(root(), env());
  int id = 1;
  ok_of(proc.call(id++, "start_profile_mod_install",
                  install_request("fab", "modrinth", "lamps", "Lamps")));
  nlohmann::ordered_json status;
  // Polls up to 600 times with 20 ms pauses, so for at least 12 seconds. When that runs out, the
  // checks below fail on the last status seen.
  for (int i = 0; i < 600; ++i) {
    status = ok_of(proc.call(id++, "get_mod_install_status"));
    if (status["active"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status["phase"], "completed");
  EXPECT_EQ(status["step"], "Content installed");
  EXPECT_EQ(files_in(folder(p, "mods")), (std::vector<std::string>{"lamps-l1.jar", "lib-b1.jar"}));
  auto notes = ok_of(proc.call(id++, "get_install_notifications"));
  ASSERT_FALSE(notes.empty());
  // The id is built from the requested project and the build picked for it, lamps and l1, not from
  // the dependency.
  EXPECT_EQ(notes[0]["id"], "content-install-lamps-l1");

  auto list = ok_of(
      proc.call(id++, "get_profile_installed_mods", R"({"profileId":"fab","contentType":"mod"})"));
  ASSERT_EQ(list.size(), 2u);
  auto off = ok_of(proc.call(id++, "toggle_profile_mod",
                             R"({"profileId":"fab","modId":"modrinth:lib:b1","enabled":false})"));
  EXPECT_EQ(off["enabled"], false);
  EXPECT_TRUE(fs::exists(folder(p, "mods-disabled") / "lib-b1.jar"));

  fakes.add_modrinth_versions(
      "lamps", nlohmann::json::array({fakes.modrinth_version(
                   "lamps", "l2", "Lamps 2", "2024-06-01", {{std::string("lib"), std::nullopt}})}));
  // Two entries are checked: lamps has the later build l2, while lib is disabled and has no newer
  // build, so it counts as skipped.
  auto summary = ok_of(proc.call(id++, "update_profile_installed_mods",
                                 R"({"profileId":"fab","contentType":"mod"})"));
  EXPECT_EQ(
      summary.dump(),
      R"({"checked":2,"updated":1,"skipped":1,"failed":0,"updated_titles":["Lamps"],"failures":[]})");
  // The jar of l1 is gone, and the disabled lib is not put back into mods although l2 requires it.
  EXPECT_EQ(files_in(folder(p, "mods")), std::vector<std::string>{"lamps-l2.jar"});

  // Kept in a variable because the whole answer line is compared, and that line repeats the id.
  const int remove_id = id++;
  EXPECT_EQ(proc.call(remove_id, "remove_profile_mod",
                      R"({"profileId":"fab","modId":"modrinth:lamps:l2"})"),
            R"({"id":)" + std::to_string(remove_id) + R"(,"ok":null})");
  EXPECT_TRUE(files_in(folder(p, "mods")).empty());
  auto options = ok_of(proc.call(id++, "get_content_source_options"));
  EXPECT_EQ(options[1]["description"], "Live with API key");
  // The input is closed before the wait, so the process sees the end of its commands and can exit.
  proc.close_input();
  EXPECT_EQ(proc.wait_exit(), 0);
}

}  // namespace
}  // namespace velmora::testing
