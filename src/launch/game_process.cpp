/*
 * Starts the game's Java process and watches it until its window shows. spawn_game_process makes
 * one or two attempts through start_java_process and hands back the child with its output
 * captured. wait_for_game_window then works from the pid alone, polling a window test and a
 * liveness test that the caller can replace in the options. No state is kept between calls, and
 * failures travel as text, which the fallback and missing-file tests classify by its wording.
 */
#include "launch/game_process.hpp"

#include <thread>

#include "util/text.hpp"

namespace velmora::launch {

namespace {

// The platform layer ends start errors with the errno as "(os error N)".
bool is_not_found_or_denied(std::string_view error) {
  // On Linux these are ENOENT, EACCES and EPERM. The parentheses belong to the match, so code 2
  // does not also accept "(os error 12)".
  for (std::string_view code : {"(os error 2)", "(os error 13)", "(os error 1)"}) {
    if (error.ends_with(code)) return true;
  }
  return false;
}

}  // namespace

std::expected<platform::ChildProcess, std::string> start_java_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::filesystem::path& working_dir) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.cwd = working_dir;
  spec.capture_output = true;
  return platform::ChildProcess::spawn(spec);
}

std::expected<SpawnedGame, std::string> spawn_game_process(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           const std::filesystem::path& game_dir) {
  auto first = start_java_process(program, args, game_dir);
  if (first) return SpawnedGame{std::move(*first), std::nullopt};

  // Compared in lower case, so "JavaW.exe" qualifies too. Any other program or kind of error
  // returns the first error unchanged, without a second attempt.
  const bool is_javaw = util::lower_ascii(program.filename().string()) == "javaw.exe";
  if (!is_javaw || !is_not_found_or_denied(first.error())) return std::unexpected(first.error());

  // A bare "javaw.exe" has no folder to reuse, so its fallback is a bare name as well.
  const std::filesystem::path fallback = program.has_parent_path()
                                             ? program.parent_path() / "java.exe"
                                             : std::filesystem::path("java.exe");
  auto second = start_java_process(fallback, args, game_dir);
  if (second) return SpawnedGame{std::move(*second), fallback};
  return std::unexpected(first.error() + " (primary: " + program.string() +
                         "; fallback: " + fallback.string() + " => " + second.error() + ")");
}

bool is_missing_file_error(std::string_view error) {
  const std::string lower = util::lower_ascii(error);
  for (std::string_view needle :
       {"os error 2", "cannot find the file", "file not found", "no such file", "not found"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::expected<bool, std::string> is_process_alive(std::uint32_t pid) {
  return platform::is_process_alive(pid);
}

bool game_window_enum_callback(const platform::TopLevelWindow& window, GameWindowProbe& probe) {
  // A window whose pid is unknown never matches.
  if (window.pid && *window.pid == probe.pid && window.visible && !window.owned) {
    probe.found = true;
    return false;
  }
  return true;
}

bool game_window_visible(std::uint32_t pid) {
  GameWindowProbe probe{pid, false};
  const auto listed = platform::enum_top_level_windows([&](const platform::TopLevelWindow& window) {
    return game_window_enum_callback(window, probe);
  });
  // Without a desktop to ask, the game cannot have shown a window either.
  return listed && probe.found;
}

std::expected<void, std::string> wait_for_game_window(std::uint32_t pid,
                                                      const WindowWaitOptions& options) {
  const auto window_visible = options.window_visible ? options.window_visible : game_window_visible;
  const auto process_alive = options.process_alive ? options.process_alive : is_process_alive;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  for (;;) {
    // Tested before liveness and deadline: a window that is up at the deadline still counts, and
    // even a zero timeout gets one look.
    if (window_visible(pid)) return {};
    const auto alive = process_alive(pid);
    if (!alive) return std::unexpected(alive.error());
    if (!*alive) return std::unexpected(std::string(kExitedBeforeWindow));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(std::string(kNoWindowInTime));
    // With the defaults, 257 pauses make 89.95 s, so the timeout is reported after the 258th, at
    // about 90.3 s plus the time the tests take.
    std::this_thread::sleep_for(options.interval);
  }
}

}  // namespace velmora::launch
