/*
 * Turns JSON text into a tree of Value nodes and turns such trees into typed C++ values, with
 * error texts that carry a line and column. Parsing runs first and completes on its own: a
 * recursive reader fills each Value together with the positions where it starts and ends, and the
 * first fault ends the run. Decoding then works on the finished tree and uses those stored
 * positions, so a type error found late still points into the text. The decoders return an empty
 * result for success and an Error otherwise. A StructReader is first given its fields and then
 * reads an object by calling one function per field.
 */
#include "util/json.hpp"

#include "util/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace velmora::json {

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

const Value* Value::find(std::string_view key) const {
  // Members are searched in document order, so when a key occurs twice the first one wins. The
  // pointer refers into this Value and dangles once `members` is changed or destroyed.
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value Value::null() { return Value{}; }

// `kind` tells which of the payload fields counts; the others keep their defaults. Values built by
// these functions carry no text position of their own, as only the parser sets `start` and `end`.
Value Value::boolean(bool v) {
  Value out;
  out.kind = Kind::Bool;
  out.b = v;
  return out;
}

// The parser makes Int only for negative numbers and UInt for the rest. decode_unsigned refuses
// Int whatever its value, so a number that will later be decoded as unsigned has to be built with
// uinteger.
Value Value::integer(std::int64_t v) {
  Value out;
  out.kind = Kind::Int;
  out.i = v;
  return out;
}

Value Value::uinteger(std::uint64_t v) {
  Value out;
  out.kind = Kind::UInt;
  out.u = v;
  return out;
}

Value Value::number(double v) {
  Value out;
  out.kind = Kind::Float;
  out.f = v;
  return out;
}

Value Value::string(std::string v) {
  Value out;
  out.kind = Kind::String;
  out.s = std::move(v);
  return out;
}

Value Value::array(std::vector<Value> v) {
  Value out;
  out.kind = Kind::Array;
  out.items = std::move(v);
  return out;
}

Value Value::object(std::vector<Member> v) {
  Value out;
  out.kind = Kind::Object;
  out.members = std::move(v);
  return out;
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

namespace {

// These texts hold no position; fail_at appends " at line L column C". This one also serves for
// literals and numbers cut short, such as "tru" or "1e".
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kKeyNotString = "key must be a string";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingChars = "trailing characters";
constexpr const char* kRecursion = "recursion limit exceeded";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kHexEnd = "unexpected end of hex escape";

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    std::uint32_t cp;
    // The lead bytes 0xC0 and 0xC1 are left out because they could only spell code points below
    // 0x80, which must take one byte. A stray continuation byte (0x80 to 0xBF) is not a lead byte
    // either and ends in the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // never reads past it.
    if (i + static_cast<std::size_t>(len) > n) return false;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone does not rule out every bad sequence. E0 80 80 gives 0, too small for
    // three bytes; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, past the last
    // code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += static_cast<std::size_t>(len);
  }
  return true;
}

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A recursive-descent reader. Stored files and the front end know its fault
// positions: "error" faults sit after the last byte consumed, "peek" faults
// just after the byte looked at but not consumed. Columns count bytes.
class Parser {
 public:
  // Only a view is kept, so the text must stay alive until run returns. The cursor and line state
  // are not reset, which makes a Parser good for one run.
  explicit Parser(std::string_view text) : t_(text) {}

  std::expected<Value, std::string> run() {
    Value v;
    if (!parse_value(v)) return std::unexpected(error_);
    skip_ws();
    // A document is exactly one value; after it only white space may follow.
    if (i_ < t_.size()) {
      peek_fail(kTrailingChars);
      return std::unexpected(error_);
    }
    return v;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
  // Line bookkeeping for text[0, mark_): newlines only occur in white space
  // (and in a string right before a control-character fault), so positions
  // scan forward from the last white-space run.
  std::size_t mark_ = 0;
  // Lines count from 1. A column is the number of bytes between the line start and the position,
  // so a fault placed after the first byte of a line has column 1.
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  // Lowered before it is tested, so 127 containers may be open inside each other and the 128th
  // fails. This bounds the recursion between parse_value, parse_array and parse_object.
  int remaining_depth_ = 128;
  std::string error_;

  bool eof() const { return i_ >= t_.size(); }

  Pos pos_of(std::size_t at) const {
    std::uint32_t line = line_;
    std::size_t start = line_start_;
    // Works on copies of the line state and leaves the mark alone. `at` must not lie before
    // `mark_`, which holds because the callers pass the cursor or the place just after it. A raw
    // newline in a string is already consumed when its fault is raised, so that fault shows the
    // next line and column 0.
    for (std::size_t k = mark_; k < at; ++k) {
      if (t_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    return Pos{line, static_cast<std::uint32_t>(at - start)};
  }

  // Returns false so that a caller can record the fault and leave with one `return fail(...)`.
  // Callers pass that false up without another fail, which would overwrite the first text.
  bool fail_at(const char* msg, std::size_t at) {
    Pos p = pos_of(at);
    error_ = std::string(msg) + " at line " + std::to_string(p.line) + " column " +
             std::to_string(p.column);
    return false;
  }
  bool fail(const char* msg) { return fail_at(msg, i_); }
  // In "[1 2]" the cursor stands on the 2 at offset 3, so the fault reads column 4. At the end of
  // the text there is no byte to count, and the minimum keeps the position at the text size.
  bool peek_fail(const char* msg) { return fail_at(msg, std::min(t_.size(), i_ + 1)); }

  void skip_ws() {
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++i_;
    }
    // Moved even when no white space was skipped. In a document without any, the scans in pos_of
    // then still begin at the current token and not at the start of the text.
    mark_ = i_;
  }

  // `out` must be a fresh Value, since strings, items and members are appended to it. After a
  // failure it may be partly filled and is to be dropped.
  bool parse_value(Value& out) {
    skip_ws();
    if (eof()) return peek_fail(kEofValue);
    // Taken after the white space, so `start` is the offset of the first byte of the value and
    // `end`, set below, the offset just after its last.
    out.start = pos_of(i_);
    bool ok = true;
    switch (t_[i_]) {
      case 'n':
        ++i_;
        ok = parse_ident("ull");
        out.kind = Kind::Null;
        break;
      case 't':
        ++i_;
        ok = parse_ident("rue");
        out.kind = Kind::Bool;
        out.b = true;
        break;
      case 'f':
        ++i_;
        ok = parse_ident("alse");
        out.kind = Kind::Bool;
        out.b = false;
        break;
      case '-':
        ++i_;
        ok = parse_number(false, out);
        break;
      case '"':
        ++i_;
        out.kind = Kind::String;
        ok = parse_string(out.s);
        break;
      case '[':
      case '{': {
        // The depth is given back only after the container was read. A failure need not restore it
        // because the whole parse stops there.
        if (--remaining_depth_ == 0) return peek_fail(kRecursion);
        // Has to be read before the cursor steps past the bracket.
        bool is_array = t_[i_] == '[';
        ++i_;
        ok = is_array ? parse_array(out) : parse_object(out);
        ++remaining_depth_;
        break;
      }
      default:
        if (is_digit(t_[i_])) {
          ok = parse_number(true, out);
          break;
        }
        return peek_fail(kExpectedValue);
    }
    if (!ok) return false;
    out.end = pos_of(i_);
    return true;
  }

  // The first letter was consumed by the caller. A wrong byte is consumed before it is reported,
  // so "nulx" fails at column 4. What follows the word is not looked at here: in "nullx" the x is
  // left for the caller, which reports it as trailing characters at the top level.
  bool parse_ident(std::string_view rest) {
    for (char want : rest) {
      if (eof()) return fail(kEofValue);
      if (t_[i_++] != want) return fail(kExpectedIdent);
    }
    return true;
  }

  bool parse_array(Value& out) {
    out.kind = Kind::Array;
    bool first = true;
    for (;;) {
      skip_ws();
      if (eof()) return peek_fail(kEofList);
      char c = t_[i_];
      if (c == ']') {
        ++i_;
        out.items.shrink_to_fit();  // no spare room kept in large documents
        return true;
      }
      // Before the first element no comma is expected, so "[,1]" reaches parse_value and fails
      // with "expected value".
      if (first) {
        first = false;
      } else if (c == ',') {
        ++i_;
        skip_ws();
        if (eof()) return peek_fail(kEofValue);
        // Without this test "[1,]" would go on to parse_value and be reported as "expected value"
        // instead of a trailing comma.
        if (t_[i_] == ']') return peek_fail(kTrailingComma);
      } else {
        return peek_fail(kExpectedListEnd);
      }
      // The element is made in place and filled through the reference. That is sound because
      // reading it grows only its own containers, never this vector.
      out.items.emplace_back();
      if (!parse_value(out.items.back())) return false;
    }
  }

  bool parse_object(Value& out) {
    out.kind = Kind::Object;
    bool first = true;
    for (;;) {
      skip_ws();
      if (eof()) return peek_fail(kEofObject);
      char c = t_[i_];
      if (c == '}') {
        ++i_;
        out.members.shrink_to_fit();
        return true;
      }
      // A comma before the first member is not skipped here; it is then found where a key should
      // start, and "{,}" fails with "key must be a string".
      if (c == ',' && !first) {
        ++i_;
        skip_ws();
      } else if (first) {
        first = false;
      } else {
        return peek_fail(kExpectedObjectEnd);
      }
      if (eof()) return peek_fail(kEofValue);
      c = t_[i_];
      // A closing brace right after "{" or after a member has returned above, so one seen here
      // must follow a comma.
      if (c == '}') return peek_fail(kTrailingComma);
      if (c != '"') return peek_fail(kKeyNotString);
      ++i_;
      Member m;
      if (!parse_string(m.key)) return false;
      // Kept for StructReader, which reports a repeated field just after its key. The parser
      // itself accepts repeated keys and stores them all in document order.
      m.key_end = pos_of(i_);
      skip_ws();
      if (eof()) return peek_fail(kEofObject);
      if (t_[i_] != ':') return peek_fail(kExpectedColon);
      ++i_;
      if (!parse_value(m.value)) return false;
      out.members.push_back(std::move(m));
    }
  }

  // Called after the opening quote.
  bool parse_string(std::string& out) {
    // Text is copied in runs that reach up to the next quote, backslash or control byte, and
    // escapes are decoded between the runs. `out` is appended to and must come in empty.
    for (;;) {
      std::size_t run = i_;
      while (run < t_.size()) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters without this cast.
        auto c = static_cast<unsigned char>(t_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(t_.substr(i_, run - i_));
      i_ = run;
      if (eof()) return fail(kEofString);
      char c = t_[i_++];
      if (c == '"') {
        // Checked once over the whole decoded string, so a bad byte is reported after the closing
        // quote. If the string has another fault further on, that one is reported instead.
        if (!valid_utf8(out)) return fail(kInvalidCodePoint);
        return true;
      }
      // The run stops at three sorts of byte only; with the quote and the backslash ruled out,
      // this is a control character.
      if (c != '\\') return fail(kControlChar);
      if (!parse_escape(out)) return false;
    }
  }

  bool parse_escape(std::string& out) {
    if (eof()) return fail(kEofString);
    switch (t_[i_++]) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return parse_unicode_escape(out);
      default: return fail(kInvalidEscape);
    }
  }

  bool hex_escape(std::uint32_t& n) {
    if (i_ + 4 > t_.size()) {
      i_ = t_.size();
      return fail(kEofString);
    }
    n = 0;
    // A bad digit does not end the loop: the four bytes are taken together, so the fault sits
    // after all of them.
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_val(t_[i_ + static_cast<std::size_t>(k)]);
      if (h < 0) ok = false;
      n = (n << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    return ok || fail(kInvalidEscape);
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex_escape(n)) return false;
    // A trailing surrogate that comes first is reported with the same text as an unpaired leading
    // one.
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      util::append_utf8(out, n);
      return true;
    }
    // A leading surrogate must be followed by "\u" and a trailing one.
    for (char want : {'\\', 'u'}) {
      if (eof()) return fail(kEofString);
      if (t_[i_++] != want) return fail(kHexEnd);
    }
    std::uint32_t n2 = 0;
    if (!hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(kLoneSurrogate);
    util::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // Called after an optional '-' was consumed. Whole numbers that fit stay
  // exact (UInt / Int); longer ones, fractions and exponents become Float.
  // "-0" is the float -0.0 so that its sign survives.
  bool parse_number(bool positive, Value& out) {
    // Includes the minus sign, as the conversion and the two helper scans below read the number
    // from its first character.
    const std::size_t begin = positive ? i_ : i_ - 1;
    if (eof()) return fail(kEofValue);
    char c = t_[i_++];
    std::uint64_t sig = 0;
    bool fits = true;
    if (c == '0') {
      // A leading zero must stand alone before the point or exponent, so "01" is refused at the 1.
      if (!eof() && is_digit(t_[i_])) return peek_fail(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      sig = static_cast<std::uint64_t>(c - '0');
      while (!eof() && is_digit(t_[i_])) {
        auto d = static_cast<std::uint64_t>(t_[i_] - '0');
        // Tests whether sig * 10 + d would overflow without computing it. With sig
        // 1844674407370955161 a next digit of 5 gives the largest 64-bit value and passes, while 6
        // does not. After that the digits are still consumed, because the number is converted from
        // its text as a Float.
        if (fits && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
        if (fits) sig = sig * 10 + d;
        ++i_;
      }
    } else {
      return fail(kInvalidNumber);
    }
    bool is_float = !fits;
    if (!eof() && t_[i_] == '.') {
      is_float = true;
      ++i_;
      std::size_t digits = 0;
      while (!eof() && is_digit(t_[i_])) {
        ++i_;
        ++digits;
      }
      // At least one digit must follow the point: "1." at the end of the text is an early end,
      // "1.x" an invalid number.
      if (digits == 0) return peek_fail(eof() ? kEofValue : kInvalidNumber);
    }
    bool exp_overflow = false;
    if (!eof() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      is_float = true;
      ++i_;
      bool positive_exp = true;
      if (!eof() && (t_[i_] == '+' || t_[i_] == '-')) positive_exp = t_[i_++] == '+';
      if (eof()) return fail(kEofValue);
      if (!is_digit(t_[i_++])) return fail(kInvalidNumber);
      std::int64_t exp = t_[i_ - 1] - '0';
      while (!eof() && is_digit(t_[i_])) {
        exp = exp * 10 + (t_[i_++] - '0');
        // Tested after every digit, so the 64-bit `exp` cannot overflow itself.
        if (exp > std::numeric_limits<std::int32_t>::max()) {
          // So large an exponent is an error only if it makes a nonzero number huge. With a zero
          // mantissa or a negative exponent the result is zero, and the remaining digits are
          // merely skipped.
          if (positive_exp && !mantissa_is_zero(begin)) return fail(kOutOfRange);
          exp_overflow = true;
          while (!eof() && is_digit(t_[i_])) ++i_;
        }
      }
    }

    if (!is_float) {
      if (positive) {
        out.kind = Kind::UInt;
        out.u = sig;
      } else if (sig != 0 && sig <= static_cast<std::uint64_t>(1) << 63) {
        // Unsigned negation wraps and the cast brings the negative value back: 5 becomes 2^64 - 5
        // and then -5. The bound 2^63 is included because it is the magnitude of the smallest
        // int64.
        out.kind = Kind::Int;
        out.i = static_cast<std::int64_t>(0 - sig);
      } else {
        // Reached by "-0" and by whole numbers below -2^63, which lose exactness here.
        out.kind = Kind::Float;
        out.f = -static_cast<double>(sig);
      }
      return true;
    }
    out.kind = Kind::Float;
    if (exp_overflow) {
      out.f = positive ? 0.0 : -0.0;
      return true;
    }
    double d = 0.0;
    const char* first = t_.data() + begin;
    const char* last = t_.data() + i_;
    auto r = std::from_chars(first, last, d);
    // from_chars reports too large and too small numbers alike and leaves `d` unset, so the order
    // of magnitude decides. "1e400" has order 1 + 400 = 401 and fails; "1e-400" has 1 - 400 = -399
    // and becomes zero with its sign kept.
    if (r.ec == std::errc::result_out_of_range) {
      if (magnitude_order(begin) > 0) return fail(kOutOfRange);
      d = positive ? 0.0 : -0.0;
    } else if (r.ec != std::errc() || std::isinf(d)) {
      return fail(kOutOfRange);
    }
    out.f = d;
    return true;
  }

  bool mantissa_is_zero(std::size_t begin) const {
    for (std::size_t k = begin; k < i_; ++k) {
      char c = t_[k];
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return false;
    }
    return true;
  }

  // For the number text [begin, i_): n such that 10^(n-1) <= |x| < 10^n.
  std::int64_t magnitude_order(std::size_t begin) const {
    // For "0.0012e3" there are no integer digits, two zeros lead the fraction and the exponent is
    // 3, so the result is -2 + 3 = 1, which fits 1.2. Zeros in front of the first nonzero digit
    // add nothing to the integer digits.
    std::int64_t int_digits = 0, lead_frac_zeros = 0, exp = 0;
    bool in_frac = false, seen_nonzero = false;
    std::size_t k = begin;
    if (t_[k] == '-') ++k;
    for (; k < i_; ++k) {
      char c = t_[k];
      if (c == '.') {
        in_frac = true;
      } else if (c == 'e' || c == 'E') {
        std::string_view e = t_.substr(k + 1, i_ - k - 1);
        // from_chars accepts a minus sign but no plus sign. The value fits because parse_number
        // has already limited the exponent.
        if (!e.empty() && e[0] == '+') e.remove_prefix(1);
        std::from_chars(e.data(), e.data() + e.size(), exp);
        break;
      } else if (c != '0' || seen_nonzero) {
        seen_nonzero = true;
        if (!in_frac) ++int_digits;
      } else if (in_frac) {
        ++lead_frac_zeros;
      }
    }
    return (int_digits > 0 ? int_digits : -lead_frac_zeros) + exp;
  }
};

}  // namespace

// The result owns its strings, so the text may go away after the call.
std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).run(); }

// ---------------------------------------------------------------------------
// Typed decoding
// ---------------------------------------------------------------------------

std::string Error::text() const {
  if (pos.line == 0) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

namespace {

// Debug-style quoting of a found string: quotes, backslashes and control
// characters escaped, everything else as is.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
          out += "\\u{" + std::string(buf, r.ptr) + "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Containers are reported where they begin (nothing of them was read yet when
// the kind was seen to be wrong); scalars after their last character.
Pos fault_pos(const Value& v) {
  return (v.kind == Kind::Array || v.kind == Kind::Object) ? v.start : v.end;
}

// 300 for a u8 is an invalid value, as is any Int, while a Float is an invalid type even when it
// is whole, such as 3.0. `out` is written only on success.
template <class T>
Result decode_unsigned(const Value& v, T& out, std::string_view name) {
  if (v.kind == Kind::UInt) {
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return invalid_value(v, name);
    }
    out = static_cast<T>(v.u);
    return std::nullopt;
  }
  if (v.kind == Kind::Int) return invalid_value(v, name);
  return invalid_type(v, name);
}

// Both integer kinds must be handled, since the parser stores non-negative numbers as UInt. There
// the limit is compared as unsigned: 3000000000 exceeds the i32 limit 2147483647 and is refused.
template <class T>
Result decode_signed(const Value& v, T& out, std::string_view name) {
  if (v.kind == Kind::Int) {
    if (v.i < std::numeric_limits<T>::min() || v.i > std::numeric_limits<T>::max()) {
      return invalid_value(v, name);
    }
    out = static_cast<T>(v.i);
    return std::nullopt;
  }
  if (v.kind == Kind::UInt) {
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return invalid_value(v, name);
    }
    out = static_cast<T>(v.u);
    return std::nullopt;
  }
  return invalid_type(v, name);
}

// Integers are accepted and rounded when the target cannot hold them exactly: 16777217 decoded as
// f32 becomes 16777216.
template <class T>
Result decode_float(const Value& v, T& out, std::string_view name) {
  switch (v.kind) {
    case Kind::Float: out = static_cast<T>(v.f); return std::nullopt;
    case Kind::UInt: out = static_cast<T>(v.u); return std::nullopt;
    case Kind::Int: out = static_cast<T>(v.i); return std::nullopt;
    default: return invalid_type(v, name);
  }
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(v.i) + "`";
    case Kind::UInt: return "integer `" + std::to_string(v.u) + "`";
    case Kind::Float: return "floating point `" + f64_text(v.f) + "`";
    case Kind::String: return "string " + debug_quote(v.s);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

// For a value of the wrong kind; invalid_value is for the right sort of value outside the accepted
// range. Both place the fault through fault_pos.
Error invalid_type(const Value& v, std::string_view wanted) {
  return Error{"invalid type: " + describe(v) + ", expected " + std::string(wanted), fault_pos(v)};
}

Error invalid_value(const Value& v, std::string_view wanted) {
  return Error{"invalid value: " + describe(v) + ", expected " + std::string(wanted), fault_pos(v)};
}

Result decode(const Value& v, std::string& out) {
  if (v.kind != Kind::String) return invalid_type(v, "a string");
  out = v.s;
  return std::nullopt;
}

Result decode(const Value& v, bool& out) {
  if (v.kind != Kind::Bool) return invalid_type(v, "a boolean");
  out = v.b;
  return std::nullopt;
}

Result decode(const Value& v, std::uint8_t& out) { return decode_unsigned(v, out, "u8"); }
Result decode(const Value& v, std::uint16_t& out) { return decode_unsigned(v, out, "u16"); }
Result decode(const Value& v, std::uint32_t& out) { return decode_unsigned(v, out, "u32"); }
Result decode(const Value& v, std::uint64_t& out) { return decode_unsigned(v, out, "u64"); }
Result decode(const Value& v, std::int32_t& out) { return decode_signed(v, out, "i32"); }
Result decode(const Value& v, std::int64_t& out) { return decode_signed(v, out, "i64"); }
Result decode(const Value& v, float& out) { return decode_float(v, out, "f32"); }
Result decode(const Value& v, double& out) { return decode_float(v, out, "f64"); }

// Accepts every kind, null included, and copies the whole subtree, for fields whose decoding is
// left to later.
Result decode(const Value& v, Value& out) {
  out = v;
  return std::nullopt;
}

// `index` is the place in `names`, so the order of that list has to match what the caller maps it
// to. Matching is exact and case-sensitive, and `index` stays untouched on failure.
Result decode_variant(const Value& v, const std::vector<std::string_view>& names,
                      std::size_t& index) {
  if (v.kind != Kind::String) return invalid_type(v, "variant identifier");
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == v.s) {
      index = k;
      return std::nullopt;
    }
  }
  std::string msg = "unknown variant `" + v.s + "`, ";
  if (names.empty()) {
    msg += "there are no variants";
  } else if (names.size() == 1) {
    msg += "expected `" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    msg += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    msg += "expected one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k) msg += ", ";
      msg += "`" + std::string(names[k]) + "`";
    }
  }
  return Error{std::move(msg), v.end};
}

// ---------------------------------------------------------------------------
// StructReader
// ---------------------------------------------------------------------------

StructReader::StructReader(std::string name) : name_(std::move(name)) {}

void StructReader::add(std::string key, Mode mode, std::function<Result(const Value&)> fn) {
  // The order of registration matters: it is the order of the elements in the array form and the
  // order in which missing fields are looked for.
  fields_.push_back(Field{std::move(key), mode, std::move(fn)});
}

// A field that is not required and is absent gets no call of `fn`, so its target keeps the value
// it had before the read.
StructReader& StructReader::custom(std::string key, bool is_required,
                                   std::function<Result(const Value&)> fn) {
  add(std::move(key), is_required ? Mode::Required : Mode::Defaulted, std::move(fn));
  return *this;
}

StructReader& StructReader::allow_array(bool allow) {
  allow_array_ = allow;
  return *this;
}

// The field functions run as the members are met, so a failure can leave earlier fields already
// handled. Callers should drop the target then.
Result StructReader::read(const Value& v) {
  if (v.kind == Kind::Object) {
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& m : v.members) {
      // Finds the first field registered under this key, or ends at fields_.size() for none.
      std::size_t k = 0;
      while (k < fields_.size() && fields_[k].key != m.key) ++k;
      if (k == fields_.size()) continue;  // unknown keys are ignored
      // Checked before the function is called, so a repeated key does not overwrite the first
      // value.
      if (seen[k]) return Error{"duplicate field `" + m.key + "`", m.key_end};
      seen[k] = true;
      if (auto e = fields_[k].fn(m.value)) return e;
    }
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      if (seen[k]) continue;
      if (fields_[k].mode == Mode::Required) {
        // Points just past the closing brace, where it became certain that the field is absent.
        return Error{"missing field `" + fields_[k].key + "`", v.end};
      }
      // An absent optional field reads as null, i.e. nullopt.
      if (fields_[k].mode == Mode::Optional) {
        if (auto e = fields_[k].fn(Value::null())) return e;
      }
    }
    return std::nullopt;
  }
  if (v.kind == Kind::Array && allow_array_) {
    // The length must match exactly: in the array form optional and defaulted fields need an
    // element too, as position alone ties elements to fields.
    if (v.items.size() != fields_.size()) {
      std::string wanted = "struct " + name_ + " with " + std::to_string(fields_.size()) +
                           (fields_.size() == 1 ? " element" : " elements");
      return Error{"invalid length " + std::to_string(v.items.size()) + ", expected " + wanted,
                   v.end};
    }
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      if (auto e = fields_[k].fn(v.items[k])) return e;
    }
    return std::nullopt;
  }
  // An array also ends here when the array form was not allowed, with a text like "invalid type:
  // sequence, expected struct NAME".
  return invalid_type(v, "struct " + name_);
}

}  // namespace velmora::json
