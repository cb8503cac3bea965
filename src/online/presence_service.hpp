// The presence service client: one worker thread tells the maker's presence
// service that this installation runs, whether the player is in the game,
// and the player's name; the window's close request removes the entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "online/channel.hpp"
#include "online/presence_setup.hpp"
#include "util/http.hpp"

namespace velmora::online {

enum class PresenceCommand : std::uint8_t { Update = 0, Stop = 1 };

inline constexpr std::chrono::milliseconds kPresenceConnectTimeout{600};
inline constexpr std::chrono::milliseconds kPresenceRequestTimeout{1200};
inline constexpr std::chrono::milliseconds kPresenceQuietWait{45'000};
inline constexpr std::chrono::milliseconds kPresenceRetryWait{5'000};

// The token travels only where it cannot be read on the way: https, or
// plain http to this machine (the tests' fake service).
bool presence_token_allowed(std::string_view endpoint);

// The presence client's own HTTP settings: its user agent and short
// timeouts, and no following of redirects.
util::HttpClientOptions presence_client_options();

// The update body: {"clientId", "state", "playerName"?} in that order.
std::string presence_update_body(const std::string& client_id, bool in_game,
                                 const std::optional<std::string>& player_name);
// The active account's trimmed username from accounts.json, when any.
std::optional<std::string> presence_player_name(const std::filesystem::path& data_dir);

// What the worker needs besides its channel.
struct PresenceWorker {
  PresenceConfig config;
  std::shared_ptr<util::HttpClient> client;
  std::filesystem::path data_dir;
  std::function<bool()> in_game;
  std::function<bool()> stopping;
};

bool post_presence_update(const PresenceWorker& worker);
void send_presence_delete(const PresenceWorker& worker);

// The wait after a post: 45 s after a success; after a failure 5 s while
// fewer than eight failures came before it in a row, else 45 s.
struct PresenceBackoff {
  int failures = 0;
  std::chrono::milliseconds after(bool success);
};

using PresenceReceive =
    std::function<Channel<PresenceCommand>::Received(std::chrono::milliseconds, PresenceCommand&)>;
// The worker's loop; ends with the delete request.
void run_presence_worker(const PresenceWorker& worker, const PresenceReceive& receive);

// Setup: nothing when the endpoint is missing or unusable.
void init_presence_service(core::AppHandle& app);
void set_presence_in_game(bool in_game);
void notify_presence_worker();
// Close request: stops the worker once and waits for its delete request.
void stop_presence_service();
bool presence_service_running();

}  // namespace velmora::online
