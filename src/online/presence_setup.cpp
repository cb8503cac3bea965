/*
 * Gathers what the presence service needs before it starts: a normalized endpoint, an optional
 * token and a client id that survives restarts. Settings come from the environment or from
 * build-time macros, and blank text counts as unset in both. prepare_presence() ties the steps
 * together and gives nothing when no usable endpoint results.
 */
#include "online/presence_setup.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "util/fs.hpp"
#include "util/text.hpp"

#ifndef VELMORA_BUILD_PRESENCE_ENDPOINT
#define VELMORA_BUILD_PRESENCE_ENDPOINT ""
#endif
#ifndef VELMORA_BUILD_PRESENCE_TOKEN
#define VELMORA_BUILD_PRESENCE_TOKEN ""
#endif

namespace velmora::online {
namespace {

// Text that is not valid UTF-8 is treated like an unset variable, so callers fall through to their
// next source.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !util::is_valid_utf8(raw)) return std::nullopt;
  std::string trimmed = util::trim_unicode(raw);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool is_absolute_http_url(std::string_view url) {
  // Eight characters are enough for the longer scheme, and substr() accepts a shorter text. Only
  // this copy is lowercased; the rest is cut from the original.
  std::string lower = util::lower_unicode(url.substr(0, 8));
  std::string_view rest;
  if (lower.starts_with("https://")) {
    rest = url.substr(8);
  } else if (lower.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Drops user information, so a text with a user name but no host ends up empty and is refused
  // below.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return false;
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '|' || c == '%' || c == '"') {
      return false;
    }
  }
  return true;
}

// Builds the digits from the lowest up, each put in front: 26 gives "a", then "1a". Zero needs its
// own case because the loop would leave the text empty.
std::string hex(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<int>(value & 0xf)]);
    value >>= 4;
  }
  return out;
}

}  // namespace

std::optional<std::string> normalize_presence_endpoint(std::string_view raw) {
  std::string text = util::trim_unicode(raw);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) return std::nullopt;
  // Appending only when absent makes a second pass over the result change nothing. The URL check
  // comes after this, on the full text.
  if (!text.ends_with(kPresencePath)) text += kPresencePath;
  if (!is_absolute_http_url(text)) return std::nullopt;
  return text;
}

std::string presence_endpoint_setting() {
  if (auto env = env_text("VELMORA_PRESENCE_ENDPOINT")) return *env;
  return util::trim_unicode(VELMORA_BUILD_PRESENCE_ENDPOINT);
}

// The order is the reverse of the endpoint's: here a value built in wins over the environment.
std::optional<std::string> presence_token_setting() {
  std::string built = util::trim_unicode(VELMORA_BUILD_PRESENCE_TOKEN);
  if (!built.empty()) return built;
  return env_text("VELMORA_PRESENCE_TOKEN");
}

bool valid_presence_client_id(std::string_view id) {
  if (id.size() < 3 || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string new_presence_client_id() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 counts as 0. The pid still tells apart processes that read the same
  // time.
  unsigned __int128 value = nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
  return "velmora-" + hex(value) + "-" + hex(static_cast<unsigned __int128>(getpid()));
}

std::string load_or_create_presence_client_id(const std::filesystem::path& data_dir) {
  const auto file = data_dir / "presence-client-id";
  if (auto stored = util::read_file(file)) {
    std::string trimmed = util::trim_unicode(*stored);
    // An empty, overlong or otherwise invalid stored id is not repaired but replaced by a new one.
    if (valid_presence_client_id(trimmed)) return trimmed;
  }
  std::string id = new_presence_client_id();
  (void)util::create_dir_all(data_dir);
  (void)util::write_file_atomic(file, id);
  return id;
}

std::optional<PresenceConfig> prepare_presence(const std::filesystem::path& data_dir) {
  // The endpoint is settled first, so that no id file is created while the service is off.
  auto endpoint = normalize_presence_endpoint(presence_endpoint_setting());
  if (!endpoint) return std::nullopt;
  PresenceConfig config;
  config.endpoint = std::move(*endpoint);
  config.token = presence_token_setting();
  config.client_id = load_or_create_presence_client_id(data_dir);
  return config;
}

}  // namespace velmora::online
