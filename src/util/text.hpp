// Text helpers shared by every subsystem: Unicode trimming and lower case,
// lossy UTF-8, base64, URL form encoding and small display formats.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::util {

// Removes characters with the Unicode White_Space property from both ends.
// Invalid UTF-8 is never trimmed (it is not white space).
std::string trim_unicode(std::string_view text);

// Full Unicode lower-case mapping (root locale, final sigma included).
// Invalid UTF-8 is first made valid with lossy_utf8.
std::string lower_unicode(std::string_view text);

// ASCII lower case only; other bytes unchanged.
std::string lower_ascii(std::string_view text);
// Equal but for the case of ASCII letters.
bool equals_ascii_ignore_case(std::string_view a, std::string_view b);

// Replaces every maximal invalid subpart with U+FFFD, the way the Unicode
// standard recommends (and Rust's from_utf8_lossy does).
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Standard alphabet with '=' padding; decoding is strict (padding required,
// no white space, no stray bits).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding; decoding also accepts padding.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// application/x-www-form-urlencoded: "k=v&k2=v2", ASCII letters, digits and
// "*-._" kept, space as '+', every other byte as %XX (upper-case hex).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);
std::string form_urlencode_component(std::string_view text);
// Keeps the RFC 3986 unreserved characters (letters, digits, "-._~") and
// writes every other byte as %XX; usable in a path segment or query value.
std::string percent_encode_component(std::string_view text);
// One id or version placed into a URL path as a segment of its own,
// percent-encoded. Empty, "." and ".." are refused with "Invalid {what}:
// \"{text}\"" (an HTTP library would drop or climb such a segment and the
// request would go elsewhere).
std::expected<std::string, std::string> url_path_segment(std::string_view text,
                                                         std::string_view what);
// Decodes %XX sequences; a '%' not followed by two hex digits stays as is.
// '+' is not touched.
std::string percent_decode(std::string_view text);

// "512 B", "1.5 KB", "12.3 MB", "1.25 GB" with 1024 as the unit step.
std::string format_byte_size(std::uint64_t bytes);
// Current wall-clock time as whole UNIX seconds ("0" before 1970).
std::string unix_seconds_string();

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, std::uint32_t cp);

// The lines of a text: split at line feeds, a carriage return before the feed
// dropped, no empty line after a final feed.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace velmora::util
