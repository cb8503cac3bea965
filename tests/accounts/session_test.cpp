// Token chain, session refresh, token claims and tokens at rest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "accounts/account_commands.hpp"
#include "accounts/session.hpp"
#include "accounts/token_chain.hpp"
#include "accounts/token_vault.hpp"
#include "core/network.hpp"
#include "fakes/minecraft_fakes.hpp"
#include "storage/accounts.hpp"
#include "storage/paths.hpp"
#include "test_app.hpp"
#include "test_sandbox.hpp"
#include "util/fs.hpp"

namespace velmora::testing {
namespace {

using accounts::minecraft_login_chain;
using accounts::refresh_account_session;

// Runs the sign-in code against local fakes of the Microsoft, Xbox and Minecraft services. Tests
// replace single routes on the fake server, then look at the recorded requests and at the store
// under the sandbox's data directory.
class AccountsSessionTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    fakes = std::make_unique<MinecraftFakes>();
    // The service addresses reach the code through environment variables, so this must come before
    // the first request of a test.
    fakes->point_settings([this](const char* n, std::optional<std::string> v) { set_env(n, v); });
    data = root() / "appdata";
    std::filesystem::create_directories(data / "accounts");
  }

  // The file's text as it lies on disk, with tokens still sealed. A missing file gives an empty
  // string.
  std::string raw_store() {
    return util::read_file(storage::accounts_file_path(data)).value_or("");
  }

  // Replaces the whole store through the account layer, so the tokens are sealed on the way to
  // disk. storage::save_accounts, used directly by some tests, writes them as given. A failed
  // ASSERT leaves only this helper.
  void store_accounts(const storage::Accounts& s) {
    ASSERT_TRUE(accounts::update_account_store(
        data, [&](storage::Accounts& a) -> std::expected<bool, std::string> {
          a = s;
          return true;
        }));
  }

  std::unique_ptr<MinecraftFakes> fakes;
  std::filesystem::path data;
};

TEST_F(AccountsSessionTest, ChainSendsExactRequestsAndAnswersProfile) {
  auto login = minecraft_login_chain(*core::shared_http_client(), "ms-access-1");
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->access_token, fakes->mc_token);
  EXPECT_EQ(login->id, fakes->profile_id);
  EXPECT_EQ(login->name, "Steve");

  auto reqs = fakes->server.requests();
  // Four requests in a fixed order, each built from the answers before it: the ticket gives
  // "xbl-token-1", that gives "xsts-token-1", this together with the user hash "uhs-1" gives the
  // Minecraft token, and that token reads the profile.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/user/authenticate");
  // Bodies are compared as whole texts, so key order and the "d=" before the Microsoft token are
  // part of what is checked.
  EXPECT_EQ(
      reqs[0].body,
      R"({"Properties":{"AuthMethod":"RPS","RpsTicket":"d=ms-access-1","SiteName":"user.auth.xboxlive.com"},"RelyingParty":"http://auth.xboxlive.com","TokenType":"JWT"})");
  EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/json");
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_EQ(reqs[1].path, "/xsts/authorize");
  EXPECT_EQ(
      reqs[1].body,
      R"({"Properties":{"SandboxId":"RETAIL","UserTokens":["xbl-token-1"]},"RelyingParty":"rp://api.minecraftservices.com/","TokenType":"JWT"})");
  EXPECT_EQ(reqs[2].path, "/authentication/login_with_xbox");
  EXPECT_EQ(reqs[2].body, R"({"identityToken":"XBL3.0 x=uhs-1;xsts-token-1"})");
  // The identity token travels in the body here; the bearer header appears on the profile request.
  EXPECT_FALSE(reqs[2].header("Authorization"));
  EXPECT_EQ(reqs[3].method, "GET");
  EXPECT_EQ(reqs[3].path, "/minecraft/profile");
  EXPECT_EQ(reqs[3].header("Authorization").value_or(""), "Bearer " + fakes->mc_token);
}

TEST_F(AccountsSessionTest, ChainFailureTexts) {
  struct Case {
    std::string method, path, body, expected;
  };
  // A token or user hash of the wrong JSON type counts as missing, like "Token":7 or "uhs":5. A
  // service's own description comes first, trimmed; when it is blank the "error" code is used, so
  // three spaces plus "invalid_grant" give "invalid_grant".
  const std::vector<Case> cases = {
      {"POST", "/user/authenticate", R"({"DisplayClaims":{"xui":[{"uhs":"u"}]}})", "No XBL token"},
      {"POST", "/user/authenticate", R"({"Token":"t","DisplayClaims":{"xui":[]}})", "No user hash"},
      {"POST", "/user/authenticate", R"({"Token":"t","DisplayClaims":{"xui":[{"uhs":5}]}})",
       "No user hash"},
      {"POST", "/user/authenticate", R"({"error_description":"   ","error":"invalid_grant"})",
       "invalid_grant"},
      {"POST", "/user/authenticate", R"({"Token":7,"error_description":"  Bad ticket here  "})",
       "Bad ticket here"},
      {"POST", "/xsts/authorize", R"({"XErr":2148916233})", "No XSTS token"},
      {"POST", "/authentication/login_with_xbox", R"({"access_token":5})", "No Minecraft token"},
      {"GET", "/minecraft/profile", R"({"error":"NOT_FOUND","errorMessage":"x"})", "NOT_FOUND"},
      {"GET", "/minecraft/profile", R"({"name":"Steve"})", "No Minecraft UUID"},
      {"GET", "/minecraft/profile", R"({"id":"abc"})", "No Minecraft username"},
  };
  for (const auto& c : cases) {
    // Each body is sent with status 400. The expected texts come from the JSON, so a readable body
    // is used before the status is reported.
    fakes->server.on(c.method, c.path, FakeResponse::json(c.body, 400));
    auto login = minecraft_login_chain(*core::shared_http_client(), "ms");
    ASSERT_FALSE(login) << c.path << " " << c.body;
    EXPECT_EQ(login.error(), c.expected) << c.body;
    fakes->server.on(c.method, c.path,
                     FakeResponse::json("{}"));  // neutral; defaults below win next
    // Puts the working answers back, so the next case fails at its own step and not at this one.
    fakes->install_defaults();
  }
}

TEST_F(AccountsSessionTest, ChainFailuresAreToldApartFromRefusals) {
  using Kind = accounts::SignInFailure::Kind;
  FakeResponse empty_busy = FakeResponse::text("", 429);
  FakeResponse html = FakeResponse::text("<html><body>Service Unavailable</body></html>", 503);
  html.content_type = "text/html";
  // Refused means that the service answered about this account; Unavailable means that it gave no
  // usable answer. An HTML page is Unavailable even without an error status, where the detail is
  // the JSON reader's message, and so is an empty body with 429 or 500.
  const struct {
    const char* name;
    std::string method, path;
    FakeResponse answer;
    Kind kind;
    std::string service;
    std::string detail_start;
  } cases[] = {
      {"XSTS HTML error page", "POST", "/xsts/authorize", html, Kind::Unavailable,
       "Microsoft sign-in", "HTTP status server error (503 Service Unavailable) for url (http"},
      {"XSTS page that is no JSON", "POST", "/xsts/authorize",
       FakeResponse::text("<html>ok</html>"), Kind::Unavailable, "Microsoft sign-in",
       "error decoding response body: "},
      {"XSTS without an Xbox profile", "POST", "/xsts/authorize",
       FakeResponse::json(R"({"Identity":"0","XErr":2148916233,"Message":""})", 401), Kind::Refused,
       "Microsoft sign-in", "No XSTS token (XErr 2148916233)"},
      {"login busy, empty body", "POST", "/authentication/login_with_xbox", empty_busy,
       Kind::Unavailable, "Minecraft services", "HTTP status client error (429 Too Many"},
      {"profile server error", "GET", "/minecraft/profile", FakeResponse::text("", 500),
       Kind::Unavailable, "Minecraft services", "HTTP status server error (500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The defaults go in before the case's answer; the other way round they would replace it.
    fakes->install_defaults();
    fakes->server.on(c.method, c.path, c.answer);
    auto login = accounts::run_minecraft_login_chain(*core::shared_http_client(), "ms", {});
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().kind, c.kind);
    EXPECT_EQ(login.error().service, c.service);
    // Only the start is compared, because the texts go on with parts that vary, such as the fake
    // server's url.
    EXPECT_TRUE(login.error().detail.starts_with(c.detail_start)) << login.error().detail;
    // The player's words never carry the service's text.
    EXPECT_EQ(login.error().message.find(login.error().detail), std::string::npos);
    // The sign-in's own reading keeps the service's text.
    auto plain = minecraft_login_chain(*core::shared_http_client(), "ms");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), login.error().detail);
  }
}

// An empty string is still a string, so the chain goes on to the profile. Only a missing token or
// one of another type ends in "No Minecraft token".
TEST_F(AccountsSessionTest, EmptyMinecraftTokenIsAcceptedAsIs) {
  fakes->server.on("POST", "/authentication/login_with_xbox",
                   FakeResponse::json(R"({"access_token":""})"));
  auto login = minecraft_login_chain(*core::shared_http_client(), "ms");
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->access_token, "");
}

TEST_F(AccountsSessionTest, JwtClaimsAndPayload) {
  const std::string token = make_jwt(R"({"xuid":"123","aid":"a-1","num":5})");
  EXPECT_EQ(accounts::jwt_string_claim(token, "xuid"), "123");
  EXPECT_EQ(accounts::jwt_string_claim(token, "aid"), "a-1");
  // A claim that is present but not a string reads the same as a missing one.
  EXPECT_EQ(accounts::jwt_string_claim(token, "num"), std::nullopt);
  EXPECT_EQ(accounts::jwt_string_claim(token, "missing"), std::nullopt);
  // Two pieces still have a payload; no dot has none.
  const std::string payload = util::base64url_encode(R"({"xuid":"9"})");
  EXPECT_EQ(accounts::jwt_string_claim("head." + payload, "xuid"), "9");
  EXPECT_FALSE(accounts::jwt_payload(payload));
  // Padding is refused even where the text would otherwise decode.
  const std::string padded = util::base64url_encode(R"({"a":1})") + "=";
  EXPECT_FALSE(accounts::jwt_payload("h." + padded + ".s"));
  // '@' is outside the base64url alphabet, so this fails at decoding; the next one decodes well
  // but is not JSON.
  EXPECT_FALSE(accounts::jwt_payload("h.@@@.s"));
  EXPECT_FALSE(accounts::jwt_payload("h." + util::base64url_encode("not json") + ".s"));
  // The payload may be any JSON value, not just an object, and blanks around it are allowed: " 5 "
  // reads as an unsigned integer.
  auto scalar = accounts::jwt_payload("h." + util::base64url_encode(" 5 ") + ".s");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->kind, json::Kind::UInt);
}

TEST_F(AccountsSessionTest, FreshSessionCostsNoRequestAndNoFile) {
  // A few seconds beyond the 300 s margin so a clock tick cannot flip the case.
  storage::Account account{"id-1", "Steve", jwt_expiring_in(303), "r"};
  // With 303 seconds left the token is beyond the margin, so the session is returned before the
  // network or the store is needed.
  auto refreshed = refresh_account_session(data, account);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, account);
  EXPECT_TRUE(fakes->server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(storage::accounts_file_path(data)));
}

TEST_F(AccountsSessionTest, ExpiringSessionIsRefreshedAndStoredSealed) {
  // Exactly 300 seconds left already counts as expiring. A clock tick only lowers it to 299, which
  // gives the same result, so the case is stable.
  storage::Account old{"id-old", "Old", jwt_expiring_in(300), "old-refresh"};
  storage::Account other{"id-2", "Alex", "t2", std::nullopt};
  store_accounts({{old, other}, std::string("id-old")});

  auto refreshed = refresh_account_session(data, old);
  ASSERT_TRUE(refreshed) << refreshed.error().detail;
  // The profile answers with an id other than "id-old", so the refresh changes the id along with
  // the name and both tokens.
  const storage::Account expected{fakes->profile_id, "Steve", fakes->mc_token, "ms-refresh-1"};
  EXPECT_EQ(*refreshed, expected);

  auto grants = fakes->requests_to("/oauth20_token.srf");
  ASSERT_EQ(grants.size(), 1u);
  // The form is compared as one text, so field order counts. The space in the scope becomes '+',
  // and ':' and '/' in the redirect address are percent-encoded.
  EXPECT_EQ(grants[0].body,
            "client_id=00000000-0000-0000-0000-00000000c11d&refresh_token=old-refresh&grant_type="
            "refresh_token&redirect_uri=http%3A%2F%2F127.0.0.1%3A39651%2Fcallback&scope=XboxLive."
            "signin+offline_access");
  EXPECT_EQ(grants[0].header("Content-Type").value_or(""), "application/x-www-form-urlencoded");

  // Replaced in place (found by the old id), active moved to the new id.
  auto store = accounts::load_account_store(data);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->accounts.size(), 2u);
  EXPECT_EQ(store->accounts[0], expected);
  // The neighbour comes back unchanged, including its missing refresh token.
  EXPECT_EQ(store->accounts[1], other);
  EXPECT_EQ(store->active, fakes->profile_id);
  const std::string raw = raw_store();
  EXPECT_EQ(raw.find(fakes->mc_token), std::string::npos);
  EXPECT_EQ(raw.find("ms-refresh-1"), std::string::npos);
  // The opening quote in the search ties the prefix to the start of a JSON string value.
  EXPECT_NE(raw.find("\"enc:v1:"), std::string::npos);
}

TEST_F(AccountsSessionTest, UnreadableOrStaleTokensAreRefreshed) {
  // None of these yields a usable expiry: no payload, a fraction with an exponent, a number inside
  // a string, a negative number, a time already past. The second and third would lie far in the
  // future if read loosely, and the session would then wrongly pass as fresh.
  for (const std::string& token :
       {std::string("no-dots"), make_jwt(R"({"exp":1.5e12})"), make_jwt(R"({"exp":"99999999999"})"),
        make_jwt(R"({"exp":-1})"), jwt_expiring_in(-10)}) {
    // The server records across loop passes, so without this the count of one grant would fail
    // from the second token on.
    fakes->server.clear_requests();
    storage::Account a{"id-1", "Steve", token, "r"};
    auto refreshed = refresh_account_session(data, a);
    ASSERT_TRUE(refreshed) << token;
    EXPECT_EQ(fakes->requests_to("/oauth20_token.srf").size(), 1u) << token;
  }
}

TEST_F(AccountsSessionTest, RefreshFailuresSayWhetherTheAccountOrAServiceFailed) {
  using Kind = accounts::SignInFailure::Kind;
  // Expiring and without a refresh token, so there is nothing to send: the answer is a refusal
  // made locally, and the request list stays empty.
  storage::Account no_refresh{"id-1", "Steve", jwt_expiring_in(10), std::nullopt};
  store_accounts({{no_refresh}, std::string("id-1")});
  // Every failing case below is compared with these bytes.
  const std::string before = raw_store();
  auto r = refresh_account_session(data, no_refresh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Refused);
  EXPECT_EQ(
      r.error().message,
      "Stored session expired. Sign in again once from the launcher to refresh this account.");
  EXPECT_TRUE(fakes->server.requests().empty());

  FakeResponse html = FakeResponse::text("<html><h1>503 Service Unavailable</h1></html>", 503);
  html.content_type = "text/html";
  const std::string refused_words =
      "Microsoft no longer accepts the saved sign-in for this account. Sign in again to continue.";
  const std::string unavailable_words =
      "Microsoft sign-in is unavailable right now. Try again later.";
  // The kind decides what the player is told: sign in again, or try later. The error code alone
  // doesn't settle it: "invalid_request" is a refusal with AADSTS65001 but counts as unavailable
  // with AADSTS900144. "invalid_grant" is a refusal even when its description is blank.
  const struct {
    const char* name;
    FakeResponse grant;
    Kind kind;
    std::string message;
    std::string detail_start;
  } cases[] = {
      {"refresh token spent",
       FakeResponse::json(
           R"({"error":"invalid_grant","error_description":"AADSTS70000: The provided value for the input parameter 'refresh_token' is not valid."})",
           400),
       Kind::Refused, refused_words, "AADSTS70000: The provided value"},
      {"consent withdrawn",
       FakeResponse::json(
           R"({"error":"invalid_request","error_description":"  AADSTS65001: The user or administrator has not consented.  "})",
           400),
       Kind::Refused, refused_words, "AADSTS65001: The user"},
      {"expired, plain invalid_grant",
       FakeResponse::json(R"({"error":"invalid_grant","error_description":"   "})", 400),
       Kind::Refused, refused_words, "invalid_grant"},
      {"request the service did not take",
       FakeResponse::json(R"({"error":"invalid_request","error_description":"AADSTS900144"})", 400),
       Kind::Unavailable, unavailable_words, "AADSTS900144"},
      {"HTML error page", html, Kind::Unavailable, unavailable_words,
       "HTTP status server error (503 Service Unavailable)"},
      {"busy, empty body", FakeResponse::text("", 429), Kind::Unavailable, unavailable_words,
       "HTTP status client error (429"},
      {"server error, empty body", FakeResponse::text("", 500), Kind::Unavailable,
       unavailable_words, "HTTP status server error (500"},
      {"answer without a token", FakeResponse::json(R"({"token_type":"bearer"})"),
       Kind::Unavailable, unavailable_words, "Could not refresh Microsoft access token"},
  };
  storage::Account expired{"id-1", "Steve", jwt_expiring_in(10), "r"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case replaces the same route, so the defaults need not be restored in between.
    fakes->server.on("POST", "/oauth20_token.srf", c.grant);
    r = refresh_account_session(data, expired);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    // The message is a fixed sentence for each kind; the service's own words go into detail only.
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(r.error().detail.starts_with(c.detail_start)) << r.error().detail;
    EXPECT_EQ(raw_store(), before);  // nothing stored when nothing was granted
  }

  // No connection at all.
  set_env("VELMORA_MICROSOFT_LOGIN_URL", "http://127.0.0.1:" + std::to_string(closed_local_port()));
  // Nothing listens on that port, so there is neither status nor body to judge. That counts as the
  // service being unavailable and not as a refusal of the account.
  r = refresh_account_session(data, expired);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Unavailable);
  EXPECT_TRUE(r.error().detail.starts_with("error sending request for url")) << r.error().detail;
}

TEST_F(AccountsSessionTest, ARotatedRefreshTokenIsKeptWhenTheChainFailsAfterTheGrant) {
  // From here each grant uses up the refresh token it was given and hands out the next: "r-0"
  // gives "r-1", which gives "r-2".
  fakes->rotate_refresh_tokens("r-0");
  int xsts_calls = 0;
  // Only the first call gets the 503, so the first refresh fails after its grant and the second
  // can finish. The handler refers to the local counter, which has to outlive the requests.
  fakes->server.on("POST", "/xsts/authorize", [&](const RecordedRequest&) {
    if (xsts_calls++ == 0) return FakeResponse::text("", 503);
    return FakeResponse::json(R"({"Token":"xsts-token-1"})");
  });
  const std::string old_access = jwt_expiring_in(-3600);
  storage::Account account{fakes->profile_id, "Steve", old_access, "r-0"};
  store_accounts({{account}, fakes->profile_id});

  auto first = refresh_account_session(data, account);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, accounts::SignInFailure::Kind::Unavailable);
  auto stored = accounts::load_account_store(data).value();
  ASSERT_EQ(stored.accounts.size(), 1u);
  // "r-0" is spent by now. Had "r-1" not been saved before the chain went on, the account would
  // have no usable refresh token left and the player would have to sign in again.
  EXPECT_EQ(stored.accounts[0].refresh_token, "r-1");
  EXPECT_EQ(stored.accounts[0].access_token, old_access);  // the rest is as it was
  EXPECT_EQ(raw_store().find("r-1"), std::string::npos);   // sealed like every token

  // The next refresh reads the store (as the next launch does) and succeeds.
  auto second = refresh_account_session(data, stored.accounts[0]);
  ASSERT_TRUE(second) << second.error().detail;
  EXPECT_EQ(second->refresh_token, "r-2");
  // What the caller gets and what is stored must agree, or the next refresh would start from a
  // token already spent.
  EXPECT_EQ(accounts::load_account_store(data).value().accounts[0], *second);
}

TEST_F(AccountsSessionTest, TwoRenewalsAtOnceSpendTheRefreshTokenOnce) {
  fakes->rotate_refresh_tokens("r-0");
  FakeResponse slow_xsts = FakeResponse::json(R"({"Token":"xsts-token-1"})");
  // The delay comes after the grant, which keeps the first renewal busy long enough for the other
  // thread to arrive in the middle of it.
  slow_xsts.delay = std::chrono::milliseconds(300);
  fakes->server.on("POST", "/xsts/authorize", slow_xsts);
  storage::Account account{fakes->profile_id, "Steve", jwt_expiring_in(-60), "r-0"};
  store_accounts({{account}, fakes->profile_id});

  // The skin preview and a launch, both with the account as they read it.
  std::expected<storage::Account, accounts::SignInFailure> results[2] = {
      std::unexpected(accounts::SignInFailure::stopped()),
      std::unexpected(accounts::SignInFailure::stopped())};
  // Both calls carry "r-0". Each thread writes its own slot, and the slots are read after the
  // joins, so no lock is needed. The initial value is an error, so a slot never written would fail
  // the test.
  std::thread first([&] { results[0] = refresh_account_session(data, account); });
  std::thread second([&] { results[1] = refresh_account_session(data, account); });
  first.join();
  second.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message << " " << r.error().detail;
    EXPECT_EQ(r->refresh_token, "r-1");
  }
  // The renewal that comes second must use the first one's result. If it sent "r-0" as well, there
  // would be two grants and the spent token would be refused.
  EXPECT_EQ(fakes->requests_to("/oauth20_token.srf").size(), 1u);
  EXPECT_EQ(accounts::load_account_store(data).value().accounts.at(0).refresh_token, "r-1");
}

TEST_F(AccountsSessionTest, ASignInRequestEndsAtItsTimeOutOrWhenStopped) {
  using Kind = accounts::SignInFailure::Kind;
  FakeResponse never = FakeResponse::json("{}");
  // Far longer than any limit below, so the call can end only by its time-out or by being stopped.
  never.delay = std::chrono::minutes(10);
  fakes->server.on("POST", "/oauth20_token.srf", never);
  storage::Account expired{"id-1", "Steve", jwt_expiring_in(200), "r"};

  accounts::set_sign_in_request_timeout_for_tests(std::chrono::milliseconds(400));
  auto started = std::chrono::steady_clock::now();
  auto r = refresh_account_session(data, expired);
  // Reset before the first ASSERT: a failed one returns from the test and would leave the 400 ms
  // limit in force for later tests.
  accounts::set_sign_in_request_timeout_for_tests(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Unavailable);
  EXPECT_NE(r.error().detail.find("timed out"), std::string::npos) << r.error().detail;
  // Five seconds leaves room for a slow machine and is still far below the ten minutes of the
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // The real limit is seconds, not the 15 minutes of a download.
  EXPECT_LE(accounts::sign_in_http_client()->options().request_timeout, std::chrono::seconds(20));

  // Written by the stopper thread while the refresh reads it, hence atomic.
  std::atomic<bool> go_on{true};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    go_on = false;
  });
  started = std::chrono::steady_clock::now();
  // The callback says whether to go on. It turns false after about 300 ms while the request is
  // still waiting, so it has to be asked during the wait and not just between requests.
  r = refresh_account_session(data, expired, {[&] { return go_on.load(); }});
  // Joined before any ASSERT can return, because destroying a thread that is still joinable ends
  // the whole program.
  stopper.join();
  ASSERT_FALSE(r);
  // A stop asked for by the caller has its own kind, so it isn't reported as a service failure.
  EXPECT_EQ(r.error().kind, Kind::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(AccountsSessionTest, GrantWithoutRefreshTokenKeepsTheOldOne) {
  // The grant has an access token but no refresh token, which is a valid answer.
  fakes->server.on("POST", "/oauth20_token.srf", FakeResponse::json(R"({"access_token":"ms-2"})"));
  storage::Account a{"id-1", "Steve", jwt_expiring_in(0), "keep-me"};
  auto r = refresh_account_session(data, a);
  ASSERT_TRUE(r);
  // Without keeping the old one, the account could not be refreshed again after this session.
  EXPECT_EQ(r->refresh_token, "keep-me");
  // The chain must start from the token just granted, which shows up as the ticket "d=ms-2".
  EXPECT_EQ(fakes->requests_to("/user/authenticate").at(0).body.find("d=ms-2") != std::string::npos,
            true);
}

TEST_F(AccountsSessionTest, RefreshRacingLogoutDoesNotBringTheAccountBack) {
  storage::Account a{"id-1", "Steve", jwt_expiring_in(0), "r"};
  storage::Account b{"id-2", "Alex", jwt_expiring_in(9999), "r2"};
  store_accounts({{b, a}, std::string("id-1")});
  FakeResponse slow = FakeResponse::json(R"({"access_token":"ms-2","refresh_token":"r-new"})");
  // The grant takes 400 ms and the logout starts after about 100 ms, so the account is removed
  // while its refresh is still waiting.
  slow.delay = std::chrono::milliseconds(400);
  fakes->server.on("POST", "/oauth20_token.srf", slow);
  // The refreshed account keeps the id it was stored under, so the missing entry comes from the
  // logout and not from a changed id.
  fakes->profile_id = "id-1";

  std::expected<storage::Account, accounts::SignInFailure> refreshed =
      std::unexpected(accounts::SignInFailure::stopped());
  std::thread refresher([&] { refreshed = refresh_account_session(data, a); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TestApp app(data);
  auto out = call_handler(app, &accounts::cmd_logout_active_account, "logout_active_account");
  refresher.join();
  ASSERT_TRUE(out.ok) << out.text;
  // The refresh still succeeds for its caller; it only must not write the account back.
  ASSERT_TRUE(refreshed) << refreshed.error().detail;

  auto store = accounts::load_account_store(data);
  ASSERT_TRUE(store);
  // The save has to look at the store as it is after the grant. Writing back a copy read before
  // the wait would bring back "id-1" and make it active again.
  ASSERT_EQ(store->accounts.size(), 1u);
  EXPECT_EQ(store->accounts[0].id, "id-2");
  EXPECT_EQ(store->active, "id-2");
}

TEST_F(AccountsSessionTest, ActiveAccountRefreshed) {
  auto none = accounts::active_account_refreshed(data);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No active account found.");
  // 5000 seconds is well beyond the margin, so the account comes back unchanged.
  storage::Account a{"id-1", "Steve", jwt_expiring_in(5000), "r"};
  store_accounts({{a}, std::string("id-1")});
  auto got = accounts::active_account_refreshed(data);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a);  // opened from the sealed file
}

TEST_F(AccountsSessionTest, ClearFileIsReadThenSealedAtNextSave) {
  const std::string access = jwt_expiring_in(5000);
  storage::Accounts clear{
      {{"id-1", "Steve", access, "refresh-clear"}, {"id-2", "Alex", "t2", std::nullopt}},
      std::string("id-1")};
  // Written by the plain storage writer, so both tokens stand readable in the file.
  ASSERT_TRUE(storage::save_accounts(storage::accounts_file_path(data), clear));
  auto read = accounts::load_account_store(data);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, clear);
  // Reading alone creates no key; clear tokens need none.
  EXPECT_FALSE(std::filesystem::exists(accounts::token_key_file_path(data)));

  TestApp app(data);
  // The switch changes just the active id, yet its save seals the tokens of every account.
  auto out = call_handler(app, &accounts::cmd_set_active_account, "set_active_account",
                          R"({"accountId":"id-2"})");
  ASSERT_TRUE(out.ok) << out.text;
  const std::string raw = raw_store();
  EXPECT_EQ(raw.find(access), std::string::npos);
  EXPECT_EQ(raw.find("refresh-clear"), std::string::npos);
  // Searched with its quotes, since "t2" alone could turn up by chance inside sealed text.
  EXPECT_EQ(raw.find("\"t2\""), std::string::npos);
  // Same shape: the plain store reader still takes it.
  auto sealed = storage::load_accounts(storage::accounts_file_path(data));
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->accounts[0].access_token.starts_with("enc:v1:"));
  // A missing refresh token stays missing and is not sealed as an empty value, so "has no refresh
  // token" can still be told from the file.
  EXPECT_EQ(sealed->accounts[1].refresh_token, std::nullopt);

  struct stat st {};
  ASSERT_EQ(::stat(accounts::token_key_file_path(data).c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type: read and write for the owner,
  // nothing for anyone else. The key opens the tokens, so it is held to the same mode as the
  // store.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(storage::accounts_file_path(data).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  read = accounts::load_account_store(data);
  ASSERT_TRUE(read);
  // The active id is the one expected difference; names and opened tokens must match the clear
  // originals.
  clear.active = "id-2";
  EXPECT_EQ(*read, clear);
}

TEST_F(AccountsSessionTest, UnchangedTokensKeepTheirStoredSealedForm) {
  store_accounts(
      {{{"id-1", "Steve", "access-1", "refresh-1"}, {"id-2", "Alex", "access-2", std::nullopt}},
       std::string("id-1")});
  const std::string first = raw_store();
  // Reads through the plain storage reader, so tokens compare in their sealed form. The account
  // layer would open them and hide a new sealing.
  const auto stored = [&] { return *storage::load_accounts(storage::accounts_file_path(data)); };
  const storage::Accounts before = stored();

  // A load-and-save without change gives the same bytes.
  ASSERT_TRUE(accounts::update_account_store(
      data, [](storage::Accounts&) -> std::expected<bool, std::string> { return true; }));
  // Equal bytes mean that the sealed values were carried over as they were.
  EXPECT_EQ(raw_store(), first);

  // Only what changed is sealed anew: the active id, then one access token.
  TestApp app(data);
  ASSERT_TRUE(call_handler(app, &accounts::cmd_set_active_account, "set_active_account",
                           R"({"accountId":"id-2"})")
                  .ok);
  // Changing the active id touches no token, so the sealed accounts are identical.
  EXPECT_EQ(stored().accounts, before.accounts);
  ASSERT_TRUE(accounts::update_account_store(
      data, [](storage::Accounts& a) -> std::expected<bool, std::string> {
        a.accounts[1].access_token = "access-2b";
        return true;
      }));
  const auto after = stored();
  // The change is tracked per token: the first account keeps its sealed text while the second gets
  // a new one.
  EXPECT_EQ(after.accounts[0], before.accounts[0]);
  EXPECT_NE(after.accounts[1].access_token, before.accounts[1].access_token);
  EXPECT_TRUE(after.accounts[1].access_token.starts_with("enc:v1:"));
  EXPECT_EQ(accounts::load_account_store(data)->accounts[1].access_token, "access-2b");
}

TEST_F(AccountsSessionTest, LostKeyMakesTheSessionExpiredWithoutLosingOtherData) {
  store_accounts({{{"id-1", "Steve", jwt_expiring_in(5000), "r"}}, std::string("id-1")});
  // The sealed tokens stay in the file, but the key that opens them is gone.
  std::filesystem::remove(accounts::token_key_file_path(data));
  auto read = accounts::load_account_store(data);
  ASSERT_TRUE(read);
  // Loading still succeeds. An empty access token has no readable expiry and so counts as
  // expiring; with no refresh token either, a refresh ends by asking the player to sign in again.
  EXPECT_EQ(read->accounts[0].access_token, "");
  EXPECT_EQ(read->accounts[0].refresh_token, std::nullopt);
  // A save for another reason keeps the sealed values rather than blanking them.
  const auto before = storage::load_accounts(storage::accounts_file_path(data)).value();
  TestApp app(data);
  // The id is already the active one, so this is a save that should change nothing at all.
  ASSERT_TRUE(call_handler(app, &accounts::cmd_set_active_account, "set_active_account",
                           R"({"accountId":"id-1"})")
                  .ok);
  // The loaded copy holds blanks where the file holds sealed text. A save that wrote those blanks
  // would destroy tokens that the key could still open if it came back.
  EXPECT_EQ(storage::load_accounts(storage::accounts_file_path(data)).value(), before);
}

}  // namespace
}  // namespace velmora::testing
