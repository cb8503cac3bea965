// The game's Java process: the start with captured output (and the
// javaw.exe -> java.exe fallback), the missing-file test that triggers a Java
// runtime repair, liveness, and the wait for the game's window.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace velmora::launch {

struct SpawnedGame {
  platform::ChildProcess process;  // stdout/stderr on pipes (take_stdout_fd / take_stderr_fd)
  std::optional<std::filesystem::path> fallback_program;  // set when java.exe replaced javaw.exe
};

// One start: the program with the arguments, `working_dir` as its current
// folder, standard output and error on new pipes, the environment inherited.
// Error: the system's text, e.g. "No such file or directory (os error 2)".
std::expected<platform::ChildProcess, std::string> start_java_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::filesystem::path& working_dir);

// Starts the game; a "javaw.exe" that is missing or refused is retried as
// "java.exe" in the same folder. Error when both fail:
// "{first error} (primary: {program}; fallback: {fallback} => {second error})".
std::expected<SpawnedGame, std::string> spawn_game_process(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           const std::filesystem::path& game_dir);

// The error reads like a missing file ("os error 2", "no such file", "not found", ...).
bool is_missing_file_error(std::string_view error);

// The process exists and has not ended (a zombie counts as ended).
std::expected<bool, std::string> is_process_alive(std::uint32_t pid);

// Handed through the window enumeration.
struct GameWindowProbe {
  std::uint32_t pid = 0;
  bool found = false;
};

// Marks the probe found for a visible, unowned window of probe.pid. Returns
// true to let the enumeration go on, false to stop it.
bool game_window_enum_callback(const platform::TopLevelWindow& window, GameWindowProbe& probe);

// Enumerates the desktop's top-level windows with a fresh probe. A desktop
// that cannot be enumerated (no display) shows no window.
bool game_window_visible(std::uint32_t pid);

inline constexpr std::string_view kExitedBeforeWindow =
    "Minecraft exited before its window appeared.";
inline constexpr std::string_view kNoWindowInTime = "Minecraft did not show a window in time.";

struct WindowWaitOptions {
  std::chrono::milliseconds timeout{90'000};
  std::chrono::milliseconds interval{350};
  // Replaceable for tests; default game_window_visible / is_process_alive.
  std::function<bool(std::uint32_t)> window_visible;
  std::function<std::expected<bool, std::string>(std::uint32_t)> process_alive;
};

// Waits until the game shows its window. Errors: kExitedBeforeWindow when the
// process ends first, kNoWindowInTime after the timeout while it still runs,
// or the liveness test's own error text.
std::expected<void, std::string> wait_for_game_window(std::uint32_t pid,
                                                      const WindowWaitOptions& options = {});

}  // namespace velmora::launch
