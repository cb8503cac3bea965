// The controller web server: the phone page's static files and its WebSocket
// on one port, one request per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/session.hpp"
#include "core/app_handle.hpp"

namespace velmora::core {
class AppHandle;
}

namespace velmora::controller {

inline constexpr std::uint16_t kDefaultControllerPort = 3001;
inline constexpr std::size_t kHeadSizeLimit = 65'536;

// VELMORA_CONTROLLER_PORT, else 3001.
std::uint16_t controller_port();

// "controller-ui" beside the program, else "resources/controller-ui".
std::filesystem::path controller_web_root();

// ---- the request side, without sockets -------------------------------------------------

// The request path of a file request: the second word of the first line, cut
// at "?", leading "/" removed, "index.html" when empty.
std::string request_relative_path(std::string_view head_text);
// The absolute file under the root that the name resolves to, or none when it
// leaves the root or names no regular file.
std::optional<std::filesystem::path> resolve_controller_file(
    const std::filesystem::path& web_root, const std::filesystem::path& absolute_root,
    std::string_view relative);
std::string media_type_for(std::string_view path);
// The whole answer (head and body) to a file request.
std::string answer_file_request(const std::filesystem::path& web_root, std::string_view head_text);
// The upgrade request with its Connection and Upgrade lines made canonical.
std::string rebuild_upgrade_head(std::string_view head_text, std::string_view rest);
bool is_upgrade_request(std::string_view head_text);

// ---- the server -------------------------------------------------------------------------

struct ServerOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = kDefaultControllerPort;  // 0: any free port
  std::filesystem::path web_root;
  SessionTimings timings{};
  std::chrono::milliseconds head_time_limit{10'000};
  int bind_attempts = 20;
  std::chrono::milliseconds bind_pause{500};
  bool run_input_pump = true;
};

class ControllerServer {
 public:
  // Binds (retrying as the options say) and serves on a thread of its own
  // until stop() or until the application exits. Error: the last bind error.
  static std::expected<std::unique_ptr<ControllerServer>, std::string> start(core::AppHandle& app,
                                                                             ServerOptions options);
  ~ControllerServer();
  std::uint16_t port() const;
  void stop();

  struct State;

 private:
  explicit ControllerServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The port the launcher's own controller server serves on, once it is bound.
std::optional<std::uint16_t> controller_serving_port();

// The setup hook's task: the firewall step, then the server on the
// configured port for the life of the process. A server that cannot bind is
// reported on standard error as "Controller WebSocket server failed: {}".
void run_controller_server(core::AppHandle& app);
// Stops that server at once (the exit: its timers would see the exit flag
// only at their next tick).
void stop_controller_server();

}  // namespace velmora::controller
