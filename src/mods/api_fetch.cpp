#include "mods/api_fetch.hpp"

namespace velmora::mods {

std::string answer_too_large_text(std::string_view url) {
  return "The answer from " + util::display_url(url) + " is larger than " +
         std::to_string(kMaxApiAnswerBytes / (1024 * 1024)) + " MiB; it was not read.";
}

std::expected<std::string, std::string> fetch_body(const util::HttpClient& client,
                                                   util::HttpRequest request) {
  // Read piece by piece so that a broken or hostile host cannot make the
  // launcher hold an answer of any size.
  std::string body;
  bool too_large = false;
  util::StreamHandlers handlers;
  handlers.on_head = [&](const util::HttpResponse&, std::optional<std::uint64_t> length) {
    too_large = length && *length > kMaxApiAnswerBytes;
    return !too_large;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    too_large = chunk.size() > kMaxApiAnswerBytes - body.size();
    if (too_large) return false;
    body.append(chunk);
    return true;
  };
  auto response = client.stream(request, handlers);
  if (too_large) return std::unexpected(answer_too_large_text(request.url));
  if (!response) return std::unexpected(response.error());
  return body;
}

}  // namespace velmora::mods
