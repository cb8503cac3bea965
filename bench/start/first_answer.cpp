// Headless start, whole process: the time from starting a program to its
// first answer line, and from the end of its input to its exit. Takes the
// launcher and the trivial program linked to the same libraries and starts
// them in turn, so both see the same machine; prints both spreads and the
// goal line.
//   velmora_first_answer <launcher> <trivial> [runs]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "goal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Timings {
  double first_answer_ms = 0;
  double exit_after_input_end_ms = 0;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One start: the request is written at once; the clock stops at the first
// line feed of the answer, then the input is closed and the exit awaited.
bool time_one(const char* program, Timings& out) {
  int in[2], answer[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) return false;
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(answer[1], 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execl(program, program, "--headless", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(answer[1]);
  static constexpr char kRequest[] = "{\"id\":1,\"cmd\":\"get_launcher_meta\"}\n";
  bool ok =
      ::write(in[1], kRequest, sizeof kRequest - 1) == static_cast<ssize_t>(sizeof kRequest - 1);
  char buffer[4096];
  bool answered = false;
  while (ok && !answered) {
    const ssize_t n = ::read(answer[0], buffer, sizeof buffer);
    if (n <= 0) {
      ok = false;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) answered |= buffer[i] == '\n';
  }
  const auto first = Clock::now();
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto ended = Clock::now();
  ::close(answer[0]);
  out.first_answer_ms = ms_between(started, first);
  out.exit_after_input_end_ms = ms_between(first, ended);
  return ok && answered && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a program that dies early fails its run, not this one
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <launcher> <trivial program> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 20;
  velmora::bench::Spread launcher_first, launcher_exit, trivial_first, trivial_exit;
  for (int run = 0; run < runs; ++run) {
    // Alternating which goes first, so neither always follows the other.
    for (int k = 0; k < 2; ++k) {
      const bool launcher = (run + k) % 2 == 0;
      Timings t;
      if (!time_one(launcher ? argv[1] : argv[2], t)) {
        std::fprintf(stderr, "%s did not answer and exit cleanly\n", launcher ? argv[1] : argv[2]);
        return 1;
      }
      (launcher ? launcher_first : trivial_first).add(t.first_answer_ms);
      (launcher ? launcher_exit : trivial_exit).add(t.exit_after_input_end_ms);
    }
  }
  std::printf("start to first answer: launcher %s; trivial program %s\n",
              launcher_first.text("ms", 1).c_str(), trivial_first.text("ms", 1).c_str());
  std::printf("end of input to exit: launcher %s; trivial program %s\n",
              launcher_exit.text("ms", 1).c_str(), trivial_exit.text("ms", 1).c_str());
  char measured[64], reference[96];
  std::snprintf(measured, sizeof measured, "%.1f ms", launcher_first.median());
  std::snprintf(reference, sizeof reference, "the trivial program's %.1f ms",
                trivial_first.median());
  velmora::bench::print_goal("headless-first-answer-ms", measured, reference,
                             launcher_first.median(), 20);
  return 0;
}
