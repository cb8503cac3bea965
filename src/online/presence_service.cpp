/*
 * Keeps one worker thread that posts the client's state to the configured endpoint and sends a
 * DELETE when it ends. Setup builds the service and its thread; later calls change the shared
 * in-game flag or wake the worker through its channel. The worker posts again on an update or when
 * its wait runs out, and the result of each post sets the next wait. Stopping marks the service,
 * closes the channel and joins the thread.
 */
#include "online/presence_service.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/app_handle.hpp"
#include "storage/accounts.hpp"
#include "storage/paths.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::online {
namespace {

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Each mutex guards one thing: state_mutex the in-game flag, sender_mutex the sender, handle_mutex
// the thread handle. The worker's callbacks hold a raw pointer to this object, so it must outlive
// the thread. stopping only ever goes from false to true.
struct PresenceService {
  std::mutex state_mutex;
  bool in_game = false;
  std::atomic<bool> stopping{false};
  std::mutex sender_mutex;
  ChannelPtr<PresenceCommand> sender;
  std::mutex handle_mutex;
  std::optional<std::thread> worker;
};

std::mutex g_service_mutex;
// Never destroyed: a worker still running when the process ends must not
// meet a torn-down service.
PresenceService* g_service = nullptr;

// The pointer is used after the lock is released, which holds only because a published service is
// never deleted.
PresenceService* service() {
  std::lock_guard lock(g_service_mutex);
  return g_service;
}

bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::vector<std::pair<std::string, std::string>> presence_headers(const PresenceWorker& worker) {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  if (worker.config.token && presence_token_allowed(worker.config.endpoint)) {
    headers.emplace_back("x-velmora-presence-token", *worker.config.token);
  }
  return headers;
}

// A header value with a control byte would split the request; it is refused
// before anything is sent.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Tab (9) is let through, as are bytes from 128 up.
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return false;
  }
  return true;
}

std::expected<util::HttpResponse, std::string> send_presence(const PresenceWorker& worker,
                                                             std::string method, std::string body) {
  util::HttpRequest request;
  request.method = std::move(method);
  request.url = worker.config.endpoint;
  request.headers = presence_headers(worker);
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_value(value)) {
      // Names the header but not its value, since this text reaches the log and the value may be
      // the token.
      return std::unexpected("builder error: invalid value for header " + name);
    }
  }
  request.body = std::move(body);
  request.max_body_bytes = util::kMaxDocumentBytes;
  return worker.client->send(request);
}

}  // namespace

bool presence_token_allowed(std::string_view endpoint) {
  std::string lower = util::lower_ascii(endpoint.substr(0, 8));
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  std::string_view rest = endpoint.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with("[")) {
    // An IPv6 host has colons of its own, so it is cut at the bracket. With no closing bracket,
    // npos + 1 wraps to 0 and the empty host is refused.
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return loopback_host(util::lower_ascii(host));
}

std::string presence_update_body(const std::string& client_id, bool in_game,
                                 const std::optional<std::string>& player_name) {
  json::Writer w;
  w.begin_object();
  w.field("clientId", client_id);
  w.field("state", std::string(in_game ? "in-game" : "in-launcher"));
  if (player_name) w.field("playerName", *player_name);
  w.end_object();
  return w.take();
}

// The accounts file is read anew for each post, so a switch of account shows in the next one. A
// file that cannot be read or parsed just means no name.
std::optional<std::string> presence_player_name(const std::filesystem::path& data_dir) {
  auto text = util::read_file(storage::accounts_file_path(data_dir));
  if (!text) return std::nullopt;
  auto store = storage::parse_accounts_json(*text);
  if (!store) return std::nullopt;
  auto account = storage::active_account(*store);
  if (!account) return std::nullopt;
  std::string name = util::trim_unicode(account->username);
  if (name.empty()) return std::nullopt;
  return name;
}

// The result feeds PresenceBackoff: no answer and an answer with an error status both count as
// failures.
bool post_presence_update(const PresenceWorker& worker) {
  const bool in_game = worker.in_game ? worker.in_game() : false;
  auto body =
      presence_update_body(worker.config.client_id, in_game, presence_player_name(worker.data_dir));
  auto answer = send_presence(worker, "POST", std::move(body));
  if (!answer) {
    log_line("Velmora presence update failed: " + answer.error());
    return false;
  }
  if (answer->ok()) return true;
  log_line("Velmora presence update failed with status " + std::to_string(answer->status) + " " +
           std::string(util::reason_phrase(answer->status)) + ": " +
           util::trim_unicode(util::lossy_utf8(answer->body)));
  return false;
}

void send_presence_delete(const PresenceWorker& worker) {
  json::Writer w;
  w.begin_object();
  w.field("clientId", worker.config.client_id);
  w.end_object();
  // Only a request that gets no answer is logged; the status of an answer is not looked at.
  if (auto answer = send_presence(worker, "DELETE", w.take()); !answer) {
    log_line("Velmora presence delete failed: " + answer.error());
  }
}

std::chrono::milliseconds PresenceBackoff::after(bool success) {
  if (success) {
    failures = 0;
    return kPresenceQuietWait;
  }
  // Chosen before the count goes up, so counts 0 to 7 give eight short waits and the ninth failure
  // in a row gets the long one. The count stops at 8 and cannot overflow.
  auto wait = failures < 8 ? kPresenceRetryWait : kPresenceQuietWait;
  if (failures < 8) ++failures;
  return wait;
}

// Posts once before it first waits. Every way out of the loop leads to the delete request.
void run_presence_worker(const PresenceWorker& worker, const PresenceReceive& receive) {
  using Received = Channel<PresenceCommand>::Received;
  PresenceBackoff backoff;
  auto wait = backoff.after(post_presence_update(worker));
  for (;;) {
    PresenceCommand command{};
    const Received got = receive(wait, command);
    if (got == Received::Closed) break;
    if (got == Received::Message && command == PresenceCommand::Stop) break;
    // Catches a stop that was marked while the wait ran out or an update arrived, before another
    // post is made.
    if (worker.stopping && worker.stopping()) break;
    wait = backoff.after(post_presence_update(worker));
  }
  send_presence_delete(worker);
}

util::HttpClientOptions presence_client_options() {
  util::HttpClientOptions options;
  options.user_agent = "VelmoraClientPresence/1.0";
  options.connect_timeout = kPresenceConnectTimeout;
  options.request_timeout = kPresenceRequestTimeout;
  // The token goes to the configured origin only: libcurl would carry the
  // custom header along a redirect to any host, and over plain http too.
  // A redirect answer is therefore a failed post.
  options.follow_redirects = false;
  return options;
}

void init_presence_service(core::AppHandle& app) {
  if (service() != nullptr) return;
  const auto data = app.data_dir();
  auto config = prepare_presence(data);
  if (!config) return;
  auto client = util::HttpClient::build(presence_client_options());
  if (!client) return;
  // The service still starts in this case; presence_headers leaves the token out of its requests.
  if (config->token && !presence_token_allowed(config->endpoint)) {
    log_line("Velmora presence token withheld: the presence endpoint is not https");
  }

  auto* svc = new PresenceService();
  // Shared between the service and the thread, so the worker can still drain it after
  // stop_presence_service drops the sender.
  auto channel = std::make_shared<Channel<PresenceCommand>>();
  svc->sender = channel;
  PresenceWorker worker{*config, *client, data,
                        [svc] {
                          std::lock_guard lock(svc->state_mutex);
                          return svc->in_game;
                        },
                        [svc] { return svc->stopping.load(); }};
  svc->worker.emplace([worker = std::move(worker), channel] {
    run_presence_worker(worker, [channel](std::chrono::milliseconds wait, PresenceCommand& out) {
      return channel->receive_for(wait, out);
    });
  });
  {
    std::lock_guard lock(g_service_mutex);
    if (g_service != nullptr) {
      // Lost a race with another setup: this one stops at once.
      channel->close();
      svc->worker->join();
      delete svc;
      return;
    }
    g_service = svc;
  }
  notify_presence_worker();
}

void notify_presence_worker() {
  PresenceService* svc = service();
  if (svc == nullptr || svc->stopping.load()) return;
  std::lock_guard lock(svc->sender_mutex);
  // The sender is gone once the service stops; testing it under the mutex that guards its reset
  // keeps a send from meeting an empty pointer.
  if (svc->sender) (void)svc->sender->send(PresenceCommand::Update);
}

void set_presence_in_game(bool in_game) {
  PresenceService* svc = service();
  if (svc == nullptr || svc->stopping.load()) return;
  {
    std::lock_guard lock(svc->state_mutex);
    // Stored before the worker is woken, so that the post this triggers reads the new value.
    svc->in_game = in_game;
  }
  notify_presence_worker();
}

void stop_presence_service() {
  PresenceService* svc = service();
  // The exchange lets only the first caller go on; a later one returns at once and does not wait
  // for the worker.
  if (svc == nullptr || svc->stopping.exchange(true)) return;
  {
    std::lock_guard lock(svc->sender_mutex);
    if (svc->sender) {
      (void)svc->sender->send(PresenceCommand::Stop);
      svc->sender->close();
      svc->sender.reset();
    }
  }
  std::optional<std::thread> worker;
  {
    std::lock_guard lock(svc->handle_mutex);
    // The handle is moved out under the lock and joined after it is released, so the lock is not
    // held during the wait.
    worker.swap(svc->worker);
  }
  // Waits for a post already under way as well as for the delete request.
  if (worker && worker->joinable()) worker->join();
}

bool presence_service_running() {
  PresenceService* svc = service();
  return svc != nullptr && !svc->stopping.load();
}

}  // namespace velmora::online
