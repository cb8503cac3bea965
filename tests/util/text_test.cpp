#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "test_sandbox.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::util {
namespace {

TEST(UtilTextTest, TrimUnicodeRemovesWhiteSpacePropertyCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  id  ", "id"},
      {"\t\n\r\v\fid\n", "id"},
      {"\xC2\xA0id\xE3\x80\x80", "id"},  // no-break space, ideographic space
      {"\xE2\x80\xA8"
       "a b\xC2\x85",
       "a b"},  // line separator, next line
      {"\xE2\x80\x8B"
       "id",
       "\xE2\x80\x8B"
       "id"},  // zero width space is not White_Space
      {"   ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},  // invalid bytes are kept, not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(UtilTextTest, LowerUnicodeUsesFullMapping) {
  EXPECT_EQ(lower_unicode("ÄÖÜ Straße"), "äöü straße");
  EXPECT_EQ(lower_unicode("\xC4\xB0"), "i\xCC\x87");       // İ -> i + combining dot (longer)
  EXPECT_EQ(lower_unicode("ΟΔΟΣ"), "οδος");                // final sigma
  EXPECT_EQ(lower_unicode("ABC\xFF"), "abc\xEF\xBF\xBD");  // invalid input made valid first
  EXPECT_EQ(lower_unicode(""), "");
}

TEST(UtilTextTest, LossyUtf8ReplacesMaximalSubparts) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\x80z", "a" + R + "z"},
      {"\xC0\xAF", R + R},  // overlong lead is invalid on its own
      {"\xE2\x82", R},      // truncated 3-byte sequence: one replacement
      {"\xE2\x82z", R + "z"},
      {"\xF0\x9F\x98", R},                  // truncated 4-byte sequence at the end
      {"\xED\xA0\x80", R + R + R},          // surrogate: ED then two stray continuations
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE0\x80\x80", R + R + R},          // overlong 3-byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF\xFE", R + R},
      // Example from the Unicode standard, table 3-8.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(UtilTextTest, Base64RoundTripsAndDecodesStrictly) {
  const struct {
    std::string raw, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.std);
    EXPECT_EQ(base64url_encode(c.raw), c.url);
    EXPECT_EQ(base64_decode(c.std), c.raw);
    EXPECT_EQ(base64url_decode(c.url), c.raw);
    EXPECT_EQ(base64url_decode(c.std == c.url ? c.std : c.url), c.raw);
  }
  EXPECT_EQ(base64url_decode("Zg=="), "f");  // padding accepted too
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9v!", "Z===", "-_-_", "Zm 9v", "=Zg="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  for (const char* bad : {"Z", "+/+/", "Zh", "Zg="}) {
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
}

TEST(UtilTextTest, FormAndPercentEncoding) {
  EXPECT_EQ(form_urlencode({{"client_id", "abc"},
                            {"redirect_uri", "http://127.0.0.1:39651/callback"},
                            {"scope", "XboxLive.signin offline_access"},
                            {"x", "*-._~!é"}}),
            "client_id=abc&redirect_uri=http%3A%2F%2F127.0.0.1%3A39651%2Fcallback"
            "&scope=XboxLive.signin+offline_access&x=*-._%7E%21%C3%A9");
  EXPECT_EQ(form_urlencode({}), "");
  EXPECT_EQ(percent_encode_component("a b/c~d*é+"), "a%20b%2Fc~d%2A%C3%A9%2B");
  const struct {
    std::string in, out;
  } decode_cases[] = {
      {"a%20b", "a b"},   {"%2f%2F", "//"}, {"a+b", "a+b"}, {"100%", "100%"},
      {"%zz%4", "%zz%4"}, {"%C3%A9", "é"},  {"%", "%"},
  };
  for (const auto& c : decode_cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(UtilTextTest, FormatByteSize) {
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {12897485, "12.3 MB"},
      {1073741824, "1.00 GB"},
      {1342177280, "1.25 GB"},
      {5 * 1099511627776ull, "5120.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.n), c.text) << c.n;
}

TEST(UtilTextTest, UnixSecondsStringIsCurrentTime) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string s = unix_seconds_string();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos) << s;
  const long long v = std::stoll(s);
  EXPECT_GE(v, before);
  EXPECT_LE(v, before + 2);
}

// ---- file helpers --------------------------------------------------------------

class UtilFsTest : public velmora::testing::SandboxTest {};

TEST_F(UtilFsTest, IoErrorTextHasOsErrorSuffix) {
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(EACCES), "Permission denied (os error 13)");
  auto missing = read_file(root() / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(UtilFsTest, AtomicWriteReplacesContentAndLeavesNoTemporaryFiles) {
  const auto file = root() / "store.json";
  ASSERT_TRUE(write_file_atomic(file, "{\"a\":1}"));
  ASSERT_TRUE(write_file_atomic(file, "{}"));
  EXPECT_EQ(read_file(file).value(), "{}");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root()))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data", "home", "store.json"}));

  auto no_folder = write_file_atomic(root() / "nope" / "x.json", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
}

// An ended writer that had this process's id left its temporaries behind:
// a new write takes none of them over (the start-up sweep may be removing
// them at that moment).
TEST_F(UtilFsTest, AtomicWriteNeverTakesOverALeftTemporaryOfTheSameName) {
  const auto file = root() / "store.json";
  const std::string prefix = ".store.json.tmp-" + std::to_string(::getpid()) + "-";
  for (int n = 0; n < 100; ++n) {
    std::ofstream(root() / (prefix + std::to_string(n))) << "left";
  }
  ASSERT_TRUE(write_file_atomic(file, "{}"));
  EXPECT_EQ(read_file(file).value(), "{}");
  for (int n = 0; n < 100; ++n) {
    EXPECT_EQ(read_file(root() / (prefix + std::to_string(n))).value_or(""), "left") << n;
  }
}

TEST_F(UtilFsTest, ConcurrentAtomicWritersNeverLeaveAMixedFile) {
  const auto file = root() / "store.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string content(20000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(file, content));
    });
  }
  for (auto& th : threads) th.join();
  const std::string final_text = read_file(file).value();
  ASSERT_FALSE(final_text.empty());
  const int t = final_text[0] - 'a';
  EXPECT_EQ(final_text, std::string(20000 + t, final_text[0]));
}

TEST_F(UtilFsTest, CreateDirAllReportsIoErrors) {
  EXPECT_TRUE(create_dir_all(root() / "a" / "b" / "c"));
  EXPECT_TRUE(std::filesystem::is_directory(root() / "a" / "b" / "c"));
  EXPECT_TRUE(create_dir_all(root() / "a"));  // already there
  ASSERT_TRUE(write_file_atomic(root() / "file", "x"));
  auto under_file = create_dir_all(root() / "file" / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "Not a directory (os error 20)");
}

TEST(UtilSafeJoinTest, AcceptsPlainRelativePathsOnly) {
  const std::filesystem::path base = "/data/profile";
  const struct {
    std::string rel;
    std::optional<std::string> joined;
  } cases[] = {
      {"mods/a.jar", "/data/profile/mods/a.jar"},
      {"mods\\a.jar", "/data/profile/mods/a.jar"},
      {"./config/x.toml", "/data/profile/config/x.toml"},
      {"mods/", "/data/profile/mods"},
      {"a..b/c.d", "/data/profile/a..b/c.d"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\windows", std::nullopt},
      {"../x", std::nullopt},
      {"mods/../../x", std::nullopt},
      {"mods\\..\\..\\x", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:x", std::nullopt},
      {"a//b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = safe_join(base, c.rel);
    if (c.joined) {
      ASSERT_TRUE(r) << c.rel << ": " << r.error();
      EXPECT_EQ(r->string(), *c.joined);
    } else {
      EXPECT_FALSE(r) << c.rel << " -> " << r->string();
    }
  }
}

}  // namespace
}  // namespace velmora::util
