/*
 * Puts the account store on disk through its load, save and update functions, and the
 * active-account lookup through its matching rules. The fixture gives a test a data folder in the
 * sandbox and the path of the accounts file. A test then writes raw text or saves a store, calls
 * one function and compares bytes, inode numbers or permission bits. A literal text and a builder
 * for the same two accounts serve as the shared expected values. The callback given to
 * update_accounts decides the outcome: true saves, false skips the write, an error is passed on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/accounts.hpp"
#include "storage/paths.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;

class StorageAccounts : public testing::SandboxTest {
 protected:
  // Makes the accounts folder but not the file, because the missing-file test needs the file to be
  // absent at the start.
  void SetUp() override {
    SandboxTest::SetUp();
    data_ = root() / "velmora-data";
    fs::create_directories(data_ / "accounts");
    file_ = accounts_file_path(data_);
  }
  fs::path data_;
  fs::path file_;
};

// Must match two_accounts() field by field, since tests compare saved bytes with it: two-space
// indent, null for an absent refresh token, no newline after the last brace. The quote in the
// first token is escaped once for JSON and again for C++.
const char* const kTwoAccountsFile =
    "{\n"
    "  \"accounts\": [\n"
    "    {\n"
    "      \"id\": \"a1\",\n"
    "      \"username\": \"Alex\",\n"
    "      \"access_token\": \"tok\\\"en\",\n"
    "      \"refresh_token\": \"r1\"\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"b2\",\n"
    "      \"username\": \"Steve\",\n"
    "      \"access_token\": \"t2\",\n"
    "      \"refresh_token\": null\n"
    "    }\n"
    "  ],\n"
    "  \"active\": \"b2\"\n"
    "}";

Accounts two_accounts() {
  Accounts s;
  s.accounts.push_back({"a1", "Alex", "tok\"en", "r1"});
  s.accounts.push_back({"b2", "Steve", "t2", std::nullopt});
  s.active = "b2";
  return s;
}

TEST_F(StorageAccounts, MissingFileIsTheEmptyStoreAndSavesAsEmptyListAndNull) {
  auto loaded = load_accounts(file_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->accounts.empty());
  EXPECT_FALSE(loaded->active);
  EXPECT_FALSE(fs::exists(file_)) << "loading must not create the file";

  // The empty store still writes the accounts key. Without it the saved file could not be loaded
  // again, because a missing accounts field is an error.
  ASSERT_TRUE(save_accounts(file_, *loaded));
  EXPECT_EQ(velmora::testing::read_all(file_), "{\n  \"accounts\": [],\n  \"active\": null\n}");
}

TEST_F(StorageAccounts, WritesThePrettyFormAndReadsItBackToTheSameBytes) {
  ASSERT_TRUE(save_accounts(file_, two_accounts()));
  EXPECT_EQ(velmora::testing::read_all(file_), kTwoAccountsFile);

  auto loaded = load_accounts(file_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, two_accounts());

  // A second save from the loaded store shows that key order, the escaped quote and the null do
  // not drift over a round trip.
  ASSERT_TRUE(save_accounts(file_, *loaded));
  EXPECT_EQ(velmora::testing::read_all(file_), kTwoAccountsFile);
}

TEST_F(StorageAccounts, AbsentOptionalKeysAndUnknownKeysAreAccepted) {
  velmora::testing::write_all(file_, R"(  {"extra": {"deep": [1, 2]}, "accounts": [
      {"id": "x", "username": "X", "access_token": "t", "skin": "ignored"}
  ]}  )");
  auto loaded = load_accounts(file_);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->accounts.size(), 1u);
  EXPECT_EQ(loaded->accounts[0], (storage::Account{"x", "X", "t", std::nullopt}));
  EXPECT_FALSE(loaded->active);

  // The store has no place for unknown keys, so they are dropped at the next save, while the
  // absent refresh token now appears as an explicit null.
  ASSERT_TRUE(save_accounts(file_, *loaded));
  const std::string saved = velmora::testing::read_all(file_);
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_EQ(saved.find("skin"), std::string::npos);
  EXPECT_NE(saved.find("\"refresh_token\": null"), std::string::npos);
}

// Once the file exists it must parse as a whole: zero bytes are an error here, although an absent
// file loads as the empty store.
TEST_F(StorageAccounts, InvalidFilesFailTheLoadAndAreNeverOverwritten) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_error;  // the start of the error text; empty: any text
  } cases[] = {
      {"no access_token", R"({"accounts":[{"id":"a","username":"u"}]})",
       "missing field `access_token` at line 1 column "},
      {"id twice", R"({"accounts":[{"id":"a","id":"b","username":"u","access_token":"t"}]})",
       "duplicate field `id` at line 1 column "},
      {"no accounts", R"({"active":"a"})", "missing field `accounts` at line 1 column "},
      {"zero bytes", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n\t ", ""},
      {"trailing text", R"({"accounts":[]} x)", ""},
      {"number as token", R"({"accounts":[{"id":"a","username":"u","access_token":5}]})", ""},
      {"not UTF-8", "{\"accounts\":[{\"id\":\"\xff\",\"username\":\"u\",\"access_token\":\"t\"}]}",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::write_all(file_, c.text);
    auto loaded = load_accounts(file_);
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().empty());
    // rfind starting at position 0 can match only at index 0, so this is a starts-with check that
    // leaves the column number open. An empty want_error matches too, which is why the message is
    // separately required to be non-empty.
    EXPECT_EQ(loaded.error().rfind(c.want_error, 0), 0u) << loaded.error();

    bool called = false;
    auto updated = update_accounts(file_, [&](Accounts&) -> std::expected<bool, std::string> {
      called = true;
      return true;
    });
    EXPECT_FALSE(updated);
    EXPECT_FALSE(called) << "a change must not start from a store that could not be read";
    EXPECT_EQ(velmora::testing::read_all(file_), c.text)
        << "the damaged file must stay for the user to repair";
  }
}

// A folder makes the read fail for root as well, which removing permission bits would not do.
TEST_F(StorageAccounts, AFileThatCannotBeReadGivesTheSystemError) {
  fs::create_directories(file_);  // a folder where the file should be
  auto loaded = load_accounts(file_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Is a directory (os error 21)");
}

// Ids are compared with case, and among equal ids the earliest entry wins: "a" gives "first",
// never "second", while "A" gives "upper".
TEST_F(StorageAccounts, ActiveAccountIsTheFirstExactMatch) {
  Accounts s;
  s.accounts = {{"a", "first", "t1", std::nullopt},
                {"A", "upper", "t2", std::nullopt},
                {"a", "second", "t3", std::nullopt}};
  EXPECT_FALSE(active_account(s)) << "no active id";
  s.active = "missing";
  EXPECT_FALSE(active_account(s));
  s.active = "a";
  ASSERT_TRUE(active_account(s));
  EXPECT_EQ(active_account(s)->username, "first");
  s.active = "A";
  EXPECT_EQ(active_account(s)->username, "upper");
}

TEST_F(StorageAccounts, FileIsReadableByTheUserOnly) {
  // The first half begins with mode 0644, so saving has to narrow an existing file; the second
  // removes the file to check one created from nothing.
  velmora::testing::write_all(file_, "{\"accounts\": [], \"active\": null}");
  ::chmod(file_.c_str(), 0644);
  ASSERT_TRUE(save_accounts(file_, two_accounts()));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type, which st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::remove(file_);
  ASSERT_TRUE(save_accounts(file_, two_accounts()));
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StorageAccounts, SaveReplacesTheFileWholeAndLeavesNoTemporaryFiles) {
  ASSERT_TRUE(save_accounts(file_, two_accounts()));
  // A reader holding the old file keeps seeing complete old content: the new
  // text arrives as a new file renamed over the old one.
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  // The open stream keeps the old inode in use, so the new file cannot be given the same number
  // and the inode comparison below stays meaningful.
  std::ifstream held(file_, std::ios::binary);
  ASSERT_TRUE(save_accounts(file_, Accounts{}));
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  std::stringstream old_text;
  old_text << held.rdbuf();
  EXPECT_EQ(old_text.str(), kTwoAccountsFile);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file_.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"accounts.json"});
}

// Loading, changing and saving must act as one step. If two threads loaded the same store, the
// later save would drop the other's account and the final count would fall below 8 * 10 = 80.
TEST_F(StorageAccounts, OverlappingUpdatesLoseNoChange) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto r = update_accounts(file_, [&](Accounts& s) -> std::expected<bool, std::string> {
          s.accounts.push_back({id, "user", "token", std::nullopt});
          s.active = id;
          return true;
        });
        EXPECT_TRUE(r) << r.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto loaded = load_accounts(file_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->accounts.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(StorageAccounts, UpdateThatDeclinesOrFailsWritesNothing) {
  ASSERT_TRUE(save_accounts(file_, two_accounts()));
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);

  // Both callbacks empty the list before they return, so a write after either of them would show.
  // Returning false still counts as success for the caller.
  auto skipped = update_accounts(file_, [](Accounts& s) -> std::expected<bool, std::string> {
    s.accounts.clear();
    return false;
  });
  EXPECT_TRUE(skipped);
  auto failed = update_accounts(file_, [](Accounts& s) -> std::expected<bool, std::string> {
    s.accounts.clear();
    return std::unexpected("Account not found");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Account not found");

  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  // An equal inode shows that the file was not even rewritten with the same text, since a save
  // brings in a new file.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(velmora::testing::read_all(file_), kTwoAccountsFile);
}

}  // namespace
}  // namespace velmora::storage
