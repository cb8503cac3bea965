// One JSON GET or POST to a content service: the client's status texts for
// 4xx/5xx, the reader's text inside "error decoding response body: ...", and
// answers above 32 MiB refused.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::mods {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest store answer read; the biggest real ones are a few MiB.
inline constexpr std::uint64_t kMaxApiAnswerBytes = 32ull * 1024 * 1024;

// `max_bytes`: the largest answer read (tests use a small one); past it,
// util::body_too_large_text.
// `keep_going`: asked while the answer is awaited; false gives up at once
// (util::kRequestAborted).
std::expected<std::string, std::string> fetch_body(const util::HttpClient& client,
                                                   util::HttpRequest request,
                                                   std::uint64_t max_bytes = kMaxApiAnswerBytes,
                                                   std::function<bool()> keep_going = {});

template <class T>
std::expected<T, std::string> fetch_record(const util::HttpClient& client,
                                           util::HttpRequest request,
                                           std::function<bool()> keep_going = {}) {
  auto body = fetch_body(client, std::move(request), kMaxApiAnswerBytes, std::move(keep_going));
  if (!body) return std::unexpected(body.error());
  auto parsed = json::from_text<T>(*body);
  if (!parsed) return std::unexpected(util::decode_error_text(parsed.error()));
  return parsed;
}

inline util::HttpRequest get_request(std::string url, Headers headers = {}) {
  util::HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

}  // namespace velmora::mods
