#include <sys/wait.h>

#include <mutex>
#include <thread>

#include "platform/platform.hpp"

namespace velmora::platform {

namespace {

std::mutex g_opener_mutex;
Opener g_opener;

std::expected<void, std::string> xdg_open(const std::string& target) {
  ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {target};
  auto child = ChildProcess::spawn(spec);
  if (!child) return std::unexpected(child.error());
  // Not waited for by the caller; a detached reaper keeps it from lingering
  // as a zombie.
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
