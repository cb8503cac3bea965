#include "online/presence_cells.hpp"

#include <gtest/gtest.h>

#include "core/app_handle.hpp"
#include "launch/launch_status.hpp"
#include "launch/output_watcher.hpp"
#include "online/discord_worker.hpp"
#include "online/presence_settings.hpp"
#include "test_app.hpp"

namespace velmora::online {
namespace {

using Received = Channel<DiscordMessage>::Received;

// What the Discord worker's queue holds, drained.
std::vector<DiscordMessage> drain(Channel<DiscordMessage>& queue) {
  std::vector<DiscordMessage> out;
  DiscordMessage m;
  while (queue.receive_for(std::chrono::milliseconds(0), m) == Received::Message) out.push_back(m);
  return out;
}

TEST(PresenceCells, LaunchStatusesAndSettingsSavesReachTheDiscordWorker) {
  testing::TestApp app;  // wires the launch's listeners to rich presence
  launch::set_server_change_listener({});
  auto queue = std::make_shared<Channel<DiscordMessage>>();
  set_discord_activity_sender(queue);
  reset_presence_settings_for_tests();
  auto& cell = app.states().launch->status;

  launch::LaunchStatus s;
  s.phase = "running";
  s.display_name = "1.20.1 Fabric";
  s.log_id = "log-7";
  launch::scan_game_output_line("[12:00:01] [Render thread/INFO]: Connecting to 10.0.0.5, 25566");
  store_player_counts({true, 3, 20});
  ASSERT_TRUE(launch::set_launch_status(cell, s));
  auto sent = drain(*queue);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0]);
  EXPECT_EQ(sent[0]->state, "Playing on 10.0.0.5:25566");
  EXPECT_EQ(sent[0]->party_size, std::make_pair(3u, 20u));

  // The same record again changes nothing and sends nothing.
  ASSERT_TRUE(launch::set_launch_status(cell, s));
  EXPECT_TRUE(drain(*queue).empty());

  // The launch ends: the idle activity, and the next launch starts clean.
  s.phase = "stopped";
  ASSERT_TRUE(launch::set_launch_status(cell, s));
  sent = drain(*queue);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->details, "In the launcher");
  EXPECT_FALSE(current_server_address_snapshot());
  EXPECT_FALSE(player_counts_snapshot().known);

  // Saving the settings: after the launch, the idle activity; rich presence
  // turned off, the clear message.
  storage::LauncherSettings settings;
  refresh_discord_presence(settings);
  settings.discord_rpc_enabled = false;
  refresh_discord_presence(settings);
  sent = drain(*queue);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->details, "In the launcher");
  EXPECT_FALSE(sent[1]);

  // While off, a launch status asks for the clear as well.
  s.phase = "preparing";
  ASSERT_TRUE(launch::set_launch_status(cell, s));
  sent = drain(*queue);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0]);
  reset_presence_settings_for_tests();
}

}  // namespace
}  // namespace velmora::online
