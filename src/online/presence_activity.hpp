// What Discord shows about the player: the activity record, its JSON form,
// the activity of a launch status and of the launcher itself, and the
// per-game presence state (joined server's player counts, elapsed-time start).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "launch/launch_status.hpp"
#include "util/json.hpp"

namespace velmora::online {

struct PresenceActivity {
  std::string details;
  std::string state;
  std::uint64_t start = 0;
  std::string large_image;
  std::string large_text;
  std::optional<std::string> small_image;
  std::optional<std::string> small_text;
  std::optional<std::string> party_id;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> party_size;
  std::optional<std::string> join_secret;
  bool operator==(const PresenceActivity&) const = default;
};

// The activity object of the set-activity command.
json::Value presence_activity_json(const PresenceActivity& activity);

// Current UNIX time in whole seconds (0 before 1970). Replaceable for tests.
std::uint64_t presence_now_unix();
void set_presence_clock_for_tests(std::function<std::uint64_t()> clock);

PresenceActivity build_presence_activity(const launch::LaunchStatus& status);
PresenceActivity idle_presence_activity();

// "server=...&profile=..." in form encoding; the profile pair only when given.
std::string build_join_secret(std::string_view server, const std::optional<std::string>& profile);
// "server:" + the address with every character outside [A-Za-z0-9-.:_] as "_".
std::string party_id_for(std::string_view address);

struct PlayerCounts {
  bool known = false;
  std::uint32_t online = 0;
  std::uint32_t max = 0;
};
void store_player_counts(PlayerCounts counts);
PlayerCounts player_counts_snapshot();
void clear_player_counts();
// Forgets the elapsed-time start, so the next launch starts its own.
void clear_presence_session_start();

// The joined server's address (the launch's output watcher keeps it).
std::optional<std::string> current_server_address_snapshot();

}  // namespace velmora::online
