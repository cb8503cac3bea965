#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/platform.hpp"

namespace velmora::platform {

namespace {

namespace fs = std::filesystem;

std::mutex g_query_mutex;
PackageQuery g_query;

std::optional<std::uint32_t> pid_of_entry(std::string_view name) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid == 0) return std::nullopt;
  return pid;
}

// The program file of a process, when it belongs to the current user.
// Ownership is read from the /proc entry itself, so a process of another
// user never counts even when its program file is readable.
std::optional<fs::path> own_process_program(std::uint32_t pid) {
  const fs::path entry = fs::path("/proc") / std::to_string(pid);
  struct stat st {};
  if (::stat(entry.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  std::error_code ec;
  // A zombie has no program link; it counts as gone.
  fs::path program = fs::read_symlink(entry / "exe", ec);
  if (ec || program.empty()) return std::nullopt;
  return program;
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

std::vector<std::uint32_t> find_user_processes(const fs::path& executable) {
  std::vector<std::uint32_t> found;
  if (executable.empty() || !executable.is_absolute()) return found;
  const fs::path wanted = resolved(executable);
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = pid_of_entry(it->path().filename().native());
    if (!pid) continue;
    const auto program = own_process_program(*pid);
    if (program && *program == wanted && is_process_alive(*pid)) found.push_back(*pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool user_process_runs(std::uint32_t pid, const fs::path& executable) {
  if (pid == 0 || executable.empty() || !executable.is_absolute()) return false;
  const auto program = own_process_program(pid);
  return program && *program == resolved(executable) && is_process_alive(pid);
}

std::expected<PackageQueryAnswer, std::string> query_store_package(std::string_view package_name) {
  PackageQuery query;
  {
    std::lock_guard lock(g_query_mutex);
    query = g_query;
  }
  if (query) return query(package_name);
  // No store apps on Linux: nothing to ask, and nothing is installed.
  PackageQueryAnswer answer;
  answer.status.code = 0;
  return answer;
}

bool store_apps_supported() { return false; }

std::string user_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

void set_package_query_for_tests(PackageQuery query) {
  std::lock_guard lock(g_query_mutex);
  g_query = std::move(query);
}

}  // namespace velmora::platform
