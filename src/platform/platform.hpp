// Platform facilities: known folders, child processes, liveness and process
// lookup, store-app packages, top-level windows and the desktop opener.
// Linux implementation under linux/.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::platform {

inline constexpr std::string_view kAppIdentifier = "com.velmora.client";

// ---- known folders ------------------------------------------------------------

// $XDG_DATA_HOME (absolute) or ~/.local/share, plus the application
// identifier; none when neither XDG_DATA_HOME nor HOME is usable.
std::optional<std::filesystem::path> try_data_dir();
// As try_data_dir, but ends the process with "failed to get app data dir"
// when there is no folder.
std::filesystem::path data_dir();

// XDG_DOWNLOAD_DIR from the environment, else from user-dirs.dirs in the
// config folder ($HOME expanded), else ~/Downloads when it exists, else none.
std::optional<std::filesystem::path> downloads_dir();

// ---- processes ------------------------------------------------------------------

struct ProcessSpec {
  std::filesystem::path program;  // searched on PATH when it has no '/'
  std::vector<std::string> args;  // without the program itself
  std::filesystem::path cwd;      // empty: the current folder
  std::vector<std::pair<std::string, std::string>> env_extra;  // added or replaced
  bool capture_output = false;  // stdout/stderr on pipes, else inherited
  bool discard_stdout = false;  // with capture_output: stdout goes to /dev/null
  // Killed when the thread that started it ends (also when the launcher is
  // killed), so it cannot outlive us.
  bool end_with_parent = false;
};

struct ExitStatus {
  std::optional<int> code;  // none when ended by a signal
  int signal = 0;
  bool success() const { return code && *code == 0; }
};

struct CapturedRun {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

// A started child in its own process group; standard input is /dev/null.
class ChildProcess {
 public:
  // Errors are the start error's text ("No such file or directory (os error 2)").
  static std::expected<ChildProcess, std::string> spawn(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes; does not kill or wait for the child.
  ~ChildProcess();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Read ends of the pipes (-1 without capture). take_* hands over ownership.
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  int take_stdout_fd();
  int take_stderr_fd();

  std::expected<ExitStatus, std::string> wait();
  // None while the child still runs.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // SIGKILL to the child's whole process group.
  std::expected<void, std::string> kill_tree();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> reaped_;
};

// Reads `fd` to its end, calling `on_line` for each line without its "\n"
// (and without a "\r" before it); a last line without "\n" is delivered too.
// Closes the fd.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line);

// Runs to the end with both outputs captured completely.
std::expected<CapturedRun, std::string> run_captured(ProcessSpec spec);

// A process with this id exists and is not a zombie.
bool is_process_alive(std::uint32_t pid);

// Ids of the running processes of the current user whose program file is
// `executable` (both sides with links resolved), lowest id first. A process
// of another user never matches, whatever it runs.
std::vector<std::uint32_t> find_user_processes(const std::filesystem::path& executable);
// The process runs, belongs to the current user and its program file is
// `executable`; false for a reused id that now runs something else.
bool user_process_runs(std::uint32_t pid, const std::filesystem::path& executable);

// ---- store-app packages ----------------------------------------------------------------

// What the package query answered for one store-app package: its exit
// status and standard output. On Windows the AppX package manager prints a
// JSON object (PackageFullName, Version, InstallLocation) or nothing when
// the package is absent. Linux has no store apps: the query runs no tool and
// answers a successful, empty output, which reads as "not installed".
struct PackageQueryAnswer {
  ExitStatus status;
  std::string output;
};
using PackageQuery =
    std::function<std::expected<PackageQueryAnswer, std::string>(std::string_view package_name)>;

// Error: the query tool could not be started (its start error's text).
std::expected<PackageQueryAnswer, std::string> query_store_package(std::string_view package_name);
// Replaces the package query (nullptr restores the platform's own).
void set_package_query_for_tests(PackageQuery query);
// Whether store apps can run on this machine at all. Linux: never.
bool store_apps_supported();

// The user's locale as the system names it ("de_DE.UTF-8"): LC_ALL, else
// LC_MESSAGES, else LANG; empty when none is set.
std::string user_locale();

// ---- top-level windows -----------------------------------------------------------------

// One top-level window of the desktop as the window wait looks at it.
struct TopLevelWindow {
  std::uint64_t id = 0;
  std::optional<std::uint32_t> pid;  // the owning process (_NET_WM_PID), when known
  bool visible = false;              // mapped and viewable
  bool owned = false;                // transient for another window (a dialog)
};

// Calls `visit` for each top-level client window of the desktop until it
// returns false. Error: the display cannot be opened ("cannot open display
// {name}") or cannot be queried.
std::expected<void, std::string> enum_top_level_windows(
    const std::function<bool(const TopLevelWindow&)>& visit);

// ---- desktop opener ------------------------------------------------------------------

using Opener = std::function<std::expected<void, std::string>(const std::string&)>;

// Opens a folder, file or URL with the desktop's handler (xdg-open). Waits
// up to 3 s for xdg-open to fail, so a desktop with nothing to open it is
// reported ("xdg-open exited with code 3: ..."); one still running then
// counts as opened.
std::expected<void, std::string> open_path(const std::string& target);
// Shows a file in its folder (opens the folder).
std::expected<void, std::string> reveal_path(const std::filesystem::path& file);
// Replaces the opener (nullptr restores xdg-open).
void set_opener_for_tests(Opener opener);

// ---- keyboard and mouse injection -----------------------------------------------------

// One injected input event, in the shape of the Windows input record: a key
// by scan code (set 1), a key carrying a Unicode character, a mouse button or
// a relative pointer move. The flag values are the Windows ones.
struct InputEvent {
  enum class Type { Keyboard, Mouse };
  Type type = Type::Keyboard;
  std::uint32_t scan = 0;  // scan code, or the character with kKeyUnicode
  std::uint32_t flags = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const InputEvent&) const = default;
};

inline constexpr std::uint32_t kKeyUnicode = 0x0004;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyScanCode = 0x0008;
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMoveNoCoalesce = 0x2000;

// Injects one event system-wide (X11 XTest: scan code + 8 as the key code;
// a Unicode character through a spare key code remapped to its keysym).
// Failures are not reported, as with the system's own injection call.
void inject_input(const InputEvent& event);
// The process owning the window that has the keyboard focus, when known.
std::optional<std::uint32_t> focused_window_pid();
// The parent of a process, when it still exists.
std::optional<std::uint32_t> parent_process_id(std::uint32_t pid);
// Sends every event to `sink` instead of the display (nullptr restores it).
using InputSink = std::function<void(const InputEvent&)>;
void set_input_sink_for_tests(InputSink sink);

// ---- firewall ---------------------------------------------------------------------------

// Lists the inbound rule of this name as the system's firewall tool prints
// it. Linux has no per-program inbound rule to make on a default desktop: the
// listing names the rule, so it counts as present.
std::expected<std::string, std::string> show_firewall_rule(const std::string& name);
// Adds an inbound TCP rule for the port; the outcome is the caller's to ignore.
std::expected<void, std::string> add_firewall_rule(const std::string& name, std::uint16_t port);

}  // namespace velmora::platform
