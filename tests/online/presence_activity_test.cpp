/*
 * Turns launch statuses into rich presence activities and checks the texts, images, party, join
 * secret and start time. Besides the status, the result depends on process-wide state: the server
 * address taken from game output, the player counts, the show settings and the session start. The
 * fixture clears these before each test and installs a clock that the test can move. A test then
 * sets the state it needs, builds an activity and compares fields or the whole JSON text.
 */
#include "online/presence_activity.hpp"

#include <gtest/gtest.h>

#include "launch/launch_status.hpp"
#include "launch/output_watcher.hpp"
#include "online/presence_settings.hpp"

namespace velmora::online {
namespace {

class PresenceActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no listener, the address changes made by these tests are not passed on to anything
    // wired up earlier in the process.
    launch::set_server_change_listener({});
    launch::clear_current_server_address();
    clear_player_counts();
    clear_presence_session_start();
    reset_presence_settings_for_tests();
    set_presence_clock_for_tests([this] { return now_; });
  }
  void TearDown() override {
    // The clock function points into this fixture, so it has to be removed before the fixture is
    // gone.
    set_presence_clock_for_tests({});
    launch::clear_current_server_address();
    reset_presence_settings_for_tests();
  }
  static void join(const std::string& host, int port) {
    launch::scan_game_output_line("[12:00:01] [Render thread/INFO]: Connecting to " + host + ", " +
                                  std::to_string(port));
  }
  static void settings(bool show_version, bool show_server) {
    storage::LauncherSettings s;
    s.discord_rpc_show_version = show_version;
    s.discord_rpc_show_server = show_server;
    refresh_discord_presence(s);
  }
  // A complete status from which the tests change one or two fields, so that a different result
  // can be traced to that change.
  static launch::LaunchStatus running() {
    launch::LaunchStatus s;
    s.phase = "running";
    s.display_name = "1.20.1 Fabric";
    s.profile_id = "1.20.1-fabric-0.15.11";
    s.log_id = "log-1";
    return s;
  }
  std::uint64_t now_ = 1700000000;
};

TEST_F(PresenceActivityTest, RunningOnAKnownServerShowsPartySizeAndJoinSecret) {
  join("10.0.0.5", 25566);
  // The counts are marked as known, with 3 of 20 places taken, and appear as the party size
  // [3,20].
  store_player_counts({true, 3, 20});
  auto a = build_presence_activity(running());
  EXPECT_EQ(a.details, "Playing 1.20.1 Fabric");
  EXPECT_EQ(a.state, "Playing on 10.0.0.5:25566");
  EXPECT_EQ(a.party_id, "server:10.0.0.5:25566");
  // Comparing the whole text also fixes the order of the keys and shows that the secret's colon is
  // escaped while the party id keeps it.
  EXPECT_EQ(
      json::to_string(presence_activity_json(a)),
      R"({"details":"Playing 1.20.1 Fabric","state":"Playing on 10.0.0.5:25566",)"
      R"("timestamps":{"start":1700000000},)"
      R"("assets":{"large_image":"minecraft","large_text":"Minecraft","small_image":"icon","small_text":"Velmora Client"},)"
      R"("party":{"id":"server:10.0.0.5:25566","size":[3,20]},)"
      R"("secrets":{"join":"server=10.0.0.5%3A25566&profile=1.20.1-fabric-0.15.11"},"instance":true})");
}

TEST_F(PresenceActivityTest, ShowSettingsHideServerAndName) {
  join("10.0.0.5", 25566);
  store_player_counts({true, 3, 20});
  // The server and the counts are known, but hiding the server has to remove the party and the
  // secret as well, since both contain the address.
  settings(true, false);
  auto hidden = build_presence_activity(running());
  EXPECT_EQ(hidden.state, "In game");
  EXPECT_FALSE(hidden.party_id);
  EXPECT_FALSE(hidden.join_secret);
  EXPECT_EQ(json::to_string(presence_activity_json(hidden)).find("instance"), std::string::npos);
  // The other way round: with the version hidden, the profile's name gives way to plain Minecraft.
  settings(false, true);
  EXPECT_EQ(build_presence_activity(running()).details, "Playing Minecraft");
}

TEST_F(PresenceActivityTest, PhasesGiveTheirTexts) {
  struct Case {
    const char* phase;
    float progress;
    const char* details;
    const char* state;
  };
  // Progress is a fraction shown as a whole percentage: 0.456 is 45.6 and rounds to 46. Values
  // outside 0 to 1 are held at the ends, so 1.7 shows 100 and -0.2 shows 0, and a value that is
  // not a number shows 0 too.
  const std::vector<Case> cases = {
      {"starting", 0, "Starting 1.20.1 Fabric", "Waiting for Minecraft"},
      {"stopping", 0, "Closing 1.20.1 Fabric", "Stopping session"},
      {"downloading", 0.456f, "Installing 1.20.1 Fabric", "Downloading assets - 46%"},
      {"downloading", 1.7f, "Installing 1.20.1 Fabric", "Downloading assets - 100%"},
      {"downloading", -0.2f, "Installing 1.20.1 Fabric", "Downloading assets - 0%"},
      {"downloading", std::numeric_limits<float>::quiet_NaN(), "Installing 1.20.1 Fabric",
       "Downloading assets - 0%"},
      {"preparing", 0, "Preparing 1.20.1 Fabric", "Preparing launch"},
      {"running", 0, "Playing 1.20.1 Fabric", "In game"},
  };
  for (const auto& c : cases) {
    auto s = running();
    s.phase = c.phase;
    s.progress = c.progress;
    // The step text is set in every case but shows only while preparing; the other phases must
    // ignore it.
    s.step = "Preparing launch";
    auto a = build_presence_activity(s);
    EXPECT_EQ(a.details, c.details) << c.phase;
    EXPECT_EQ(a.state, c.state) << c.phase << " " << c.progress;
    EXPECT_FALSE(a.party_id) << c.phase;
  }
  auto blank = running();
  // A name made of spaces counts as no name, so the fallback text is used.
  blank.display_name = "   ";
  EXPECT_EQ(build_presence_activity(blank).details, "Playing Minecraft");
}

TEST_F(PresenceActivityTest, StartingOnAServerHasAPartyButNoSecret) {
  join("10.0.0.5", 25566);
  auto s = running();
  // The party depends on the server alone, but the secret needs the running phase: before that the
  // address is shown and cannot be joined. The images differ as well, with the launcher's icon as
  // the large one and no small one.
  s.phase = "starting";
  auto a = build_presence_activity(s);
  EXPECT_EQ(a.party_id, "server:10.0.0.5:25566");
  EXPECT_FALSE(a.party_size);  // counts unknown
  EXPECT_FALSE(a.join_secret);
  EXPECT_EQ(a.large_image, "icon");
  EXPECT_FALSE(a.small_image);
}

TEST_F(PresenceActivityTest, OddAddressCharactersBecomeUnderscoresInThePartyIdOnly) {
  // The letter é takes two bytes but becomes one underscore, so the replacement works on
  // characters. In the secret below both bytes survive as %C3%A9, and nothing is lost.
  EXPECT_EQ(party_id_for("my server.é:1"), "server:my_server._:1");
  EXPECT_EQ(build_join_secret("my server.é", std::nullopt), "server=my+server.%C3%A9");
}

TEST_F(PresenceActivityTest, OneStartPerLaunchKey) {
  auto first = build_presence_activity(running());
  // The start is kept per launch and not per call. After 100 seconds log-1 still reports its first
  // start, while log-2 begins at 1700000100.
  now_ += 100;
  EXPECT_EQ(build_presence_activity(running()).start, first.start);
  auto other = running();
  other.log_id = "log-2";
  EXPECT_EQ(build_presence_activity(other).start, now_);
  // A status without ids falls back to a shared key. It starts at 1700000105 and still reports
  // that second 5 seconds later.
  launch::LaunchStatus anonymous;
  anonymous.phase = "preparing";
  now_ += 5;
  EXPECT_EQ(build_presence_activity(anonymous).start, now_);
  now_ += 5;
  EXPECT_EQ(build_presence_activity(anonymous).start, now_ - 5);  // key "launcher" kept
}

TEST_F(PresenceActivityTest, SecretWithoutProfileHoldsTheServerAlone) {
  join("play.example.org", 25565);
  auto s = running();
  // Without a profile the secret ends after the server and has no empty profile part.
  s.profile_id.reset();
  EXPECT_EQ(build_presence_activity(s).join_secret, "server=play.example.org%3A25565");
}

}  // namespace
}  // namespace velmora::online
