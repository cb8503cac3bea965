#include "update/guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/process_flags.hpp"
#include "update/record.hpp"
#include "update/status.hpp"
#include "util/fs.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::atomic<int> g_health_fd{-1};

std::mutex g_handover_mutex;
RestartHandover g_handover;

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

void send_health_line(std::string_view line) {
  const int fd = g_health_fd.exchange(-1);
  if (fd < 0) return;
  std::string_view left = line;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::optional<long long> whole_number(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return std::nullopt;
  return v;
}

std::string duration_text(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// How a child that was waited for ended, in words for the status.
std::string ending_text(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return "ended by signal " + std::to_string(WTERMSIG(status)) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "ended";
}

void write_stderr(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Every open descriptor above the standard three but `keep`, marked
// close-on-exec; answers the descriptors that were changed.
std::vector<int> close_descriptors_on_exec(int keep) {
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own || fd == keep) continue;
      fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
  }
  std::vector<int> changed;
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) changed.push_back(fd);
  }
  return changed;
}

void set_cloexec(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return;
  (void)::fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

sigset_t forwarded_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kForwarded) sigaddset(&set, sig);
  return set;
}

// The guard's signals, the forwarded ones and SIGCHLD: a signalfd of them.
int block_guard_signals() {
  sigset_t set = forwarded_signals();
  sigaddset(&set, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

void unblock_all_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Reads one signal from the signalfd: its number, or 0.
int next_signal(int fd) {
  signalfd_siginfo info{};
  const ssize_t n = ::read(fd, &info, sizeof info);
  return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

// Reaps every child that has ended (the launcher's own helpers, such as the
// web engine's processes, became the guard's children at the exec); true
// with its status when `child` was among them.
bool reap(pid_t child, int& child_status) {
  bool found = false;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r <= 0) return found;
    if (r == child) {
      child_status = status;
      found = true;
    }
  }
}

// Waits (bounded) for the child to end, passing signals on; its status.
std::optional<int> wait_child(pid_t child, int signals, std::optional<milliseconds> limit) {
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  for (;;) {
    int status = 0;
    if (reap(child, status)) return status;
    if (::kill(child, 0) != 0 && errno == ESRCH) return std::nullopt;
    int wait_ms = -1;
    if (limit) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{signals, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready > 0) {
      const int sig = next_signal(signals);
      if (sig != 0 && sig != SIGCHLD) (void)::kill(child, sig);
    }
  }
}

// Ends the process the way the child ended.
[[noreturn]] void end_like(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    unblock_all_signals();
    ::raise(sig);
    std::_Exit(128 + sig);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

std::chrono::milliseconds update_kill_grace(std::chrono::milliseconds health_timeout) {
  return std::max(std::chrono::milliseconds(1000), health_timeout / 12);
}

std::chrono::milliseconds update_health_timeout() {
  if (auto ms = whole_number(std::getenv(kHealthTimeoutVariable)); ms && *ms > 0) {
    return milliseconds(*ms);
  }
  return kDefaultHealthTimeout;
}

std::expected<void, std::string> restart_into_update_guard(const fs::path& program,
                                                           const RestartPlan& plan) {
  std::vector<std::string> args;
  if (auto cmdline = util::read_file("/proc/self/cmdline")) {
    std::size_t start = 0;
    while (start < cmdline->size()) {
      std::size_t end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      args.push_back(cmdline->substr(start, end - start));
      start = end + 1;
    }
  }
  if (args.empty()) args.push_back(program.string());
  std::vector<std::string> guard = {args.front(),
                                    std::string(kUpdateGuardArgument),
                                    std::to_string(plan.lock_fd),
                                    program.parent_path().string(),
                                    plan.version,
                                    "--"};
  guard.insert(guard.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : guard) argv.push_back(a.data());
  argv.push_back(nullptr);
  RestartHandover handover;
  {
    std::lock_guard lock(g_handover_mutex);
    handover = g_handover;
  }
  const std::string stopped = "The update was stopped before the restart.";
  // The last output goes out whole, under the shell's output lock.
  std::function<void()> undo_handover;
  if (handover) {
    undo_handover = handover();
    if (!undo_handover) return std::unexpected(stopped);
  } else {
    std::fflush(stdout);
  }
  std::fflush(stderr);
  // From here a forwarded signal stays pending on this thread through the
  // exec, for the guard's signal descriptor; one that came first stops it.
  const sigset_t forwarded = forwarded_signals();
  ::pthread_sigmask(SIG_BLOCK, &forwarded, nullptr);
  std::string error = stopped;
  if (core::hand_end_signals_to_exec()) {
    const std::vector<int> changed = close_descriptors_on_exec(plan.lock_fd);
    if (plan.lock_fd >= 0) set_cloexec(plan.lock_fd, false);
    // The running program file: the old version, now under "<folder>.old".
    ::execv("/proc/self/exe", argv.data());
    error = "Could not start the new launcher: " + util::io_error_text(errno);
    if (plan.lock_fd >= 0) set_cloexec(plan.lock_fd, true);
    for (int fd : changed) set_cloexec(fd, false);
    core::take_end_signals_back();
  }
  ::pthread_sigmask(SIG_UNBLOCK, &forwarded, nullptr);
  if (undo_handover) undo_handover();
  return std::unexpected(error);
}

void set_restart_handover(RestartHandover handover) {
  std::lock_guard lock(g_handover_mutex);
  g_handover = std::move(handover);
}

bool is_update_guard_call(int argc, char** argv) {
  return argc >= 2 && argv[1] != nullptr && argv[1] == kUpdateGuardArgument;
}

int run_update_guard(int argc, char** argv) {
  // argv: program --update-guard <lock fd> <folder> <version> -- <program's argv...>
  if (argc < 7 || std::string_view(argv[5]) != "--") {
    write_stderr("velmora: the update guard was started without its arguments.");
    return 2;
  }
  const auto lock_number = whole_number(argv[2]);
  const int lock_fd = lock_number && *lock_number >= 0 ? static_cast<int>(*lock_number) : -1;
  if (lock_fd >= 0) set_cloexec(lock_fd, true);
  const fs::path folder = argv[3];
  const fs::path program = folder / kProgramFileName;
  const std::string version = argv[4];
  std::vector<char*> args(argv + 6, argv + argc);
  args.push_back(nullptr);
  const milliseconds timeout = update_health_timeout();

  const int signals = block_guard_signals();
  int health[2];
  if (signals < 0 || ::pipe2(health, O_CLOEXEC) != 0 ||
      ::fcntl(health[0], F_SETFL, O_NONBLOCK) != 0) {
    write_stderr("velmora: the update guard could not start: " + util::io_error_text(errno));
    return 1;
  }
  // Until the trial has ended, a start that finds the record while no guard
  // holds the lock knows that the trial was cut short.
  StateRecord record = read_update_state(folder).value_or(
      StateRecord{.version = version, .previous_version = std::string(kLauncherVersion)});
  record.state = UpdateState::Trial;
  if (auto recorded = write_update_state(folder, record); !recorded) {
    write_stderr("velmora: " + recorded.error());
  }
  const pid_t guard = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    write_stderr("velmora: the update guard could not start: " + util::io_error_text(errno));
    return 1;
  }
  if (child == 0) {
    // The new program: ends with the guard, gets the pipe's write end.
    (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != guard) ::_exit(1);
    const int fd = ::fcntl(health[1], F_DUPFD, 3);
    if (fd < 0) ::_exit(127);
    ::setenv(kHealthFdVariable, std::to_string(fd).c_str(), 1);
    unblock_all_signals();
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  ::close(health[1]);

  // The trial: "healthy\n" on the pipe, the child's end, or the timeout;
  // "closing\n" before its end makes that end a close on request.
  // Whatever the child wrote before it ended counts: the pipe is read before
  // its end is looked at, and read to the last byte once it has ended.
  int status = 0;
  bool ended = false;
  bool stop_asked = false;  // a signal to stop the launcher came to the guard
  std::string received;
  int pipe_fd = health[0];
  auto read_pipe = [&] {
    while (pipe_fd >= 0) {
      char buffer[64];
      const ssize_t n = ::read(pipe_fd, buffer, sizeof buffer);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // Closed (by every holder) or broken: nothing more will come.
      ::close(pipe_fd);
      pipe_fd = -1;
    }
  };
  auto healthy = [&] { return received.find(kHealthyLine) != std::string::npos; };
  auto closing = [&] { return received.find(kClosingLine) != std::string::npos; };
  const auto deadline = Clock::now() + timeout;
  while (!ended && !healthy()) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{signals, POLLIN, 0}, {pipe_fd, POLLIN, 0}};
    const int ready = ::poll(fds, pipe_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (pipe_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_pipe();
    if ((fds[0].revents & POLLIN) != 0) {
      const int sig = next_signal(signals);
      if (sig == SIGCHLD) {
        ended = reap(child, status);
      } else if (sig != 0) {
        stop_asked =
            stop_asked || sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT;
        (void)::kill(child, sig);
      }
    }
  }
  // The last word: what reached the pipe before the decision (the child's
  // end, or the deadline while the guard itself was held up).
  read_pipe();
  if (pipe_fd >= 0) ::close(pipe_fd);

  std::error_code ec;
  if (healthy()) {
    // The new version runs: it is recorded as kept before the old folder is
    // removed (a start after a kill meanwhile finishes the removal), then
    // the record goes, the lock is let go, and the guard stays the parent
    // until the end.
    record.state = UpdateState::Kept;
    (void)write_update_state(folder, record);
    fs::remove_all(previous_program_folder(folder), ec);
    fs::remove(update_state_path(folder), ec);
    if (lock_fd >= 0) ::close(lock_fd);
    if (ended) end_like(status);
    const auto last = wait_child(child, signals, std::nullopt);
    end_like(last.value_or(1 << 8));
  }

  std::string reason = ending_text(status);
  if (!ended) {
    (void)::kill(child, SIGTERM);
    auto last = wait_child(child, signals, update_kill_grace(timeout));
    if (!last) {
      (void)::kill(child, SIGKILL);
      last = wait_child(child, signals, std::nullopt);
    }
    status = last.value_or(0);
    reason = "it did not report that it started within " + duration_text(timeout);
  }

  // Back to the old version.
  auto restored = restore_program_folder(folder);
  if ((stop_asked || closing()) && restored) {
    // The launcher was closed or asked to stop during the trial: the old
    // version is back, nothing is recorded against the release, nothing
    // starts again.
    fs::remove(update_state_path(folder), ec);
    if (lock_fd >= 0) ::close(lock_fd);
    end_like(status);
  }
  std::string text = update_did_not_start_text(version, reason, kLauncherVersion);
  if (!restored) text += " " + restored.error();
  (void)write_update_state(folder, StateRecord{.state = UpdateState::Failed,
                                               .version = version,
                                               .previous_version = std::string(kLauncherVersion),
                                               .error = text});
  write_stderr("velmora: " + text);
  if (lock_fd >= 0) ::close(lock_fd);
  ::close(signals);
  unblock_all_signals();
  const fs::path old_program =
      restored ? program : previous_program_folder(folder) / kProgramFileName;
  ::execv(old_program.c_str(), args.data());
  write_stderr("velmora: could not start the launcher again: " + util::io_error_text(errno));
  return 1;
}

void take_update_health_channel() {
  const char* value = std::getenv(kHealthFdVariable);
  if (value == nullptr) return;
  const auto fd = whole_number(value);
  ::unsetenv(kHealthFdVariable);
  if (!fd || *fd < 3 || *fd > 1'000'000) return;
  const int n = static_cast<int>(*fd);
  if (::fcntl(n, F_GETFD) < 0) return;
  set_cloexec(n, true);
  g_health_fd.store(n);
}

void report_update_health() { send_health_line(kHealthyLine); }
void report_update_closing() { send_health_line(kClosingLine); }

}  // namespace velmora::update
