// Strict typed JSON reading and ordered JSON writing.
//
// Reading happens in two steps: `parse` turns text into a `Value` tree that
// remembers where each token ended, then typed decoders walk the tree in
// document order so that the first fault reported is the one a streaming
// reader would have met first. Errors carry " at line L column C" when the
// value came from text and no position when it was built in memory (command
// payloads), matching the texts the front end and stored files expect.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::json {

struct Pos {
  std::uint32_t line = 0;  // 0 = no position known (value built in memory)
  std::uint32_t column = 0;
};

enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

struct Member;

// One parsed JSON value. Integers keep their exact form: non-negative whole
// numbers are UInt, negative ones Int; anything with a fraction or exponent
// is Float.
struct Value {
  Kind kind = Kind::Null;
  bool b = false;
  // One number per value, read through `kind`: a document of many small
  // numbers costs a value apiece, so a value stays small.
  union {
    std::int64_t i = 0;
    std::uint64_t u;
    double f;
  };
  std::string s;
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, duplicates kept
  Pos end;                      // just after the value's last character
  Pos start;                    // just before the value's first character

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  // First member with this exact key, or nullptr.
  const Value* find(std::string_view key) const;

  static Value null();
  static Value boolean(bool v);
  static Value integer(std::int64_t v);
  static Value uinteger(std::uint64_t v);
  static Value number(double v);
  static Value string(std::string v);
  static Value array(std::vector<Value> v = {});
  static Value object(std::vector<Member> v = {});
};

struct Member {
  std::string key;
  Pos key_end;  // just after the key's closing quote
  Value value;
};

// Parses exactly one JSON document (surrounding white space allowed).
// Errors: "{message} at line L column C" with the messages of the reader's
// text family ("EOF while parsing a value", "trailing characters", ...).
std::expected<Value, std::string> parse(std::string_view text);

// Compact JSON text of a value (keys in member order).
std::string to_string(const Value& v);

// ---------------------------------------------------------------------------
// Typed decoding
// ---------------------------------------------------------------------------

// A decoding fault: the message and where it was noticed.
struct Error {
  std::string message;
  Pos pos;
  // "{message}" or "{message} at line L column C".
  std::string text() const;
};

using Result = std::optional<Error>;  // nullopt = success

// "{found}" description of a value: null, boolean `true`, integer `5`,
// floating point `1.5`, string "text", sequence, map.
std::string describe(const Value& v);
Error invalid_type(const Value& v, std::string_view wanted);
Error invalid_value(const Value& v, std::string_view wanted);

// Primitive decoders. Each checks the JSON kind and range exactly as the
// reader's text family describes.
Result decode(const Value& v, std::string& out);
Result decode(const Value& v, bool& out);
Result decode(const Value& v, std::uint8_t& out);
Result decode(const Value& v, std::uint16_t& out);
Result decode(const Value& v, std::uint32_t& out);
Result decode(const Value& v, std::uint64_t& out);
Result decode(const Value& v, std::int32_t& out);
Result decode(const Value& v, std::int64_t& out);
Result decode(const Value& v, float& out);
Result decode(const Value& v, double& out);
Result decode(const Value& v, Value& out);  // any value, copied

template <class T>
Result decode(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (auto e = decode(v, inner)) return e;
  out = std::move(inner);
  return std::nullopt;
}

template <class T>
Result decode(const Value& v, std::vector<T>& out) {
  if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    T t{};
    if (auto e = decode(item, t)) return e;
    out.push_back(std::move(t));
  }
  return std::nullopt;
}

template <class T>
Result decode(const Value& v, std::map<std::string, T>& out) {
  if (v.kind != Kind::Object) return invalid_type(v, "a map");
  out.clear();
  for (const auto& m : v.members) {
    T t{};
    if (auto e = decode(m.value, t)) return e;
    out[m.key] = std::move(t);
  }
  return std::nullopt;
}

// Enumerations written as a string of one of `names`. On an unknown name:
// "unknown variant `x`, expected one of `a`, `b`" (one name: "expected `a`",
// two: "expected `a` or `b`"). A non-string gives "invalid type: ..., expected
// variant identifier". Answers the index into `names`.
Result decode_variant(const Value& v, const std::vector<std::string_view>& names,
                      std::size_t& index);

// Reads a record (a JSON object, or an array where the record allows it).
//
//   StructReader r("InstallRequest");
//   r.required("game_version", req.game_version);
//   r.optional("icon_url", req.icon_url);        // absent or null -> nullopt
//   r.defaulted("fov", s.fov);                    // absent -> keeps its value
//   if (auto e = r.read(value)) return e;
//
// Members are visited in document order: a known key decodes its value (its
// fault is reported at once), a second occurrence gives "duplicate field `k`",
// unknown keys are skipped. Afterwards the first required field (in
// registration order) that was absent gives "missing field `k`", positioned
// at the closing brace. A value of another kind gives "invalid type: ...,
// expected struct Name".
class StructReader {
 public:
  explicit StructReader(std::string name);

  template <class T>
  StructReader& required(std::string key, T& out) {
    add(std::move(key), Mode::Required, [&out](const Value& v) { return decode(v, out); });
    return *this;
  }
  template <class T>
  StructReader& optional(std::string key, std::optional<T>& out) {
    add(std::move(key), Mode::Optional, [&out](const Value& v) { return decode(v, out); });
    return *this;
  }
  template <class T>
  StructReader& defaulted(std::string key, T& out) {
    add(std::move(key), Mode::Defaulted, [&out](const Value& v) { return decode(v, out); });
    return *this;
  }
  // A field with a custom decoder.
  StructReader& custom(std::string key, bool is_required, std::function<Result(const Value&)> fn);

  // Accept the record also as an array of exactly the registered fields in
  // order ("invalid length n, expected struct Name with N elements").
  StructReader& allow_array(bool allow = true);

  Result read(const Value& v);

 private:
  enum class Mode { Required, Optional, Defaulted };
  struct Field {
    std::string key;
    Mode mode;
    std::function<Result(const Value&)> fn;
  };
  void add(std::string key, Mode mode, std::function<Result(const Value&)> fn);
  std::string name_;
  bool allow_array_ = false;
  std::vector<Field> fields_;
};

// Parse text and decode it into T in one go; the error is the full text
// with position.
template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  T out{};
  if (auto e = decode(*v, out)) return std::unexpected(e->text());
  return out;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// Streaming writer with keys in the order they are written. Compact by
// default; pretty = two-space indent, ": " after keys, empty containers as
// {} and [], no final line feed.
class Writer {
 public:
  explicit Writer(bool pretty = false);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(std::int32_t n) { return value(static_cast<std::int64_t>(n)); }
  Writer& value(std::int64_t n);
  Writer& value(std::uint32_t n) { return value(static_cast<std::uint64_t>(n)); }
  Writer& value(std::uint64_t n);
  Writer& value(float f);   // shortest text that reads back as the same f32; null when not finite
  Writer& value(double d);  // shortest text for the double; null when not finite
  Writer& value(const Value& v);  // a whole parsed value
  Writer& null();
  template <class T>
  Writer& value(const std::optional<T>& o) {
    if (!o) return null();
    return value(*o);
  }
  // Inserts already-serialised compact JSON as one value.
  Writer& raw(std::string_view json);

  // key + value in one call.
  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  bool pretty_;
  std::string out_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Shortest decimal text of a float that reads back as the same float.
std::string f32_text(float f);

// Shortest decimal text of a double in the same layout ("12.0", "0.001",
// "1e20"); "NaN", "inf" or "-inf" when not finite. Also the form of a
// floating point value in reader messages.
std::string f64_text(double d);

// JSON string literal (with quotes) for a text.
std::string quote(std::string_view s);

}  // namespace velmora::json
