/*
 * Runs the skin and cape commands against two local HTTP servers, one standing in for the
 * Microsoft, Xbox and Minecraft services and one for the launcher's own capes service. A command
 * goes through its checks, renews an expiring session, sends its change and answers with a profile
 * merged from both servers. Tests therefore look at three things: the answer text, the requests
 * the servers recorded and the account file on disk. The canned answers are shared, so one
 * expected profile serves many commands. Connectivity comes from a cached probe, which has to be
 * reset whenever its target changes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/skin_commands.hpp"
#include "accounts/skins.hpp"
#include "accounts/token_vault.hpp"
#include "core/network.hpp"
#include "fakes/fake_server.hpp"
#include "platform/platform.hpp"
#include "storage/accounts.hpp"
#include "storage/paths.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"
#include "util/text.hpp"

namespace velmora::accounts {
namespace {

namespace fs = std::filesystem;
using testing::call_handler;
using testing::FakeResponse;
using testing::FakeServer;
using testing::RecordedRequest;

// Only the eight signature bytes are real PNG data; the rest is filler. It passes as a skin
// because uploads and downloads are checked by signature and not decoded as images.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-and-the-rest";

// A token whose payload holds only "exp", `seconds_left` from now.
std::string token_expiring_in(long long seconds_left, std::string_view tag = "t") {
  // Wall-clock time is needed here, because the expiry in a token is counted in seconds since
  // 1970.
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // Three parts joined by dots, as in a JWT. With 100 seconds left the payload is {"exp":now+100}.
  // The tag in the last part keeps two tokens with the same expiry distinguishable.
  return "eyJhbGciOiJub25lIn0." +
         util::base64url_encode("{\"exp\":" + std::to_string(now + seconds_left) + "}") + "." +
         std::string(tag);
}

// Mixes the forms the reader has to cope with: the active skin is second in the list, states
// differ in case ("Active", "ACTIVE"), the variant is in capitals, and the second cape has no
// alias.
const char* const kProfileAnswer =
    R"({"id":"uuid-1","name":"Steve",)"
    R"("skins":[{"id":"s0","state":"INACTIVE","url":"http://tex/s0","variant":"CLASSIC"},)"
    R"({"id":"s1","state":"Active","url":"http://tex/s1","variant":"SLIM"}],)"
    R"("capes":[{"id":"c0","state":"INACTIVE","url":"http://tex/c0","alias":"Migrator"},)"
    R"({"id":"c1","state":"ACTIVE","url":"http://tex/c1"}]})";

// The profile expected from kProfileAnswer and kCapesAnswer together. States keep the spelling
// they were sent with, the variant is lower-cased to "slim", and the cape without an alias is
// called "UNNAMED". Tests compare it as text, so the key order counts too.
const char* const kProfileJson =
    R"({"id":"uuid-1","username":"Steve",)"
    R"("skin":{"id":"s1","state":"Active","url":"http://tex/s1","variant":"slim"},)"
    R"("activeCape":{"id":"c1","state":"ACTIVE","url":"http://tex/c1","alias":"UNNAMED"},)"
    R"("capes":[{"id":"c0","state":"INACTIVE","url":"http://tex/c0","alias":"Migrator"},)"
    R"({"id":"c1","state":"ACTIVE","url":"http://tex/c1","alias":"UNNAMED"}],)"
    R"("activeVelmoraCape":{"id":"aurora","name":"Aurora","textureUrl":"http://tex/aurora",)"
    R"("previewHex":"#88ccff","tags":["animated","rare"]},)"
    R"("velmoraCapes":[{"id":"aurora","name":"Aurora","textureUrl":"http://tex/aurora",)"
    R"("previewHex":"#88ccff","tags":["animated","rare"]},)"
    R"({"id":"ember","name":"ember","textureUrl":"http://tex/ember","previewHex":null,"tags":[]}]})";

// Each entry tests one rule. Names and tags are trimmed, and the tags 3 and "" are dropped. The
// second cape uses the other key names, and its blank alias makes the id its name. The cape with
// an empty id is left out. " AURORA " still selects "aurora", so the match ignores case and outer
// blanks.
const char* const kCapesAnswer =
    R"({"capes":[{"id":"aurora","name":" Aurora ","textureUrl":"http://tex/aurora",)"
    R"("previewHex":"#88ccff","tags":[" animated ",3,"","rare"]},)"
    R"({"capeId":"ember","url":"http://tex/ember","alias":"  "},)"
    R"({"id":"","textureUrl":"http://tex/blank"}],"activeCapeId":" AURORA "})";

// Every test starts online, with both profile reads answered and no account stored. Tests add an
// account with store_account and replace single answers with on().
class AccountsSkins : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The four identity and game services share one server, so a session refresh and the skin
    // request after it appear in one list in the order they were sent.
    set_env("VELMORA_MINECRAFT_SERVICES_URL", services_.url());
    set_env("VELMORA_MICROSOFT_LOGIN_URL", services_.url());
    set_env("VELMORA_XBOX_USER_AUTH_URL", services_.url());
    set_env("VELMORA_XSTS_URL", services_.url());
    set_env("VELMORA_MICROSOFT_CLIENT_ID", "00000000-0000-0000-0000-000000000001");
    set_env("VELMORA_CAPES_URL", capes_.url() + "/api/velmora//");
    go_online();
    data_ = platform::data_dir();
    fs::create_directories(data_ / "accounts");
    app_ = std::make_unique<testing::TestApp>(data_);
    services_.on("GET", "/minecraft/profile", FakeResponse::json(kProfileAnswer));
    capes_.on("GET", "/api/velmora/account/capes", FakeResponse::json(kCapesAnswer));
  }
  void TearDown() override {
    platform::set_opener_for_tests(nullptr);
    core::reset_probe_cache_for_tests();
    SandboxTest::TearDown();
  }

  // Any open port passes the probe, so the fake services server doubles as its target. go_offline
  // uses a port nobody listens on. Both drop the cached result, without which the switch would go
  // unnoticed.
  void go_online() {
    set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(services_.port()));
    core::reset_probe_cache_for_tests();
  }
  void go_offline() {
    set_env("VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(testing::closed_local_port()));
    core::reset_probe_cache_for_tests();
  }

  // Replaces all stored accounts with this one and makes it active. The ASSERTs only leave this
  // helper, not the calling test. The last of them confirms that the raw file does not contain the
  // access token.
  void store_account(std::string token, std::optional<std::string> refresh = std::nullopt) {
    // Written the way the launcher stores accounts: tokens sealed.
    auto saved = update_account_store(
        data_, [&](storage::Accounts& store) -> std::expected<bool, std::string> {
          store.accounts = {{"uuid-1", "Steve", token, refresh}};
          store.active = "uuid-1";
          return true;
        });
    ASSERT_TRUE(saved.has_value()) << saved.error();
    ASSERT_EQ(velmora::testing::read_all(accounts_file()).find(token), std::string::npos);
  }
  fs::path accounts_file() const { return storage::accounts_file_path(data_); }

  testing::CallOutcome call(core::CommandHandler handler, const std::string& name,
                            std::string_view args = "{}") {
    return call_handler(*app_, handler, name, args);
  }

  // Requests of both fakes, as "METHOD path".
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto* server : {&services_, &capes_}) {
      for (const auto& r : server->requests()) out.push_back(r.method + " " + r.path);
    }
    return out;
  }
  void clear_requests() {
    services_.clear_requests();
    capes_.clear_requests();
  }

  // The servers are declared before the app, so they are destroyed after it.
  FakeServer services_;
  FakeServer capes_;
  fs::path data_;
  std::unique_ptr<testing::TestApp> app_;
  // An hour is well beyond the 300-second margin at which a session is renewed, so tests using
  // this token see no refresh requests.
  const std::string fresh_token_ = token_expiring_in(3600, "fresh");
};

// ---- profile reading --------------------------------------------------------------------

TEST_F(AccountsSkins, ProfileCommandAnswersTheMergedProfileInCamelCase) {
  store_account(fresh_token_);
  auto out = call(&cmd_get_active_account_skin_profile, "get_active_account_skin_profile");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, kProfileJson);

  const auto profile_requests = services_.requests();
  // A single request to this server also means that no token refresh took place.
  ASSERT_EQ(profile_requests.size(), 1u);
  EXPECT_EQ(profile_requests[0].method, "GET");
  EXPECT_EQ(profile_requests[0].header("Authorization"), "Bearer " + fresh_token_);
  const auto cape_requests = capes_.requests();
  ASSERT_EQ(cape_requests.size(), 1u);
  // The trailing slashes of the capes base never give a double slash.
  EXPECT_EQ(cape_requests[0].path, "/api/velmora/account/capes");
  EXPECT_EQ(cape_requests[0].header("Authorization"), "Bearer " + fresh_token_);
}

TEST_F(AccountsSkins, ProfileCommandWithoutAccountIsNullEvenOffline) {
  // Without an account there is nothing to load, so the answer is null before connectivity
  // matters. Once an account is stored, the same call is refused as offline. The commands that
  // change something check in the other order.
  go_offline();
  auto out = call(&cmd_get_active_account_skin_profile, "get_active_account_skin_profile");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");

  store_account(fresh_token_);
  out = call(&cmd_get_active_account_skin_profile, "get_active_account_skin_profile");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, core::offline_action_message("load the current skin"));
  EXPECT_TRUE(seen().empty());
}

TEST_F(AccountsSkins, MinecraftProfileAnswersAreReadAsTheServiceSentThem) {
  struct Case {
    const char* name;
    const char* answer;
    const char* expected;  // skin|activeCape|capes as JSON, or the error text
  };
  // The variant "slim " is not trimmed when read, so it falls back to "classic". If no skin is
  // active the first one is taken, and when that has no url the result is none rather than the
  // second skin. Capes without a url are dropped before the active one is chosen, so "a" wins over
  // "x" and "b".
  const std::vector<Case> cases = {
      {"no active skin: the first",
       R"({"id":"i","name":"n","skins":[{"id":"a","url":"u","variant":"slim "},{"id":"b","url":"v","state":"x"}]})",
       R"({"id":"a","state":"UNKNOWN","url":"u","variant":"classic"}|null|[])"},
      {"first without url: none",
       R"({"id":"i","name":"n","skins":[{"id":"a"},{"id":"b","url":"v"}]})", "null|null|[]"},
      {"two active capes, one without url",
       R"({"id":"i","name":"n","capes":[{"id":"x","state":"active"},{"id":"a","url":"u","state":"Active","alias":"A"},{"id":"b","url":"v","state":"ACTIVE"}]})",
       R"(null|{"id":"a","state":"Active","url":"u","alias":"A"}|[{"id":"a","state":"Active","url":"u","alias":"A"},{"id":"b","state":"ACTIVE","url":"v","alias":"UNNAMED"}])"},
      {"no active cape: none", R"({"id":"i","name":"n","capes":[{"id":"a","url":"u"}],"skins":[]})",
       R"(null|null|[{"id":"a","state":"UNKNOWN","url":"u","alias":"UNNAMED"}])"},
      {"id not a string", R"({"id":5,"name":"n"})",
       "The skin profile response did not include an account id."},
      {"no name", R"({"id":"i"})", "The skin profile response did not include a username."},
      {"array", R"([{"id":"i","name":"n"}])",
       "The skin profile response did not include an account id."},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.answer);
    ASSERT_TRUE(value.has_value()) << c.name;
    auto profile = parse_minecraft_profile(*value);
    std::string got;
    if (!profile) {
      got = profile.error();
    } else {
      // The profile is written and parsed again to pick out three members, so the cases need not
      // spell out the whole profile.
      auto j = json::parse(to_json(*profile));
      got = json::to_string(*j->find("skin")) + "|" + json::to_string(*j->find("activeCape")) +
            "|" + json::to_string(*j->find("capes"));
      // Reading the Minecraft answer never supplies launcher capes; add_launcher_capes does that
      // in a separate step.
      EXPECT_EQ(json::to_string(*j->find("velmoraCapes")), "[]") << c.name;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(AccountsSkins, LauncherCapeAnswersPickCapesAndTheActiveOne) {
  struct Case {
    const char* name;
    const char* answer;
    const char* expected;  // activeVelmoraCape|velmoraCapes
  };
  // What decides is whether a key is present, not whether its value is usable. "capes":5 hides
  // ownedCapes, a blank id hides capeId, a name of the wrong type hides the alias, and
  // activeCapeId 1 hides active_cape_id. Only an unusable activeCape object falls back to the id.
  // A usable one is accepted even when it is not in the list.
  const std::vector<Case> cases = {
      {"capes not an array blocks ownedCapes", R"({"capes":5,"ownedCapes":[{"id":"a","url":"u"}]})",
       "null|[]"},
      {"ownedCapes when capes is absent", R"({"ownedCapes":[{"id":"a","url":"u"}]})",
       R"(null|[{"id":"a","name":"a","textureUrl":"u","previewHex":null,"tags":[]}])"},
      {"capeId, url and blank alias", R"({"capes":[{"capeId":"  c1  ","url":"u","alias":" "}]})",
       R"(null|[{"id":"c1","name":"c1","textureUrl":"u","previewHex":null,"tags":[]}])"},
      {"name of another type: the id",
       R"({"capes":[{"id":"c1","url":"u","name":3,"alias":"Nice"}]})",
       R"(null|[{"id":"c1","name":"c1","textureUrl":"u","previewHex":null,"tags":[]}])"},
      {"id present but blank: capeId ignored", R"({"capes":[{"id":" ","capeId":"c","url":"u"}]})",
       "null|[]"},
      {"activeCapeId number beats active_cape_id",
       R"({"capes":[{"id":"a","url":"u"}],"activeCapeId":1,"active_cape_id":"a"})",
       R"(null|[{"id":"a","name":"a","textureUrl":"u","previewHex":null,"tags":[]}])"},
      {"active_cape_id when activeCapeId is absent",
       R"({"capes":[{"id":"a","url":"u"}],"active_cape_id":"A"})",
       R"({"id":"a","name":"a","textureUrl":"u","previewHex":null,"tags":[]}|[{"id":"a","name":"a","textureUrl":"u","previewHex":null,"tags":[]}])"},
      {"broken activeCape falls back to the id",
       R"({"capes":[{"id":"a","url":"u"}],"activeCape":{"id":"z"},"activeCapeId":"a"})",
       R"({"id":"a","name":"a","textureUrl":"u","previewHex":null,"tags":[]}|[{"id":"a","name":"a","textureUrl":"u","previewHex":null,"tags":[]}])"},
      {"activeCape need not be owned",
       R"({"capes":[],"activeCape":{"id":"z","textureUrl":"t","previewHex":"  "}})",
       R"({"id":"z","name":"z","textureUrl":"t","previewHex":null,"tags":[]}|[])"},
      {"empty object", "{}", "null|[]"},
      {"array", R"([{"id":"a","url":"u"}])", "null|[]"},
      {"empty body", "", "null|[]"},
  };
  storage::Account account{"uuid-1", "Steve", fresh_token_, std::nullopt};
  for (const auto& c : cases) {
    capes_.on("GET", "/api/velmora/account/capes", FakeResponse::json(c.answer));
    SkinProfile start;
    start.id = "i";
    start.username = "n";
    // An old cape is put in first. Each expected list lacks it, so even an empty or odd answer
    // must replace the previous capes instead of adding to them.
    start.velmora_capes.push_back({"old", "old", "t", std::nullopt, {}});
    auto profile = add_launcher_capes(*core::shared_http_client(), account, start);
    auto j = json::parse(to_json(profile));
    EXPECT_EQ(json::to_string(*j->find("activeVelmoraCape")) + "|" +
                  json::to_string(*j->find("velmoraCapes")),
              c.expected)
        << c.name;
  }
}

TEST_F(AccountsSkins, ServiceErrorsBecomeTheirTexts) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string expected;
  };
  // The connection ends after five bytes of the body, so the status line arrives but the JSON
  // never does.
  FakeResponse cut = FakeResponse::json(R"({"id":"i","name":"n"})");
  cut.cut_after = 5;
  // The texts are tried in turn: errorMessage, error or details, then the trimmed body, then a
  // sentence with the status. A value that is not a string is passed over, so 5 leads to " Bad
  // skin ", trimmed. A blank errorMessage, however, ends the search and the whole body is shown,
  // although "error" has a text.
  const std::vector<Case> cases = {
      {"blank errorMessage", FakeResponse::json(R"( {"errorMessage":" ","error":"Bad"} )", 400),
       R"({"errorMessage":" ","error":"Bad"})"},
      {"errorMessage not a string",
       FakeResponse::json(R"({"errorMessage":5,"error":" Bad skin "})", 400), "Bad skin"},
      {"details", FakeResponse::json(R"({"details":"Too many"})", 429), "Too many"},
      {"plain body", FakeResponse::text("  Service down \n", 503), "Service down"},
      {"empty body", FakeResponse::text("", 500), "load the thing failed with HTTP 500."},
      {"success that is not JSON", FakeResponse::text("<html>", 200),
       "Could not parse the load the thing response: expected value at line 1 column 1"},
      {"body cut short", cut, "Could not read the load the thing response: "},
  };
  for (const auto& c : cases) {
    services_.on("GET", "/thing", c.answer);
    util::HttpRequest request;
    request.url = services_.url() + "/thing";
    auto result = read_api_response(*core::shared_http_client(), request, "load the thing");
    ASSERT_FALSE(result.has_value()) << c.name;
    // Only the start is compared, because transport errors go on with details from the HTTP
    // library.
    EXPECT_TRUE(result.error().starts_with(c.expected)) << c.name << ": " << result.error();
  }
  util::HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(testing::closed_local_port()) + "/x";
  auto result = read_api_response(*core::shared_http_client(), refused, "load the thing");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Could not load the thing: error sending request for url"))
      << result.error();

  // A successful answer with a blank body is a JSON null and not a parse error. Callers use this
  // to tell that a change was accepted without a profile being sent back.
  services_.on("GET", "/thing", FakeResponse::text(" \n", 204));
  auto empty =
      read_api_response(*core::shared_http_client(), {.url = services_.url() + "/thing"}, "x");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_null());
}

TEST_F(AccountsSkins, FailedProfileFetchStillAnswersWithLauncherCapes) {
  // One failing service must not cost the user the other's data. The id and name then come from
  // the stored account, the skin stays empty, and the launcher capes are still requested.
  services_.on("GET", "/minecraft/profile", FakeResponse::text("", 500));
  storage::Account account{"uuid-1", "Steve", fresh_token_, std::nullopt};
  ::testing::internal::CaptureStderr();
  auto profile = fetch_skin_profile(*core::shared_http_client(), account);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Could not load the current Minecraft skin profile for Steve: load the current skin "
            "profile failed with HTTP 500.\n");
  EXPECT_EQ(profile.id, "uuid-1");
  EXPECT_EQ(profile.username, "Steve");
  EXPECT_FALSE(profile.skin.has_value());
  EXPECT_TRUE(profile.capes.empty());
  ASSERT_EQ(profile.velmora_capes.size(), 2u);
  // The message goes to stderr, where the access token must not appear.
  EXPECT_EQ(err.find(fresh_token_), std::string::npos);

  capes_.on("GET", "/api/velmora/account/capes", FakeResponse::json(R"({"error":"nope"})", 401));
  ::testing::internal::CaptureStderr();
  profile = fetch_skin_profile(*core::shared_http_client(), account);
  // The Minecraft profile still fails, so its message is printed again first. Skipping err.size()
  // characters leaves only the new message about the capes.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().substr(err.size()),
            "Could not load Velmora Client capes for Steve: nope\n");
  EXPECT_TRUE(profile.velmora_capes.empty());
}

TEST_F(AccountsSkins, WithoutCapesServiceNoCapesRequestIsMade) {
  // Without a configured address the base is empty and the step is skipped without a message. The
  // request list shows that only the Minecraft profile was asked for.
  set_env("VELMORA_CAPES_URL", std::nullopt);
  EXPECT_EQ(capes_api_base(), "");
  storage::Account account{"uuid-1", "Steve", fresh_token_, std::nullopt};
  auto profile = fetch_skin_profile(*core::shared_http_client(), account);
  EXPECT_EQ(profile.username, "Steve");
  EXPECT_TRUE(profile.velmora_capes.empty());
  EXPECT_EQ(seen(), std::vector<std::string>{"GET /minecraft/profile"});
}

// ---- skin changes -----------------------------------------------------------------------

TEST_F(AccountsSkins, SkinModelChangePostsUrlAndNormalisedModel) {
  store_account(fresh_token_);
  services_.on("POST", "/minecraft/profile/skins", FakeResponse::json(kProfileAnswer));
  // Outer blanks are removed from both values and the model is lower-cased, so " Slim " is sent as
  // "slim".
  auto out = call(&cmd_set_active_account_skin_from_url, "set_active_account_skin_from_url",
                  R"({"url":"  http://tex/s1 ","variant":" Slim "})");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, kProfileJson);
  const auto requests = services_.requests();
  // The service answers the change with the new profile, so that answer is used directly. A second
  // request here would mean the profile was loaded again for nothing.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"url":"http://tex/s1","variant":"slim"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + fresh_token_);
}

TEST_F(AccountsSkins, ChecksRunInOrderAndSendNothingOnRefusal) {
  struct Case {
    const char* name;
    bool account;
    bool online;
    core::CommandHandler handler;
    const char* command;
    std::string args;
    std::string expected;
  };
  // The cases fix the order of the checks: arguments are read first, then connectivity, then the
  // account, and only then the values. "offline first" has no account, no file name and a bad
  // model, yet reports being offline. A blank cape id without an account reports the missing
  // account, and with one but offline it reports the connection.
  const std::vector<Case> cases = {
      {"missing key", true, true, &cmd_set_active_account_skin_from_url,
       "set_active_account_skin_from_url", R"({"url":"u"})",
       "invalid args `variant` for command `set_active_account_skin_from_url`"},
      {"offline first", false, false, &cmd_upload_active_account_skin, "upload_active_account_skin",
       R"({"fileName":"","variant":"bad","skinDataBase64":""})",
       core::offline_action_message("change your Minecraft skin")},
      {"account before model", false, true, &cmd_set_active_account_skin_from_url,
       "set_active_account_skin_from_url", R"({"url":"u","variant":"wide"})",
       "No active account found."},
      {"account before cape id", false, true, &cmd_set_active_account_velmora_cape,
       "set_active_account_velmora_cape", R"({"capeId":" "})", "No active account found."},
      {"bad model", true, true, &cmd_set_active_account_skin_from_url,
       "set_active_account_skin_from_url", R"({"url":"u","variant":"wide"})",
       "Skin model must be either classic or slim."},
      {"blank url", true, true, &cmd_set_active_account_skin_from_url,
       "set_active_account_skin_from_url", R"({"url":" \t","variant":"classic"})",
       "No active skin texture is available to update."},
      {"line break in base64", true, true, &cmd_upload_active_account_skin,
       "upload_active_account_skin",
       R"({"fileName":"a.png","variant":"classic","skinDataBase64":"iVBORw0K\nGgo="})",
       "Could not read the uploaded skin file."},
      {"seven signature bytes", true, true, &cmd_upload_active_account_skin,
       "upload_active_account_skin",
       R"({"fileName":"a.png","variant":"classic","skinDataBase64":")" +
           util::base64_encode(kPng.substr(0, 7)) + R"("})",
       "Skin uploads must be PNG files."},
      {"jpeg", true, true, &cmd_upload_active_account_skin, "upload_active_account_skin",
       R"({"fileName":"a.png","variant":"classic","skinDataBase64":")" +
           util::base64_encode(std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10)) + R"("})",
       "Skin uploads must be PNG files."},
      {"blank launcher cape", true, true, &cmd_set_active_account_velmora_cape,
       "set_active_account_velmora_cape", R"({"capeId":"  "})",
       "Choose one of your Velmora Client capes before applying it."},
      {"blank Minecraft cape", true, true, &cmd_set_active_account_cape, "set_active_account_cape",
       R"({"capeId":"  "})", "Choose one of the owned capes before applying it."},
      {"blank Minecraft cape offline", true, false, &cmd_set_active_account_cape,
       "set_active_account_cape", R"({"capeId":"  "})",
       core::offline_action_message("change your Minecraft cape")},
      {"reset offline", true, false, &cmd_reset_active_account_skin, "reset_active_account_skin",
       "{}", core::offline_action_message("reset your Minecraft skin")},
      {"hide cape offline", true, false, &cmd_hide_active_account_cape, "hide_active_account_cape",
       "{}", core::offline_action_message("hide your Minecraft cape")},
      {"hide launcher cape offline", true, false, &cmd_hide_active_account_velmora_cape,
       "hide_active_account_velmora_cape", "{}",
       core::offline_action_message("hide your Velmora Client cape")},
      {"launcher cape offline", true, false, &cmd_set_active_account_velmora_cape,
       "set_active_account_velmora_cape", R"({"capeId":"a"})",
       core::offline_action_message("change your Velmora Client cape")},
      {"skin model offline", true, false, &cmd_set_active_account_skin_from_url,
       "set_active_account_skin_from_url", R"({"url":"u","variant":"slim"})",
       core::offline_action_message("change your Minecraft skin model")},
  };
  for (const auto& c : cases) {
    // Every round starts from a known store, since the previous one may have left an account. The
    // file is read before the command so that any change to it shows up afterwards.
    fs::remove(accounts_file());
    if (c.account) store_account(fresh_token_);
    const std::string before = velmora::testing::read_all(accounts_file());
    if (c.online)
      go_online();
    else
      go_offline();
    // Cleared last, so that nothing from preparing the round can be taken for a request of the
    // command.
    clear_requests();
    auto out = call(c.handler, c.command, c.args);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_TRUE(out.text.starts_with(c.expected)) << c.name << ": " << out.text;
    // A refused command may not have sent anything, not even a session refresh, and the store must
    // be byte for byte the same.
    EXPECT_TRUE(seen().empty()) << c.name;
    EXPECT_EQ(velmora::testing::read_all(accounts_file()), before) << c.name;
  }
}

TEST_F(AccountsSkins, UploadSendsVariantAndPngAsMultipart) {
  store_account(fresh_token_);
  services_.on("POST", "/minecraft/profile/skins", FakeResponse::json(kProfileAnswer));
  // A blank file name becomes "skin.png", and other names only lose their outer blanks.
  for (const auto& [file_name, sent_name] : std::vector<std::pair<std::string, std::string>>{
           {"  ", "skin.png"}, {" my skin.png ", "my skin.png"}}) {
    clear_requests();
    // The \n stands in a raw string, so it is a JSON escape that arrives as a line break at the
    // end of the data. Blanks and breaks around the base64 text are trimmed, whereas one in the
    // middle is refused, as the "line break in base64" case shows.
    const std::string args = R"({"fileName":")" + file_name +
                             R"(","variant":"CLASSIC","skinDataBase64":" )" +
                             util::base64_encode(kPng) + R"(\n"})";
    auto out = call(&cmd_upload_active_account_skin, "upload_active_account_skin", args);
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, kProfileJson);
    const auto requests = services_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + fresh_token_);
    EXPECT_TRUE(requests[0].header("Content-Type")->starts_with("multipart/form-data"))
        << sent_name;
    ASSERT_EQ(requests[0].parts.size(), 2u);
    // The service reads the variant before the file.
    const auto& variant = requests[0].parts[0];
    const auto& file = requests[0].parts[1];
    EXPECT_EQ(variant.name, "variant");
    EXPECT_EQ(variant.content, "classic");
    EXPECT_EQ(variant.filename, "");
    EXPECT_EQ(file.name, "file");
    EXPECT_EQ(file.filename, sent_name);
    EXPECT_EQ(file.content_type, "image/png");
    // The file must arrive as the decoded bytes, including the line breaks inside the PNG
    // signature, and not as base64 text.
    EXPECT_EQ(file.content, kPng);
  }
}

TEST_F(AccountsSkins, EmptyChangeAnswerReloadsTheWholeProfile) {
  store_account(fresh_token_);
  // With 204 there is no profile to read, so the command has to load one from both services. This
  // is why the expected list below goes on with two GET requests after the DELETE.
  services_.on("DELETE", "/minecraft/profile/skins/active", FakeResponse::text("", 204));
  auto out = call(&cmd_reset_active_account_skin, "reset_active_account_skin");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, kProfileJson);
  EXPECT_EQ(seen(),
            (std::vector<std::string>{"DELETE /minecraft/profile/skins/active",
                                      "GET /minecraft/profile", "GET /api/velmora/account/capes"}));
  EXPECT_TRUE(services_.requests()[0].body.empty());

  // A change whose answer is no profile fails although the service took it.
  services_.on("DELETE", "/minecraft/profile/skins/active", FakeResponse::json(R"({"name":"x"})"));
  out = call(&cmd_reset_active_account_skin, "reset_active_account_skin");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "The skin profile response did not include an account id.");

  // The text sent by the service is passed on unchanged, without the action or the status code.
  services_.on("DELETE", "/minecraft/profile/skins/active",
               FakeResponse::json(R"({"errorMessage":"Not allowed"})", 403));
  out = call(&cmd_reset_active_account_skin, "reset_active_account_skin");
  EXPECT_EQ(out.text, "Not allowed");
}

// ---- capes --------------------------------------------------------------------------------

TEST_F(AccountsSkins, MinecraftCapeCommandsPutAndDeleteTheActiveCape) {
  store_account(fresh_token_);
  // Both changes answer with a full profile, so each command needs just one request to this
  // server.
  services_.on("PUT", "/minecraft/profile/capes/active", FakeResponse::json(kProfileAnswer));
  services_.on("DELETE", "/minecraft/profile/capes/active", FakeResponse::json(kProfileAnswer));
  auto out = call(&cmd_set_active_account_cape, "set_active_account_cape", R"({"capeId":"  c1 "})");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, kProfileJson);
  auto requests = services_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, R"({"capeId":"c1"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + fresh_token_);

  // Without clearing, the PUT would still be counted and the single DELETE could not be checked on
  // its own.
  clear_requests();
  out = call(&cmd_hide_active_account_cape, "hide_active_account_cape");
  ASSERT_TRUE(out.ok) << out.text;
  requests = services_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].path, "/minecraft/profile/capes/active");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + fresh_token_);

  // An empty error body leaves only the built-in sentence, made from the action and the status.
  services_.on("PUT", "/minecraft/profile/capes/active", FakeResponse::text("", 400));
  out = call(&cmd_set_active_account_cape, "set_active_account_cape", R"({"capeId":"c9"})");
  EXPECT_EQ(out.text, "set the active cape failed with HTTP 400.");
}

TEST_F(AccountsSkins, LauncherCapeCommandsChangeThenFetchAFreshProfile) {
  store_account(fresh_token_);
  // The capes service's answer to a change is not used as a profile. The PUT is therefore followed
  // by a GET to each server, and the {"ignored":true} body leaves no trace in the result.
  capes_.on("PUT", "/api/velmora/account/capes/active", FakeResponse::json(R"({"ignored":true})"));
  capes_.on("DELETE", "/api/velmora/account/capes/active", FakeResponse::text("", 204));
  auto out = call(&cmd_set_active_account_velmora_cape, "set_active_account_velmora_cape",
                  R"({"capeId":" aurora "})");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, kProfileJson);
  auto cape_requests = capes_.requests();
  ASSERT_EQ(cape_requests.size(), 2u);
  EXPECT_EQ(cape_requests[0].method, "PUT");
  EXPECT_EQ(cape_requests[0].path, "/api/velmora/account/capes/active");
  EXPECT_EQ(cape_requests[0].body, R"({"capeId":"aurora"})");
  EXPECT_EQ(cape_requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(cape_requests[0].header("Authorization"), "Bearer " + fresh_token_);
  EXPECT_EQ(services_.requests().size(), 1u);

  clear_requests();
  out = call(&cmd_hide_active_account_velmora_cape, "hide_active_account_velmora_cape");
  ASSERT_TRUE(out.ok) << out.text;
  // GET /minecraft/profile stands first only because seen() lists that server first. Within the
  // capes server the DELETE does come before the GET, so the profile shows the state after the
  // change.
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET /minecraft/profile",
                                              "DELETE /api/velmora/account/capes/active",
                                              "GET /api/velmora/account/capes"}));

  // When the change fails, the command ends with the service's text and not with a profile.
  capes_.on("PUT", "/api/velmora/account/capes/active",
            FakeResponse::json(R"({"error":"You do not own this cape."})", 403));
  out = call(&cmd_set_active_account_velmora_cape, "set_active_account_velmora_cape",
             R"({"capeId":"x"})");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "You do not own this cape.");
}

// ---- session refresh ----------------------------------------------------------------------

TEST_F(AccountsSkins, ExpiringSessionIsRefreshedBeforeTheSkinRequest) {
  // 100 seconds is inside the 300-second margin, so this token is renewed although it has not
  // expired yet. The new one lasts a day and needs no further refresh.
  const std::string old_token = token_expiring_in(100, "old");
  const std::string new_token = token_expiring_in(86400, "new");
  store_account(old_token, "refresh-1");
  // The answers for the whole chain: Microsoft returns an access token and a new refresh token,
  // the two Xbox steps each return a token, and the last step returns the Minecraft token. If one
  // were missing, the refresh could not reach the skin request.
  services_.on("POST", "/oauth20_token.srf",
               FakeResponse::json(R"({"access_token":"ms-token","refresh_token":"refresh-2"})"));
  services_.on("POST", "/user/authenticate",
               FakeResponse::json(R"({"Token":"xbl","DisplayClaims":{"xui":[{"uhs":"hash"}]}})"));
  services_.on("POST", "/xsts/authorize", FakeResponse::json(R"({"Token":"xsts"})"));
  services_.on("POST", "/authentication/login_with_xbox",
               FakeResponse::json(R"({"access_token":")" + new_token + R"("})"));
  services_.on("PUT", "/minecraft/profile/capes/active", FakeResponse::json(kProfileAnswer));

  auto out = call(&cmd_set_active_account_cape, "set_active_account_cape", R"({"capeId":"c1"})");
  ASSERT_TRUE(out.ok) << out.text;
  const auto requests = services_.requests();
  ASSERT_FALSE(requests.empty());
  // The refresh has to begin before anything else and the cape change has to come last, carrying
  // the new token. Both ends of the list together show that the old token was not tried first.
  EXPECT_EQ(requests.front().path, "/oauth20_token.srf");
  EXPECT_EQ(requests.back().path, "/minecraft/profile/capes/active");
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + new_token);

  auto store = load_account_store(data_);
  ASSERT_TRUE(store.has_value()) << store.error();
  ASSERT_EQ(store->accounts.size(), 1u);
  // Both tokens have to be saved. The service handed out "refresh-2", so keeping "refresh-1" would
  // leave the store with a refresh token that has been replaced.
  EXPECT_EQ(store->accounts[0].access_token, new_token);
  EXPECT_EQ(store->accounts[0].refresh_token, "refresh-2");

  // The profile command refreshes the same way.
  fs::remove(accounts_file());
  // The first command left a fresh token in the store, so the old one is put back to make this
  // command refresh as well.
  store_account(old_token, "refresh-1");
  clear_requests();
  out = call(&cmd_get_active_account_skin_profile, "get_active_account_skin_profile");
  ASSERT_TRUE(out.ok) << out.text;
  // Both servers must get the renewed token, so the refresh has to come before either half of the
  // profile is loaded.
  EXPECT_EQ(services_.requests().back().header("Authorization"), "Bearer " + new_token);
  EXPECT_EQ(capes_.requests().back().header("Authorization"), "Bearer " + new_token);
}

TEST_F(AccountsSkins, RefreshFailureRejectsWithoutTouchingTheStore) {
  // The margin includes its end: 300 seconds left already counts as expiring. Time passing during
  // the test only lowers the number, so the outcome does not depend on how fast it runs.
  store_account(token_expiring_in(300, "old"));  // exactly at the margin, no refresh token
  const std::string before = velmora::testing::read_all(accounts_file());
  for (auto [handler, name, args] :
       std::vector<std::tuple<core::CommandHandler, const char*, const char*>>{
           {&cmd_reset_active_account_skin, "reset_active_account_skin", "{}"},
           {&cmd_get_active_account_skin_profile, "get_active_account_skin_profile", "{}"},
           {&cmd_hide_active_account_velmora_cape, "hide_active_account_velmora_cape", "{}"}}) {
    auto out = call(handler, name, args);
    EXPECT_FALSE(out.ok) << name;
    EXPECT_EQ(
        out.text,
        "Stored session expired. Sign in again once from the launcher to refresh this account.")
        << name;
  }
  // With no refresh token there is nothing to ask the service for, so not one request goes out.
  // The stored account stays as it was, and the user can sign in again over it.
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(velmora::testing::read_all(accounts_file()), before);
}

// ---- skin downloads -----------------------------------------------------------------------

TEST_F(AccountsSkins, DownloadFileNamesAreSafeAndBounded) {
  const std::string letters200(200, 'a');
  const std::string letters150(150, 'b');
  // Each character that is not allowed becomes one dash, counted by character and not by byte: the
  // accented letter, the colon and the emoji are seven bytes but give "---". A missing .png is
  // added and an existing one keeps its case. Names are cut to 120 characters, 116 plus ".png".
  // The double ending is cut away with the rest, since its stem is 154 long.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my skin", "my-skin.png"},
      {"Cool.PNG", "Cool.PNG"},
      {" \t ", "velmora-avatar-skin.png"},
      {"a/b\\c.txt", "a-b-c.txt.png"},
      {"caf\xC3\xA9:\xF0\x9F\x98\x80", "caf---.png"},
      {"..", "...png"},
      {letters200, std::string(116, 'a') + ".png"},
      {letters150 + ".png.png", std::string(116, 'b') + ".png"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(skin_download_file_name(input), expected) << input;
  }
}

TEST_F(AccountsSkins, DownloadSavesPngIntoDownloadsAndRevealsOnlyItsFiles) {
  const fs::path downloads = root() / "Downloads";
  set_env("XDG_DOWNLOAD_DIR", downloads.string());
  services_.on("GET", "/skin.png",
               FakeResponse{.status = 200, .body = kPng, .content_type = "image/png"});
  fs::create_directories(downloads);
  // A file with the target name already exists, so the download has to replace it and not pick
  // another name.
  std::ofstream(downloads / "my-skin.png") << "older file";

  // The blanks around the address are trimmed, and the space in the file name turns into a dash,
  // giving my-skin.png.
  auto out = call(&cmd_export_skin_download_from_url, "export_skin_download_from_url",
                  R"({"fileName":"my skin","url":"  )" + services_.url() + R"(/skin.png "})");
  ASSERT_TRUE(out.ok) << out.text;
  const fs::path saved = downloads / "my-skin.png";
  EXPECT_EQ(out.text, json::quote(saved.string()));
  EXPECT_EQ(velmora::testing::read_all(saved), kPng);
  const auto requests = services_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The address comes from the caller and may point to any host, so the account's token must not
  // be sent along.
  EXPECT_FALSE(requests[0].header("Authorization").has_value());

  std::vector<std::string> opened;
  // The opener refers to a local of this test; TearDown removes it before another test could call
  // it. Returning an empty expected means the target was opened.
  platform::set_opener_for_tests(
      [&](const std::string& target) -> std::expected<void, std::string> {
        opened.push_back(target);
        return {};
      });
  out = call(&cmd_reveal_skin_download, "reveal_skin_download",
             json::to_string(json::Value::object(
                 {{"path", {}, json::Value::string("  " + saved.string() + " ")}})));
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");
  // The opener gets the folder and not the file, so the image itself is not launched.
  EXPECT_EQ(opened, std::vector<std::string>{downloads.string()});

  // Files the launcher did not save, and missing ones, are not shown.
  std::ofstream(downloads / "other.png") << "x";
  for (const fs::path& p : {downloads / "other.png", downloads, downloads / "missing.png"}) {
    out =
        call(&cmd_reveal_skin_download, "reveal_skin_download",
             json::to_string(json::Value::object({{"path", {}, json::Value::string(p.string())}})));
    EXPECT_FALSE(out.ok) << p;
    EXPECT_EQ(out.text, "The downloaded skin file could not be found.") << p;
  }
  // Still the one call from above: a refused path must not reach the opener.
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(AccountsSkins, DownloadRefusalsLeaveNoFile) {
  const fs::path downloads = root() / "Downloads";
  set_env("XDG_DOWNLOAD_DIR", downloads.string());
  // Larger than the limit by the length of kPng, and with a valid signature, so the size is the
  // only reason to refuse it.
  FakeResponse big{.status = 200,
                   .body = kPng + std::string(kSkinDownloadLimit, 'x'),
                   .content_type = "image/png"};
  // The same body without an announced length. The limit must then be enforced on the bytes as
  // they are read, since no header gives the size away.
  FakeResponse big_unannounced = big;
  big_unannounced.no_content_length = true;
  FakeResponse cut{.status = 200, .body = kPng, .content_type = "image/png"};
  cut.cut_after = 4;
  struct Case {
    const char* name;
    std::optional<FakeResponse> answer;
    std::string url;
    std::string expected;
  };
  const std::string base = services_.url();
  // The length is checked before the signature: seven bytes are reported as incomplete although
  // they match a PNG as far as they go. The JPEG text needs its explicit length because it
  // contains a zero byte that would otherwise end it. In the last two cases no answer is
  // registered, since nothing may reach the server.
  const std::vector<Case> cases = {
      {"seven bytes", FakeResponse{.status = 200, .body = kPng.substr(0, 7)}, base + "/s.png",
       "The downloaded skin file was empty or incomplete."},
      {"cut short", cut, base + "/s.png", "The downloaded skin file was empty or incomplete."},
      {"jpeg",
       FakeResponse{.status = 200, .body = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF-data", 16)},
       base + "/s.png", "The downloaded skin file was not a PNG."},
      {"not found", FakeResponse::text("gone", 404), base + "/s.png",
       "Could not download the skin file. HTTP 404"},
      {"too large", big, base + "/s.png", "The downloaded skin file was too large."},
      {"too large, no length", big_unannounced, base + "/s.png",
       "The downloaded skin file was too large."},
      {"file scheme", std::nullopt, "file:///etc/passwd",
       "Could not download the skin file: URL scheme is not allowed"},
      {"nothing listening", std::nullopt,
       "http://127.0.0.1:" + std::to_string(testing::closed_local_port()) + "/s.png",
       "Could not download the skin file: error sending request for url"},
  };
  for (const auto& c : cases) {
    if (c.answer) services_.on("GET", "/s.png", *c.answer);
    clear_requests();
    auto out = call(&cmd_export_skin_download_from_url, "export_skin_download_from_url",
                    R"({"fileName":"skin","url":")" + c.url + R"("})");
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_TRUE(out.text.starts_with(c.expected)) << c.name << ": " << out.text;
    // The whole folder is checked and not just skin.png, so a temporary file left by a failed
    // download would be noticed too.
    EXPECT_TRUE(fs::is_empty(downloads)) << c.name;
    if (!c.answer) {
      EXPECT_TRUE(seen().empty()) << c.name;
    }
  }

  // The base address belongs to a running server, so the refusal can only come from the probe.
  go_offline();
  auto out = call(&cmd_export_skin_download_from_url, "export_skin_download_from_url",
                  R"({"fileName":"skin","url":")" + base + R"(/s.png"})");
  EXPECT_EQ(out.text, core::offline_action_message("download your skin"));
}

TEST_F(AccountsSkins, DownloadWithoutDownloadsFolderUsesDataExports) {
  services_.on("GET", "/skin.png",
               FakeResponse{.status = 200, .body = kPng, .content_type = "image/png"});
  // This test names no downloads folder, so the file goes to "exports" inside the app's data
  // folder. The empty file name is replaced by the default one.
  auto out = call(&cmd_export_skin_download_from_url, "export_skin_download_from_url",
                  R"({"fileName":"","url":")" + services_.url() + R"(/skin.png"})");
  ASSERT_TRUE(out.ok) << out.text;
  const fs::path saved = data_ / "exports" / "velmora-avatar-skin.png";
  EXPECT_EQ(out.text, json::quote(saved.string()));
  EXPECT_EQ(velmora::testing::read_all(saved), kPng);
}

}  // namespace
}  // namespace velmora::accounts
