#include "controller/tunnel.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/job.hpp"
#include "core/network.hpp"
#include "core/process_flags.hpp"
#include "core/settings.hpp"
#include "platform/platform.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::controller {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kFirstBackoff{2};
constexpr std::chrono::seconds kMaxBackoff{60};
constexpr std::chrono::seconds kLongRun{60};
constexpr int kOfflineSteps = 5;

struct TunnelState {
  std::mutex process_mutex;
  std::optional<platform::ChildProcess> process;
  std::mutex url_mutex;
  std::optional<std::string> url;
  std::atomic<bool> stop_requested{false};
  // The phone panel asked for the address: after a full disk, the next try.
  std::atomic<bool> address_asked{false};
};

TunnelState& tunnel() {
  static TunnelState* s = new TunnelState();  // read by the supervisor until the process ends
  return *s;
}

bool stopping() { return tunnel().stop_requested.load(); }

// Ends the running program, if any, and forgets the address it announced.
void end_tunnel_process(TunnelState& t) {
  {
    std::lock_guard lock(t.process_mutex);
    if (t.process) {
      (void)t.process->kill_tree();
      (void)t.process->wait();
      t.process.reset();
    }
  }
  std::lock_guard lock(t.url_mutex);
  t.url.reset();
}

std::optional<std::uint64_t> regular_file_size(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

bool authentic(const fs::path& file, const std::string& digest) {
  auto actual = file_sha256_hex(file);
  return actual && !digest.empty() && *actual == digest;
}

void make_executable(const fs::path& file) {
  std::error_code ec;
  fs::permissions(file,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace, ec);
}

// How preparing a run ended: the program to start, or none; a full or
// read-only disk is told apart, as trying again cannot help until space
// is freed.
struct Prepared {
  std::optional<fs::path> program;
  std::optional<std::string> disk_problem;
};

Prepared disk_failure(const fs::path& where, int err) {
  return Prepared{std::nullopt, util::disk_problem_text(where, err)};
}

// Writes the body to the part file, every write checked.
class PartWriter {
 public:
  explicit PartWriter(fs::path part) : part_(std::move(part)) {}
  ~PartWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  bool open() {
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) errno_ = errno;
    return fd_ >= 0;
  }
  bool write(std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        errno_ = n < 0 ? errno : EIO;
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno_ == 0) errno_ = errno;
    return errno_ == 0;
  }
  // The errno of the first failed open or write, 0 when none failed.
  int error() const { return errno_; }

 private:
  fs::path part_;
  int fd_ = -1;
  int errno_ = 0;
};

// Downloads the release asset to the part file and installs it as the
// target once its size and digest hold. No program: the run ends. A failed
// download never leaves the part file behind: on a full disk it would keep
// the space it took.
Prepared download_program(const TunnelOptions& options, const fs::path& target) {
  const fs::path part = options.program_dir / (std::string(kTunnelProgramName) + ".part");
  util::HttpRequest request;
  request.url = options.release_url + "/" + options.asset_name;
  PartWriter out(part);
  bool opened = false;
  util::StreamHandlers handlers;
  handlers.on_head = [&](const util::HttpResponse&, std::optional<std::uint64_t>) {
    opened = out.open();
    return opened;
  };
  handlers.on_chunk = [&](std::string_view chunk) { return out.write(chunk); };
  // A download under way at exit is given up rather than run to its end.
  handlers.keep_going = [] { return !stopping(); };
  auto response = core::shared_http_client()->stream(request, handlers);
  const bool written = out.close();
  std::error_code ec;
  if (!response || !opened || !written) {
    fs::remove(part, ec);
    if (out.error() != 0) return disk_failure(part, out.error());
    return {};
  }
  auto size = regular_file_size(part);
  if (!size || *size < kTunnelMinimumSize || !authentic(part, options.sha256)) {
    fs::remove(part, ec);
    return {};
  }
  fs::remove(target, ec);
  fs::rename(part, target, ec);
  if (ec) {
    const int err = ec.value();
    fs::remove(part, ec);
    return disk_failure(target, err);
  }
  make_executable(target);
  return Prepared{target, std::nullopt};
}

// Finds, adopts or downloads the program; none when the run must end.
Prepared prepare_program(const TunnelOptions& options) {
  const fs::path target = options.program_dir / kTunnelProgramName;
  std::error_code ec;
  if (auto size = regular_file_size(target); size && *size > kTunnelMinimumSize) {
    // Checked before every start: a file changed on disk is never run.
    if (authentic(target, options.sha256)) return Prepared{target, std::nullopt};
    fs::remove(target, ec);
  }
  fs::create_directories(options.program_dir, ec);
  if (ec) return disk_failure(options.program_dir, ec.value());
  const fs::path adopt = options.program_dir / kTunnelAdoptName;
  if (auto size = regular_file_size(adopt); size && *size > kTunnelMinimumSize) {
    if (authentic(adopt, options.sha256)) {
      fs::rename(adopt, target, ec);
      if (!ec) {
        make_executable(target);
        return Prepared{target, std::nullopt};
      }
    }
  }
  return download_program(options, target);
}

// One run; the disk's words when it could not be prepared for a full or
// read-only disk.
std::optional<std::string> one_run(core::AppHandle& app, const TunnelOptions& options) {
  auto prepared = prepare_program(options);
  if (!prepared.program) return prepared.disk_problem;
  const fs::path& program = *prepared.program;
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {"tunnel", "--url", "http://127.0.0.1:" + std::to_string(options.port),
               "--no-autoupdate"};
  spec.capture_output = true;
  spec.discard_stdout = true;
  spec.end_with_parent = true;
  auto child = platform::ChildProcess::spawn(spec);
  if (!child) return std::nullopt;
  const int err_fd = child->take_stderr_fd();
  auto& t = tunnel();
  {
    std::lock_guard lock(t.process_mutex);
    t.process = std::move(*child);
  }
  if (stopping()) {
    stop_controller_tunnel();
    if (err_fd >= 0) ::close(err_fd);
    return std::nullopt;
  }
  if (err_fd >= 0) {
    platform::read_lines(err_fd, [&](std::string_view line) {
      if (!util::is_valid_utf8(line)) return;
      {
        std::lock_guard lock(t.url_mutex);
        if (t.url) return;
      }
      auto url = tunnel_url_in_line(line, options.domain);
      if (!url) return;
      {
        std::lock_guard lock(t.url_mutex);
        if (t.url) return;
        t.url = *url;
      }
      app.emit("tunnel-url", json::quote(*url));
    });
  }
  end_tunnel_process(t);
  return std::nullopt;
}

// Waits `steps` seconds one by one; false when the stop flag was seen.
bool wait_steps(const TunnelOptions& options, std::int64_t steps) {
  for (std::int64_t i = 0; i < steps; ++i) {
    if (stopping()) return false;
    options.sleep(std::chrono::seconds(1));
  }
  return !stopping();
}

// After a full or read-only disk: no more tries (each would take the space
// again, or fail the same way) until the phone panel asks for the address;
// a new start of the launcher tries again too. false when the stop flag
// was seen.
bool wait_until_address_asked(const TunnelOptions& options) {
  auto& t = tunnel();
  t.address_asked.store(false);
  while (!t.address_asked.exchange(false)) {
    if (!wait_steps(options, 1)) return false;
  }
  return !stopping();
}

}  // namespace

std::string tunnel_asset_name() {
  utsname name{};
  std::string arch = "amd64";
  if (::uname(&name) == 0) {
    const std::string_view machine = name.machine;
    if (machine == "aarch64" || machine == "arm64")
      arch = "arm64";
    else if (machine.starts_with("arm"))
      arch = "arm";
    else if (machine == "i386" || machine == "i686")
      arch = "386";
  }
  return "cloudflared-linux-" + arch;
}

TunnelOptions tunnel_options(core::AppHandle& app, std::uint16_t port) {
  TunnelOptions o;
  fs::path data = app.data_dir();
  if (data.empty()) data = fs::temp_directory_path() / "velmora-client";
  o.program_dir = data / "bin";
  o.release_url = core::tunnel_release_url();
  o.asset_name = tunnel_asset_name();
  o.sha256 = util::lower_ascii(core::env_setting("VELMORA_TUNNEL_SHA256", ""));
  o.domain = core::env_setting("VELMORA_TUNNEL_DOMAIN", "trycloudflare.com");
  o.port = port;
  o.online = [] { return core::probe_network_online(); };
  o.sleep = [](std::chrono::seconds s) { core::sleep_unless_exiting(s); };
  o.now = [] { return std::chrono::steady_clock::now(); };
  return o;
}

std::optional<std::string> tunnel_url_in_line(std::string_view line, std::string_view domain) {
  const auto start = line.find("https://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view candidate = line.substr(start);
  const auto end = candidate.find_first_of(" \t\n\v\f\r\"|");
  candidate = candidate.substr(0, end);
  if (candidate.starts_with("https://api.")) return std::nullopt;
  const std::string marker = "." + std::string(domain);
  if (candidate.find(marker) == std::string_view::npos) return std::nullopt;
  return std::string(candidate);
}

std::chrono::seconds next_tunnel_backoff(std::chrono::seconds previous,
                                         std::chrono::steady_clock::duration run_time) {
  if (run_time > kLongRun) return kFirstBackoff;
  return std::min(previous * 2, kMaxBackoff);
}

std::expected<std::string, std::string> file_sha256_hex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open ") + file.string());
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<char, 64 * 1024> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    const auto got = in.gcount();
    if (got > 0) {
      crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(got));
    }
  }
  if (in.bad()) return std::unexpected(std::string("cannot read ") + file.string());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void run_controller_tunnel(core::AppHandle& app, TunnelOptions options) {
  // No clean-up by program name here: only the child this process started is
  // ever stopped, never someone else's program that happens to share the name.
  if (stopping()) return;
  std::chrono::seconds previous = kFirstBackoff;
  for (;;) {
    if (!options.online()) {
      if (!wait_steps(options, kOfflineSteps)) return;
      continue;
    }
    const auto started = options.now();
    if (auto disk = one_run(app, options)) {
      std::fprintf(stderr, "Velmora tunnel download stopped: %s\n", disk->c_str());
      if (!wait_until_address_asked(options)) return;
      previous = kFirstBackoff;
      continue;
    }
    if (stopping()) return;
    previous = next_tunnel_backoff(previous, options.now() - started);
    if (!wait_steps(options, previous.count())) return;
  }
}

bool controller_tunnel_configured() {
  return !core::env_setting("VELMORA_TUNNEL_SHA256", "").empty();
}

void start_controller_tunnel(core::AppHandle& app, std::uint16_t port) {
  TunnelOptions options = tunnel_options(app, port);
  if (options.sha256.empty()) return;
  (void)core::start_job_thread([&app, options = std::move(options)]() mutable {
    pthread_setname_np(pthread_self(), "controller-tunnel");
    run_controller_tunnel(app, std::move(options));
  });
}

void stop_controller_tunnel() {
  auto& t = tunnel();
  t.stop_requested.store(true);
  end_tunnel_process(t);
}

std::optional<std::string> controller_tunnel_url() {
  auto& t = tunnel();
  std::lock_guard lock(t.url_mutex);
  return t.url;
}

void reset_tunnel_for_tests() {
  auto& t = tunnel();
  t.stop_requested.store(false);
  t.address_asked.store(false);
  std::lock_guard lock(t.url_mutex);
  t.url.reset();
}

void cmd_get_controller_tunnel_url(core::CommandCall& call) {
  tunnel().address_asked.store(true);
  auto url = controller_tunnel_url();
  core::respond_json(call, url ? json::quote(*url) : std::string("null"));
}

}  // namespace velmora::controller
