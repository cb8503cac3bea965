/*
 * Checks .env handling at two levels. The parse tests pass text straight to parse_dotenv and
 * expect either an ordered list of key/value pairs or a failure. The sandbox tests write .env
 * files below root(), call load_dotenv_from on a folder and read the outcome back from the process
 * environment. That environment outlives a single test, so the fixture unsets the variables before
 * each one.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>

#include "test_sandbox.hpp"
#include "util/dotenv.hpp"
#include "util/fs.hpp"

namespace velmora::util {
namespace {

// Returns nullopt for an unset variable, which keeps it distinct from one set to an empty string.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

TEST(DotenvParseTest, ReadsTheSupportedForms) {
  // C and D both contain a backslash followed by n: single quotes keep the two characters, double
  // quotes turn them into a newline. The # in G touches the x and stays in the value, while the
  // one in B follows spaces and starts a comment.
  const auto parsed = parse_dotenv(
      "# settings\n"
      "\n"
      "A=plain\n"
      "export B = spaced value   # comment\n"
      "C='single # kept \\n'\n"
      "D=\"double\\nline \\\"q\\\"\"  # after\n"
      "E=\n"
      "F=\"multi\n"
      "line\"\r\n"
      "G=x#not-a-comment\r\n"
      "  H_2.x=1");
  ASSERT_TRUE(parsed) << parsed.error();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "plain"},
      {"B", "spaced value"},
      {"C", "single # kept \\n"},
      {"D", "double\nline \"q\""},
      {"E", ""},
      {"F", "multi\nline"},
      {"G", "x#not-a-comment"},
      {"H_2.x", "1"},
  };
  EXPECT_EQ(*parsed, expected);
}

TEST(DotenvParseTest, RejectsMalformedText) {
  for (const char* bad : {"NOEQUALS\n", "=value\n", "A=\"open\n", "A='open\n", "1A=x\n",
                          "A=\"x\" trailing\n", "A=b\"c\n", "A=\"\\q\"\n"}) {
    EXPECT_FALSE(parse_dotenv(bad)) << bad;
  }
}

class DotenvTest : public velmora::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A value already in the environment wins over the file, so a leftover one would hide what the
    // loader did.
    for (const char* name : {"VELMORA_DOTENV_A", "VELMORA_DOTENV_B", "VELMORA_DOTENV_C"}) {
      set_env(name, std::nullopt);
    }
  }
};

TEST_F(DotenvTest, ParentFolderFileIsAppliedAndExistingValuesKept) {
  const auto nested = root() / "work" / "a" / "b";
  ASSERT_TRUE(create_dir_all(nested));
  ASSERT_TRUE(write_file_atomic(root() / "work" / ".env",
                                "VELMORA_DOTENV_A=from-file\nVELMORA_DOTENV_B=from-file\n"));
  set_env("VELMORA_DOTENV_B", "from-env");
  // The search starts in work/a/b and has to climb two levels to find work/.env.
  load_dotenv_from(nested);
  EXPECT_EQ(env("VELMORA_DOTENV_A"), "from-file");
  EXPECT_EQ(env("VELMORA_DOTENV_B"), "from-env");
}

TEST_F(DotenvTest, NearestFileWinsAndFurtherOnesAreNotRead) {
  const auto nested = root() / "work" / "a";
  ASSERT_TRUE(create_dir_all(nested));
  ASSERT_TRUE(write_file_atomic(nested / ".env", "VELMORA_DOTENV_A=near\n"));
  ASSERT_TRUE(
      write_file_atomic(root() / "work" / ".env", "VELMORA_DOTENV_A=far\nVELMORA_DOTENV_C=far\n"));
  load_dotenv_from(nested);
  EXPECT_EQ(env("VELMORA_DOTENV_A"), "near");
  // Only the far file sets C, so a merge of both files would show up here even if A stayed "near".
  EXPECT_EQ(env("VELMORA_DOTENV_C"), std::nullopt);
}

TEST_F(DotenvTest, MalformedOrUnreadableFileChangesNothing) {
  const auto dir = root() / "work";
  ASSERT_TRUE(create_dir_all(dir));
  // The good first line must not be applied when a later line is broken.
  ASSERT_TRUE(write_file_atomic(dir / ".env", "VELMORA_DOTENV_A=ok\nVELMORA_DOTENV_B=\"open\n"));
  load_dotenv_from(dir);
  EXPECT_EQ(env("VELMORA_DOTENV_A"), std::nullopt);
  EXPECT_EQ(env("VELMORA_DOTENV_B"), std::nullopt);

  // This text parses, so below only the missing read permission can keep A unset.
  ASSERT_TRUE(write_file_atomic(dir / ".env", "VELMORA_DOTENV_A=ok\n"));
  std::filesystem::permissions(dir / ".env", std::filesystem::perms::none);
  if (::geteuid() != 0) {  // root reads the file anyway
    load_dotenv_from(dir);
    EXPECT_EQ(env("VELMORA_DOTENV_A"), std::nullopt);
  }
  std::filesystem::permissions(dir / ".env", std::filesystem::perms::owner_all);

  load_dotenv_from(root() / "does-not-exist");  // no crash, nothing applied
  EXPECT_EQ(env("VELMORA_DOTENV_A"), std::nullopt);
}

}  // namespace
}  // namespace velmora::util
