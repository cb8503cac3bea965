// Microsoft sign-in against fake identity/Xbox/Minecraft services, with a
// fake browser that follows the authorize redirect back to the callback
// server on its fixed port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "accounts/login_status.hpp"
#include "accounts/sign_in.hpp"
#include "accounts/token_chain.hpp"
#include "accounts/token_vault.hpp"
#include "core/app_handle.hpp"
#include "core/network.hpp"
#include "fakes/minecraft_fakes.hpp"
#include "platform/platform.hpp"
#include "storage/paths.hpp"
#include "test_app.hpp"
#include "test_sandbox.hpp"
#include "util/fs.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Spelled out as a literal, while bind_callback_port uses accounts::kLoginCallbackPort. Both have
// to name the same port, or the tests would visit one port and probe another.
const std::string kCallback = "http://127.0.0.1:39651/callback";

// A listener on the callback port, or -1 when the port is busy.
int bind_callback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets the port be bound again while connections of an earlier sign-in linger in
  // TIME_WAIT. On Linux it does not allow a second socket on a port that is being listened on, so
  // a busy port is still noticed.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(accounts::kLoginCallbackPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Either failing step counts as busy, and the descriptor is closed before -1 is returned. On
  // success the caller owns the descriptor and has to close it to free the port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the decoded value of the first parameter with this key. A missing key gives "<absent>",
// which a comparison can tell from a key that is present with an empty value.
std::string query_value(const std::string& url, const std::string& key) {
  const auto q = url.find('?');
  std::string_view rest =
      q == std::string::npos ? std::string_view() : std::string_view(url).substr(q + 1);
  // Each round cuts one piece off the front: "a=1&b=2" gives "a=1" and leaves "b=2". The last
  // piece has no '&', so substr takes the whole remainder and rest becomes empty, which ends the
  // loop.
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.starts_with(key + "=")) {
      std::string v(piece.substr(key.size() + 1));
      // Plus signs have to turn into spaces before percent decoding: "a%2Bb+c" becomes "a%2Bb c"
      // and then "a+b c". The other way round, the decoded plus would be lost as a space.
      for (char& c : v)
        if (c == '+') c = ' ';
      return util::percent_decode(v);
    }
  }
  return "<absent>";
}

// Runs the sign-in commands in-process against the fakes. A start returns while the sign-in goes
// on in its own thread, so tests wait on the cancel slot before they read final results. The
// callback port is shared by the whole machine, so no sign-in may outlive its test.
class AccountsSignInTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The callback port is fixed; another test process may hold it briefly.
    int probe = -1;
    // Up to 50 tries with 100 ms pauses, about five seconds. The assignment sits inside the
    // condition, so the loop stops with the first listener that could be opened and keeps its
    // descriptor in probe.
    for (int i = 0; i < 50 && (probe = bind_callback_port()) < 0; ++i)
      std::this_thread::sleep_for(100ms);
    // Skipping leaves SetUp here, so app stays null. GoogleTest still runs TearDown after a skip,
    // which is why TearDown tests app before using it.
    if (probe < 0) GTEST_SKIP() << "port 39651 is busy";
    ::close(probe);
    fakes = std::make_unique<MinecraftFakes>();
    fakes->point_settings([this](const char* n, std::optional<std::string> v) { set_env(n, v); });
    fakes->on_authorize([](const std::string& state) { return "code=CODE-1&state=" + state; });
    set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(fakes->server.port()));
    // The probe result is cached across tests in the process, so new probe targets only count
    // after the cache is dropped.
    core::reset_probe_cache_for_tests();
    data = root() / "appdata";
    std::filesystem::create_directories(data / "accounts");
    app = std::make_unique<TestApp>(data);
    // The opener captures this fixture, so it has to be removed again before the fixture is
    // destroyed.
    platform::set_opener_for_tests([this](const std::string& url) { return browser.open(url); });
  }

  // The order matters: the sign-in thread is cancelled and waited for while the fake opener, the
  // browser and the fakes still exist. Only then are the opener, the wait limit and the probe
  // cache put back for the next test.
  void TearDown() override {
    if (app) {
      (void)call_handler(*app, &accounts::cmd_cancel_microsoft_login, "cancel_microsoft_login");
      wait_until_finished();
    }
    platform::set_opener_for_tests(nullptr);
    browser.join();
    accounts::reset_login_wait_limit_for_tests();
    core::reset_probe_cache_for_tests();
    SandboxTest::TearDown();
  }

  CallOutcome call(core::CommandHandler h, const std::string& name) {
    return call_handler(*app, h, name);
  }
  std::string status_json() {
    return call(&accounts::cmd_get_microsoft_login_status, "get_microsoft_login_status").text;
  }

  // Until the sign-in thread has emptied its cancel slot.
  bool wait_until_finished(std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Two levels are tested: the snapshot itself must be there, and the slot inside it must be
      // empty. A snapshot that gives nothing counts as not finished, so the loop then runs to its
      // limit.
      auto slot = app->states().login->cancel_slot->snapshot();
      if (slot && !*slot) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Starts a sign-in, waits for its end and returns the final status. It uses EXPECT because
  // ASSERT macros need a function returning void, so the caller goes on even after a failed start.
  // Joining the browser makes its visits complete before a test counts them.
  std::string start_and_finish() {
    auto started = call(&accounts::cmd_start_microsoft_login, "start_microsoft_login");
    EXPECT_TRUE(started.ok) << started.text;
    EXPECT_EQ(started.text, "null");
    EXPECT_TRUE(wait_until_finished());
    browser.join();
    return status_json();
  }

  // Members are destroyed in reverse order, so the browser and the app go before the fakes whose
  // server they talk to.
  std::unique_ptr<MinecraftFakes> fakes;
  std::filesystem::path data;
  std::unique_ptr<TestApp> app;
  FakeBrowser browser;
};

TEST_F(AccountsSignInTest, SignInStoresTheActiveAccountWithPkceAndState) {
  // These two addresses are fetched before the redirect is followed, which puts them first in
  // visits(). Neither carries a state, so neither may end the wait.
  browser.first_fetch = {"http://127.0.0.1:39651/favicon.ico", kCallback};
  const std::string status = start_and_finish();
  // The whole text is compared, so key order and the two null tokens are fixed as well as the
  // values.
  EXPECT_EQ(
      status,
      R"({"phase":"success","account":{"id":")" + fakes->profile_id +
          R"(","username":"Steve","access_token":null,"refresh_token":null},"message":"Login completed."})");

  // The favicon and the bare callback got the waiting page, the redirect the success page.
  auto visits = browser.visits();
  ASSERT_EQ(visits.size(), 3u);
  EXPECT_EQ(visits[0].status, 202);
  EXPECT_NE(visits[0].body.find("Waiting for login"), std::string::npos);
  EXPECT_EQ(visits[1].status, 202);
  EXPECT_EQ(visits[2].status, 200);
  EXPECT_NE(visits[2].body.find("You&#39;re signed in"), std::string::npos);

  const std::string authorize = browser.opened().at(0);
  EXPECT_TRUE(authorize.starts_with(
      fakes->server.url() +
      "/oauth20_authorize.srf?client_id=00000000-0000-0000-0000-00000000c11d"
      "&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A39651%2Fcallback"
      "&scope=XboxLive.signin+offline_access&prompt=select_account&state="))
      << authorize;
  EXPECT_EQ(query_value(authorize, "code_challenge_method"), "S256");
  const std::string challenge = query_value(authorize, "code_challenge");

  // Exactly one grant: the two early visits must not have started an exchange of their own.
  auto grants = fakes->requests_to("/oauth20_token.srf");
  ASSERT_EQ(grants.size(), 1u);
  // The verifier is the last form field, so everything after this prefix is taken as its value. A
  // field added behind it would end up in the hash below and break the comparison.
  const std::string prefix =
      "client_id=00000000-0000-0000-0000-00000000c11d&code=CODE-1&grant_type=authorization_code"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A39651%2Fcallback&scope=XboxLive.signin+offline_access"
      "&code_verifier=";
  ASSERT_TRUE(grants[0].body.starts_with(prefix)) << grants[0].body;
  const std::string verifier = grants[0].body.substr(prefix.size());
  // PKCE with S256: the challenge in the authorize address must be the unpadded base64url text of
  // the SHA-256 of the verifier sent later. The 32 digest bytes give 43 characters. This ties the
  // browser request and the token request to the same sign-in.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  EXPECT_EQ(
      util::base64url_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)),
      challenge);

  // Loading through the account store gives the tokens in readable form, while the raw file read
  // further down must not contain the refresh token.
  auto store = accounts::load_account_store(data);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->accounts.size(), 1u);
  EXPECT_EQ(store->accounts[0],
            (storage::Account{fakes->profile_id, "Steve", fakes->mc_token, "ms-refresh-1"}));
  EXPECT_EQ(store->active, fakes->profile_id);
  EXPECT_EQ(util::read_file(storage::accounts_file_path(data))->find("ms-refresh-1"),
            std::string::npos);

  // The cell keeps the account with its tokens; only the answer hides them.
  EXPECT_EQ(app->states().login->status->snapshot()->account->refresh_token, "ms-refresh-1");
}

TEST_F(AccountsSignInTest, SigningInAgainReplacesTheAccountAtTheEnd) {
  // The account that signs in again is stored first and is not the active one. Afterwards it must
  // be last, with the new name, and active. An update in place would leave it at index 0.
  storage::Accounts before{
      {{fakes->profile_id, "Old", "t", std::nullopt}, {"other", "Alex", "t2", std::nullopt}},
      std::string("other")};
  ASSERT_TRUE(storage::save_accounts(storage::accounts_file_path(data), before));
  start_and_finish();
  auto store = accounts::load_account_store(data).value();
  ASSERT_EQ(store.accounts.size(), 2u);
  EXPECT_EQ(store.accounts[0].id, "other");
  EXPECT_EQ(store.accounts[1].username, "Steve");
  EXPECT_EQ(store.active, fakes->profile_id);
}

TEST_F(AccountsSignInTest, ErrorQueriesEndTheSignIn) {
  struct Case {
    std::string query, message;
  };
  // The description is preferred over the error code even when it is empty, so the third case
  // reports "" and not "x". An error also wins over a code in the same query, as in the fourth
  // case. The last one needs decoding for the status but escaping on the page.
  for (const Case& c : std::vector<Case>{
           {"error=access_denied&error_description=The+user+has+denied+access.",
            "The user has denied access."},
           {"error=access_denied", "access_denied"},
           {"error=x&error_description=", ""},
           {"code=abc&error=server_error", "server_error"},
           {"error=x&error_description=%3Cscript%3Ealert(1)%3C%2Fscript%3E",
            "<script>alert(1)</script>"},
       }) {
    // The query is copied into the handler because the handler stays registered after this round's
    // loop variable is gone.
    fakes->on_authorize([q = c.query](const std::string& state) { return q + "&state=" + state; });
    const std::string status = start_and_finish();
    EXPECT_EQ(status,
              R"({"phase":"error","account":null,"message":)" + json::quote(c.message) + "}");
    // Visits pile up over the rounds, so only the last one belongs to this case.
    auto visits = browser.visits();
    ASSERT_FALSE(visits.empty());
    EXPECT_EQ(visits.back().status, 400);
    EXPECT_NE(visits.back().body.find("Login failed"), std::string::npos);
    EXPECT_EQ(visits.back().body.find("<script>alert"), std::string::npos);  // not on the page
  }
  // Checked after all rounds: an error redirect must neither reach the token service nor create
  // the account file.
  EXPECT_TRUE(fakes->requests_to("/oauth20_token.srf").empty());
  EXPECT_FALSE(std::filesystem::exists(storage::accounts_file_path(data)));
}

TEST_F(AccountsSignInTest, OnlyTheMatchingStateEndsTheWait) {
  fakes->on_authorize([](const std::string&) { return "code=EVIL&state=wrong"; });
  ASSERT_TRUE(call(&accounts::cmd_start_microsoft_login, "start_microsoft_login").ok);
  // The start command returns before the browser is opened, so this waits for the opener, at most
  // 250 times 20 ms, or five seconds. Only then is there a visit for join to wait for.
  for (int i = 0; i < 250 && browser.opened().empty(); ++i) std::this_thread::sleep_for(20ms);
  browser.join();
  auto visits = browser.visits();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].status, 202);
  // Neither a code nor an error without the state ends it.
  EXPECT_EQ(browser.fetch(kCallback + "?code=EVIL2").status, 202);
  EXPECT_EQ(browser.fetch(kCallback + "?error=access_denied").status, 202);
  EXPECT_NE(status_json().find(R"("phase":"pending")"), std::string::npos);

  // The real state is taken from the authorize address, just as the redirect would carry it. It is
  // different for each run, so only a minimum length can be checked.
  const std::string state = query_value(browser.opened().at(0), "state");
  EXPECT_GE(state.size(), 40u);
  // The same listener that turned away three visits must still accept the right one. The single
  // grant below then shows that none of the earlier codes was exchanged.
  EXPECT_EQ(browser.fetch(kCallback + "?code=GOOD&state=" + state).status, 200);
  ASSERT_TRUE(wait_until_finished());
  EXPECT_NE(status_json().find(R"("phase":"success")"), std::string::npos);
  auto grants = fakes->requests_to("/oauth20_token.srf");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_NE(grants[0].body.find("&code=GOOD&"), std::string::npos);
}

// A code that is present but empty still counts as an answer. The success page goes out for the
// redirect alone, so the page can say 200 while the exchange that follows fails and sets the
// status to error.
TEST_F(AccountsSignInTest, EmptyCodeRunsTheExchangeAndReportsTheServiceText) {
  fakes->on_authorize([](const std::string& state) { return "code=&state=" + state; });
  fakes->server.on(
      "POST", "/oauth20_token.srf",
      FakeResponse::json(
          R"({"error":"invalid_request","error_description":"The code is missing."})", 400));
  const std::string status = start_and_finish();
  EXPECT_EQ(browser.visits().back().status, 200);
  EXPECT_EQ(status, R"({"phase":"error","account":null,"message":"The code is missing."})");
  EXPECT_NE(fakes->requests_to("/oauth20_token.srf").at(0).body.find("&code=&"), std::string::npos);
}

TEST_F(AccountsSignInTest, ChainFailureEndsWithItsTextAndStoresNothing) {
  // The last service in the chain answers without an id, so the tokens have already been obtained
  // when the sign-in fails. No account file may exist even then.
  fakes->server.on("GET", "/minecraft/profile", FakeResponse::json(R"({"name":"Steve"})", 404));
  EXPECT_EQ(start_and_finish(),
            R"({"phase":"error","account":null,"message":"No Minecraft UUID"})");
  EXPECT_FALSE(std::filesystem::exists(storage::accounts_file_path(data)));
}

TEST_F(AccountsSignInTest, PendingSecondStartAndCancel) {
  browser.follow_opened = false;  // the browser never comes back
  ASSERT_TRUE(call(&accounts::cmd_start_microsoft_login, "start_microsoft_login").ok);
  EXPECT_EQ(status_json(),
            R"({"phase":"pending","account":null,"message":"Waiting for Microsoft sign-in..."})");
  // The refusal must leave the first sign-in alone; the cancel below still finds it running.
  auto second = call(&accounts::cmd_start_microsoft_login, "start_microsoft_login");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text, "A login is already in progress.");

  ASSERT_TRUE(call(&accounts::cmd_cancel_microsoft_login, "cancel_microsoft_login").ok);
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until_finished());
  // The two seconds show that the waiting thread reacts to the cancel itself and does not sit out
  // its wait limit.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  EXPECT_EQ(status_json(),
            R"({"phase":"cancelled","account":null,"message":"Login was cancelled."})");

  // A cancel with nothing running changes nothing; a new start is accepted.
  ASSERT_TRUE(call(&accounts::cmd_cancel_microsoft_login, "cancel_microsoft_login").ok);
  EXPECT_EQ(status_json(),
            R"({"phase":"cancelled","account":null,"message":"Login was cancelled."})");
  // This third sign-in is still waiting for its browser when the status is cleared, so clearing
  // has to work while one runs. TearDown cancels it.
  EXPECT_TRUE(call(&accounts::cmd_start_microsoft_login, "start_microsoft_login").ok);
  ASSERT_TRUE(call(&accounts::cmd_clear_microsoft_login_status, "clear_microsoft_login_status").ok);
  EXPECT_EQ(status_json(), R"({"phase":"idle","account":null,"message":null})");
}

TEST_F(AccountsSignInTest, WaitTimesOut) {
  // 300 ms is far below the 15 s that start_and_finish allows, so the sign-in's own limit is what
  // ends it.
  accounts::set_login_wait_limit_for_tests(300ms);
  browser.follow_opened = false;
  EXPECT_EQ(start_and_finish(),
            R"({"phase":"error","account":null,"message":"Login was cancelled or timed out."})");
}

TEST_F(AccountsSignInTest, PortTakenFailsAtOnce) {
  // The listener has to stay open through the whole sign-in, or the callback server could bind the
  // port after all.
  const int held = bind_callback_port();
  ASSERT_GE(held, 0);
  const std::string status = start_and_finish();
  ::close(held);
  EXPECT_EQ(
      status,
      R"({"phase":"error","account":null,"message":"Could not bind auth callback server on 127.0.0.1:39651; make sure no other app is using that port."})");
  // The port is claimed before the browser is opened, so a failure there never shows the user a
  // page that has nowhere to return to.
  EXPECT_TRUE(browser.opened().empty());
}

TEST_F(AccountsSignInTest, ADesktopThatCannotOpenTheBrowserEndsTheSignInAtOnce) {
  // The real opener, with an xdg-open that finds no browser.
  const auto bin = root() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  set_env("PATH", bin.string() + ":/usr/bin:/bin");
  platform::set_opener_for_tests(nullptr);
  accounts::set_login_wait_limit_for_tests(20s);  // far longer than the test may take
  ASSERT_TRUE(call(&accounts::cmd_start_microsoft_login, "start_microsoft_login").ok);
  // Ten seconds is half the wait limit set above, so a sign-in that ended by timing out would fail
  // here.
  ASSERT_TRUE(wait_until_finished(10s));
  EXPECT_EQ(
      status_json(),
      R"({"phase":"error","account":null,"message":"Could not open the browser for Microsoft sign-in: xdg-open exited with code 3: no program to open it with was found"})");
  EXPECT_FALSE(std::filesystem::exists(storage::accounts_file_path(data)));
}

TEST_F(AccountsSignInTest, NoClientIdIsRefusedAtStart) {
  // An unset id and one of only blanks have to be treated alike.
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    SCOPED_TRACE(id.value_or("<unset>"));
    set_env("VELMORA_MICROSOFT_CLIENT_ID", id);
    auto out = call(&accounts::cmd_start_microsoft_login, "start_microsoft_login");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(
        out.text,
        "Microsoft sign-in is not configured: set VELMORA_MICROSOFT_CLIENT_ID to the client id of "
        "the launcher's registered Microsoft application.");
    // The check comes before any state is touched: the status stays idle and no cancel slot is
    // taken, so a later start is not refused as already in progress.
    EXPECT_EQ(status_json(), R"({"phase":"idle","account":null,"message":null})");
    EXPECT_FALSE(*app->states().login->cancel_slot->snapshot());
  }
  EXPECT_TRUE(browser.opened().empty());
}

TEST_F(AccountsSignInTest, OfflineStartChangesNothing) {
  // Nothing listens on this port, so the probe fails and the app counts as offline. The cache is
  // reset because an earlier online answer would hide the change.
  set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(closed_local_port()));
  core::reset_probe_cache_for_tests();
  auto out = call(&accounts::cmd_start_microsoft_login, "start_microsoft_login");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, core::offline_action_message("sign in with Microsoft"));
  EXPECT_EQ(status_json(), R"({"phase":"idle","account":null,"message":null})");
  EXPECT_FALSE(*app->states().login->cancel_slot->snapshot());
}

TEST_F(AccountsSignInTest, BrokenCellsAnswerUnavailable) {
  // The slot is broken first, since both starting and cancelling need it. The status cell is
  // broken separately, because reading the status uses that one.
  app->states().login->cancel_slot->mark_broken();
  EXPECT_EQ(call(&accounts::cmd_start_microsoft_login, "start_microsoft_login").text,
            "Login state is unavailable");
  EXPECT_EQ(call(&accounts::cmd_cancel_microsoft_login, "cancel_microsoft_login").text,
            "Login state is unavailable");
  app->states().login->status->mark_broken();
  EXPECT_EQ(status_json(), "Login state is unavailable");
  app.reset();  // nothing runs; skip the teardown's cancel
}

// Texts are escaped in the title, the heading and the body alike, and the absence of "{{" shows
// that no placeholder was left unfilled. The kind picks the symbol: "!" for error, "..." for
// waiting and OK for success.
TEST(AccountsCallbackPage, FillsTheTemplateEscapingTexts) {
  auto page = accounts::login_callback_page("error", "<b>Title</b>", "a & b", "\"quoted\"", 400);
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>&lt;b&gt;Title&lt;/b&gt; | Velmora Client</title>"),
            std::string::npos);
  EXPECT_NE(page.body.find("<h1>&lt;b&gt;Title&lt;/b&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("a &amp; b"), std::string::npos);
  EXPECT_NE(page.body.find("&quot;quoted&quot;"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<div class="status error" aria-hidden="true">!</div>)"),
            std::string::npos);
  EXPECT_EQ(page.body.find("{{"), std::string::npos);
  EXPECT_NE(accounts::login_callback_page("waiting", "t", "m", "d", 202).body.find(">...</div>"),
            std::string::npos);
  EXPECT_NE(accounts::login_callback_page("success", "t", "m", "d", 200).body.find(">OK</div>"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
