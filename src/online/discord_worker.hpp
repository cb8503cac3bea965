// The Discord worker that owns the IPC connection and keeps the last
// activity, its queue, the join thread that turns a Discord join request into
// a launch, and the front end's view of rich presence.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "online/channel.hpp"
#include "online/discord_rpc.hpp"
#include "online/presence_activity.hpp"

namespace velmora::online {

// A message for the worker: an activity to show, or none to clear it.
using DiscordMessage = std::optional<PresenceActivity>;

extern std::atomic<bool> DISCORD_RPC_CONFIGURED;

void set_discord_activity_sender(ChannelPtr<DiscordMessage> sender);
// Sends when the worker runs; dropped otherwise.
void send_discord_message(DiscordMessage message);
bool discord_worker_running();

// While the game is running: the activity of the stored launch status again
// (new player counts, a joined server).
void resend_running_activity();

// VELMORA_DISCORD_CLIENT_ID when set and not blank (used as given), else the
// build's id; empty: rich presence is not configured.
std::string discord_client_id_setting();

// How the worker waits for its next message: the wait it asks for (the
// re-send interval) and what arrived. Tests script it.
using DiscordReceive =
    std::function<Channel<DiscordMessage>::Received(std::chrono::milliseconds, DiscordMessage&)>;
inline constexpr std::chrono::milliseconds kDiscordResendInterval{15'000};

void run_discord_worker(std::string client_id, const DiscordReceive& receive,
                        const DiscordRuntime& runtime = default_discord_runtime());
void discord_rpc_thread(std::string client_id, ChannelPtr<DiscordMessage> receiver);

// host, or host:port with a port of 1..65535; a host of letters, digits, "-",
// "." and "_" (or an IPv6 literal in brackets), at most 253 characters.
std::expected<void, std::string> validate_join_server(std::string_view server);

// One join request: the profile made active when named, then a launch into
// the server. Refused (with a line on standard error) while rich presence is
// off or does not share the server, or when the server is not a plain address.
void handle_discord_join(core::AppHandle& app, const DiscordJoinRequest& request);
void discord_join_thread(core::AppHandle& app, ChannelPtr<DiscordJoinRequest> receiver);

// Setup: the join queue and thread, and, with a client id, the worker.
void start_discord_services(core::AppHandle& app);
// Exit: the queues close so that both threads end.
void stop_discord_services();

// {"enabled","configured","connected","notify_when_unavailable"}.
std::string discord_rpc_status_json();
void cmd_get_discord_rpc_status(core::CommandCall& call);

}  // namespace velmora::online
