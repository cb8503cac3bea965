#include "util/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::util {

namespace fs = std::filesystem;

namespace {

// One lock object of kind M per file, keyed by its absolute, normalised path.
template <class M>
M& lock_for_path(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<M>> registry;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  key = key.lexically_normal();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key.string()];
  if (!slot) slot = std::make_unique<M>();
  return *slot;
}

std::mutex& path_mutex(const fs::path& path) { return lock_for_path<std::mutex>(path); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::recursive_mutex& store_lock(const fs::path& file) {
  return lock_for_path<std::recursive_mutex>(file);
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_error_text(ec.value());
  }
  return ec.message();
}

std::string io_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(errno_value, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errno_value) + ")";
}

std::optional<std::string> disk_problem_text(const fs::path& where, int errno_value) {
  // A file's own name says less to the player than the folder it lives in.
  fs::path folder = where;
  std::error_code ec;
  if (!fs::is_directory(folder, ec) && folder.has_parent_path()) folder = folder.parent_path();
  switch (errno_value) {
    case ENOSPC:
    case EDQUOT:
      return "The disk holding " + folder.string() + " is full: free some space and try again.";
    case EROFS:
      return "The disk holding " + folder.string() +
             " is read-only: make it writable and try again.";
    default:
      return std::nullopt;
  }
}

std::string write_error_text(const fs::path& where, int errno_value) {
  if (auto words = disk_problem_text(where, errno_value)) return *words;
  return io_error_text(errno_value);
}

std::string write_error_text(const fs::path& where, const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return write_error_text(where, ec.value());
  }
  return ec.message();
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// A new temporary file beside `path`, named so that the start-up sweep
// (remove_stale_temp_files) knows its writer. Never an existing file: one of
// that name was left by an ended writer that had this process's id, and the
// sweep may remove it at any moment.
std::expected<std::pair<int, fs::path>, std::string> create_temp_beside(const fs::path& path,
                                                                        unsigned mode) {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path tmp;
  int fd = -1;
  do {
    tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter.fetch_add(1)));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) return std::unexpected(write_error_text(tmp, errno));
  // The umask must not widen or narrow what the caller asked for.
  ::fchmod(fd, mode);
  return std::pair{fd, tmp};
}

// Makes the written temporary file durable and renames it over `path`; on
// any failure the temporary file is gone and `path` is as it was.
std::expected<void, std::string> commit_temp(int fd, const fs::path& tmp, const fs::path& path) {
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(write_error_text(tmp, err));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(write_error_text(tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(write_error_text(tmp, err));
  }
  // Make the rename itself durable; a failure here does not undo the write.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void discard_temp(int fd, const fs::path& tmp) {
  ::close(fd);
  ::unlink(tmp.c_str());
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view content,
                                                   unsigned mode) {
  std::lock_guard lock(path_mutex(path));
  auto temp = create_temp_beside(path, mode);
  if (!temp) return std::unexpected(temp.error());
  const auto [fd, tmp] = *temp;
  if (!write_all(fd, content)) {
    const int err = errno;
    discard_temp(fd, tmp);
    return std::unexpected(write_error_text(tmp, err));
  }
  return commit_temp(fd, tmp, path);
}

std::expected<void, std::string> copy_file_checked(const fs::path& from, const fs::path& to,
                                                   unsigned mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(io_error_text(errno));
  struct stat st {};
  const int stat_err = ::fstat(in, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (stat_err != 0) {
    ::close(in);
    return std::unexpected(io_error_text(stat_err));
  }
  std::lock_guard lock(path_mutex(to));
  auto temp = create_temp_beside(to, mode);
  if (!temp) {
    ::close(in);
    return std::unexpected(temp.error());
  }
  const auto [fd, tmp] = *temp;
  // Plain reads and checked writes: every failed write is seen with its
  // errno (a full disk is told as one), and the count is checked at the end.
  std::uint64_t copied = 0;
  std::vector<char> buffer(1 << 16);
  std::optional<std::string> error;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = io_error_text(errno);
      break;
    }
    if (n == 0) break;
    if (!write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      error = write_error_text(to, errno);
      break;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  ::close(in);
  if (!error && copied != static_cast<std::uint64_t>(st.st_size)) {
    error = "Copy of " + from.string() + " ended after " + std::to_string(copied) + " of " +
            std::to_string(st.st_size) + " bytes.";
  }
  if (error) {
    discard_temp(fd, tmp);
    return std::unexpected(*error);
  }
  return commit_temp(fd, tmp, to);
}

bool same_size_file(const fs::path& file, const fs::path& like) {
  struct stat a {};
  struct stat b {};
  return ::lstat(file.c_str(), &a) == 0 && S_ISREG(a.st_mode) && ::stat(like.c_str(), &b) == 0 &&
         S_ISREG(b.st_mode) && a.st_size == b.st_size;
}

namespace {

// The writer's process id of ".{name}.tmp-{pid}-{n}", nothing for any other name.
std::optional<pid_t> temp_file_writer(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  const auto marker = name.rfind(".tmp-");
  if (marker == std::string_view::npos || marker < 2) return std::nullopt;
  const std::string_view rest = name.substr(marker + 5);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  const auto all_digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 10 &&
           t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1))) return std::nullopt;
  const long long pid = std::stoll(std::string(rest.substr(0, dash)));
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Seconds since the epoch at which process `pid` started, and whether it
// is a zombie; nothing when /proc cannot tell.
struct ProcessLife {
  double started_at = 0;
  bool zombie = false;
};

std::optional<double> boot_time() {
  auto text = read_file("/proc/stat");
  if (!text) return std::nullopt;
  const auto at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text->c_str() + at + 7, nullptr);
}

std::optional<ProcessLife> process_life(pid_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The name in parentheses may hold blanks: the fields follow its last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t i = close + 1;
  while (i < text->size() && fields.size() < 20) {
    while (i < text->size() && (*text)[i] == ' ') ++i;
    const auto end = text->find(' ', i);
    fields.push_back(text->substr(i, end == std::string::npos ? std::string::npos : end - i));
    if (end == std::string::npos) break;
    i = end;
  }
  if (fields.size() < 20) return std::nullopt;
  const auto boot = boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return std::nullopt;
  // Field 3 is the state, field 22 the start in clock ticks after boot.
  return ProcessLife{*boot + std::strtod(fields[19].c_str(), nullptr) / static_cast<double>(ticks),
                     fields[0] == "Z"};
}

}  // namespace

// A zombie was killed and is not yet reaped by its parent: it writes nothing
// more. A process that started after the thing was last written only got the
// writer's id again (ids are reused, from 1 in a fresh pid namespace, so even
// this process can hold a dead writer's id).
bool process_is_gone(pid_t pid, std::optional<double> written_at) {
  // EPERM means it runs under another user: alive.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const auto life = process_life(pid);
  if (!life) return false;
  if (life->zombie) return true;
  // A second of slack for the clocks' granularity.
  return written_at && life->started_at > *written_at + 1.0;
}

std::size_t remove_stale_temp_files(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    const auto name = entry.path().filename().string();
    const auto writer = temp_file_writer(name);
    struct stat st {};
    if (!writer || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const double written_at =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (!process_is_gone(*writer, written_at)) continue;
    if (fs::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

std::expected<void, std::string> create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(write_error_text(path, ec));
  return {};
}

std::expected<fs::path, std::string> safe_join(const fs::path& base, std::string_view relative) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected("unsafe path \"" + std::string(relative) + "\": " + std::string(why));
  };
  if (relative.empty()) return refuse("empty");
  if (relative.find('\0') != std::string_view::npos) return refuse("contains NUL");
  if (relative.front() == '/' || relative.front() == '\\') return refuse("absolute");
  if (relative.size() >= 2 && relative[1] == ':' &&
      ((relative[0] >= 'A' && relative[0] <= 'Z') || (relative[0] >= 'a' && relative[0] <= 'z'))) {
    return refuse("drive prefix");
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative.find_first_of("/\\", start);
    const std::string_view part = relative.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool last = end == std::string_view::npos;
    if (part.empty()) {
      if (!last) return refuse("empty component");
      // a single trailing separator is harmless
    } else if (part == "..") {
      return refuse("parent component");
    } else if (part != ".") {
      parts.push_back(part);
    }
    if (last) break;
    start = end + 1;
  }
  if (parts.empty()) return refuse("no file name");
  fs::path out = base;
  for (const auto part : parts) out /= fs::path(std::string(part));
  return out;
}

std::expected<void, std::string> read_exact(int fd, char* data, std::size_t size,
                                            std::string_view end_text) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string(end_text));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velmora::util
