#include "mods/api_fetch.hpp"

namespace velmora::mods {

std::expected<std::string, std::string> fetch_body(const util::HttpClient& client,
                                                   util::HttpRequest request) {
  auto response = client.send_checked(request);
  if (!response) return std::unexpected(response.error());
  return std::move(response->body);
}

}  // namespace velmora::mods
