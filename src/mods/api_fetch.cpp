#include "mods/api_fetch.hpp"

namespace velmora::mods {

std::string answer_too_large_text(std::string_view url, std::uint64_t max_bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::string limit = max_bytes % kMiB == 0 ? std::to_string(max_bytes / kMiB) + " MiB"
                                                  : std::to_string(max_bytes) + " bytes";
  return "The answer from " + util::display_url(url) + " is larger than " + limit +
         "; it was not read.";
}

std::expected<std::string, std::string> fetch_body(const util::HttpClient& client,
                                                   util::HttpRequest request,
                                                   std::uint64_t max_bytes,
                                                   std::function<bool()> keep_going) {
  // Read piece by piece so that a broken or hostile host cannot make the
  // launcher hold an answer of any size.
  std::string body;
  bool too_large = false;
  util::StreamHandlers handlers;
  handlers.on_head = [&](const util::HttpResponse&, std::optional<std::uint64_t> length) {
    too_large = length && *length > max_bytes;
    return !too_large;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    too_large = chunk.size() > max_bytes - body.size();
    if (too_large) return false;
    body.append(chunk);
    return true;
  };
  handlers.keep_going = std::move(keep_going);
  auto response = client.stream(request, handlers);
  if (too_large) return std::unexpected(answer_too_large_text(request.url, max_bytes));
  if (!response) return std::unexpected(response.error());
  return body;
}

}  // namespace velmora::mods
