// Version JSON chain: loading, finding, inheritsFrom merge (with the real
// 1.20.1 document), cycles, rules for the Linux and Windows descriptors and
// the flattened argument lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launch/version_chain.hpp"
#include "test_files.hpp"
#include "test_json.hpp"
#include "test_sandbox.hpp"
#include "util/json.hpp"

namespace velmora::launch {
namespace {

namespace fs = std::filesystem;
using velmora::testing::SandboxTest;

const fs::path kVanillaFixture = fs::path(VELMORA_SHARED_FIXTURES) / "mojang" / "1.20.1.json";

// Each item must have a "name", since the result of find is used without a null check.
std::vector<std::string> names_of(const json::Value& libraries) {
  std::vector<std::string> out;
  for (const auto& lib : libraries.items) out.push_back(lib.find("name")->s);
  return out;
}

// Null gives an empty list. Entries that are not strings become "<obj>" instead of being dropped,
// so sizes and positions still match the JSON array.
std::vector<std::string> strings_of(const json::Value* array) {
  std::vector<std::string> out;
  if (array == nullptr) return out;
  for (const auto& item : array->items)
    out.push_back(item.kind == json::Kind::String ? item.s : "<obj>");
  return out;
}

class LaunchChainTest : public SandboxTest {
 protected:
  // Sits one level below root(), which leaves room for a file beside the profile that "../outside"
  // would point to.
  fs::path profile() const { return root() / "profile"; }
};

TEST_F(LaunchChainTest, FabricProfileOverRealVanillaDocument) {
  // copy_file does not create missing folders, so the target folder has to exist first.
  fs::create_directories(profile() / "versions" / "1.20.1");
  fs::copy_file(kVanillaFixture, profile() / "versions" / "1.20.1" / "1.20.1.json");
  velmora::testing::write_all(profile() / "fabric-loader-0.15.0-1.20.1.json", R"({
    "id": "fabric-loader-0.15.0-1.20.1",
    "inheritsFrom": "1.20.1",
    "mainClass": "net.fabricmc.loader.impl.launch.knot.KnotClient",
    "arguments": {"game": [], "jvm": ["-DFabricMcEmu= net.minecraft.client.main.Main "]},
    "libraries": [
      {"name": "net.fabricmc:fabric-loader:0.15.0", "url": "https://maven.fabricmc.net/"},
      {"name": "org.ow2.asm:asm:9.6", "url": "https://maven.fabricmc.net/"}
    ]
  })");
  auto merged = resolve_version_json(profile(), profile() / "fabric-loader-0.15.0-1.20.1.json");
  ASSERT_TRUE(merged.has_value()) << merged.error();
  auto vanilla = load_version_json(kVanillaFixture);
  ASSERT_TRUE(vanilla.has_value());

  EXPECT_EQ(merged->find("id")->s, "fabric-loader-0.15.0-1.20.1");
  EXPECT_EQ(merged->find("mainClass")->s, "net.fabricmc.loader.impl.launch.knot.KnotClient");
  // The key is used up by the merge: the result stands alone and has no parent left to look for.
  EXPECT_EQ(merged->find("inheritsFrom"), nullptr);
  // Plain keys the child lacks come through from the base.
  EXPECT_EQ(merged->find("assetIndex")->find("id")->s, "5");
  EXPECT_EQ(merged->find("downloads")->find("client")->find("size")->u, 23028853u);

  auto names = names_of(*merged->find("libraries"));
  // The base's libraries come first: 88 vanilla entries fill indexes 0 to 87, and the two from the
  // loader profile follow at 88 and 89.
  ASSERT_EQ(names.size(), 90u);
  EXPECT_EQ(names.front(), "ca.weblite:java-objc-bridge:1.1");
  EXPECT_EQ(names[88], "net.fabricmc:fabric-loader:0.15.0");
  EXPECT_EQ(names[89], "org.ow2.asm:asm:9.6");

  const auto* args = merged->find("arguments");
  EXPECT_EQ(args->find("game")->items.size(),
            vanilla->find("arguments")->find("game")->items.size());
  const auto jvm = strings_of(args->find("jvm"));
  // The child's jvm list adds one entry after the base's, while its empty game list above leaves
  // that count unchanged.
  EXPECT_EQ(jvm.size(), vanilla->find("arguments")->find("jvm")->items.size() + 1);
  // The spaces inside and at the end must survive: the entry is one argument and is neither split
  // nor trimmed.
  EXPECT_EQ(jvm.back(), "-DFabricMcEmu= net.minecraft.client.main.Main ");
}

TEST_F(LaunchChainTest, MergeRulesForArgumentsPlainAndNestedKeys) {
  struct Case {
    const char* name;
    const char* base;
    const char* overlay;
    const char* expected;
  };
  // The base is the parent and the overlay the child. Of the child's "arguments" only the game and
  // jvm lists are merged, so "other" disappears. A value that is not an array counts as an empty
  // list: libraries 5 plus [1] gives [1]. If the joined list is empty nothing is written, which is
  // why "odd" stays. Expected texts have their keys in alphabetical order because whole strings
  // are compared.
  const Case cases[] = {
      {"child with only game arguments keeps the base jvm list",
       R"({"arguments":{"game":["a"],"jvm":["j"]}})", R"({"arguments":{"game":["b"]}})",
       R"({"arguments":{"game":["a","b"],"jvm":["j"]}})"},
      {"legacy minecraftArguments is replaced", R"({"minecraftArguments":"--old"})",
       R"({"minecraftArguments":"--new"})", R"({"minecraftArguments":"--new"})"},
      {"nested object merges key by key",
       R"({"downloads":{"client":{"size":1},"server":{"size":2}}})",
       R"({"downloads":{"client":{"url":"u"}}})",
       R"({"downloads":{"client":{"size":1,"url":"u"},"server":{"size":2}}})"},
      {"base without arguments takes the overlay's lists", R"({"id":"a"})",
       R"({"arguments":{"game":["g"],"other":1}})", R"({"arguments":{"game":["g"]},"id":"a"})"},
      {"overlay arguments that are not an object replace the base's",
       R"({"arguments":{"game":["a"]}})", R"({"arguments":"x"})", R"({"arguments":"x"})"},
      {"empty concatenation leaves the key as it was", R"({"arguments":{"game":"odd"}})",
       R"({"arguments":{}})", R"({"arguments":{"game":"odd"}})"},
      {"libraries concatenate with a non-array base", R"({"libraries":5})", R"({"libraries":[1]})",
       R"({"libraries":[1]})"},
      {"inheritsFrom is never copied", R"({"id":"a"})", R"({"id":"b","inheritsFrom":"a"})",
       R"({"id":"b"})"},
      {"non-object overlay replaces the base", R"({"id":"a"})", R"([1,2])", R"([1,2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The merge changes the base in place, so each case parses a fresh one.
    json::Value base = velmora::testing::parse_json(c.base);
    merge_version_json(base, velmora::testing::parse_json(c.overlay));
    EXPECT_EQ(json::to_string(base), c.expected);
  }
}

TEST_F(LaunchChainTest, ThreeLevelChainAndRepeatedKeys) {
  // The key "x" appears twice and the last value wins, so the merged document below carries 2.
  velmora::testing::write_all(profile() / "a.json",
                              R"({"id":"a","libraries":[{"name":"g:a:1"}],"x":1,"x":2})");
  velmora::testing::write_all(profile() / "versions" / "b" / "b.json",
                              R"({"id":"b","inheritsFrom":"a","libraries":[{"name":"g:b:1"}]})");
  velmora::testing::write_all(profile() / "c.json",
                              R"({"id":"c","inheritsFrom":"b","libraries":[{"name":"g:c:1"}]})");
  // The chain is merged from the oldest ancestor down, giving libraries a, b, c and the id of c.
  // On the way b is found under versions and a directly in the profile.
  auto merged = resolve_version_json(profile(), profile() / "c.json");
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(json::to_string(*merged),
            R"({"id":"c","libraries":[{"name":"g:a:1"},{"name":"g:b:1"},{"name":"g:c:1"}],"x":2})");
}

TEST_F(LaunchChainTest, MissingParentAndCyclesFailWithText) {
  velmora::testing::write_all(profile() / "orphan.json", R"({"inheritsFrom":"1.99"})");
  auto orphan = resolve_version_json(profile(), profile() / "orphan.json");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error(), "Version metadata for 1.99 was not found.");

  // These documents have no "id", so the names in the message come from the file name and from
  // inheritsFrom.
  velmora::testing::write_all(profile() / "self.json", R"({"inheritsFrom":"self"})");
  auto self = resolve_version_json(profile(), profile() / "self.json");
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error(), "Version metadata for self inherits from itself: self -> self");

  velmora::testing::write_all(profile() / "a.json", R"({"inheritsFrom":"b"})");
  velmora::testing::write_all(profile() / "versions" / "b" / "b.json", R"({"inheritsFrom":"c"})");
  velmora::testing::write_all(profile() / "c.json", R"({"inheritsFrom":"b"})");
  // The starting document is not part of the loop. The walk goes a, b, c and meets b again, so the
  // error names b, the first repeated document, and shows the path with a in front.
  auto loop = resolve_version_json(profile(), profile() / "a.json");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error(), "Version metadata for b inherits from itself: a -> b -> c -> b");
}

TEST_F(LaunchChainTest, FindLooksInTwoPlacesAndRefusesPathsInIds) {
  velmora::testing::write_all(profile() / "versions" / "v" / "v.json", "{}");
  EXPECT_EQ(*find_version_json(profile(), "v"), profile() / "versions" / "v" / "v.json");
  // The same id now exists in both places, and the file directly in the profile wins over the one
  // under versions. The first lookup had to come before this write to show that the versions
  // folder is searched at all.
  velmora::testing::write_all(profile() / "v.json", "{}");
  EXPECT_EQ(*find_version_json(profile(), "v"), profile() / "v.json");

  // A document outside the profile must stay out of reach of "inheritsFrom".
  velmora::testing::write_all(root() / "outside.json", R"({"secret":true})");
  // Two of these would reach a real file if simply joined to the profile path: "../outside" and
  // "versions/v/v", the latter even inside the profile. So the failure comes from refusing the id,
  // although the text is the same as for a missing document.
  for (const char* id : {"../outside", "..", "versions/v/v", "/tmp/x", ""}) {
    SCOPED_TRACE(id);
    auto found = find_version_json(profile(), id);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), "Version metadata for " + std::string(id) + " was not found.");
  }
  // The same refusal has to hold when the id comes from a document instead of from the caller.
  velmora::testing::write_all(profile() / "evil.json", R"({"inheritsFrom":"../outside"})");
  auto merged = resolve_version_json(profile(), profile() / "evil.json");
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error(), "Version metadata for ../outside was not found.");
}

TEST_F(LaunchChainTest, LoadErrorsCarryReaderAndIoTexts) {
  velmora::testing::write_all(profile() / "bad.json", "{\n  \"id\": \"x\",\n}");
  auto bad = load_version_json(profile() / "bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "trailing comma at line 3 column 1");

  // The byte E9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence, and the quote
  // after it cannot continue one.
  velmora::testing::write_all(profile() / "latin1.json", std::string("{\"id\":\"\xE9\"}"));
  auto latin1 = load_version_json(profile() / "latin1.json");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error(), "stream did not contain valid UTF-8");

  auto missing = load_version_json(profile() / "none.json");
  ASSERT_FALSE(missing.has_value());
  // Error 2 is ENOENT on Linux.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(LaunchChainRules, VerdictsForLinuxAndWindows) {
  struct Case {
    const char* rules;
    bool linux_allows;
    bool windows_allows;
  };
  // An empty list allows; otherwise the verdict starts as a refusal and the last matching rule
  // decides. Allow followed by disallow for linux therefore refuses Linux and allows Windows. A
  // rule with "features", even an empty one, and an entry that is not an object are skipped and
  // leave the verdict alone. A matching rule whose action is missing or not exactly "allow"
  // refuses. An "os" that is not an object, or a name that is not a string, sets no condition.
  const Case cases[] = {
      {R"([])", true, true},
      {R"([{"action":"allow"}])", true, true},
      {R"([{"action":"disallow"}])", false, false},
      {R"([{"action":"allow","os":{"name":"linux"}}])", true, false},
      {R"([{"action":"allow","os":{"name":"windows"}}])", false, true},
      {R"([{"action":"allow","os":{"name":"osx"}}])", false, false},
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])", true, true},
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}])", false, true},
      {R"([{"action":"allow","os":{"arch":"x86"}}])", false, false},
      {R"([{"action":"allow","os":{"arch":"x86_64"}}])", true, true},
      {R"([{"action":"allow","os":{"name":"windows","arch":"x86"}}])", false, false},
      {R"([{"action":"allow","features":{"is_demo_user":true}}])", false, false},
      {R"([{"action":"allow"},{"action":"disallow","features":{}}])", true, true},
      {R"([5])", false, false},
      {R"([{"action":"allow"},5])", true, true},
      {R"([{"action":"allow"},{}])", false, false},
      {R"([{"action":"ALLOW"}])", false, false},
      {R"([{"os":{}}])", false, false},
      {R"([{"action":"allow","os":{}}])", true, true},
      {R"([{"action":"allow","os":"linux"}])", true, true},
      {R"([{"action":"allow","os":{"name":5}}])", true, true},
  };
  // The architecture is given here rather than taken from the host, so the x86 and x86_64 cases
  // come out the same on any machine.
  const OsDescriptor linux = linux_os("x86_64");
  const OsDescriptor windows = windows_os();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    // Copies the list out, because the parsed document is a temporary that is gone at the end of
    // this statement; a reference would dangle.
    const auto rules = json::parse(c.rules)->items;
    EXPECT_EQ(rules_allow(rules, linux), c.linux_allows);
    EXPECT_EQ(rules_allow(rules, windows), c.windows_allows);
  }
}

TEST(LaunchChainRules, DescriptorsDescribeTheirMachines) {
  // This ties the test to a Linux host. The architecture varies by machine, so it is only checked
  // for not being empty.
  EXPECT_EQ(host_os().name, "linux");
  EXPECT_EQ(host_os().classpath_separator, ":");
  EXPECT_FALSE(host_os().arch.empty());
  const auto arm = linux_os("aarch64");
  EXPECT_EQ(arm.arch_bits, "64");
  EXPECT_EQ(linux_os("i686").arch_bits, "32");
  // A 32-bit machine takes the x86 rules and skips the 64-bit ones.
  const auto x86 = json::parse(R"([{"action":"allow","os":{"arch":"x86"}}])")->items;
  EXPECT_TRUE(rules_allow(x86, linux_os("i686")));
  EXPECT_EQ(windows_os().classpath_separator, ";");
}

TEST(LaunchChainArguments, RealDocumentArgumentsPerSystem) {
  auto vanilla = load_version_json(kVanillaFixture);
  ASSERT_TRUE(vanilla.has_value()) << vanilla.error();
  // The placeholders are still unfilled: flattening selects and orders arguments but does not
  // substitute values. "-cp" and its value remain two separate arguments.
  const std::vector<std::string> common_jvm = {
      "-Djava.library.path=${natives_directory}",
      "-Djna.tmpdir=${natives_directory}",
      "-Dorg.lwjgl.system.SharedLibraryExtractPath=${natives_directory}",
      "-Dio.netty.native.workdir=${natives_directory}",
      "-Dminecraft.launcher.brand=${launcher_name}",
      "-Dminecraft.launcher.version=${launcher_version}",
      "-cp",
      "${classpath}"};
  EXPECT_EQ(version_arguments(*vanilla, "jvm", linux_os("x86_64")), common_jvm);
  auto windows_jvm = common_jvm;
  // The Windows-only entry comes before the shared ones, so the comparison also checks that the
  // order is kept.
  windows_jvm.insert(
      windows_jvm.begin(),
      "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump");
  EXPECT_EQ(version_arguments(*vanilla, "jvm", windows_os()), windows_jvm);

  const auto game = version_arguments(*vanilla, "game", linux_os("x86_64"));
  ASSERT_EQ(game.size(), 22u);  // 11 plain pairs; every feature-guarded entry left out
  EXPECT_EQ(game.front(), "--username");
  EXPECT_EQ(game.back(), "${version_type}");
  EXPECT_EQ(std::count(game.begin(), game.end(), "--demo"), 0);
  // A list name the document does not have gives an empty result, not an error.
  EXPECT_TRUE(version_arguments(*vanilla, "other", windows_os()).empty());
}

TEST(LaunchChainArguments, EntryShapes) {
  const auto linux = linux_os("x86_64");
  // Strings in a "value" array come out one by one in order, and the number 3 is dropped without
  // affecting its neighbours.
  EXPECT_EQ(flatten_version_arguments(*json::parse(R"({"value":["a","b",3]})"), linux),
            (std::vector<std::string>{"a", "b"}));
  // "rules" that is not an array counts as no rules at all, so the value is kept.
  EXPECT_EQ(flatten_version_arguments(*json::parse(R"({"rules":"x","value":"v"})"), linux),
            (std::vector<std::string>{"v"}));
  // A value that is neither a string nor an array yields nothing, and neither does an entry that
  // is a bare number.
  EXPECT_TRUE(flatten_version_arguments(*json::parse(R"({"value":7})"), linux).empty());
  EXPECT_TRUE(flatten_version_arguments(*json::parse("7"), linux).empty());
  EXPECT_TRUE(
      flatten_version_arguments(
          *json::parse(R"({"rules":[{"action":"allow","os":{"name":"windows"}}],"value":"w"})"),
          linux)
          .empty());
  // Here the list itself has the wrong type: a string in place of the array gives no arguments,
  // and "x" is not taken as a single one.
  EXPECT_TRUE(
      version_arguments(*json::parse(R"({"arguments":{"game":"x"}})"), "game", linux).empty());
}

}  // namespace
}  // namespace velmora::launch
