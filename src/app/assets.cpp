/*
 * Finds the file that answers a page request and unpacks it from a table of brotli-compressed
 * records. A request path is reduced to a plain name, tried against the table in several forms,
 * and the first hit is decompressed on each request, as nothing is cached here. The content type
 * comes from the table path that matched, not from the path requested.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace velmora::app {

namespace {

// Unpacks in 64 KiB steps, since the decompressed size is not known beforehand. The decoder
// advances next_in and avail_in itself, while the output window is reset on each round. Input that
// ends too early leaves the loop with a result other than success and gives nullopt, so partial
// output is never returned.
std::optional<std::string> decompress(const std::uint8_t* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buf;
  const std::uint8_t* next_in = data;
  std::size_t avail_in = size;
  BrotliDecoderResult r;
  do {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// The -1 for a character that is no hex digit lets percent_decode test and convert with the same
// function.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter "A".
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> asset_lookup(const AssetTable& table, std::string_view path) {
  const AssetRecord* begin = table.records;
  const AssetRecord* end = table.records + table.count;
  if (!begin) return std::nullopt;
  // The binary search needs the records sorted by path in ascending byte order; in an unsorted
  // table existing files could be missed.
  auto it = std::lower_bound(begin, end, path,
                             [](const AssetRecord& r, std::string_view p) { return r.path < p; });
  if (it == end || it->path != path) return std::nullopt;
  return decompress(it->body, it->body_size);
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string* error) {
  // The query is cut before decoding, so an encoded "%3F" stays part of the path. Without a "?"
  // find gives npos and substr keeps everything.
  std::string_view raw = request_path.substr(0, request_path.find('?'));
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = util::lossy_utf8(percent_decode(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // "/settings/?tab=1" becomes "settings" and tries "/settings", "/settings.html" and
  // "/settings/index.html". The last entry answers unknown paths with the main page.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& candidate : candidates) {
    if (auto body = asset_lookup(table, candidate)) {
      return ServedAsset{candidate, mime_for_path(candidate), std::move(*body)};
    }
  }
  if (error) *error = "asset not found: /" + path;
  return std::nullopt;
}

std::string mime_for_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    // Lowers ASCII letters only, independent of the locale, so "PNG" matches "png".
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain"},
      {"png", "image/png"},
      {"webp", "image/webp"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace velmora::app
