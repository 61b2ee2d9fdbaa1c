/*
 * Checks ReadFirst, which reads one JSON value from the front of a text and yields either a
 * document or an error message, and the names KindName gives. Most tests loop over a table, assert
 * success or failure first, and then compare the message or the document's kind, end and fields.
 * Fields come from the members of a top-level object, so the number and string tests wrap each
 * literal in a one-member object to see its decoded form.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace json {
namespace {

struct ErrorCase {
  std::string text;
  std::string message;
};

// Blank input gives plain EOF, while input that stops inside a value gives unexpected EOF.
// Otherwise the message names the first character that does not fit and what was expected there:
// after the comma, {"a":1,} lacks a key but [1,] lacks a value. In [01] the number already ends at
// 0, so the 1 counts as a stray character after an element.
TEST(ReadFirst, ErrorMessages) {
  // Printable characters beyond ASCII, such as U+1F3B5, appear in the message as they are, but the
  // no-break space and U+F0000 appear as escapes. A lone byte 0xc3 is shown by its value, while
  // 0xc3 0xa9 counts as one character.
  const ErrorCase cases[] = {
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"abc", "invalid character 'a' looking for beginning of value"},
      {"  }", "invalid character '}' looking for beginning of value"},
      {"{", "unexpected EOF"},
      {"{\"a\"", "unexpected EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"{\"a\":1", "unexpected EOF"},
      {"{\"a\":1,", "unexpected EOF"},
      {"[", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"[1", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"\"ab\\", "unexpected EOF"},
      {"\"\\u12", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"n", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[01]", "invalid character '1' after array element"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\'\"", "invalid character '\\'' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\ud800\\u12x4\"", "invalid character 'x' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+}", "invalid character '}' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"[tr]", "invalid character ']' in literal true (expecting 'u')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      // Quoting of the offending character.
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\' looking for beginning of value"},
      {"{\"a\"\"", "invalid character '\"' after object key"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\x1b", "invalid character '\\x1b' looking for beginning of value"},
      {"\v", "invalid character '\\v' looking for beginning of value"},
      {"\xff", "invalid character '\\xff' looking for beginning of value"},
      {"\xc3", "invalid character '\\xc3' looking for beginning of value"},
      {"\xc3\xa9", "invalid character '\xc3\xa9' looking for beginning of value"},
      {"\u00a0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\u0085", "invalid character '\\u0085' looking for beginning of value"},
      {"\ufeff{}", "invalid character '\\ufeff' looking for beginning of value"},
      {"\U000F0000", "invalid character '\\U000f0000' looking for beginning of value"},
      {"\U0001F3B5", "invalid character '\U0001F3B5' looking for beginning of value"},
      // The first error wins, however much follows.
      {"{\"a\":[1,{\"b\":tx}]", "invalid character 'x' in literal true (expecting 'r')"},
  };
  for (const auto& c : cases) {
    auto doc = ReadFirst(c.text);
    // Stops the test before error() is read from a result that holds a document. PrintToString
    // escapes control bytes, which keeps a failing input readable.
    ASSERT_FALSE(doc.has_value()) << "input: " << testing::PrintToString(c.text);
    EXPECT_EQ(doc.error(), c.message) << "input: " << testing::PrintToString(c.text);
  }
}

struct EndCase {
  std::string text;
  Kind kind;
  // Offset just past the value, counted from the start of the text: in the case with true, 2
  // leading blanks and 4 letters give 6.
  std::size_t end;
};

// What follows the first complete value is left unread and is no error. In [1,[2,{}]]] the tenth
// character closes the outer array, so the spare bracket stays outside. A number ends before the
// first character that cannot extend it, so 1.5.6 ends at 3.
TEST(ReadFirst, ReadsOnlyTheFirstValue) {
  const EndCase cases[] = {
      {"123abc", Kind::kNumber, 3},
      {"1", Kind::kNumber, 1},
      {"12", Kind::kNumber, 2},
      {"-0.5e+3 ", Kind::kNumber, 7},
      {"01", Kind::kNumber, 1},
      {"1.5.6", Kind::kNumber, 3},
      {"  true false", Kind::kBool, 6},
      {"nullx", Kind::kNull, 4},
      {"\"s\"\"t\"", Kind::kString, 3},
      {"{}garbage", Kind::kObject, 2},
      {"{} {", Kind::kObject, 2},
      {"[1,[2,{}]]]", Kind::kArray, 10},
      {"{\"a\":1}\n", Kind::kObject, 7},
  };
  for (const auto& c : cases) {
    auto doc = ReadFirst(c.text);
    ASSERT_TRUE(doc.has_value()) << "input: " << testing::PrintToString(c.text) << ": "
                                 << doc.error();
    EXPECT_EQ(doc->kind, c.kind) << "input: " << testing::PrintToString(c.text);
    EXPECT_EQ(doc->end, c.end) << "input: " << testing::PrintToString(c.text);
  }
}

// Fields keep the order of the text and both copies of a duplicate name: f[0] and f[7] are both s,
// with different values.
TEST(ReadFirst, TopLevelMembersInOrderWithDuplicates) {
  auto doc = ReadFirst(
      R"( { "s" : "x" , "n":-1.25e2, "t":true, "f":false, "z":null,)"
      R"( "o":{"s":"inner","deep":[{"x":1}]}, "a":[1,"two"], "s":"y" } trailing)");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->fields.size(), 8u);
  const auto& f = doc->fields;
  EXPECT_EQ(f[0].name, "s");
  EXPECT_EQ(f[0].kind, Kind::kString);
  EXPECT_EQ(f[0].text, "x");
  EXPECT_EQ(f[1].name, "n");
  EXPECT_EQ(f[1].kind, Kind::kNumber);
  EXPECT_EQ(f[1].text, "-1.25e2");
  EXPECT_EQ(f[1].number, -125.0);
  EXPECT_EQ(f[2].kind, Kind::kBool);
  EXPECT_TRUE(f[2].boolean);
  EXPECT_EQ(f[3].kind, Kind::kBool);
  EXPECT_FALSE(f[3].boolean);
  EXPECT_EQ(f[4].kind, Kind::kNull);
  EXPECT_EQ(f[5].name, "o");
  EXPECT_EQ(f[5].kind, Kind::kObject);
  EXPECT_EQ(f[5].text, "");  // nested members are not collected
  EXPECT_EQ(f[6].name, "a");
  EXPECT_EQ(f[6].kind, Kind::kArray);
  EXPECT_EQ(f[7].name, "s");
  EXPECT_EQ(f[7].text, "y");
}

// The outer value is an array, so a and b are members of nested objects and fields stays empty.
TEST(ReadFirst, NestedObjectsAndArraysDoNotAddMembers) {
  auto doc = ReadFirst(R"([{"a":1},{"b":2}])");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_TRUE(doc->fields.empty());
}

// A magnitude out of range is no error: 1e400 becomes infinity and 1e-400 zero.
// 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds but exact as a
// double. In the long fraction, digits and exponent underflow only together.
TEST(ReadFirst, NumbersAsDoubles) {
  const std::pair<std::string, double> cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"1700000000", 1700000000.0},
      {"7.9", 7.9},
      {"1E3", 1000.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"1e-400", 0.0},
      {"0.0000000000000000000000000000000001e-300", 0.0},
      {"4.9e-324", 4.9e-324},
  };
  for (const auto& [literal, value] : cases) {
    auto doc = ReadFirst("{\"n\":" + literal + "}");
    ASSERT_TRUE(doc.has_value()) << literal << ": " << doc.error();
    ASSERT_EQ(doc->fields.size(), 1u);
    EXPECT_EQ(doc->fields[0].text, literal);
    EXPECT_EQ(doc->fields[0].number, value) << literal;
    // -0.0 == 0.0 is true, so the equality check before this cannot notice a lost sign.
    EXPECT_EQ(std::signbit(doc->fields[0].number), std::signbit(value)) << literal;
  }
}

// A surrogate pair joins into one character: d834 and dd1e give 0x10000 + (0x34 << 10) + 0x11e =
// 0x1d11e. A surrogate without its partner becomes one U+FFFD, and the escape after it is still
// read on its own. Invalid raw bytes are replaced one by one, so the cut-off e2 82 gives two
// replacements.
TEST(ReadFirst, DecodesStrings) {
  // The NUL case passes a length because a plain literal would end at the zero byte. The literal
  // after 0xff is split because b would otherwise extend the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\u00e9\u20ac"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud834\udd1e")", "\U0001D11E"},
      {R"("\ud834")", "\ufffd"},
      {R"("\ud834x")", "\ufffdx"},
      {R"("\udd1e\ud834")", "\ufffd\ufffd"},
      {R"("\ud834\u0041")", "\ufffdA"},
      {R"("\ud834\ud834\udd1e")", "\ufffd\U0001D11E"},
      {"\"\xc3\xa9\xe4\xb8\xad\"", "\xc3\xa9\xe4\xb8\xad"},
      {"\"a\xff" "b\"", "a\ufffdb"},
      {"\"\xe2\x82\"", "\ufffd\ufffd"},
      {"\"\xed\xa0\x80\"", "\ufffd\ufffd\ufffd"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& [body, want] : cases) {
    auto doc = ReadFirst("{\"k\":" + body + "}");
    ASSERT_TRUE(doc.has_value()) << body << ": " << doc.error();
    ASSERT_EQ(doc->fields.size(), 1u) << body;
    EXPECT_EQ(doc->fields[0].text, want) << "input: " << testing::PrintToString(body);
  }
}

TEST(ReadFirst, DecodesMemberNames) {
  // Names are decoded like string values: 0065 is e, 005f is the underscore, and the lone byte
  // 0xff becomes U+FFFD.
  auto doc = ReadFirst("{\"us\\u0065r\\u005fid\":1,\"\xff\":2}");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->fields.size(), 2u);
  EXPECT_EQ(doc->fields[0].name, "user_id");
  EXPECT_EQ(doc->fields[1].name, "\ufffd");
}

// A reader that called itself for each bracket would need a million stack frames here, so this
// test fails if parsing becomes recursive.
TEST(ReadFirst, DeepNestingUsesNoCallStack) {
  constexpr std::size_t kDepth = 1'000'000;
  const std::string open(kDepth, '[');
  const std::string closed = open + std::string(kDepth, ']');

  auto whole = ReadFirst(closed);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->kind, Kind::kArray);
  EXPECT_EQ(whole->end, closed.size());

  auto unterminated = ReadFirst(open);
  ASSERT_FALSE(unterminated.has_value());
  EXPECT_EQ(unterminated.error(), "unexpected EOF");

  auto one_short = ReadFirst(open + std::string(kDepth - 1, ']'));
  ASSERT_FALSE(one_short.has_value());
  EXPECT_EQ(one_short.error(), "unexpected EOF");

  // The second brace of the run stands where a key must start, so the error comes long before the
  // depth matters.
  auto in_member = ReadFirst("{\"a\":" + std::string(kDepth, '{') + "}");
  ASSERT_FALSE(in_member.has_value());
  EXPECT_EQ(in_member.error(), "invalid character '{' looking for beginning of object key string");

  // Objects and arrays alternate, so the reader must remember the kind of each level: 125,000
  // rounds open 250,000 levels inside the outer object and close them in mirrored order.
  auto objects = ReadFirst("{\"a\":" + [&] {
    std::string s;
    for (std::size_t i = 0; i < kDepth / 8; ++i) s += "{\"x\":[";
    for (std::size_t i = 0; i < kDepth / 8; ++i) s += "]}";
    return s;
  }() + "}");
  ASSERT_TRUE(objects.has_value()) << objects.error();
  ASSERT_EQ(objects->fields.size(), 1u);
  EXPECT_EQ(objects->fields[0].kind, Kind::kObject);
}

TEST(KindName, Names) {
  EXPECT_EQ(KindName(Kind::kNull), "null");
  EXPECT_EQ(KindName(Kind::kBool), "bool");
  EXPECT_EQ(KindName(Kind::kNumber), "number");
  EXPECT_EQ(KindName(Kind::kString), "string");
  EXPECT_EQ(KindName(Kind::kArray), "array");
  EXPECT_EQ(KindName(Kind::kObject), "object");
}

}  // namespace
}  // namespace json
