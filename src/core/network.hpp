// The launcher's shared HTTP clients and the cached connectivity probe.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/http.hpp"

namespace velmora::core {

inline constexpr std::string_view kUserAgent = "VelmoraClient/1";

// The client settings every shared client uses.
util::HttpClientOptions default_http_client_options();

// Builds a client with the default settings; failure as the error's text.
std::expected<std::shared_ptr<util::HttpClient>, std::string> build_http_client();
// As build_http_client, but a failure ends the process with
// "failed to build shared HTTP client".
std::shared_ptr<util::HttpClient> build_shared_http_client();

// Process-wide clients, each built once on first use and then shared. A
// failed build of the last three is kept and returned on every later call.
std::shared_ptr<util::HttpClient> shared_http_client();
std::expected<std::shared_ptr<util::HttpClient>, std::string> launch_http_client();
std::expected<std::shared_ptr<util::HttpClient>, std::string> content_http_client();
std::expected<std::shared_ptr<util::HttpClient>, std::string> versions_http_client();

// Tries a plain TCP connection (2 s time-out) to each probe target in order,
// first resolved address only; online at the first success. The answer is
// cached for 5 seconds on the monotonic clock. Never fails.
bool probe_network_online();

// "You appear to be offline. Connect to the internet to {action}. Local play
// is still available for installed profiles that already have their files."
std::string offline_action_message(std::string_view action);

// The answer of the get_network_status command: {"online":..,"message":..}.
std::string network_status_json();

// Test hooks: replace the probe cache's clock (nullptr restores the real
// one) and empty the cache.
void set_probe_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);
void reset_probe_cache_for_tests();

}  // namespace velmora::core
