/*
 * Pins the JSON layer in both directions: text is parsed into a tree of Values that carry
 * positions, the tree is decoded into C++ types directly or through a StructReader, and a Writer
 * turns values back into text. Most tests feed a table of inputs and compare whole error texts,
 * position included. Lines count from 1; columns count the bytes consumed on the line, so right
 * after a newline the column is 0. parse() and from_text() are true on success, but decode(),
 * decode_variant() and StructReader::read() return an error that is empty on success.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::json {
namespace {

// One table row: the text to read and the exact error it must give. Failure messages print the
// input, since rows have no names.
struct Case {
  std::string input;
  std::string expected;
};

// ---------------------------------------------------------------------------
// Parser: error texts and where they are noticed
// ---------------------------------------------------------------------------

TEST(JsonParse, SyntaxErrorsCarryTheirPosition) {
  // At the end of input the column is the number of bytes on the line, so "[1," gives 3. For an
  // unexpected byte it counts that byte too: in "[1, x]" the x is byte 5. When a word such as tru
  // is broken off by a newline, the newline has already been consumed, and the position is column
  // 0 of the next line.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1, x]", "expected value at line 1 column 5"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[nulx]", "expected ident at line 1 column 5"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      // columns count bytes: the two-byte "é" moves the column by two
      {"\"\xc3\xa9\" x", "trailing characters at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    // Stops the test if the input parsed after all, because error() must not be read from a result
    // that holds a value.
    ASSERT_FALSE(v.has_value()) << c.input;
    EXPECT_EQ(v.error(), c.expected) << c.input;
  }
}

TEST(JsonParse, StringErrors) {
  const std::vector<Case> cases = {
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\"ok\", \"\xc3\x28\"]", "invalid unicode code point at line 1 column 11"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // UTF-8 surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
      {"\"ab\"\xff", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_FALSE(v.has_value()) << c.input;
    EXPECT_EQ(v.error(), c.expected) << c.input;
  }
}

TEST(JsonParse, NumberErrors) {
  // Running out of input in mid-number is an EOF error, while a wrong byte there is an invalid
  // number: compare "1." with "[1.]". Range is judged after the digits are read, so 1e400 points
  // at its last byte, 5. A leading dot or plus never starts a number, so those fail as a missing
  // value.
  const std::vector<Case> cases = {
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e400]", "number out of range at line 1 column 9"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_FALSE(v.has_value()) << c.input;
    EXPECT_EQ(v.error(), c.expected) << c.input;
  }
}

TEST(JsonParse, RecursionLimit) {
  // 127 nested levels are the most that parse. The 128th opening bracket fails at once, at column
  // 128, whether or not the document is closed later.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each level adds 5 bytes, so the 128th brace is byte 127 * 5 + 1 = 636. The text is never
  // closed, yet the depth error comes first. Objects thus count towards the same limit as arrays.
  for (int k = 0; k < 128; ++k) objects += "{\"a\":";
  v = parse(objects);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
}

TEST(JsonParse, NumberKinds) {
  // Integers without a minus sign become UInt, up to the largest 64-bit value.
  auto u = parse("18446744073709551615");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->kind, Kind::UInt);
  EXPECT_EQ(u->u, std::numeric_limits<std::uint64_t>::max());

  // One more than that no longer fits 64 bits, so it turns into a Float instead of an error.
  auto big = parse("18446744073709551616");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->kind, Kind::Float);
  EXPECT_DOUBLE_EQ(big->f, 18446744073709551616.0);

  // Negative integers become Int down to the smallest 64-bit value; one below it, next, is again a
  // Float.
  auto imin = parse("-9223372036854775808");
  ASSERT_TRUE(imin.has_value());
  EXPECT_EQ(imin->kind, Kind::Int);
  EXPECT_EQ(imin->i, std::numeric_limits<std::int64_t>::min());

  auto below = parse("-9223372036854775809");
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(below->kind, Kind::Float);
  EXPECT_DOUBLE_EQ(below->f, -9223372036854775809.0);

  // An integer can't hold the sign of zero, so -0 has to be a Float, while plain 0 stays a UInt.
  auto neg_zero = parse("-0");
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_EQ(neg_zero->kind, Kind::Float);
  EXPECT_TRUE(std::signbit(neg_zero->f));

  auto zero = parse("0");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->kind, Kind::UInt);

  auto fl = parse("-1.5E+2");
  ASSERT_TRUE(fl.has_value());
  EXPECT_EQ(fl->kind, Kind::Float);
  EXPECT_EQ(fl->f, -150.0);

  // The way a number is written decides its kind: a fraction makes it a Float even if its value is
  // whole.
  auto whole = parse("2.0");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->kind, Kind::Float);

  // Too small a number quietly becomes zero, unlike 1e400, which is an error. The next case shows
  // that the sign survives this.
  auto tiny = parse("1e-400");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->f, 0.0);
  auto tiny_exp = parse("-3e-99999999999");
  ASSERT_TRUE(tiny_exp.has_value());
  EXPECT_EQ(tiny_exp->f, 0.0);
  EXPECT_TRUE(std::signbit(tiny_exp->f));

  // The smallest subnormal double must be kept and not flushed to zero.
  auto sub = parse("5e-324");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->f, std::numeric_limits<double>::denorm_min());

  auto exact = parse("0.1");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->f, 0.1);
}

TEST(JsonParse, StringsAndEscapes) {
  auto v = parse(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\u20AC\ud83d\ude00")");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->s, "a\"b\\c/d\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");

  auto raw = parse("\"h\xc3\xa9llo \xf0\x9f\x98\x80\"");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->s, "h\xc3\xa9llo \xf0\x9f\x98\x80");

  auto nul = parse(R"("a\u0000b")");
  ASSERT_TRUE(nul.has_value());
  // The length is given because the literal alone would end at the NUL, and "a" would be compared
  // instead of three bytes.
  EXPECT_EQ(nul->s, std::string("a\0b", 3));
}

TEST(JsonParse, PositionsAndMembers) {
  auto v = parse("{\"a\": [1, \"xy\"],\n \"a\": null}");
  ASSERT_TRUE(v.has_value()) << v.error();
  ASSERT_EQ(v->members.size(), 2u);  // duplicates kept
  EXPECT_EQ(v->start.line, 1u);
  EXPECT_EQ(v->start.column, 0u);
  EXPECT_EQ(v->end.line, 2u);
  EXPECT_EQ(v->end.column, 11u);

  const Member& first = v->members[0];
  EXPECT_EQ(first.key, "a");
  EXPECT_EQ(first.key_end.column, 4u);
  EXPECT_EQ(first.value.start.column, 6u);
  EXPECT_EQ(first.value.end.column, 15u);
  ASSERT_EQ(first.value.items.size(), 2u);
  EXPECT_EQ(first.value.items[1].start.column, 10u);
  EXPECT_EQ(first.value.items[1].end.column, 14u);

  const Member& second = v->members[1];
  EXPECT_EQ(second.key_end.line, 2u);
  EXPECT_EQ(second.key_end.column, 4u);
  EXPECT_EQ(second.value.end.column, 10u);

  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(v->find("a")->kind, Kind::Array);  // the first one
  // A key that isn't there gives null, and so does a lookup on a value that isn't an object, as
  // the next check shows.
  EXPECT_EQ(v->find("b"), nullptr);
  EXPECT_EQ(Value::string("a").find("a"), nullptr);
}

TEST(JsonParse, WhitespaceAroundDocument) {
  auto v = parse(" \t\r\n{\"a\" : true }\r\n ");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_TRUE(v->find("a")->b);
  EXPECT_EQ(v->start.line, 2u);
  EXPECT_EQ(v->start.column, 0u);
}

// ---------------------------------------------------------------------------
// Typed decoding
// ---------------------------------------------------------------------------

template <class T>
std::string decode_error(std::string_view text) {
  // Success yields a marker that no error text equals, so an unexpected success shows up as a
  // plain mismatch.
  auto r = from_text<T>(text);
  return r ? std::string("<ok>") : r.error();
}

TEST(JsonDecode, IntegerRanges) {
  // An integer out of range is an invalid value; anything else is an invalid type. Floats are
  // refused even when whole: 1e2 is named as 100.0. Scalars are reported at their end, so 256
  // gives column 3, but arrays and objects at their start, so "  {}" gives column 2.
  const std::vector<Case> u8_cases = {
      {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"12.5", "invalid type: floating point `12.5`, expected u8 at line 1 column 4"},
      {"12.0", "invalid type: floating point `12.0`, expected u8 at line 1 column 4"},
      {"1e2", "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
      {"\"12\"", "invalid type: string \"12\", expected u8 at line 1 column 4"},
      {"null", "invalid type: null, expected u8 at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected u8 at line 1 column 5"},
      {"[1]", "invalid type: sequence, expected u8 at line 1 column 0"},
      {"  {}", "invalid type: map, expected u8 at line 1 column 2"},
  };
  for (const auto& c : u8_cases)
    EXPECT_EQ(decode_error<std::uint8_t>(c.input), c.expected) << c.input;
  EXPECT_EQ(from_text<std::uint8_t>("255").value(), 255);

  EXPECT_EQ(decode_error<std::uint16_t>("65536"),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(decode_error<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(from_text<std::uint32_t>("4294967295").value(), 4294967295u);
  EXPECT_EQ(decode_error<std::uint64_t>("-1"),
            "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(decode_error<std::uint64_t>("1.5"),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 3");
  // This is 2^64, which the parser has already made a Float, so it is reported as the wrong type
  // and not as out of range.
  EXPECT_EQ(
      decode_error<std::uint64_t>("18446744073709551616"),
      "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(from_text<std::uint64_t>("18446744073709551615").value(),
            std::numeric_limits<std::uint64_t>::max());

  // 2^31, one above the largest i32. The lower limit is tested from both sides too, since it lies
  // one further from zero.
  EXPECT_EQ(decode_error<std::int32_t>("2147483648"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(decode_error<std::int32_t>("-2147483649"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(from_text<std::int32_t>("-2147483648").value(),
            std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(from_text<std::int32_t>("17").value(), 17);
  // 2^63 fits a UInt but not an i64, so the parser accepts it and the decoder is the one to refuse
  // it.
  EXPECT_EQ(decode_error<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(from_text<std::int64_t>("-5").value(), -5);
}

TEST(JsonDecode, FloatsStringsBools) {
  // Integers are accepted where a float is wanted, though not the other way round.
  EXPECT_EQ(from_text<float>("1").value(), 1.0f);
  EXPECT_EQ(from_text<float>("-2").value(), -2.0f);
  EXPECT_EQ(from_text<float>("0.1").value(), 0.1f);
  EXPECT_EQ(from_text<double>("0.1").value(), 0.1);
  // The largest 64-bit integer has no exact double, so both sides round to the same neighbour,
  // 2^64.
  EXPECT_EQ(from_text<double>("18446744073709551615").value(), 18446744073709551615.0);
  EXPECT_EQ(decode_error<float>("true"),
            "invalid type: boolean `true`, expected f32 at line 1 column 4");
  EXPECT_EQ(decode_error<double>("\"x\""),
            "invalid type: string \"x\", expected f64 at line 1 column 3");

  EXPECT_EQ(from_text<std::string>(R"("a\"b")").value(), "a\"b");
  EXPECT_EQ(decode_error<std::string>("5"),
            "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(decode_error<std::string>("\n  -7"),
            "invalid type: integer `-7`, expected a string at line 2 column 4");
  // The string is escaped again for the message, while the column counts the 11 bytes of the
  // original text, quotes and backslashes included.
  EXPECT_EQ(decode_error<std::uint8_t>(R"("a\"b\\c\n")"),
            R"(invalid type: string "a\"b\\c\n", expected u8 at line 1 column 11)");

  EXPECT_TRUE(from_text<bool>("true").value());
  EXPECT_EQ(decode_error<bool>("1"),
            "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(decode_error<bool>("\"true\""),
            "invalid type: string \"true\", expected a boolean at line 1 column 6");
}

TEST(JsonDecode, OptionalVectorMap) {
  // null gives an empty optional. Any other value is decoded as the inner type and fails with that
  // type's own text.
  EXPECT_FALSE(from_text<std::optional<std::uint8_t>>("null").value().has_value());
  EXPECT_EQ(from_text<std::optional<std::uint8_t>>("7").value(), std::optional<std::uint8_t>(7));
  EXPECT_EQ(decode_error<std::optional<std::uint8_t>>("300"),
            "invalid value: integer `300`, expected u8 at line 1 column 3");

  EXPECT_EQ(from_text<std::vector<std::uint8_t>>("[1, 2, 3]").value(),
            (std::vector<std::uint8_t>{1, 2, 3}));
  // A fault in an element keeps the position of the element: 300 takes bytes 6 to 8, hence column
  // 8.
  EXPECT_EQ(decode_error<std::vector<std::uint8_t>>("[1,2,300]"),
            "invalid value: integer `300`, expected u8 at line 1 column 8");
  EXPECT_EQ(decode_error<std::vector<std::uint8_t>>("{}"),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(decode_error<std::vector<std::uint8_t>>("\"ab\""),
            "invalid type: string \"ab\", expected a sequence at line 1 column 4");
  // The inner array opens at byte 15 and, being a container, is reported at its start, 14. Nesting
  // adds nothing to the text.
  EXPECT_EQ(decode_error<std::vector<std::vector<std::string>>>("[[\"a\"], [\"b\", [1]]]"),
            "invalid type: sequence, expected a string at line 1 column 14");

  auto m = from_text<std::map<std::string, std::uint32_t>>(R"({"x": 1, "y": 2})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("y"), 2u);
  using U32Map = std::map<std::string, std::uint32_t>;
  EXPECT_EQ(decode_error<U32Map>("[]"),
            "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(decode_error<U32Map>(R"({"x": -1})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 8");
}

TEST(JsonDecode, InMemoryValuesHaveNoPosition) {
  std::uint8_t u = 0;
  auto e = decode(Value::uinteger(256), u);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(e->pos.line, 0u);

  std::string s;
  e = decode(Value::number(3.0), s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text(), "invalid type: floating point `3.0`, expected a string");

  std::uint8_t a = 0;
  // Fields are bound by reference when registered and filled in by read(), so the variable has to
  // outlive the reader. One reader serves several reads.
  StructReader r("Args");
  r.required("a", a);
  // The unknown member b is passed over, so the only fault left is the missing a.
  e = r.read(Value::object({Member{"b", {}, Value::integer(-1)}}));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text(), "missing field `a`");
  e = r.read(Value::array());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text(), "invalid type: sequence, expected struct Args");

  Error positioned{"x", Pos{2, 5}};
  EXPECT_EQ(positioned.text(), "x at line 2 column 5");
}

TEST(JsonDecode, Variants) {
  const std::vector<std::string_view> three = {"a", "b", "c"};
  // No name has this index, so the 1 below proves that decode_variant wrote it. "b" is the second
  // name, counted from 0.
  std::size_t index = 99;
  auto v = parse("\"b\"");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(decode_variant(*v, three, index).has_value());
  EXPECT_EQ(index, 1u);

  // The parse result isn't checked here, so inputs must be valid JSON. The wording depends on the
  // number of names: one stands alone, two are joined by "or", and three are listed after "one
  // of".
  auto text_of = [&](std::string_view json, const std::vector<std::string_view>& names) {
    auto parsed = parse(json);
    std::size_t i = 0;
    auto e = decode_variant(*parsed, names, i);
    return e ? e->text() : std::string("<ok>");
  };
  EXPECT_EQ(text_of("\"x\"", three),
            "unknown variant `x`, expected one of `a`, `b`, `c` at line 1 column 3");
  EXPECT_EQ(text_of("\"x\"", {"a"}), "unknown variant `x`, expected `a` at line 1 column 3");
  EXPECT_EQ(text_of("\"x\"", {"a", "b"}),
            "unknown variant `x`, expected `a` or `b` at line 1 column 3");
  EXPECT_EQ(text_of("3", three),
            "invalid type: integer `3`, expected variant identifier at line 1 column 1");
  // Names are compared with their case, so "A" doesn't match "a".
  EXPECT_EQ(text_of("\"A\"", three),
            "unknown variant `A`, expected one of `a`, `b`, `c` at line 1 column 3");
}

// ---------------------------------------------------------------------------
// StructReader
// ---------------------------------------------------------------------------

struct Rec {
  std::uint8_t a = 0;
  // Starts filled, so a test can tell an optional that was reset to null from one that was left
  // alone.
  std::optional<std::string> b = "preset";
  // Starts at a value other than zero, so that keeping it differs from clearing it.
  std::uint32_t c = 7;
};

// Parses and reads in one step, giving the error text of whichever failed first. The registration
// order a, b, c matters twice: it sets which missing field is named first and which array element
// goes where.
std::string read_rec(std::string_view text, Rec& rec, bool allow_array = false) {
  auto v = parse(text);
  if (!v) return v.error();
  StructReader r("Rec");
  r.required("a", rec.a).optional("b", rec.b).defaulted("c", rec.c).allow_array(allow_array);
  auto e = r.read(*v);
  return e ? e->text() : std::string("<ok>");
}

TEST(JsonStruct, ErrorsInDocumentOrder) {
  // Members are handled as they stand in the text, and missing fields are looked for only at the
  // closing brace: "{}" gives column 2. A duplicate is reported at the end of its second key, byte
  // 12, before the value after it is decoded.
  const std::vector<Case> cases = {
      {"{}", "missing field `a` at line 1 column 2"},
      {"{\n  \"b\": \"x\"\n}", "missing field `a` at line 3 column 1"},
      {R"({"a": 1, "a": 2})", "duplicate field `a` at line 1 column 12"},
      // a type fault met before the end wins over the missing field
      {R"({"b": 5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"c": "x", "a": 300})", "invalid type: string \"x\", expected u32 at line 1 column 9"},
      {R"({"a": 300, "c": "x"})", "invalid value: integer `300`, expected u8 at line 1 column 9"},
      // the duplicate is noticed before its value is looked at
      {R"({"a": 1, "a": "bad"})", "duplicate field `a` at line 1 column 12"},
      {R"({"a": "bad", "a": 1})", "invalid type: string \"bad\", expected u8 at line 1 column 11"},
      {R"({"a":1,"c":null})", "invalid type: null, expected u32 at line 1 column 15"},
      {"3", "invalid type: integer `3`, expected struct Rec at line 1 column 1"},
      {"\"s\"", "invalid type: string \"s\", expected struct Rec at line 1 column 3"},
      {"[1]", "invalid type: sequence, expected struct Rec at line 1 column 0"},
      {"null", "invalid type: null, expected struct Rec at line 1 column 4"},
  };
  for (const auto& c : cases) {
    // A new record for each row, so values from an earlier read can't leak into the next.
    Rec rec;
    EXPECT_EQ(read_rec(c.input, rec), c.expected) << c.input;
  }
}

TEST(JsonStruct, OptionalDefaultedAndUnknownKeys) {
  Rec rec;
  // Unknown keys are skipped whatever they hold, nested arrays and objects included.
  EXPECT_EQ(read_rec(R"({"z": [1, {"q": null}], "a": 3, "zz": "x"})", rec), "<ok>");
  EXPECT_EQ(rec.a, 3);
  EXPECT_FALSE(rec.b.has_value());  // absent optional reads as null
  EXPECT_EQ(rec.c, 7u);             // absent defaulted keeps its value

  Rec with_null;
  // An explicit null suits an optional field and has the same effect as leaving it out. For the
  // defaulted c it is a type error, as the table above shows.
  EXPECT_EQ(read_rec(R"({"a": 1, "b": null, "c": 9})", with_null), "<ok>");
  EXPECT_FALSE(with_null.b.has_value());
  EXPECT_EQ(with_null.c, 9u);

  Rec full;
  // Members may come in any order, not just that of registration.
  EXPECT_EQ(read_rec(R"({"b": "hi", "a": 2})", full), "<ok>");
  EXPECT_EQ(full.b, std::optional<std::string>("hi"));
}

TEST(JsonStruct, MissingFieldInRegistrationOrder) {
  std::uint8_t x = 0, y = 0;
  StructReader r("Two");
  // y is registered first and so is named first when both are missing, although x comes earlier in
  // the alphabet.
  r.required("y", y).required("x", x);
  auto v = parse(R"({"q": 1})");
  auto e = r.read(*v);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text(), "missing field `y` at line 1 column 8");
  v = parse(R"({"y": 1})");
  // Second read with the same reader: y is found this time, so the complaint moves on to x. What
  // was seen in one read must not count in another.
  e = r.read(*v);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text(), "missing field `x` at line 1 column 8");
}

TEST(JsonStruct, ArrayForm) {
  Rec rec;
  // Elements are matched to fields by registration order: 4 goes to a, "x" to b and 9 to c.
  EXPECT_EQ(read_rec(R"([4, "x", 9])", rec, true), "<ok>");
  EXPECT_EQ(rec.a, 4);
  EXPECT_EQ(rec.b, std::optional<std::string>("x"));
  EXPECT_EQ(rec.c, 9u);

  // The length must match exactly, so optional and defaulted fields can't be left off the end. A
  // wrong length is reported at the closing bracket, column 3 for "[1]". Faults in elements point
  // at the element: 300 ends at byte 4.
  const std::vector<Case> cases = {
      {"[1]", "invalid length 1, expected struct Rec with 3 elements at line 1 column 3"},
      {"[1, null, 2, 3]",
       "invalid length 4, expected struct Rec with 3 elements at line 1 column 15"},
      {"[300, null, 2]", "invalid value: integer `300`, expected u8 at line 1 column 4"},
      {"[1, 2, 3]", "invalid type: integer `2`, expected a string at line 1 column 5"},
  };
  for (const auto& c : cases) {
    Rec r;
    EXPECT_EQ(read_rec(c.input, r, true), c.expected) << c.input;
  }

  std::uint8_t only = 0;
  StructReader one("One");
  // Without an argument allow_array() switches the array form on. With a single field the text
  // says "element", not "elements".
  one.required("v", only).allow_array();
  auto v = parse("[]");
  auto e = one.read(*v);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text(), "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

TEST(JsonStruct, CustomAndNestedRecords) {
  struct Inner {
    std::string name;
  };
  Inner inner;
  bool saw_optional = false;
  // Each call makes a new reader, but inner and saw_optional are shared by all calls, so the order
  // of the checks below matters.
  auto read_outer = [&](std::string_view text) {
    auto v = parse(text);
    StructReader r("Outer");
    // The flag says whether the member is required. The callback gets the member's value, and
    // whatever error it returns is passed on unchanged, with the inner position.
    r.custom("inner", true, [&](const Value& iv) {
      StructReader ir("Inner");
      ir.required("name", inner.name);
      return ir.read(iv);
    });
    r.custom("extra", false, [&](const Value&) {
      saw_optional = true;
      // An empty Result means success.
      return Result{};
    });
    auto e = r.read(*v);
    return e ? e->text() : std::string("<ok>");
  };
  EXPECT_EQ(read_outer(R"({"inner": {"name": "n"}})"), "<ok>");
  EXPECT_EQ(inner.name, "n");
  EXPECT_FALSE(saw_optional);
  EXPECT_EQ(read_outer(R"({"inner": {"nam": "n"}})"), "missing field `name` at line 1 column 22");
  EXPECT_EQ(read_outer(R"({"inner": 5})"),
            "invalid type: integer `5`, expected struct Inner at line 1 column 11");
  // extra is handled as it is met, before the closing brace reveals that inner is missing. The
  // callback has therefore run even though the read as a whole fails, which the next check
  // confirms.
  EXPECT_EQ(read_outer(R"({"extra": 1})"), "missing field `inner` at line 1 column 12");
  EXPECT_TRUE(saw_optional);
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

TEST(JsonWriter, CompactAndPretty) {
  // One sequence of calls serves both writers, so the outputs can differ only in layout. The
  // writer places commas and colons itself; empty optionals are written as null, and the unsigned
  // maximum must not turn negative.
  auto build = [](Writer& w) {
    w.begin_object()
        .field("a", 1)
        .key("b")
        .begin_array()
        .value(true)
        .null()
        .value("x\"y")
        .begin_array()
        .end_array()
        .end_array()
        .key("c")
        .begin_object()
        .end_object()
        .field("d", std::optional<std::string>{})
        .field("e", std::optional<std::int64_t>{-5})
        .key("f")
        .begin_object()
        .field("g", std::uint64_t{18446744073709551615u})
        .end_object()
        .end_object();
  };
  Writer compact;
  build(compact);
  EXPECT_EQ(
      compact.str(),
      R"({"a":1,"b":[true,null,"x\"y",[]],"c":{},"d":null,"e":-5,"f":{"g":18446744073709551615}})");

  Writer pretty(true);
  build(pretty);
  EXPECT_EQ(pretty.str(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\\\"y\",\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": null,\n"
            "  \"e\": -5,\n"
            "  \"f\": {\n"
            "    \"g\": 18446744073709551615\n"
            "  }\n"
            "}");

  // Both forms read back to the same document.
  auto from_pretty = parse(pretty.str());
  ASSERT_TRUE(from_pretty.has_value()) << from_pretty.error();
  // Layout is lost in parsing, so writing the tree out again gives the compact text, with the
  // members in the same order.
  EXPECT_EQ(to_string(*from_pretty), compact.str());

  // An empty container stays on one line even in the pretty form.
  Writer empty_pretty(true);
  empty_pretty.begin_array().end_array();
  EXPECT_EQ(empty_pretty.str(), "[]");
}

TEST(JsonWriter, StringEscapes) {
  EXPECT_EQ(quote("\"\\\n\r\t\b\f\x01\x1f/\x7f"), R"("\"\\\n\r\t\b\f\u0001\u001f/)"
                                                  "\x7f\"");
  EXPECT_EQ(quote("h\xc3\xa9llo \xf0\x9f\x98\x80"), "\"h\xc3\xa9llo \xf0\x9f\x98\x80\"");
  EXPECT_EQ(quote(std::string("a\0b", 3)), R"("a\u0000b")");
  Writer w;
  // Keys are escaped by the same rules as values.
  w.begin_object().field("k\"ey", "v\\").end_object();
  EXPECT_EQ(w.str(), R"({"k\"ey":"v\\"})");
}

TEST(JsonWriter, FloatText) {
  // The text has the fewest digits that still name the same float, and a whole number keeps ".0"
  // so that it reads back as a float. Plain notation changes to an exponent between 1e12 and 1e13,
  // and on the small side between 0.000001 and 1.5e-7.
  const std::vector<std::pair<float, std::string>> f32_cases = {
      {0.02f, "0.02"},
      {0.44f, "0.44"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {100.0f, "100.0"},
      {-2.5f, "-2.5"},
      {1e20f, "1e20"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {1.5e-7f, "1.5e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},
      {123456.79f, "123456.79"},
  };
  for (const auto& [f, text] : f32_cases) {
    EXPECT_EQ(f32_text(f), text) << text;
    Writer w;
    w.value(f);
    EXPECT_EQ(w.str(), text);
  }
  // volatile makes both operands be read at run time, so the addition isn't folded in advance. As
  // a float the sum prints as 0.3, while the double sum in the next table needs 17 digits.
  volatile float a = 0.1f, b = 0.2f;
  float sum = a + b;
  EXPECT_EQ(f32_text(sum), "0.3");

  // Doubles change notation at other points than floats: 1e15 is still plain and 1e16 isn't, and
  // 0.00001 is plain where 1e-6 isn't.
  const std::vector<std::pair<double, std::string>> f64_cases = {
      {12.0, "12.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-123456.789, "-123456.789"},
      {0.02, "0.02"},
  };
  for (const auto& [d, text] : f64_cases) {
    Writer w;
    w.value(d);
    EXPECT_EQ(w.str(), text);
  }

  Writer nonfinite;
  // JSON has no text for NaN or infinity, so both are written as null, in either width and with
  // either sign.
  nonfinite.begin_array()
      .value(std::numeric_limits<float>::quiet_NaN())
      .value(std::numeric_limits<float>::infinity())
      .value(-std::numeric_limits<double>::infinity())
      .value(std::numeric_limits<double>::quiet_NaN())
      .end_array();
  EXPECT_EQ(nonfinite.str(), "[null,null,null,null]");
}

TEST(JsonWriter, FloatTextReadsBackExactly) {
  // Walk a spread of bit patterns: the text must parse back to the same f32.
  for (std::uint32_t bits = 0x00000001u; bits < 0x7f800000u; bits += 0x000f4243u) {
    float f;
    // Copying the bytes is the defined way to view an integer's bits as a float; a pointer cast
    // would break the aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    std::string text = f32_text(f);
    float back = 0;
    // Reads straight into a float. Going through a double could round twice and hide or invent a
    // difference.
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    EXPECT_EQ(back, f) << text;
  }
}

TEST(JsonWriter, ValuesRawAndRoundTrip) {
  // Written without spaces and in the writer's own number and escape style, so parsing and writing
  // must return it byte for byte. It covers both integer limits, negative zero, a control
  // character and empty containers.
  const std::string doc =
      R"({"u":18446744073709551615,"i":-9223372036854775808,"f":-0.0,"g":1.5e300,)"
      R"("s":"\u0001é\"","a":[[],{}],"n":null,"t":true})";
  auto v = parse(doc);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(to_string(*v),
            R"({"u":18446744073709551615,"i":-9223372036854775808,"f":-0.0,"g":1.5e300,)"
            R"("s":"\u0001é\"","a":[[],{}],"n":null,"t":true})");

  Writer w(true);
  w.begin_object()
      .key("payload")
      .raw(R"({"x":[1,2]})")
      .key("list")
      .begin_array()
      .raw("3")
      .raw("\"s\"")
      .end_array()
      .end_object();
  EXPECT_EQ(w.str(), "{\n  \"payload\": {\"x\":[1,2]},\n  \"list\": [\n    3,\n    \"s\"\n  ]\n}");

  Writer in_memory;
  // A tree built in code, with no positions, is written like a parsed one. The float 2.0 keeps its
  // fraction, so its kind survives.
  in_memory.value(Value::object(
      {Member{"k",
              {},
              Value::array({Value::number(2.0), Value::integer(-1), Value::boolean(false),
                            Value::null(), Value::string("z")})}}));
  EXPECT_EQ(in_memory.str(), R"({"k":[2.0,-1,false,null,"z"]})");
  // str() leaves the text in place, so take() right after it returns the same.
  EXPECT_EQ(in_memory.take(), R"({"k":[2.0,-1,false,null,"z"]})");
}

}  // namespace
}  // namespace velmora::json
