/*
 * Checks, converts and formats byte strings: UTF-8 validation and repair, trimming and
 * lower-casing, base64, URL escaping and a few small text forms. One strict sequence scanner backs
 * both the UTF-8 check and the lossy repair, and Unicode lower-casing passes its input through
 * them before calling ICU. Both base64 alphabets share one encoder and one decoder, while the
 * public wrappers settle the padding rules. No state is kept between calls. The base64 decoders
 * reject malformed input with nullopt, whereas percent_decode copies malformed escapes through.
 */
#include "util/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace velmora::util {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid; in the
// invalid case `bad` receives the length of the maximal subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  // `i` must lie inside `s`. The lead byte fixes the length and the range of the second byte;
  // stray continuation bytes, C0, C1 and F5 to FF can start nothing and are bad on their own.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    // A lower second byte would be an overlong form of a code point below 0x800.
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    // Anything above 9F would encode a surrogate, D800 to DFFF.
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    // Below 90 it would be an overlong form of a code point under 0x10000.
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    // Above 8F the code point would pass U+10FFFF.
    hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // The text ends mid-sequence. The k bytes seen so far were acceptable, so they count as one
      // bad unit: a final E2 82 gives 2.
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is left out because it may start a sequence of its own: in E2 41 only
      // E2 is bad and the 'A' survives.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64_encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, read off as four 6-bit indexes from the top.
    const std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    // Eight bits fill two characters, with four zero bits at the end: "A" (0x41) gives "QQ", plus
    // "==" when padded.
    const std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // Sixteen bits fill three characters, with two zero bits at the end.
    const std::uint32_t v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Each alphabet refuses the other's two special characters. '=' gives -1 too, so padding has to be
// stripped beforehand.
int b64_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (!url && c == '+') return 62;
  if (!url && c == '/') return 63;
  if (url && c == '-') return 62;
  if (url && c == '_') return 63;
  return -1;
}

// Decodes unpadded base64 (length mod 4 != 1); rejects non-zero trailing bits.
std::optional<std::string> b64_decode_unpadded(std::string_view in, bool url) {
  // A lone last character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = b64_value(c, url);
    if (v < 0) return std::nullopt;
    // Old bits may shift off the top of the unsigned accumulator; at most 12 bits are still
    // pending at this point.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that two different unpadded texts never decode to the same
  // bytes: "QQ" is accepted as "A", while "QR" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The form set differs from percent_encode_component: '*' stays plain here and '~' is escaped.
bool is_form_safe(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string trim_unicode(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU offsets are signed 32-bit, so the text must be no longer than INT32_MAX bytes.
  const auto len = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < len) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    // A malformed sequence gives a negative c; it counts as content and stops the trimming.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  std::int32_t end = len;
  // The backward scan is bounded by `start`, so text made only of white space ends up empty.
  while (end > start) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(p, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(
      text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string lower_unicode(std::string_view text) {
  // Invalid bytes are replaced first, so the result is valid UTF-8 even on the ASCII fallback
  // paths.
  std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  if (valid.empty()) return valid;
  UErrorCode err = U_ZERO_ERROR;
  // The empty locale name selects ICU's root rules, so the result does not depend on the user's
  // language settings.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &err),
                                                           &ucasemap_close);
  if (U_FAILURE(err) || !map) return lower_ascii(valid);
  // Lower case can need more bytes than the source: U+0130 grows from two bytes to three. The
  // spare 16 usually avoid a second pass.
  std::string out(valid.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    const std::int32_t n =
        ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                             valid.data(), static_cast<std::int32_t>(valid.size()), &err);
    // On overflow n is the full length needed, so the second attempt has room.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) return lower_ascii(valid);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return lower_ascii(valid);
}

// Bytes outside A to Z, including those of UTF-8 sequences, stay as they are, and the length never
// changes.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // U+FFFD in UTF-8. It takes three bytes, so the output can outgrow the reserve. `bad` is at
      // least 1 here, which keeps the loop moving.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string base64_encode(std::string_view bytes) { return b64_encode(bytes, kB64Std, true); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are stripped; a third stays in the text and makes the decoder refuse it.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return b64_decode_unpadded(text.substr(0, text.size() - pad), false);
}

std::string base64url_encode(std::string_view bytes) { return b64_encode(bytes, kB64Url, false); }

std::optional<std::string> base64url_decode(std::string_view text) {
  // Padding is optional in this form, but once present it must complete a group of four: "QQ" and
  // "QQ==" decode alike, "QQ=" is refused.
  if (!text.empty() && text.back() == '=') {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text = text.substr(0, text.size() - pad);
  }
  return b64_decode_unpadded(text, true);
}

std::string form_urlencode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned byte keeps the table index within 0 to 15. Escaping goes byte by byte, so a
    // two-byte character such as C3 A9 becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (is_form_safe(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    // Even an empty key with an empty value adds '=', so non-empty output reliably means a pair
    // came before.
    if (!out.empty()) out += '&';
    out += form_urlencode_component(key);
    out += '=';
    out += form_urlencode_component(value);
  }
  return out;
}

std::string percent_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The unreserved characters of RFC 3986. '/' becomes "%2F" and a space "%20", not '+'.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<std::string, std::string> url_path_segment(std::string_view text,
                                                         std::string_view what) {
  // Escaping leaves dots alone, so "." and ".." would come through and be resolved as path steps;
  // an empty text would leave an empty segment.
  if (text.empty() || text == "." || text == "..") {
    return std::unexpected("Invalid " + std::string(what) + ": \"" + std::string(text) + "\"");
  }
  return percent_encode_component(text);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must be present; a "%4" at the end is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // A malformed escape loses nothing: "%zz" keeps its '%' and the scan goes on at the next
    // character. '+' is not turned into a space, and the result may be invalid UTF-8.
    out += text[i];
  }
  return out;
}

std::string format_byte_size(std::uint64_t bytes) {
  // Units step by 1024, so 1536 bytes read "1.5 KB".
  constexpr std::uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  char buf[64];
  if (bytes < kKb) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < kMb) {
    std::snprintf(buf, sizeof buf, "%.1f KB",
                  static_cast<double>(bytes) / static_cast<double>(kKb));
  } else if (bytes < kGb) {
    std::snprintf(buf, sizeof buf, "%.1f MB",
                  static_cast<double>(bytes) / static_cast<double>(kMb));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB",
                  static_cast<double>(bytes) / static_cast<double>(kGb));
  }
  return buf;
}

std::string unix_seconds_string() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives "0" instead of a negative number.
  if (since.count() < 0) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Lead byte first, then six bits per continuation byte: 0x20AC becomes E2 82 AC. Surrogates and
// values above 0x10FFFF are not checked for, so the caller has to keep them out.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The views point into `text`, which must outlive them. A final line feed adds no empty line, but
// inner empty lines are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Drops one carriage return, so CRLF and LF texts split alike.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace velmora::util
