// Writing JSON text: the streaming writer, string quoting and number text.
#include "util/json.hpp"

#include <charconv>
#include <cmath>

namespace velmora::json {

// ---------------------------------------------------------------------------
// Number text
// ---------------------------------------------------------------------------

namespace {

// Lays out shortest round-trip digits the way the front end and stored files
// have always seen them: plain decimals with ".0" for whole numbers inside a
// window of magnitudes, exponent form outside it ("1e20", "1.5e-7").
template <class F>
std::string shortest_text(F f, int max_int_digits, int min_kk) {
  // Non-finite values have to leave here: to_chars writes them without an exponent, and the split
  // below relies on finding an 'e'.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  std::string out;
  // The sign comes from the sign bit because -0.0 is not less than zero; it gives "-0.0". The
  // digits are then taken from the absolute value.
  if (std::signbit(f)) out.push_back('-');
  if (f == 0) return out + "0.0";

  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same F. 1500.0
  // becomes "1.5e+03", so digits is "15" and sci_exp is 3.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int sci_exp = 0;
  auto exp_text = sci.substr(epos + 1);
  // from_chars accepts a leading minus but not a plus.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), sci_exp);

  const int length = static_cast<int>(digits.size());
  const int kk = sci_exp + 1;  // 10^(kk-1) <= |f| < 10^kk
  // Zeros needed to pad the digits out to a whole number: 1500.0 has kk 4 and length 2, so k is 2
  // and the text is "1500.0".
  const int k = kk - length;
  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    // -kk zeros follow the point: 0.00015 has digits "15" and kk -3, hence three zeros.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Exponent form carries no plus sign or padding zeros, and a single digit gets no point:
    // "1e20", "1.5e-7".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// With these bounds 1e15 is still plain and 1e16 takes an exponent; at the small end 0.00001 is
// plain and 1e-6 is not.
std::string f64_text(double d) { return shortest_text(d, 16, -5); }

std::string f32_text(float f) {
  // Unlike f64_text this answers "null", and Writer::value(float) relies on it because it makes no
  // check of its own.
  if (!std::isfinite(f)) return "null";
  return shortest_text(f, 13, -6);
}

std::string to_string(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    // The range test needs the unsigned byte: as a negative char, a UTF-8 byte from 0x80 up would
    // pass for a control character instead of being copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

Writer::Writer(bool pretty) : pretty_(pretty) {}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// Writes the separator due before a key or value. A value after a key gets none, since key()
// already wrote the comma and line break; the flag is cleared so that the next key gets its own.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline_indent();
}

Writer& Writer::begin_object() {
  // Must run before the push, so that the comma is decided by the enclosing level and not by the
  // new empty one.
  before_value();
  out_.push_back('{');
  stack_.push_back(Level{true, true});
  return *this;
}

Writer& Writer::end_object() {
  // Read before the pop discards it. The line break comes after the pop, so the closing brace
  // lines up with the parent's indent, and an empty object stays "{}".
  bool had_members = !stack_.empty() && !stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (pretty_ && had_members) newline_indent();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Level{false, true});
  return *this;
}

Writer& Writer::end_array() {
  bool had_items = !stack_.empty() && !stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  out_ += quote(k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  out_ += quote(s);
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::value(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::value(float f) {
  before_value();
  out_ += f32_text(f);
  return *this;
}

Writer& Writer::value(double d) {
  before_value();
  out_ += std::isfinite(d) ? f64_text(d) : "null";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text is neither checked nor re-indented, even in pretty mode; only the separator before it
// is handled.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

// Recurses once per nesting level. `kind` selects which union member may be read, and duplicate
// keys are written out as they stand.
Writer& Writer::value(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return null();
    case Kind::Bool: return value(v.b);
    case Kind::Int: return value(v.i);
    case Kind::UInt: return value(v.u);
    case Kind::Float: return value(v.f);
    case Kind::String: return value(std::string_view(v.s));
    case Kind::Array:
      begin_array();
      for (const auto& item : v.items) value(item);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const auto& m : v.members) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

}  // namespace velmora::json
