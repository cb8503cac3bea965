// One phone's connection: the upgrade check that fixes its session id, the
// registry of open sessions, and the session that turns the phone's messages
// into controller state, echoes and typed text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/app_handle.hpp"
#include "core/command.hpp"

namespace velmora::core {
class AppHandle;
}

namespace velmora::controller {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// 16 to 64 ASCII letters, digits and "-".
bool valid_session_id(std::string_view id);

// Texts of one phone waiting while an earlier one is typed; more are dropped.
inline constexpr std::size_t kMaxQueuedTexts = 16;

// The id the launcher's own controller panel handed over; upgrades are
// refused while there is none. Connections opened with another id are shut
// down. Error: the id is not of the accepted form.
std::expected<void, std::string> set_controller_session_id(std::string id);
std::optional<std::string> controller_session_id();
void clear_controller_session_id_for_tests();

// The session id of an acceptable upgrade request, or none (answer 400 "Bad request").
std::optional<std::string> check_controller_upgrade(std::string_view target,
                                                    const Headers& headers);

// Whether any session is registered (false when the registry's lock is broken).
bool controller_sessions_active();

struct SessionTimings {
  std::chrono::milliseconds read_limit{90'000};
  std::chrono::milliseconds keep_alive{25'000};
  std::chrono::milliseconds state_event_spacing{100};
  // The clock of the "controller-state" spacing.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Runs one session over an accepted WebSocket until it ends and has cleaned up.
boost::asio::awaitable<void> run_controller_session(std::shared_ptr<WebSocket> ws,
                                                    core::AppHandle& app, std::string session_id,
                                                    SessionTimings timings);

// Front-end command: the panel's stored session id ("sessionId").
void cmd_register_controller_session(core::CommandCall& call);

}  // namespace velmora::controller
