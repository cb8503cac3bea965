// Launch preparation of a version with ~4,000 asset objects and 70 libraries
// served by a loopback mirror that waits a few milliseconds before each
// answer:
//  (a) cold: file resolution (client jar and asset index fetched on the way)
//      plus the parallel download of everything else, against aria2c
//      fetching the same files with the same SHA-1 checks and the same number
//      of parallel downloads; reported as a ratio;
//  (b) warm: the same resolution with every file in place (no request, sizes
//      only), median over the runs, at several asset counts to show how it
//      grows.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "launch/launch_downloads.hpp"
#include "launch/launch_files.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace app = velmora::app;
namespace json = velmora::json;
namespace launch = velmora::launch;
namespace util = velmora::util;
using Clock = std::chrono::steady_clock;

constexpr int kLibraryCount = 70;
constexpr int kAssetCount = 4000;
constexpr auto kRequestDelay = std::chrono::milliseconds(4);

// Keep-alive HTTP/1.1 file host on 127.0.0.1: a thread per connection, each
// answer sent after kRequestDelay from bodies held in memory.
class LoopbackMirror {
 public:
  LoopbackMirror() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 256);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackMirror() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : conns_) ::close(fd);
  }
  // Bodies are fixed before serving starts, so readers need no lock.
  void add(std::string path, std::string body) { bodies_[std::move(path)] = std::move(body); }
  void start() { acceptor_ = std::thread([this] { accept_loop(); }); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t requests() const { return requests_.load(); }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return conns_.size();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(mutex_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[8192];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      const auto sp1 = head.find(' ');
      const auto sp2 = head.find(' ', sp1 + 1);
      const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      ++requests_;
      std::this_thread::sleep_for(kRequestDelay);
      const auto it = bodies_.find(path);
      const std::string& body = it == bodies_.end() ? not_found_ : it->second;
      const std::string out = "HTTP/1.1 " + std::string(it == bodies_.end() ? "404 Not Found" : "200 OK") +
                              "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nContent-Type: application/octet-stream\r\n\r\n";
      if (!send_both(fd, out, body)) return;
    }
  }
  static bool send_both(int fd, std::string_view head, std::string_view body) {
    while (!head.empty() || !body.empty()) {
      iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
      msghdr msg{};
      msg.msg_iov = head.empty() ? iov + 1 : iov;
      msg.msg_iovlen = head.empty() ? 1 : 2;
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n <= 0) return false;
      const auto from_head = std::min<std::size_t>(head.size(), static_cast<std::size_t>(n));
      head.remove_prefix(from_head);
      body.remove_prefix(static_cast<std::size_t>(n) - from_head);
    }
    return true;
  }

  std::map<std::string, std::string> bodies_;
  std::string not_found_ = "not found";
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> requests_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

std::string sha1_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

std::string random_bytes(std::mt19937_64& rng, std::size_t size, int salt) {
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  const std::string tag = std::to_string(salt);
  s.replace(0, std::min(tag.size(), s.size()), tag.substr(0, s.size()));
  return s;
}

// One fixture version: the mirror's files, the version document, and where
// every file ends up (for aria2c and for the warm case).
struct Fixture {
  LoopbackMirror mirror;
  json::Value version;
  struct File {
    std::string url_path;
    std::string relative;  // below the bench root, as the launcher places it
    std::string sha1;
    const std::string* body = nullptr;
  };
  std::vector<File> files;
  std::uint64_t bytes = 0;
};

std::unique_ptr<Fixture> make_fixture(int asset_count) {
  auto fx = std::make_unique<Fixture>();
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> lib_size(11.0, 1.0);    // median ~60 KiB
  std::lognormal_distribution<double> asset_size(8.7, 1.2);   // median ~6 KiB
  std::map<std::string, std::string> bodies;
  std::vector<Fixture::File> files;
  const std::string base = fx->mirror.url();
  const auto add = [&](std::string url_path, std::string relative, std::string body) {
    Fixture::File f{url_path, std::move(relative), sha1_hex(body), nullptr};
    fx->bytes += body.size();
    bodies[url_path] = std::move(body);
    files.push_back(std::move(f));
  };

  std::string libraries;
  for (int i = 0; i < kLibraryCount; ++i) {
    const std::string rel = "com/example/lib" + std::to_string(i) + "/1.0/lib" + std::to_string(i) + "-1.0.jar";
    const auto size = static_cast<std::size_t>(std::clamp(lib_size(rng), 4096.0, 3.0 * 1024 * 1024));
    std::string body = random_bytes(rng, size, i);
    libraries += std::string(libraries.empty() ? "" : ",") + R"({"name":"com.example:lib)" +
                 std::to_string(i) + R"(:1.0","downloads":{"artifact":{"path":")" + rel +
                 R"(","url":")" + base + "/libraries/" + rel + R"(","sha1":")" + sha1_hex(body) +
                 R"(","size":)" + std::to_string(body.size()) + "}}}";
    add("/libraries/" + rel, "libraries/" + rel, std::move(body));
  }
  std::string objects;
  for (int i = 0; i < asset_count; ++i) {
    const auto size = static_cast<std::size_t>(std::clamp(asset_size(rng), 64.0, 512.0 * 1024));
    std::string body = random_bytes(rng, size, 100000 + i);
    const std::string hash = sha1_hex(body);
    objects += std::string(objects.empty() ? "" : ",") + "\"minecraft/asset" + std::to_string(i) +
               R"(":{"hash":")" + hash + R"(","size":)" + std::to_string(body.size()) + "}";
    const std::string rel = hash.substr(0, 2) + "/" + hash;
    add("/objects/" + rel, "assets/objects/" + rel, std::move(body));
  }
  std::string index = R"({"objects":{)" + objects + "}}";
  std::string client = random_bytes(rng, 4u << 20, 1);
  const std::string version_text =
      R"({"id":"bench","downloads":{"client":{"url":")" + base + R"(/client.jar","size":)" +
      std::to_string(client.size()) + R"(,"sha1":")" + sha1_hex(client) +
      R"("}},"assetIndex":{"id":"bench","url":")" + base + R"(/indexes/bench.json","size":)" +
      std::to_string(index.size()) + R"(,"sha1":")" + sha1_hex(index) + R"("},"libraries":[)" +
      libraries + "]}";
  add("/client.jar", "profile/bench-client.jar", std::move(client));
  add("/indexes/bench.json", "assets/indexes/bench.json", std::move(index));
  fx->version = *json::parse(version_text);
  for (auto& [path, body] : bodies) fx->mirror.add(path, std::move(body));
  fx->files = std::move(files);
  fx->mirror.start();
  return fx;
}

launch::LaunchFileRequest request_for(const Fixture& fx, const fs::path& root) {
  launch::LaunchFileRequest r;
  r.profile_dir = root / "profile";
  r.game_version = "bench";
  r.library_roots = {root / "libraries"};
  r.assets_dir = root / "assets";
  r.libraries_url = fx.mirror.url() + "/libraries/";
  r.resources_url = fx.mirror.url() + "/objects";
  return r;
}

int run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path make_root(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

void BM_LaunchColdPrepareVsAria2c(benchmark::State& state) {
  if (std::system("command -v aria2c >/dev/null 2>&1") != 0) {
    state.SkipWithError("aria2c not found (Debian package aria2)");
    return;
  }
  auto fx = make_fixture(kAssetCount);
  const fs::path root = make_root("velmora-launch-bench");
  util::HttpClientOptions options;
  options.user_agent = "VelmoraClient/1";

  double launch_s = 0, aria_s = 0;
  int runs = 0;
  std::size_t workers_used = 0;
  for (auto _ : state) {
    const fs::path data = root / ("launch" + std::to_string(runs));
    const fs::path aria_out = root / ("aria" + std::to_string(runs));
    const auto t0 = Clock::now();
    auto client = util::HttpClient::build(options).value();
    auto files = launch::resolve_launch_files(request_for(*fx, data), fx->version, *client);
    if (!files) {
      state.SkipWithError(files.error().c_str());
      break;
    }
    const std::size_t workers = launch::launch_download_workers(files->downloads);
    auto done = launch::download_launch_files(*client, files->downloads, workers,
                                              launch::LaunchIdentity{}, [](const app::LaunchStatus&) {});
    const auto t1 = Clock::now();
    if (!done) {
      state.SkipWithError(done.error().c_str());
      break;
    }
    workers_used = workers;

    const fs::path input = root / "aria2-input.txt";
    {
      std::ofstream out(input);
      for (const auto& f : fx->files) {
        out << fx->mirror.url() << f.url_path << "\n  out=" << f.relative
            << "\n  checksum=sha-1=" << f.sha1 << "\n";
      }
    }
    const auto t2 = Clock::now();
    const int code = run_child({"aria2c", "-q", "-i", input.string(), "-d", aria_out.string(), "-j",
                                std::to_string(workers), "-x", "1", "-s", "1",
                                "--file-allocation=none", "--allow-overwrite=true",
                                "--auto-file-renaming=false", "--summary-interval=0",
                                "--console-log-level=error", "--async-dns=false"});
    const auto t3 = Clock::now();
    if (code != 0) {
      state.SkipWithError("aria2c failed");
      break;
    }
    const double l = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(l);
    launch_s += l;
    aria_s += std::chrono::duration<double>(t3 - t2).count();
    ++runs;
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::remove_all(aria_out, ec);
  }
  if (runs > 0) {
    state.counters["files"] = static_cast<double>(fx->files.size());
    state.counters["MiB"] = static_cast<double>(fx->bytes) / (1024.0 * 1024.0);
    state.counters["workers"] = static_cast<double>(workers_used);
    state.counters["launch_ms"] = 1000.0 * launch_s / runs;
    state.counters["aria2c_ms"] = 1000.0 * aria_s / runs;
    state.counters["ratio"] = launch_s / aria_s;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

void BM_LaunchWarmCheck(benchmark::State& state) {
  auto fx = make_fixture(static_cast<int>(state.range(0)));
  const fs::path root = make_root("velmora-launch-warm");
  // Everything in place first: one cold preparation, untimed.
  {
    auto client = util::HttpClient::build(util::HttpClientOptions{"VelmoraClient/1"}).value();
    auto files = launch::resolve_launch_files(request_for(*fx, root), fx->version, *client);
    if (!files) {
      state.SkipWithError(files.error().c_str());
      return;
    }
    auto done = launch::download_launch_files(*client, files->downloads, 16, launch::LaunchIdentity{},
                                              [](const app::LaunchStatus&) {});
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
  }
  auto client = util::HttpClient::build(util::HttpClientOptions{"VelmoraClient/1"}).value();
  const std::size_t requests_before = fx->mirror.requests();
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto files = launch::resolve_launch_files(request_for(*fx, root), fx->version, *client);
    const auto t1 = Clock::now();
    if (!files || !files->downloads.empty()) {
      state.SkipWithError("warm check found work to do");
      break;
    }
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["requests"] = static_cast<double>(fx->mirror.requests() - requests_before);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

BENCHMARK(BM_LaunchColdPrepareVsAria2c)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchWarmCheck)->Arg(1000)->Arg(2000)->Arg(4000)->Iterations(30)->Unit(benchmark::kMillisecond);
