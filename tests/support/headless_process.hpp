// Runs `velmora --headless` as a child with pipes, for whole-program tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

// This process's environment with `env` applied: variables set (value) or
// unset (nullopt), as "NAME=value" entries.
inline std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      merged.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  std::vector<std::string> entries;
  for (const auto& [k, v] : merged) entries.push_back(k + "=" + v);
  return entries;
}

class HeadlessProcess {
 public:
  // env: variables to set (value) or unset (nullopt) in the child.
  // program: the launcher's program file (a copy, for self-update tests).
  // headless false: the window program instead, with the same pipes.
  HeadlessProcess(const std::filesystem::path& cwd,
                  const std::map<std::string, std::optional<std::string>>& env,
                  std::vector<std::string> extra_args = {},
                  std::filesystem::path program = VELMORA_BINARY, bool headless = true) {
    // Everything the child needs is made before the fork: in the child only
    // async-signal-safe calls may follow, since another thread of the test
    // (a fake server) may hold the allocator's lock at the moment of the fork.
    std::vector<std::string> args = {program.string()};
    if (headless) args.push_back("--headless");
    for (auto& a : extra_args) args.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries = child_environment(env);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = cwd.string();

    // Close-on-exec: a second child started meanwhile must not hold this
    // one's input open (it would never see the end of its input).
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }

  ~HeadlessProcess() {
    close_input();
    if (from_child_ >= 0) close(from_child_);
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(l.size())) {
      ssize_t n = write(to_child_, l.data() + off, l.size() - off);
      if (n <= 0) return;
      off += n;
    }
  }

  // Next output line, or nothing after the timeout or at the end of output.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends one call and reads its answer line.
  std::string call(int id, const std::string& cmd, const std::string& args = "{}") {
    send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    return read_line().value_or("<no answer>");
  }

  pid_t pid() const { return pid_; }

  void close_input() {
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
  }

  // Exit code after input has ended (bounded wait), or nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    close_input();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      usleep(20000);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::optional<int> exit_code_;
};

// Starts `program` with these arguments and its standard input closed
// (standard output and error on /dev/null); its process id, or -1.
inline pid_t spawn_without_input(const std::filesystem::path& program,
                                 std::vector<std::string> args,
                                 const std::map<std::string, std::optional<std::string>>& env,
                                 const std::filesystem::path& cwd) {
  args.insert(args.begin(), program.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = child_environment(env);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = cwd.string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
    close(0);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace velmora::testing
