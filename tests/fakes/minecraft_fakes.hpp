// Fake Microsoft identity, Xbox Live, XSTS and Minecraft services on one local
// FakeServer, with the default answers of a successful sign-in, plus a fake
// browser for the sign-in's opener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_server.hpp"
#include "test_sandbox.hpp"
#include "util/http.hpp"
#include "util/text.hpp"

namespace velmora::testing {

// An unsigned token "header.payload.sig" whose payload holds `payload_json`.
inline std::string make_jwt(const std::string& payload_json) {
  return util::base64url_encode(R"({"alg":"none"})") + "." + util::base64url_encode(payload_json) +
         ".sig";
}

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A Minecraft token that expires `seconds_left` from now.
inline std::string jwt_expiring_in(std::int64_t seconds_left, const std::string& extra = "") {
  return make_jwt(R"({"xuid":"2535400000000000","exp":)" +
                  std::to_string(unix_now() + seconds_left) + extra + "}");
}

struct MinecraftFakes {
  FakeServer server;
  std::string ms_access_token = "ms-access-1";
  std::string ms_refresh_token = "ms-refresh-1";
  std::string xbl_token = "xbl-token-1";
  std::string user_hash = "uhs-1";
  std::string xsts_token = "xsts-token-1";
  std::string mc_token = jwt_expiring_in(86400);
  std::string profile_id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  std::string profile_name = "Steve";

  MinecraftFakes() { install_defaults(); }

  // Routes answering a whole successful chain (later routes override these).
  void install_defaults() {
    server.on("POST", "/oauth20_token.srf", [this](const RecordedRequest&) {
      return FakeResponse::json(R"({"token_type":"bearer","access_token":")" + ms_access_token +
                                R"(","refresh_token":")" + ms_refresh_token +
                                R"(","expires_in":3600})");
    });
    server.on("POST", "/user/authenticate", [this](const RecordedRequest&) {
      return FakeResponse::json(R"({"Token":")" + xbl_token +
                                R"(","DisplayClaims":{"xui":[{"uhs":")" + user_hash + R"("}]}})");
    });
    server.on("POST", "/xsts/authorize", [this](const RecordedRequest&) {
      return FakeResponse::json(R"({"Token":")" + xsts_token +
                                R"(","DisplayClaims":{"xui":[{"uhs":")" + user_hash + R"("}]}})");
    });
    server.on("POST", "/authentication/login_with_xbox", [this](const RecordedRequest&) {
      return FakeResponse::json(R"({"username":"x","access_token":")" + mc_token +
                                R"(","expires_in":86400})");
    });
    server.on("GET", "/minecraft/profile", [this](const RecordedRequest&) {
      return FakeResponse::json(R"({"id":")" + profile_id + R"(","name":")" + profile_name +
                                R"(","skins":[],"capes":[]})");
    });
  }

  // From now on the token endpoint spends a refresh token on use, as the real
  // service does: a grant with `first` (then with each token it answered)
  // answers the next one, "r-1", "r-2", ...; any other is refused with
  // invalid_grant and AADSTS70000.
  void rotate_refresh_tokens(const std::string& first) {
    auto state = std::make_shared<std::pair<std::mutex, std::pair<std::string, int>>>();
    state->second = {first, 0};
    server.on("POST", "/oauth20_token.srf", [this, state](const RecordedRequest& r) {
      std::lock_guard lock(state->first);
      auto& [current, issued] = state->second;
      if (r.body.find("refresh_token=" + current + "&") == std::string::npos) {
        return FakeResponse::json(
            R"({"error":"invalid_grant","error_description":"AADSTS70000: The provided value for the input parameter 'refresh_token' or 'assertion' is not valid."})",
            400);
      }
      current = "r-" + std::to_string(++issued);
      return FakeResponse::json(R"({"token_type":"bearer","access_token":")" + ms_access_token +
                                R"(","refresh_token":")" + current + R"(","expires_in":3600})");
    });
  }

  // The authorize endpoint redirects the browser to the callback with the
  // query `query_for(state)` (default: a code and the request's state).
  void on_authorize(std::function<std::string(const std::string& state)> query_for) {
    server.on("GET", "/oauth20_authorize.srf", [query_for](const RecordedRequest& r) {
      std::string state;
      std::string redirect = "http://127.0.0.1:39651/callback";
      std::string_view rest = r.query;
      while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (piece.starts_with("state=")) state = util::percent_decode(piece.substr(6));
      }
      FakeResponse resp;
      resp.status = 302;
      resp.content_type = "text/plain";
      resp.headers.emplace_back("Location", redirect + "?" + query_for(state));
      return resp;
    });
  }

  // Points the service settings and the client id at this server.
  void point_settings(const std::function<void(const char*, std::optional<std::string>)>& set_env) {
    set_env("VELMORA_MICROSOFT_LOGIN_URL", server.url());
    set_env("VELMORA_XBOX_USER_AUTH_URL", server.url());
    set_env("VELMORA_XSTS_URL", server.url());
    set_env("VELMORA_MINECRAFT_SERVICES_URL", server.url());
    set_env("VELMORA_MICROSOFT_CLIENT_ID", "00000000-0000-0000-0000-00000000c11d");
  }

  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
};

// Plays the browser: on open, fetches some addresses first (e.g. the
// callback's /favicon.ico), then the opened address, following redirects.
// Runs on its own thread, as a real browser would.
class FakeBrowser {
 public:
  struct Visit {
    std::string url;
    long status = 0;
    std::string body;
    std::string error;
  };

  std::vector<std::string> first_fetch;  // fetched before the opened URL
  bool follow_opened = true;             // false: record the URL only

  ~FakeBrowser() { join(); }

  std::expected<void, std::string> open(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    threads_.emplace_back([this, url] {
      for (const auto& extra : first_fetch) fetch(extra);
      if (follow_opened) fetch(url);
    });
    return {};
  }

  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<Visit> visits() const {
    std::lock_guard lock(mutex_);
    return visits_;
  }

  Visit fetch(const std::string& url) {
    static const auto client = util::HttpClient::build({"FakeBrowser/1"}).value();
    util::HttpRequest request;
    request.url = url;
    Visit v;
    v.url = url;
    auto response = client->send(request);
    if (response) {
      v.status = response->status;
      v.body = response->body;
      v.url = response->url;
    } else {
      v.error = response.error();
    }
    std::lock_guard lock(mutex_);
    visits_.push_back(v);
    return v;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<Visit> visits_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::testing
