/*
 * Checks the writing side of the JSON code: WriteString appends one quoted and escaped string to a
 * buffer, and Serialize turns a Value tree into compact text. SortedObject and the two envelope
 * helpers build Values, so their tests pass the result through Serialize and compare text.
 * Expected output is compared byte for byte, which fixes member order, number format and escapes
 * alike.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace json {
namespace {

struct EscapeCase {
  std::string input;
  std::string written;  // between the quotes
};

TEST(WriteString, EscapesExactlyTheListedCharacters) {
  const EscapeCase cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"/", "/"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"\x0b", "\\u000b"},
      {"\x7f", "\x7f"},
      {"<script>&", "\\u003cscript\\u003e\\u0026"},
      {"'", "'"},
      {"\u00e9\u4e2d\U0001F3B5", "\u00e9\u4e2d\U0001F3B5"},
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"\u2027\u202a", "\u2027\u202a"},
      // Bytes that are not valid UTF-8: each one that cannot start a
      // sequence becomes one replacement.
      {"\xff", "\\ufffd"},
      {"a\x80z", "a\\ufffdz"},
      {"\xc3", "\\ufffd"},
      {"\xc3(", "\\ufffd("},
      {"\xe2\x82", "\\ufffd\\ufffd"},
      {"\xe2\x82\xac", "\u20ac"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},          // overlong "/"
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // encoded surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xf0\x9f\x8e", "\\ufffd\\ufffd\\ufffd"},
      {"\xf0\x9f\x8e\xb5\xb5", "\U0001F3B5\\ufffd"},
  };
  for (const auto& c : cases) {
    // WriteString appends, so each case needs its own empty buffer.
    std::string out;
    WriteString(out, c.input);
    EXPECT_EQ(out, "\"" + c.written + "\"") << "input: " << testing::PrintToString(c.input);
  }
}

TEST(WriteString, AppendsToWhatIsThere) {
  std::string out = "x:";
  WriteString(out, "y");
  EXPECT_EQ(out, "x:\"y\"");
}

// Integers keep every digit: the largest unsigned value would come out as 18446744073709551616 if
// it passed through a double. Doubles are written in plain decimals from 1e-6 up to below 1e21 and
// with an exponent at 1e-7 and 1e21. Infinity and NaN have no JSON form and become null.
TEST(Serialize, Scalars) {
  const std::pair<Value, std::string> cases[] = {
      {Value(), "null"},
      {Value(nullptr), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(7u), "7"},
      {Value(static_cast<short>(-3)), "-3"},
      {Value(0.0), "0"},
      {Value(1.5), "1.5"},
      {Value(0.1), "0.1"},
      {Value(-2.0), "-2"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1e-6), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value("text"), "\"text\""},
      {Value(std::string_view("a<b")), "\"a\\u003cb\""},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(Serialize(value), text) << "expected " << text;
  }
}

TEST(Serialize, ContainersAreCompactAndKeepRecordOrder) {
  // These names are not in alphabetical order, so sorting them would show.
  Value record(Value::Object{
      {"id", Value(3)},
      {"name", Value("Bach")},
      {"tags", Value(Value::Array{Value("a"), Value(1), Value()})},
      {"empty", Value(Value::Array{})},
      {"owner", Value(Value::Object{})},
  });
  EXPECT_EQ(Serialize(record),
            R"({"id":3,"name":"Bach","tags":["a",1,null],"empty":[],"owner":{}})");
}

TEST(Serialize, MemberNamesAreEscapedToo) {
  EXPECT_EQ(Serialize(Value(Value::Object{{"<\"k\">", Value(1)}})),
            R"({"\u003c\"k\"\u003e":1})");
}

// Bytes compare as unsigned values: Z (0x5a) comes before a (0x61), and 0xc3 comes last. With
// signed bytes 0xc3 would be negative and come first. A prefix such as a precedes ab.
TEST(SortedObject, OrdersByBytesOfNames) {
  Value v = SortedObject({
      {"sheet", Value(1)},
      {"message", Value(2)},
      {"Zeta", Value(3)},
      {"\xc3\xa9", Value(4)},  // above every ASCII name
      {"a", Value(5)},
      {"ab", Value(6)},
  });
  EXPECT_EQ(Serialize(v), "{\"Zeta\":3,\"a\":5,\"ab\":6,\"message\":2,\"sheet\":1,\"\xc3\xa9\":4}");
}

TEST(Envelopes, AreSingleMemberObjects) {
  EXPECT_EQ(Serialize(ErrorEnvelope("Invalid token")), R"({"error":"Invalid token"})");
  EXPECT_EQ(Serialize(MessageEnvelope("User created successfully")),
            R"({"message":"User created successfully"})");
  // Envelope text is escaped like other strings.
  EXPECT_EQ(Serialize(ErrorEnvelope("a<b\n")), R"({"error":"a\u003cb\n"})");
}

}  // namespace
}  // namespace json
