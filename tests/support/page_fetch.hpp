// One plain GET to a port of this machine, as a phone's browser asks for the
// controller page; bounded so a port that accepts and never answers fails.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <utility>

namespace velmora::testing {

inline std::optional<std::pair<int, std::string>> fetch_local_page(int port,
                                                                   const std::string& path = "/") {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(3, 0);
  auto answer = client.Get(path);
  if (!answer) return std::nullopt;
  return std::make_pair(answer->status, answer->body);
}

}  // namespace velmora::testing
