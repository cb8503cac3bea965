// The game's output while it runs: the readers that copy standard output and
// standard error into the launch log (with the access token replaced) and
// hand each standard-output line to the watcher, and the watcher that follows
// the multiplayer server the game joins or leaves.
//
// The watcher only believes the game's own log lines, in the console layouts
// the game and its loaders use: vanilla "[12:34:56] [Render thread/INFO]:
// msg", Forge and NeoForge "[time] [thread/LEVEL] [logger/marker]: msg" (in
// colour or not), Fabric and Quilt "[time] [thread/LEVEL] (Logger) msg". The
// log4j XML events the published logging configuration prints reach it
// converted into the vanilla layout, and only each event's first line. Chat
// is logged as "[CHAT] ..." inside the message, so a player's message can
// never name the server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launch/log4j_events.hpp"

namespace velmora::launch {

// ---- the joined server --------------------------------------------------------------

// What one output line says about the server. `changes` false: the line says
// nothing. Otherwise `address` is the joined server ("host" or "host:port"),
// or none when the game left its server.
struct ServerLine {
  bool changes = false;
  std::optional<std::string> address;
};
// One line in one of the console layouts.
ServerLine parse_server_line(std::string_view line);

// The joined server's address as the game printed it; none outside a server.
std::optional<std::string> current_server_address();
// The launch status setter clears it when a launch ends.
void clear_current_server_address();

// Told every change of the address (after it is stored), on the reader's
// thread: the place where the server list ping starts for a new address and
// the known player counts are cleared. None is set until that service exists.
using ServerChangeListener = std::function<void(const std::optional<std::string>& address)>;
void set_server_change_listener(ServerChangeListener listener);

// Follows the joined server from one line of the game's standard output
// (without its line end). Never fails; lines that say nothing change nothing.
void scan_game_output_line(std::string_view line);

// ---- error texts around the game's process --------------------------------------------

std::string game_stdout_unavailable_error();  // "Minecraft stdout stream was unavailable."
std::string game_stderr_unavailable_error();  // "Minecraft stderr stream was unavailable."
// "Java runtime repair completed, but Minecraft still could not start: {retry}.
// Previous launch error: {first}"
std::string java_repair_retry_error(std::string_view first_error, std::string retry_error);

// ---- the output readers ---------------------------------------------------------------

// Replaces a secret in a byte stream cut into arbitrary chunks: a tail that
// could be the start of the secret is held back until the next chunk shows
// whether it is.
class SecretRedactor {
 public:
  explicit SecretRedactor(std::string secret);
  // The bytes that are safe to write now.
  std::string feed(std::string_view chunk);
  // Whatever is still held back (at the end of the stream).
  std::string finish();

 private:
  std::string secret_;
  std::string held_;
};

// Splits decoded output into lines at line feeds: invalid UTF-8 becomes
// U+FFFD, carriage returns at a line's end are dropped, an empty line is a line.
// Each byte is searched for a line feed once: a line that arrives over many
// reads is held whole, but only its new text is searched.
class OutputLineSplitter {
 public:
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line);
  // The rest without a line feed, unless it is white space only.
  void finish(const std::function<void(std::string_view)>& on_line);

  // Bytes searched for a line feed so far (what the tests measure the work by).
  std::uint64_t searched_bytes() const { return searched_; }

 private:
  std::string raw_;      // bytes of an incomplete UTF-8 sequence at the end of a read
  std::string pending_;  // decoded text not ended by a line feed yet
  std::uint64_t searched_ = 0;
};

// Writes one block to the launch log. A write that fails (a full disk) is
// the log's own business: the readers go on reading, so the game never finds
// its output blocked or broken because of the launcher's disk.
using LogWrite = std::function<void(std::string_view bytes)>;

// Reads the game's standard output to its end in reads of up to 32768 bytes:
// each read, its log4j XML events turned into console lines (local times
// from `local_time`), goes to `write_log` with `secret` replaced, and each
// complete line to `on_line` (default scan_game_output_line), except the
// lines of an event after its first. Closes the descriptor.
void pump_game_stdout(int fd, std::string_view secret, const LogWrite& write_log,
                      const std::function<void(std::string_view)>& on_line = scan_game_output_line,
                      LocalTimeFn local_time = system_local_time);

// The same for standard error, which is logged but never scanned.
void pump_game_stderr(int fd, std::string_view secret, const LogWrite& write_log);

}  // namespace velmora::launch
