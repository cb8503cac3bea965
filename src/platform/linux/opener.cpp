#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.hpp"

namespace velmora::platform {

namespace {

std::mutex g_opener_mutex;
Opener g_opener;

// xdg-open answers at once when it cannot open anything (no browser or file
// manager configured), but may keep running as long as the program it
// started when it can; so a failure is looked for this long.
constexpr auto kOpenerGrace = std::chrono::seconds(3);
constexpr auto kOpenerPoll = std::chrono::milliseconds(20);

std::string xdg_open_exit_text(const ExitStatus& status) {
  if (!status.code) return "xdg-open was ended by signal " + std::to_string(status.signal);
  std::string why;
  switch (*status.code) {
    case 1: why = "it was called wrongly"; break;
    case 2: why = "the file does not exist"; break;
    case 3: why = "no program to open it with was found"; break;
    case 4: why = "the program that should open it failed"; break;
    default: why = "it failed"; break;
  }
  return "xdg-open exited with code " + std::to_string(*status.code) + ": " + why;
}

std::expected<void, std::string> xdg_open(const std::string& target) {
  ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {target};
  auto child = ChildProcess::spawn(spec);
  if (!child) return std::unexpected("xdg-open could not be started: " + child.error());
  const auto until = std::chrono::steady_clock::now() + kOpenerGrace;
  while (std::chrono::steady_clock::now() < until) {
    auto ended = child->try_wait();
    if (!ended) break;  // cannot tell: treat as still running
    if (*ended) {
      if ((*ended)->success()) return {};
      return std::unexpected(xdg_open_exit_text(**ended));
    }
    std::this_thread::sleep_for(kOpenerPoll);
  }
  // Still running (it waits for the program it started): taken as opened. A
  // detached reaper keeps it from lingering as a zombie.
  std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
  return {};
}

}  // namespace

std::expected<void, std::string> open_path(const std::string& target) {
  Opener opener;
  {
    std::lock_guard lock(g_opener_mutex);
    opener = g_opener;
  }
  if (opener) return opener(target);
  return xdg_open(target);
}

std::expected<void, std::string> reveal_path(const std::filesystem::path& file) {
  const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  return open_path(folder.string());
}

void set_opener_for_tests(Opener opener) {
  std::lock_guard lock(g_opener_mutex);
  g_opener = std::move(opener);
}

}  // namespace velmora::platform
