/*
 * Runs the two background loops behind rich presence: one shows the player's activity in Discord,
 * the other starts the game when a join request comes in. start_discord_services creates a channel
 * for each and registers its sending end before the thread starts; activities are posted through
 * send_discord_message, while join requests come from the socket reader. Only the activity loop
 * touches the DiscordConnection, so it needs no lock; g_sender_mutex guards the channel pointers.
 * stop_discord_services closes the channels, which ends both loops once their queues are drained.
 */
#include "online/discord_worker.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/job.hpp"
#include "launch/launch_commands.hpp"
#include "launch/launch_status.hpp"
#include "online/presence_cells.hpp"
#include "online/presence_settings.hpp"
#include "storage/installed_versions.hpp"
#include "util/text.hpp"

#ifndef VELMORA_BUILD_DISCORD_CLIENT_ID
#define VELMORA_BUILD_DISCORD_CLIENT_ID ""
#endif

namespace velmora::online {

// Set at start-up from whether a client id exists; it says nothing about a live connection.
std::atomic<bool> DISCORD_RPC_CONFIGURED{false};

namespace {

std::mutex g_sender_mutex;
ChannelPtr<DiscordMessage> g_activity_sender;
ChannelPtr<DiscordJoinRequest> g_join_receiver;

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

void set_discord_activity_sender(ChannelPtr<DiscordMessage> sender) {
  std::lock_guard lock(g_sender_mutex);
  if (!g_activity_sender) g_activity_sender = std::move(sender);
}

// The pointer is copied under the lock and used outside it, so a send does not hold
// g_sender_mutex. Without a registered sender the message is dropped.
void send_discord_message(DiscordMessage message) {
  ChannelPtr<DiscordMessage> sender;
  {
    std::lock_guard lock(g_sender_mutex);
    sender = g_activity_sender;
  }
  if (sender) (void)sender->send(std::move(message));
}

bool discord_worker_running() {
  std::lock_guard lock(g_sender_mutex);
  return g_activity_sender != nullptr;
}

// Only the "running" phase is rebuilt and sent; in other phases the worker keeps what it last
// stored.
void resend_running_activity() {
  if (!discord_worker_running()) return;
  auto state = launch::presence_launch_state();
  if (state && state->phase == "running") send_discord_message(build_presence_activity(*state));
}

// The environment variable wins when it is valid UTF-8 and not blank; otherwise the id set at
// build time is used. An empty result keeps the activity worker from starting.
std::string discord_client_id_setting() {
  if (const char* env = std::getenv("VELMORA_DISCORD_CLIENT_ID");
      env != nullptr && util::is_valid_utf8(env) && !util::trim_unicode(env).empty()) {
    return env;
  }
  return util::trim_unicode(VELMORA_BUILD_DISCORD_CLIENT_ID);
}

void run_discord_worker(std::string client_id, const DiscordReceive& receive,
                        const DiscordRuntime& runtime) {
  using Received = Channel<DiscordMessage>::Received;
  DiscordConnection connection;
  // The last activity received, idle until the first message. It is shown again on each timeout
  // while presence is on, so a Discord client started later still gets it.
  PresenceActivity stored = idle_presence_activity();
  auto show = [&](const PresenceActivity& a) {
    discord_connect_and_set_activity(client_id, connection, presence_activity_json(a), runtime);
  };
  auto clear = [&] {
    discord_connect_and_set_activity(client_id, connection, std::nullopt, runtime);
    DISCORD_RPC_CONNECTED.store(false);
  };
  // With presence off, an activity is cleared only while a connection is open; otherwise clearing
  // would scan for a client and connect just to send the clear.
  auto show_or_clear_open = [&] {
    if (presence_settings_snapshot().discord_rpc_enabled) {
      show(stored);
    } else if (connection.connected) {
      clear();
    }
  };
  if (presence_settings_snapshot().discord_rpc_enabled) show(stored);
  for (;;) {
    DiscordMessage message;
    const Received got = receive(kDiscordResendInterval, message);
    if (got == Received::Closed) break;
    if (got == Received::Timeout) {
      show_or_clear_open();
      continue;
    }
    // An empty message clears at once but leaves stored alone, so a later timeout shows it again
    // if presence is on.
    if (message) {
      stored = std::move(*message);
      show_or_clear_open();
    } else {
      clear();
    }
  }
  discord_close(connection);
  DISCORD_RPC_CONNECTED.store(false);
}

void discord_rpc_thread(std::string client_id, ChannelPtr<DiscordMessage> receiver) {
  run_discord_worker(std::move(client_id),
                     [receiver](std::chrono::milliseconds wait, DiscordMessage& out) {
                       return receiver->receive_for(wait, out);
                     });
}

// Accepts a host name, an IPv4 address or a bracketed IPv6 address, each with an optional port.
// [::1]:25565 splits into ::1 and 25565; a bare ::1 is refused, because its first colon leaves an
// empty host. Bracket contents are checked by character only, not as a full address.
std::expected<void, std::string> validate_join_server(std::string_view server) {
  auto refuse = [&] {
    return std::unexpected(std::string("the join server is not a host or host:port address"));
  };
  if (server.empty() || server.size() > 260) return refuse();
  std::string_view host = server;
  std::optional<std::string_view> port;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return refuse();
    std::string_view inner = host.substr(1, close - 1);
    if (inner.empty()) return refuse();
    for (char c : inner) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
            c == ':' || c == '.')) {
        return refuse();
      }
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return refuse();
      port = rest.substr(1);
    }
  } else {
    auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.')
      return refuse();
    for (char c : host) {
      if (!host_char(c)) return refuse();
    }
  }
  if (port) {
    // At most five digits keeps value at 99999 or below, so it cannot overflow before the range
    // check; 70000 is refused there.
    if (port->empty() || port->size() > 5) return refuse();
    unsigned value = 0;
    for (char c : *port) {
      if (c < '0' || c > '9') return refuse();
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return refuse();
  }
  return {};
}

void handle_discord_join(core::AppHandle& app, const DiscordJoinRequest& request) {
  // A join comes from whoever can reach the Discord client's socket; it only
  // acts while the player has rich presence on.
  const auto settings = presence_settings_snapshot();
  if (!settings.discord_rpc_enabled) {
    log_line("Discord join ignored: rich presence is disabled");
    return;
  }
  // Join secrets are only published while the server is shared.
  if (!settings.discord_rpc_show_server) {
    log_line("Discord join ignored: rich presence does not share the server");
    return;
  }
  if (auto valid = validate_join_server(request.server); !valid) {
    log_line("Discord join ignored: " + valid.error());
    return;
  }
  // Activation comes before the launch so that the launch can pick the profile up. If it fails,
  // that is logged and the launch still goes ahead.
  if (request.profile) {
    if (auto made = storage::activate_installed_version(app.data_dir(), *request.profile); !made) {
      log_line("Discord join requested profile " + *request.profile +
               ", but it is not installed: " + made.error());
    }
  }
  if (auto started = launch::start_launch(app, request.server); !started) {
    log_line("Discord join launch failed: " + started.error());
  }
}

void discord_join_thread(core::AppHandle& app, ChannelPtr<DiscordJoinRequest> receiver) {
  for (;;) {
    DiscordJoinRequest request;
    if (receiver->receive(request) == Channel<DiscordJoinRequest>::Received::Closed) return;
    handle_discord_join(app, request);
  }
}

// The join sender is registered first, because the activity worker may receive a join during its
// first handshake. Without a client id the join thread still starts. app is captured by reference
// and must outlive that thread.
void start_discord_services(core::AppHandle& app) {
  auto join = std::make_shared<Channel<DiscordJoinRequest>>();
  set_discord_join_sender(join);
  {
    std::lock_guard lock(g_sender_mutex);
    g_join_receiver = join;
  }
  const std::string client_id = discord_client_id_setting();
  if (client_id.empty()) {
    DISCORD_RPC_CONFIGURED.store(false);
  } else {
    DISCORD_RPC_CONFIGURED.store(true);
    auto activity = std::make_shared<Channel<DiscordMessage>>();
    set_discord_activity_sender(activity);
    if (auto started = core::start_job_thread(
            [client_id, activity] { discord_rpc_thread(client_id, activity); });
        !started) {
      log_line("Discord worker could not start: " + started.error());
    }
  }
  if (auto started = core::start_job_thread([&app, join] { discord_join_thread(app, join); });
      !started) {
    log_line("Discord join thread could not start: " + started.error());
  }
}

// Closing wakes blocked receivers and makes later sends return false. It does not wait for the
// threads to finish.
void stop_discord_services() {
  ChannelPtr<DiscordMessage> activity;
  ChannelPtr<DiscordJoinRequest> join;
  {
    std::lock_guard lock(g_sender_mutex);
    activity = g_activity_sender;
    join = g_join_receiver;
  }
  if (activity) activity->close();
  if (join) join->close();
}

std::string discord_rpc_status_json() {
  const auto settings = presence_settings_snapshot();
  json::Writer w;
  w.begin_object();
  w.field("enabled", settings.discord_rpc_enabled);
  w.field("configured", DISCORD_RPC_CONFIGURED.load());
  w.field("connected", DISCORD_RPC_CONNECTED.load());
  w.field("notify_when_unavailable", settings.discord_rpc_notify_when_unavailable);
  w.end_object();
  return w.take();
}

void cmd_get_discord_rpc_status(core::CommandCall& call) {
  core::respond_json(call, discord_rpc_status_json());
}

}  // namespace velmora::online
