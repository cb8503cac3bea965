// A stand-in for the new program of a self-update, written from the README's
// hand-shake alone. VELMORA_STANDIN_MODE chooses what it does:
//   healthy: writes "healthy\n" to the descriptor named by
//            VELMORA_UPDATE_HEALTH_FD and closes it, then runs until its
//            standard input ends;
//   silent:  never reports, runs until its standard input ends or it is stopped;
//   quick:   waits for a line on its standard input, then reports as above
//            and exits at once with the code in VELMORA_STANDIN_EXIT_CODE.
// Either way it first prints "standin <mode> <its arguments...>" on standard output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* mode_env = std::getenv("VELMORA_STANDIN_MODE");
  const std::string mode = mode_env != nullptr ? mode_env : "healthy";
  std::string line = "standin " + mode;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (mode == "quick") {
    char c = 0;
    while (read(0, &c, 1) == 1 && c != '\n') {
    }
  }
  if (mode == "healthy" || mode == "quick") {
    const char* fd_text = std::getenv("VELMORA_UPDATE_HEALTH_FD");
    if (fd_text == nullptr) return 3;
    const int fd = std::atoi(fd_text);
    const char healthy[] = "healthy\n";
    if (write(fd, healthy, std::strlen(healthy)) != static_cast<ssize_t>(std::strlen(healthy))) {
      return 4;
    }
    close(fd);
  }
  if (mode == "quick") {
    const char* code = std::getenv("VELMORA_STANDIN_EXIT_CODE");
    return code != nullptr ? std::atoi(code) : 0;
  }
  char buffer[256];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
