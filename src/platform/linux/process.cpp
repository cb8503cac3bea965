/*
 * Starts child processes through posix_spawn, each leading its own process group, and tracks them
 * until they are reaped. A spawn yields an object holding the pid and, with capture on, the read
 * ends of two pipes, which the caller can read directly or take over. Waiting stores the exit
 * status in the object, so later waits repeat it and a later kill sends no signal. The captured
 * run ties this together: spawn, drain both pipes, then wait. Liveness of arbitrary pids is read
 * from /proc instead.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "platform/platform.hpp"
#include "util/fs.hpp"

extern char** environ;

namespace velmora::platform {

namespace {

// Exactly one outcome is recorded: exit 3 gives code 3 and signal 0, while death by SIGKILL leaves
// code empty and sets signal 9, so success() is false.
ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status))
    s.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    s.signal = WTERMSIG(status);
  return s;
}

// Resetting the caller's variable to -1 makes a repeated call harmless, which the cleanup paths
// and the destructor depend on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Ties the action list to scope, so every return from spawn releases it.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const ProcessSpec& spec) {
  // -1 marks an end that is not open, so close_all can run at any stage, even when only the first
  // pipe was created.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  if (spec.capture_output) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      // Saved first because the close calls may overwrite errno.
      const int err = errno;
      close_all();
      return std::unexpected(util::io_error_text(err));
    }
  }

  SpawnActions fa;
  // File actions run in the child in the order they are added.
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (spec.capture_output) {
    if (spec.discard_stdout) {
      posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
    } else {
      // The duplicate on 1 does not inherit close-on-exec, so it survives exec while the original
      // pipe descriptor does not.
      posix_spawn_file_actions_adddup2(&fa.actions, out_pipe[1], 1);
    }
    posix_spawn_file_actions_adddup2(&fa.actions, err_pipe[1], 2);
  }
  // Keep the launcher's own descriptors out of the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, spec.cwd.c_str());

  SpawnAttr sa;
  // Group 0 means the child's own pid becomes its group id, which is what lets kill_tree address
  // the group as -pid_.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
  // child.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  // A blocked-signal mask is inherited too; the empty one lets the child receive signals that the
  // launching thread blocks.
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&sa.attr, &no_mask);
  posix_spawnattr_setflags(&sa.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Environment: the current one with the extra entries added or replaced.
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Only the first '=' separates, so "A=b=c" becomes name "A" with value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : spec.env_extra) env[k] = v;
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, since growing the vector could move the
  // strings and leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = spec.program.string();
  std::vector<std::string> arg_strings;
  if (spec.end_with_parent && ::access(kSetpriv, X_OK) == 0) {
    // posix_spawn cannot set the parent-death signal; setpriv sets it and
    // then becomes the program, which keeps it across exec.
    arg_strings = {kSetpriv, "--pdeathsig", "KILL", "--", program};
    program = kSetpriv;
  } else {
    arg_strings.push_back(program);
  }
  arg_strings.insert(arg_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  const int rc =
      search ? posix_spawnp(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data())
             : posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) {
    close_all();
    return std::unexpected(util::io_error_text(rc));
  }
  ChildProcess child;
  child.pid_ = pid;
  if (spec.capture_output) {
    // The parent must drop its write ends, or reading the pipes would never reach end of file.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    child.stdout_fd_ = out_pipe[0];
    child.stderr_fd_ = err_pipe[0];
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      reaped_(std::move(other.reaped_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The pipes held so far are closed before the new ones replace them, otherwise they would
    // leak.
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    pid_ = std::exchange(other.pid_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    reaped_ = std::move(other.reaped_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

int ChildProcess::take_stdout_fd() { return std::exchange(stdout_fd_, -1); }
int ChildProcess::take_stderr_fd() { return std::exchange(stderr_fd_, -1); }

// Blocks until the child ends. It does not read the pipes, so a child with captured output must be
// drained elsewhere or it can stall on a full pipe.
std::expected<ExitStatus, std::string> ChildProcess::wait() {
  if (reaped_) return *reaped_;
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(util::io_error_text(errno));
  // Kept because the kernel hands out the status once; a second waitpid for this pid would fail.
  reaped_ = decode_status(status);
  return *reaped_;
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  if (reaped_) return reaped_;
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return std::unexpected(util::io_error_text(errno));
  // waitpid returns 0 under WNOHANG while the child is still running.
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = decode_status(status);
  return reaped_;
}

// Does not reap: the child stays a zombie until wait or try_wait collects it.
std::expected<void, std::string> ChildProcess::kill_tree() {
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  if (reaped_) return {};  // the group id may already belong to someone else
  if (::kill(-pid_, SIGKILL) != 0) {
    // The group can be gone while the leader is an unreaped zombie.
    if (errno == ESRCH) return {};
    return std::unexpected(util::io_error_text(errno));
  }
  return {};
}

void read_lines(int fd, const std::function<void(std::string_view)>& on_line) {
  if (fd < 0) return;
  std::string pending;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      // The view points into pending, so it is valid only during the callback.
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(line);
      start = nl + 1;
    }
    // Keeps the unfinished tail for the next read: after "ab\ncd", "ab" is delivered and "cd"
    // waits for its newline.
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  }
  ::close(fd);
}

std::expected<CapturedRun, std::string> run_captured(ProcessSpec spec) {
  spec.capture_output = true;
  auto child = ChildProcess::spawn(spec);
  if (!child) return std::unexpected(child.error());
  CapturedRun run;
  pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&run.stdout_text, &run.stderr_text};
  int open_count = 2;
  char buf[8192];
  // Both pipes are served together; reading one to its end first could deadlock with a child
  // blocked on filling the other.
  while (open_count > 0) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors. The descriptor itself stays owned by child, whose
        // destructor closes it.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
}

bool is_process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  // Read without streams: a process that ends mid-read fails the read
  // (ESRCH), which a stream buffer would throw.
  const auto read = util::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return false;
  const std::string& text = *read;
  // The command name may contain ") ", so the state follows the last ')'.
  const auto close = text.rfind(')');
  // For "12 (a) b) S 1" the state 'S' sits two past the last ')'; a text too short for that counts
  // as not alive.
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace velmora::platform
