/*
 * Builds the launcher's HTTP clients from one set of options and answers whether the network can
 * be reached. Four accessors keep a client of their own in a function-local static, built on the
 * first call and handed out as a shared pointer afterwards. The connectivity probe reads its
 * cached answer under a mutex, opens TCP connections without holding it, then takes it again to
 * store the result. The status text rests on that probe, so it too can wait for connections when
 * the cache is stale.
 */
#include "core/network.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "core/settings.hpp"

namespace velmora::core {

namespace {

using Client = std::shared_ptr<util::HttpClient>;
using ClientResult = std::expected<Client, std::string>;

// Age is compared with a strict less-than: an answer 4.9 s old is reused, one exactly 5 s old is
// probed again.
constexpr auto kProbeCacheFor = std::chrono::seconds(5);
constexpr int kProbeConnectTimeoutMs = 2000;

// The mutex guards both other fields. `last` pairs the time a probe ended with its answer and is
// empty before the first probe and after a reset; an empty `clock` means the steady clock.
struct ProbeCache {
  std::mutex mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point, bool>> last;
  std::function<std::chrono::steady_clock::time_point()> clock;
};

ProbeCache& probe_cache() {
  static ProbeCache cache;
  return cache;
}

// Copies the clock under the lock but calls it after release, so a test clock may itself take the
// lock. Callers must not hold cache.mutex here, since it is not recursive.
std::chrono::steady_clock::time_point probe_now(ProbeCache& cache) {
  std::function<std::chrono::steady_clock::time_point()> clock;
  {
    std::lock_guard lock(cache.mutex);
    clock = cache.clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

bool try_connect(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    if (found != nullptr) ::freeaddrinfo(found);
    return false;
  }
  // Only the first address counts, so one dead endpoint costs one time-out.
  const addrinfo* addr = found;
  bool connected = false;
  // Non-blocking, so connect returns at once with EINPROGRESS and the poll below bounds the wait;
  // close-on-exec keeps the descriptor out of programs the launcher starts.
  const int fd = ::socket(addr->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int rc = ::connect(fd, addr->ai_addr, addr->ai_addrlen);
    if (rc == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, kProbeConnectTimeoutMs);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        // A socket also becomes writable when the connection was refused, so only SO_ERROR being 0
        // proves success. A poll result of 0 is the time-out and leaves `connected` false.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0) {
          connected = true;
        }
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return connected;
}

// _Exit skips static destructors and atexit handlers, and need not flush open streams, hence the
// explicit flush before it.
[[noreturn]] void fatal(const char* message, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", message, detail.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

util::HttpClientOptions default_http_client_options() {
  util::HttpClientOptions o;
  o.user_agent = std::string(kUserAgent);
  o.connect_timeout = std::chrono::seconds(10);
  o.request_timeout = std::chrono::seconds(900);
  return o;
}

std::expected<std::shared_ptr<util::HttpClient>, std::string> build_http_client() {
  return util::HttpClient::build(default_http_client_options());
}

std::shared_ptr<util::HttpClient> build_shared_http_client() {
  auto client = build_http_client();
  if (!client) fatal("failed to build shared HTTP client", client.error());
  return *client;
}

std::shared_ptr<util::HttpClient> shared_http_client() {
  static const Client client = build_shared_http_client();
  return client;
}

std::expected<std::shared_ptr<util::HttpClient>, std::string> launch_http_client() {
  static const ClientResult client = build_http_client();
  return client;
}

std::expected<std::shared_ptr<util::HttpClient>, std::string> content_http_client() {
  static const ClientResult client = build_http_client();
  return client;
}

std::expected<std::shared_ptr<util::HttpClient>, std::string> versions_http_client() {
  static const ClientResult client = build_http_client();
  return client;
}

// Connecting happens outside the lock, so callers that find the cache stale together each probe,
// and the last to finish sets the answer. With four unresponsive targets the connects alone take
// up to 4 x 2 s = 8 s.
bool probe_network_online() {
  auto& cache = probe_cache();
  const auto now = probe_now(cache);
  {
    std::lock_guard lock(cache.mutex);
    // The stored time can lie ahead of `now` when another thread finishes its probe between this
    // call's clock reading and the lock.
    if (cache.last) {
      const auto [at, online] = *cache.last;
      // A clock reading before the stored time also counts as fresh.
      if (now < at || now - at < kProbeCacheFor) return online;
    }
  }
  bool online = false;
  for (const auto& [host, port] : probe_targets()) {
    if (try_connect(host, port)) {
      online = true;
      break;
    }
  }
  // Read again so that the 5 s count from the probe's end: one that starts at 100 s and takes 3 s
  // stays valid until 108 s, not 105 s.
  const auto end = probe_now(cache);
  std::lock_guard lock(cache.mutex);
  cache.last = std::make_pair(end, online);
  return online;
}

std::string offline_action_message(std::string_view action) {
  return "You appear to be offline. Connect to the internet to " + std::string(action) +
         ". Local play is still available for installed profiles that already have their files.";
}

std::string network_status_json() {
  // Both messages are fixed texts without characters that need escaping.
  if (probe_network_online()) return R"({"online":true,"message":"Online"})";
  return R"({"online":false,"message":"Offline mode. Downloads, login, search, and updates need an internet connection."})";
}

// A cached answer survives the change and its time is then compared with the new clock, so tests
// that swap clocks should empty the cache too.
void set_probe_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
  auto& cache = probe_cache();
  std::lock_guard lock(cache.mutex);
  cache.clock = std::move(clock);
}

void reset_probe_cache_for_tests() {
  auto& cache = probe_cache();
  std::lock_guard lock(cache.mutex);
  cache.last.reset();
}

}  // namespace velmora::core
