#include "core/process_flags.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "core/app_handle.hpp"

namespace velmora::core {

std::atomic<bool> BACKGROUND_MODE{false};
std::atomic<bool> APP_EXITING{false};

namespace {

std::mutex g_exit_mutex;
std::condition_variable g_exit_announced;
std::size_t g_exit_holds = 0;
std::condition_variable g_exit_holds_changed;

void (*g_exit_listener)() = nullptr;

int g_signal_pipe[2] = {-1, -1};
std::atomic<int> g_end_signal{0};
// Where SIGTERM and SIGINT go: 0 here, -1 here once one came, or the thread
// id of the restart's exec.
std::atomic<long> g_signal_route{0};

extern "C" void on_end_signal(int sig) {
  const int saved = errno;
  long route = 0;
  if (!g_signal_route.compare_exchange_strong(route, -1) && route > 0) {
    ::syscall(SYS_tgkill, ::getpid(), route, sig);
    errno = saved;
    return;
  }
  // Seen at once by a step that is about to begin; the announcement itself
  // (a lock and a wake-up) is made by the watcher thread.
  APP_EXITING.store(true);
  int none = 0;
  g_end_signal.compare_exchange_strong(none, sig);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

ExitHold::ExitHold(ExitHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}

ExitHold::~ExitHold() {
  if (!held_) return;
  {
    std::lock_guard lock(g_exit_mutex);
    --g_exit_holds;
  }
  g_exit_holds_changed.notify_all();
}

std::optional<ExitHold> hold_exit() {
  std::lock_guard lock(g_exit_mutex);
  if (APP_EXITING.load()) return std::nullopt;
  ++g_exit_holds;
  ExitHold hold;
  hold.held_ = true;
  return hold;
}

void wait_for_exit_holds() {
  std::unique_lock lock(g_exit_mutex);
  g_exit_holds_changed.wait(lock, [] { return g_exit_holds == 0; });
}

void end_on_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      char byte = 0;
      while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      announce_app_exit();
      wait_for_exit_holds();
      const int sig = g_end_signal.load();
      ::signal(sig, SIG_DFL);
      ::kill(::getpid(), sig);
    }).detach();
    struct sigaction action {};
    action.sa_handler = &on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT}) {
      // A signal the launcher was started ignoring (nohup, a background job)
      // stays ignored.
      struct sigaction before {};
      if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &action, nullptr);
    }
  });
}

void announce_app_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (g_exit_listener != nullptr) g_exit_listener();
  });
  {
    std::lock_guard lock(g_exit_mutex);
    APP_EXITING.store(true);
  }
  g_exit_announced.notify_all();
}

void set_exit_listener(void (*listener)()) { g_exit_listener = listener; }

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

bool hand_end_signals_to_exec() {
  long here = 0;
  if (APP_EXITING.load() || !g_signal_route.compare_exchange_strong(here, ::gettid())) return false;
  // A close announced meanwhile stops the exec as well.
  if (!APP_EXITING.load()) return true;
  take_end_signals_back();
  return false;
}

void take_end_signals_back() {
  long self = ::gettid();
  g_signal_route.compare_exchange_strong(self, 0);
}

bool sleep_unless_exiting(std::chrono::milliseconds duration) {
  // Woken by announce_app_exit; the short slices still catch a flag set
  // without it.
  constexpr std::chrono::milliseconds kSlice{20};
  const auto until = std::chrono::steady_clock::now() + duration;
  std::unique_lock lock(g_exit_mutex);
  for (;;) {
    if (APP_EXITING.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    g_exit_announced.wait_for(lock,
                              std::min<std::chrono::steady_clock::duration>(kSlice, until - now));
  }
}

void close_ui_for_background_mode(AppHandle& app) {
  if (!app.has_main_window()) return;
  if (auto closed = app.close_main_window(); !closed) {
    std::fprintf(stderr, "Failed to close launcher UI for background mode: %s\n",
                 closed.error().c_str());
    BACKGROUND_MODE.store(false);
  }
}

}  // namespace velmora::core
