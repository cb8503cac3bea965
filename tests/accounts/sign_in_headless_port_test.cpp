// The sign-in seen from outside: the real program, headless, with a desktop
// opener that plays the browser against the fake identity chain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/minecraft_fakes.hpp"
#include "headless_process.hpp"

namespace fs = std::filesystem;
using namespace velmora::testing;

TEST(SignInHeadless, BrowserRoundTripStoresTheActiveAccount) {
  MinecraftFakes fakes;
  fakes.on_authorize([](const std::string& state) { return "code=the-code&state=" + state; });

  // The process id keeps parallel runs apart, and the removal clears leftovers when an id is
  // reused, so accounts.json can only come from this run.
  const fs::path root = fs::temp_directory_path() / ("velmora-signin-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "home");
  {
    // The browser: follows the authorize address to the local callback.
    std::ofstream opener(root / "bin" / "xdg-open");
    // curl runs in the background so that the opener returns at once instead of waiting for the
    // callback to be answered. -L makes it follow the fake authorize redirect to the local
    // callback.
    opener << "#!/bin/sh\ncurl -s -L -o /dev/null \"$1\" &\n";
  }
  fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);

  // The sandbox bin comes first so its xdg-open is found before a system one, while /usr/bin and
  // /bin still supply curl.
  std::map<std::string, std::optional<std::string>> env = {
      {"PATH", (root / "bin").string() + ":/usr/bin:/bin"},
      {"HOME", (root / "home").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"VELMORA_PROBE_TARGETS", "127.0.0.1:" + std::to_string(fakes.server.port())},
  };
  fakes.point_settings(
      [&](const char* name, std::optional<std::string> value) { env[name] = value; });

  HeadlessProcess p(root, env);
  ASSERT_EQ(p.call(1, "start_microsoft_login"), R"({"id":1,"ok":null})");
  std::string status;
  // Ids 2 to 199 allow 198 polls with 50 ms pauses, about ten seconds, and stay clear of ids 1 and
  // 300. A sign-in still pending then fails the phase check below.
  for (int i = 2; i < 200; ++i) {
    status = p.call(i, "get_microsoft_login_status");
    if (status.find(R"("phase":"pending")") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(status.find(R"("phase":"success")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("message":"Login completed.")"), std::string::npos) << status;
  // The page sees the account without its tokens.
  EXPECT_NE(status.find(R"("access_token":null,"refresh_token":null)"), std::string::npos)
      << status;
  EXPECT_EQ(status.find(fakes.mc_token), std::string::npos);

  auto active = p.call(300, "get_active_account");
  EXPECT_NE(active.find(fakes.profile_id), std::string::npos) << active;
  EXPECT_EQ(p.wait_exit(), 0);

  std::ifstream f(root / "data" / "com.velmora.client" / "accounts" / "accounts.json");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string stored = ss.str();
  // The stored file has a space after the colon, unlike the compact replies above, so the pattern
  // must have it too.
  EXPECT_NE(stored.find(R"("active": ")" + fakes.profile_id + "\""), std::string::npos) << stored;
  EXPECT_EQ(stored.find(fakes.mc_token), std::string::npos) << "tokens are sealed at rest";
  EXPECT_EQ(stored.find(fakes.ms_refresh_token), std::string::npos);
  fs::remove_all(root);
}
