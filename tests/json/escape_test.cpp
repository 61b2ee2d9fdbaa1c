// The string writer against a second, deliberately plain reading of the
// escaping rules: one code point at a time, no tables, no words.
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace json {
namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when s[i] starts none.
std::size_t ValidSequence(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                              : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

std::string Reference(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = ValidSequence(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    char hex[8];
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
          std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(cp));
          out += hex;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  return out + "\"";
}

// Both writers: onto a string, and into room made for the worst case.
void ExpectAsReference(std::string_view input) {
  const std::string want = Reference(input);
  std::string out;
  WriteString(out, input);
  EXPECT_EQ(out, want) << "input: " << testing::PrintToString(std::string(input));
  std::string room(MaxStringBytes(input.size()), '\0');
  const char* end = PutString(room.data(), input);
  EXPECT_EQ(std::string_view(room.data(), static_cast<std::size_t>(end - room.data())), want)
      << "input: " << testing::PrintToString(std::string(input));
}

// Bytes at the edges of every class: controls, the escaped ASCII, the plain
// neighbours of each, continuation bytes and the lead bytes whose second
// byte range is narrowed.
const std::vector<std::string> kEdges = {
    std::string(1, '\0'), "\x01", "\x1f", " ",    "!",    "\"",   "#",    "%",    "&",
    "'",                  ";",    "<",    "=",    ">",    "?",    "[",    "\\",   "]",
    "\x7f",               "\x80", "\xbf", "\xc0", "\xc1", "\xc2", "\xdf", "\xe0", "\xed",
    "\xef",               "\xf0", "\xf4", "\xf5", "\xff", "\xe2\x80\xa8", "\xe2\x80\xa9",
    "\xe2\x80\xa7",       "\xc3\xa9",     "\xf0\x9f\x8e\xb5", "\xed\x9f\xbf", "\xee\x80\x80",
};

TEST(WriteStringAgainstReference, EverySingleByte) {
  for (int b = 0; b < 256; ++b) ExpectAsReference(std::string(1, static_cast<char>(b)));
}

TEST(WriteStringAgainstReference, EveryPairOfEdges) {
  for (const std::string& a : kEdges) {
    for (const std::string& b : kEdges) ExpectAsReference(a + b);
  }
}

// Runs of plain bytes are taken eight at a time: each edge at every offset
// of a run longer than two words, and cut off at every length.
TEST(WriteStringAgainstReference, EdgesAtEveryOffsetOfALongRun) {
  const std::string plain = "abcdefghijklmnopqrstuvwx";
  for (const std::string& edge : kEdges) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + edge + plain.substr(at);
      for (std::size_t cut = at; cut <= text.size(); ++cut) ExpectAsReference(text.substr(0, cut));
    }
  }
}

TEST(WriteStringAgainstReference, WorstCasesFillTheirBoundExactly) {
  for (const std::string& worst : {std::string(7, '\x01'), std::string(9, '\xff'), std::string(5, '<')}) {
    std::string room(MaxStringBytes(worst.size()), '\0');
    EXPECT_EQ(PutString(room.data(), worst), room.data() + room.size());
    ExpectAsReference(worst);
  }
}

TEST(WriteStringAgainstReference, RandomMixturesOfEdgesAndPlainText) {
  std::mt19937 rng(12);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const int parts = static_cast<int>(rng() % 12);
    for (int p = 0; p < parts; ++p) {
      if (rng() % 2 == 0) {
        text += kEdges[rng() % kEdges.size()];
      } else {
        text += std::string(rng() % 11, static_cast<char>('a' + rng() % 26));
      }
    }
    ExpectAsReference(text);
  }
}

}  // namespace
}  // namespace json
