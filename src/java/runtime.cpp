/*
 * Chooses a Java runtime for a game version and tells whether one on disk can be used. A version
 * JSON becomes a component name, and the name a checked folder, on which both the search and the
 * deletion build. The search starts each version folder's Java through probe_java and picks the
 * highest version name among those that exit with success. The same probe, read more leniently,
 * serves the system Java, where being able to start is enough. A search therefore costs one child
 * process for each version folder that holds a non-empty executable.
 */
#include "java/runtime.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/platform.hpp"
#include "storage/paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::java {

namespace fs = std::filesystem;

// The bounds are tested in rising order, so each catches what the one before let through: 17 gets
// past 8 and 16 and stops at 20, giving java-runtime-gamma. Zero and negative numbers fall to
// jre-legacy.
std::string java_component_for_major(std::int64_t major_version) {
  if (major_version <= 8) return "jre-legacy";
  if (major_version <= 16) return "java-runtime-alpha";
  if (major_version <= 20) return "java-runtime-gamma";
  return "java-runtime-delta";
}

std::string required_java_component(const json::Value& version_json) {
  if (!version_json.is_object()) return "jre-legacy";
  const json::Value* java_version = version_json.find("javaVersion");
  if (java_version == nullptr || !java_version->is_object()) return "jre-legacy";
  // The text is returned as it stands, even when empty or unfit for a folder;
  // java_runtime_component_dir refuses such names later.
  if (const json::Value* component = java_version->find("component");
      component != nullptr && component->kind == json::Kind::String) {
    return component->s;
  }
  if (const json::Value* major = java_version->find("majorVersion"); major != nullptr) {
    if (major->kind == json::Kind::Int) return java_component_for_major(major->i);
    // Beyond the signed 64-bit range the value is not usable.
    if (major->kind == json::Kind::UInt && major->u <= static_cast<std::uint64_t>(INT64_MAX)) {
      return java_component_for_major(static_cast<std::int64_t>(major->u));
    }
  }
  return "jre-legacy";
}

std::expected<fs::path, std::string> java_runtime_component_dir(const fs::path& data_dir,
                                                                std::string_view component) {
  // The name comes from a downloaded version JSON: it must stay one folder
  // below the platform folder.
  const bool plain =
      !component.empty() && component != "." && component != ".." &&
      component.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!plain) {
    return std::unexpected("Invalid Java runtime component name: " + std::string(component));
  }
  const fs::path platform_dir =
      storage::java_runtimes_dir(data_dir) / std::string(kRuntimePlatform);
  return util::safe_join(platform_dir, component);
}

// Walks both names with an index each, since matching runs of digits may differ in length. Two
// names that differ in leading zeros alone, such as "8" and "08", compare as 0.
int compare_runtime_versions(std::string_view a, std::string_view b) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      // Compared as text without leading zeros: no overflow for long runs.
      std::string_view x = a.substr(i, ie - i);
      std::string_view y = b.substr(j, je - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      // With the zeros gone the longer run is the larger number: for "17.0.15" and "17.0.8" the
      // runs "15" and "8" have lengths 2 and 1, so the first name is greater.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    }
    ++i;
    ++j;
  }
  if (i == a.size() && j == b.size()) return 0;
  return i == a.size() ? -1 : 1;
}

std::optional<fs::path> java_executable_in(const fs::path& runtime_dir) {
  fs::path exe = runtime_dir / std::string(kJavaExecutable);
  std::error_code ec;
  if (fs::exists(exe, ec)) return exe;
  return std::nullopt;
}

namespace {

// NotStarted stands apart from Failed because find_system_java accepts every outcome but that one,
// while java_runtime_works accepts Succeeded alone.
enum class Probe { NotStarted, Succeeded, Failed, TimedOut };

// Runs `program -version` with its output read and dropped. A probe that
// overstays the limit is killed with its process group.
Probe probe_java(const fs::path& program, const fs::path& cwd, std::chrono::milliseconds limit) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {"-version"};
  spec.cwd = cwd;
  spec.capture_output = true;
  auto child = platform::ChildProcess::spawn(spec);
  if (!child) return Probe::NotStarted;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Both pipes are closed by this function from here on, and -1 marks one that is done. They are
  // read together, because a child blocked on one full pipe would never finish the other.
  int fds[2] = {child->take_stdout_fd(), child->take_stderr_fd()};
  bool timed_out = false;
  char buf[4096];
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfds[2];
    nfds_t n = 0;
    for (int fd : fds) {
      if (fd >= 0) pfds[n++] = pollfd{fd, POLLIN, 0};
    }
    // Waits in slices of at most a second, which also keeps the count within int for a long limit;
    // the deadline is looked at again on each pass.
    const int rc = ::poll(pfds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // A failed poll is not a timeout: the pipes are closed below and the exit status still
    // decides.
    if (rc < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < n && rc > 0; ++k) {
      if (pfds[k].revents == 0) continue;
      const ssize_t got = ::read(pfds[k].fd, buf, sizeof buf);
      // Anything else is end of file or a read error, and either one closes this pipe.
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      for (int& fd : fds) {
        if (fd == pfds[k].fd) {
          ::close(fd);
          fd = -1;
        }
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  if (!timed_out) {
    // Both pipes closed: the process is ending, most often within a fraction
    // of a millisecond; the waits grow from there, and the limit still holds.
    useconds_t pause = 100;
    // A child can close its output and keep running, so its exit is awaited up to the same
    // deadline. The pauses run 100, 200, 400 microseconds and so on, up to 5000.
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = child->try_wait();
      if (!status) return Probe::Failed;
      if (*status) return (*status)->success() ? Probe::Succeeded : Probe::Failed;
      ::usleep(pause);
      pause = std::min<useconds_t>(pause * 2, 5000);
    }
  }
  (void)child->kill_tree();
  (void)child->wait();
  return Probe::TimedOut;
}

}  // namespace

bool java_runtime_works(const fs::path& runtime_dir, std::chrono::milliseconds time_limit) {
  const auto exe = java_executable_in(runtime_dir);
  if (!exe) return false;
  std::error_code ec;
  const auto status = fs::status(*exe, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(*exe, ec);
  if (ec || size == 0) return false;
  return probe_java(*exe, runtime_dir, time_limit) == Probe::Succeeded;
}

std::optional<fs::path> find_installed_java_runtime(const fs::path& data_dir,
                                                    std::string_view component) {
  const auto dir = java_runtime_component_dir(data_dir, component);
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> candidates;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::error_code sec;
    if (!fs::is_directory(fs::status(entry, sec)) || sec) continue;
    // Each probe may take up to kJavaProbeTimeLimit, and folders whose Java hangs add up.
    if (!java_runtime_works(entry)) continue;
    if (auto exe = java_executable_in(entry)) candidates.push_back(std::move(*exe));
  }
  if (candidates.empty()) return std::nullopt;
  // candidates hold <version>/bin/java: the version folder decides.
  const auto version_of = [](const fs::path& exe) {
    return exe.parent_path().parent_path().filename().string();
  };
  return *std::max_element(candidates.begin(), candidates.end(),
                           [&](const fs::path& a, const fs::path& b) {
                             return compare_runtime_versions(version_of(a), version_of(b)) < 0;
                           });
}

bool runtime_file_is_current(const fs::path& file, std::optional<std::uint64_t> expected_size) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
  const auto size = fs::file_size(file, ec);
  // An empty file is refused even where the expected size is 0.
  if (ec || size == 0) return false;
  return !expected_size || *expected_size == size;
}

std::expected<void, std::string> remove_java_runtime_dir(const fs::path& data_dir,
                                                         std::string_view component) {
  auto dir = java_runtime_component_dir(data_dir, component);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  (void)fs::symlink_status(*dir, ec);
  // The entry itself is looked at, not what a link points to, so a dangling link in the folder's
  // place is still removed.
  if (ec) return {};
  fs::remove_all(*dir, ec);
  if (ec) {
    return std::unexpected("Could not repair Java runtime at " + dir->string() + ": " +
                           util::io_error_text(ec));
  }
  return {};
}

std::expected<fs::path, std::string> find_system_java(std::chrono::milliseconds time_limit) {
  if (const char* home = std::getenv("JAVA_HOME");
      home != nullptr && *home != '\0' && util::is_valid_utf8(home)) {
    const fs::path candidate = fs::path(home) / std::string(kJavaExecutable);
    std::error_code ec;
    (void)fs::symlink_status(candidate, ec);
    // Taken without a probe: an entry at that path is enough, and the search path is then not
    // tried.
    if (!ec) return candidate;
  }
  // The exit code does not matter: a "java" that starts at all is taken.
  if (probe_java("java", {}, time_limit) != Probe::NotStarted) return fs::path("java");
  return std::unexpected(std::string(kNoSystemJava));
}

}  // namespace velmora::java
