/*
 * Turns a launch status into the record Discord shows, and that record into JSON.
 * build_presence_activity combines the settings, the joined server's address, the stored player
 * counts and a remembered session start, while the idle form needs only the clock. Clock, counts
 * and session start are process-wide, each behind its own mutex. A build may take the clock's
 * mutex while it holds the session's, so code that needs both must lock in that order.
 */
#include "online/presence_activity.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include "launch/launch_status.hpp"
#include "launch/output_watcher.hpp"
#include "online/presence_settings.hpp"
#include "util/text.hpp"

namespace velmora::online {
namespace {

// Held while a replacement clock runs, so that clock must not call presence_now_unix or the
// setter: the mutex is not recursive.
std::mutex g_clock_mutex;
std::function<std::uint64_t()> g_clock;

std::mutex g_counts_mutex;
PlayerCounts g_counts;

// The start time is kept with the key of the launch it belongs to, so that repeated builds for one
// launch share a start and another key gets its own.
struct SessionStart {
  std::string key;
  std::uint64_t start = 0;
};
std::mutex g_session_mutex;
std::optional<SessionStart> g_session;

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// Fills the first "{}" only, and a pattern without one comes back unchanged. The inserted value is
// not searched again, so a name that itself holds "{}" stays as it is.
std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// Takes progress as a fraction: 0.426 scales to 42.6 and gives 43, while 1.7 is held at 100 and
// -0.2 at 0.
int download_percent(float progress) {
  // Must come first: a NaN would pass both range checks below, and converting it to int is
  // undefined.
  if (!std::isfinite(progress)) return 0;
  double scaled = std::round(static_cast<double>(progress) * 100.0);  // halves away from zero
  if (scaled < 0) return 0;
  if (scaled > 100) return 100;
  return static_cast<int>(scaled);
}

}  // namespace

std::uint64_t presence_now_unix() {
  {
    std::lock_guard lock(g_clock_mutex);
    if (g_clock) return g_clock();
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // A system clock set before 1970 gives a negative count, which the unsigned cast would turn into
  // a huge time.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void set_presence_clock_for_tests(std::function<std::uint64_t()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

// Optional fields that are not set are left out of the object altogether, not written as null.
json::Value presence_activity_json(const PresenceActivity& a) {
  using json::Member;
  using json::Value;
  std::vector<Member> members;
  members.push_back({"details", {}, Value::string(a.details)});
  members.push_back({"state", {}, Value::string(a.state)});
  members.push_back({"timestamps", {}, Value::object({{"start", {}, Value::uinteger(a.start)}})});
  std::vector<Member> assets;
  assets.push_back({"large_image", {}, Value::string(a.large_image)});
  assets.push_back({"large_text", {}, Value::string(a.large_text)});
  if (a.small_image) assets.push_back({"small_image", {}, Value::string(*a.small_image)});
  if (a.small_text) assets.push_back({"small_text", {}, Value::string(*a.small_text)});
  members.push_back({"assets", {}, Value::object(std::move(assets))});
  if (a.party_id) {
    std::vector<Member> party;
    party.push_back({"id", {}, Value::string(*a.party_id)});
    // The size lives inside the party object, so a party_size without a party_id is not written.
    if (a.party_size) {
      party.push_back({"size",
                       {},
                       Value::array({Value::uinteger(a.party_size->first),
                                     Value::uinteger(a.party_size->second)})});
    }
    members.push_back({"party", {}, Value::object(std::move(party))});
  }
  // The join secret and the instance flag go together: neither appears without the other.
  if (a.join_secret) {
    members.push_back(
        {"secrets", {}, Value::object({{"join", {}, Value::string(*a.join_secret)}})});
    members.push_back({"instance", {}, Value::boolean(true)});
  }
  return Value::object(std::move(members));
}

// Form encoding keeps a "&" or "=" inside a value from being read as a separator between pairs.
std::string build_join_secret(std::string_view server, const std::optional<std::string>& profile) {
  std::vector<std::pair<std::string, std::string>> fields{{"server", std::string(server)}};
  if (profile) fields.emplace_back("profile", *profile);
  return util::form_urlencode(fields);
}

// Works byte by byte on the address: "a b:25565" becomes "server:a_b:25565", and a two-byte "é"
// becomes a single "_".
std::string party_id_for(std::string_view address) {
  std::string out = "server:";
  for (std::size_t i = 0; i < address.size();) {
    unsigned char c = static_cast<unsigned char>(address[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == ':' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 1;
    // A sequence cut short at the end may carry i past the size, which the loop's "<" test still
    // ends on. A stray continuation byte counts as one character.
    i += len;
  }
  return out;
}

void store_player_counts(PlayerCounts counts) {
  std::lock_guard lock(g_counts_mutex);
  g_counts = counts;
}

PlayerCounts player_counts_snapshot() {
  std::lock_guard lock(g_counts_mutex);
  return g_counts;
}

void clear_player_counts() {
  std::lock_guard lock(g_counts_mutex);
  // The old numbers stay in place, but build_presence_activity reads them only when known is set.
  g_counts.known = false;
}

void clear_presence_session_start() {
  std::lock_guard lock(g_session_mutex);
  g_session.reset();
}

std::optional<std::string> current_server_address_snapshot() {
  return launch::current_server_address();
}

// The phase picks the texts and pictures, and the server, when shared, adds the party and, in a
// running game, the join secret.
PresenceActivity build_presence_activity(const launch::LaunchStatus& status) {
  const auto settings = presence_settings_snapshot();
  const std::string name = status.display_name && !is_blank(*status.display_name)
                               ? *status.display_name
                               : std::string("Minecraft");
  const bool show_version = settings.discord_rpc_show_version;
  const bool show_server = settings.discord_rpc_show_server;
  // The launch's display name appears only with the version setting on; otherwise the fixed text
  // is used.
  auto details = [&](std::string_view with_name, std::string_view plain) {
    return show_version ? fill(with_name, name) : std::string(plain);
  };

  PresenceActivity a;
  const std::string& phase = status.phase;
  if (phase == "running") {
    a.details = details("Playing {}", "Playing Minecraft");
    auto server = current_server_address_snapshot();
    a.state = server && show_server ? "Playing on " + *server : std::string("In game");
  } else if (phase == "starting") {
    a.details = details("Starting {}", "Starting Minecraft");
    a.state = "Waiting for Minecraft";
  } else if (phase == "stopping") {
    a.details = details("Closing {}", "Closing Minecraft");
    a.state = "Stopping session";
  } else if (phase == "downloading") {
    a.details = details("Installing {}", "Installing Minecraft");
    // A progress of 0.5 reads "Downloading assets - 50%".
    a.state = "Downloading assets - " + std::to_string(download_percent(status.progress)) + "%";
  } else {
    // Also takes any phase not named above, and shows the launch's own step text as the state.
    a.details = details("Preparing {}", "Preparing Minecraft");
    a.state = status.step;
  }

  std::optional<std::string> server;
  // Left empty when the player does not share the server, which keeps the address out of the join
  // secret and the party id as well as the state text.
  if (show_server) server = current_server_address_snapshot();

  if (phase == "running" && server) a.join_secret = build_join_secret(*server, status.profile_id);

  // The key falls back from log id to profile id to a fixed word. A status that gains a log id
  // partway therefore changes key and starts its time anew.
  const std::string key = status.log_id       ? *status.log_id
                          : status.profile_id ? *status.profile_id
                                              : std::string("launcher");
  {
    // The lock spans both the lookup and the store, so two builds for the same key cannot each
    // record a different start.
    std::lock_guard lock(g_session_mutex);
    if (g_session && g_session->key == key) {
      a.start = g_session->start;
    } else {
      a.start = presence_now_unix();
      g_session = SessionStart{key, a.start};
    }
  }

  if (phase == "running") {
    a.large_image = "minecraft";
    a.large_text = "Minecraft";
    a.small_image = "icon";
    a.small_text = "Velmora Client";
  } else {
    a.large_image = "icon";
    a.large_text = "Velmora Client";
  }

  if (server) {
    a.party_id = party_id_for(*server);
    auto counts = player_counts_snapshot();
    // Without known counts the party carries only its id, not a misleading 0 of 0.
    if (counts.known) a.party_size = std::make_pair(counts.online, counts.max);
  }
  return a;
}

PresenceActivity idle_presence_activity() {
  PresenceActivity a;
  a.details = "In the launcher";
  a.state = "Choosing a profile";
  a.large_image = "icon";
  a.large_text = "Velmora Client";
  // Taken anew on each call and not stored as the session start, so the next launch is not
  // affected by it.
  a.start = presence_now_unix();
  return a;
}

}  // namespace velmora::online
