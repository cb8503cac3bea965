// Account commands: display order, switching and logging out.
#include <gtest/gtest.h>

#include "accounts/account_commands.hpp"
#include "accounts/token_vault.hpp"
#include "storage/accounts.hpp"
#include "storage/paths.hpp"
#include "test_app.hpp"
#include "test_sandbox.hpp"
#include "util/fs.hpp"

namespace velmora::testing {
namespace {

// Each test gets its own data directory under the sandbox root and an app on top of it. Commands
// run through call_handler, so a test sees the answer text and the ok flag.
class AccountsCommandsTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    data = root() / "appdata";
    std::filesystem::create_directories(data / "accounts");
    app = std::make_unique<TestApp>(data);
  }
  // Writes with the plain storage writer, so tokens lie unsealed on disk: id "a" gets "secret-a"
  // and "refresh-a". A second call replaces the first store. A failed ASSERT here leaves only this
  // helper, not the test.
  void store(std::vector<std::pair<std::string, std::string>> id_names,
             std::optional<std::string> active) {
    storage::Accounts s;
    for (auto& [id, name] : id_names)
      s.accounts.push_back({id, name, "secret-" + id, "refresh-" + id});
    s.active = std::move(active);
    ASSERT_TRUE(storage::save_accounts(storage::accounts_file_path(data), s));
  }
  CallOutcome call(core::CommandHandler h, const std::string& name, std::string_view args = "{}") {
    return call_handler(*app, h, name, args);
  }
  std::string list() { return call(&accounts::cmd_get_accounts, "get_accounts").text; }

  std::filesystem::path data;
  std::unique_ptr<TestApp> app;
};

TEST_F(AccountsCommandsTest, DisplayOrder) {
  // Zed sorts last by name but is active, so it moves to the front.
  store({{"z", "Zed"}, {"a", "alice"}, {"b", "Bob"}}, "z");
  EXPECT_EQ(
      list(),
      R"([{"id":"z","username":"Zed"},{"id":"a","username":"alice"},{"id":"b","username":"Bob"}])");
  // With no active id only the names count. Plain byte order would put "Bob" and "Zed" before
  // "alice", as capitals sort first.
  store({{"z", "Zed"}, {"a", "alice"}, {"b", "Bob"}}, std::nullopt);
  EXPECT_EQ(
      list(),
      R"([{"id":"a","username":"alice"},{"id":"b","username":"Bob"},{"id":"z","username":"Zed"}])");
  // Lower-cased UTF-8 bytes: é sorts after every ASCII letter; equal keys keep stored order.
  store({{"1", "\xC3\x89mile"}, {"2", "eve"}, {"3", "alex"}, {"4", "Alex"}}, "nobody");
  // No account has the id "nobody", so none is moved up. The sort keys are "émile", "eve", "alex"
  // and "alex"; byte C3 is above every ASCII letter, which puts id 1 last. The answer keeps the
  // names' own capitals.
  EXPECT_EQ(
      list(),
      R"([{"id":"3","username":"alex"},{"id":"4","username":"Alex"},{"id":"2","username":"eve"},)"
      R"({"id":"1","username":"Émile"}])");
  // Two accounts sharing the active id both come first, sorted among themselves.
  store({{"b", "Bob"}, {"x", "Xav"}, {"x", "Ann"}}, "x");
  EXPECT_EQ(
      list(),
      R"([{"id":"x","username":"Ann"},{"id":"x","username":"Xav"},{"id":"b","username":"Bob"}])");
  // The lookup by id takes the first stored match, Xav, although the list shows Ann first.
  EXPECT_EQ(
      call(&accounts::cmd_set_active_account, "set_active_account", R"({"accountId":"x"})").text,
      R"({"id":"x","username":"Xav"})");
}

TEST_F(AccountsCommandsTest, EmptyAndBrokenStore) {
  // No store file exists yet; that reads as an empty store and not as an error.
  EXPECT_EQ(list(), "[]");
  EXPECT_EQ(call(&accounts::cmd_get_active_account, "get_active_account").text, "null");
  EXPECT_EQ(call(&accounts::cmd_logout_active_account, "logout_active_account").text,
            "No active account");
  // The 5 is the 13th character of this text, hence column 13 in the messages below.
  ASSERT_TRUE(util::write_file_atomic(storage::accounts_file_path(data), "{\"accounts\":5}"));
  auto out = call(&accounts::cmd_get_accounts, "get_accounts");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "invalid type: integer `5`, expected a sequence at line 1 column 13");
  out = call(&accounts::cmd_set_active_account, "set_active_account", R"({"accountId":"a"})");
  EXPECT_EQ(out.text, "invalid type: integer `5`, expected a sequence at line 1 column 13");
  // A store that can't be read must not be overwritten by a failed switch, or its content would be
  // lost.
  EXPECT_EQ(*util::read_file(storage::accounts_file_path(data)), "{\"accounts\":5}");
}

TEST_F(AccountsCommandsTest, SetActive) {
  store({{"a", "Ann"}, {"b", "Bob"}}, "a");
  const std::string before = *util::read_file(storage::accounts_file_path(data));
  auto out = call(&accounts::cmd_set_active_account, "set_active_account", R"({"accountId":"c"})");
  EXPECT_EQ(out.text, "Account not found");
  // The stored file is still unsealed, so even a save without a change of active id would show up
  // in this comparison.
  EXPECT_EQ(*util::read_file(storage::accounts_file_path(data)), before);
  out = call(&accounts::cmd_set_active_account, "set_active_account", R"({"accountId":"b"})");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.text, R"({"id":"b","username":"Bob"})");
  EXPECT_EQ(call(&accounts::cmd_get_active_account, "get_active_account").text,
            R"({"id":"b","username":"Bob"})");
  // This loader opens sealed tokens, so they compare in clear form here, while the raw read below
  // sees the sealed text.
  auto s = accounts::load_account_store(data).value();
  EXPECT_EQ(s.active, "b");
  EXPECT_EQ(s.accounts[0].access_token, "secret-a");  // tokens kept (now sealed on disk)
  const std::string raw = *util::read_file(storage::accounts_file_path(data));
  EXPECT_EQ(raw.find("secret-"), std::string::npos);
  EXPECT_FALSE(call(&accounts::cmd_set_active_account, "set_active_account", "{}").ok);
}

TEST_F(AccountsCommandsTest, LogoutPicksTheLastRemaining) {
  struct Case {
    std::string active, answer, left_active;
  };
  // The last account left in stored order becomes active: without A the rest is B, C, giving C;
  // without C it is A, B, giving B.
  for (const Case& c : std::vector<Case>{{"A", R"({"id":"C","username":"c"})", "C"},
                                         {"B", R"({"id":"C","username":"c"})", "C"},
                                         {"C", R"({"id":"B","username":"b"})", "B"}}) {
    store({{"A", "a"}, {"B", "b"}, {"C", "c"}}, c.active);
    auto out = call(&accounts::cmd_logout_active_account, "logout_active_account");
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, c.answer);
    auto s = accounts::load_account_store(data).value();
    EXPECT_EQ(s.accounts.size(), 2u);
    EXPECT_EQ(s.active, c.left_active);
    for (auto& a : s.accounts) EXPECT_NE(a.id, c.active);
  }
  // Logging out the only account succeeds with "null" and clears the active id, so it can't point
  // at a removed account.
  store({{"A", "a"}}, "A");
  EXPECT_EQ(call(&accounts::cmd_logout_active_account, "logout_active_account").text, "null");
  auto s = accounts::load_account_store(data).value();
  EXPECT_TRUE(s.accounts.empty());
  EXPECT_EQ(s.active, std::nullopt);

  // An active id that no account has makes logout fail, while asking for the active account
  // answers "null".
  store({{"A", "a"}}, "gone");
  EXPECT_EQ(call(&accounts::cmd_logout_active_account, "logout_active_account").text,
            "Active account not found");
  EXPECT_EQ(call(&accounts::cmd_get_active_account, "get_active_account").text, "null");
}

}  // namespace
}  // namespace velmora::testing
