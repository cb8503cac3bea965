// A plain GET to a port of this machine, as a phone's browser asks for the
// controller page; bounded so a port that accepts and never answers fails.
#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace velmora::testing {

// Asked again (up to `attempts` times, 100 ms apart) while nothing answers, as
// a program that has just started may not listen yet.
inline std::optional<std::pair<int, std::string>> fetch_local_page(int port,
                                                                   const std::string& path = "/",
                                                                   int attempts = 50) {
  for (int i = 0; i < attempts; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(3, 0);
    if (auto answer = client.Get(path)) return std::make_pair(answer->status, answer->body);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

}  // namespace velmora::testing
