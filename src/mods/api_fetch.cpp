#include "mods/api_fetch.hpp"

namespace velmora::mods {

std::expected<std::string, std::string> fetch_body(const util::HttpClient& client,
                                                   util::HttpRequest request,
                                                   std::uint64_t max_bytes,
                                                   std::function<bool()> keep_going) {
  // Bounded, so that a broken or hostile host cannot make the launcher hold
  // an answer of any size.
  request.max_body_bytes = max_bytes;
  std::string body;
  util::StreamHandlers handlers;
  handlers.on_chunk = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  handlers.keep_going = std::move(keep_going);
  auto response = client.stream(request, handlers);
  if (!response) return std::unexpected(response.error());
  return body;
}

}  // namespace velmora::mods
