#include "jwt/jwt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace jwt {
namespace {

using namespace std::string_literals;

struct Pair {
  std::string bytes;
  std::string text;
};

TEST(Base64Url, EncodesAndDecodesKnownValues) {
  const Pair cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two characters that differ from standard base64.
      {"\xfb\xff", "-_8"},
      {"\xff\xff\xff", "____"},
      {"\xfb\xef\xbe", "----"},
      {"\0"s, "AA"},
      {"\0\0\0"s, "AAAA"},
      {R"({"alg":"HS256","typ":"JWT"})", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text) << "bytes: " << c.bytes;
    EXPECT_EQ(Base64UrlDecode(c.text), c.bytes) << "text: " << c.text;
  }
}

TEST(Base64Url, RoundTripsEveryByteAtEveryOffset) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t length = 0; length <= all.size(); ++length) {
    const std::string bytes = all.substr(all.size() - length);
    const std::string text = Base64UrlEncode(bytes);
    EXPECT_EQ(text.size(), (length * 4 + 2) / 3) << "length " << length;
    EXPECT_EQ(text.find('='), std::string::npos) << "length " << length;
    EXPECT_EQ(Base64UrlDecode(text), bytes) << "length " << length;
  }
}

TEST(Base64Url, RefusesAnythingButTheStrictForm) {
  const std::string cases[] = {
      "=",
      "Zg==",
      "Zg=",
      "Zm9v=",
      "Zm9v====",
      "Z",         // one character over
      "Zm9vY",     // one character over after a full group
      "Zm9vYmFyZ", // one character over after two full groups
      "Zm+v",      // standard base64 alphabet
      "Zm/v",
      " Zg",
      "Zg ",
      "Zg\n",
      "Z\0g"s,
      "Zg\xc3\xa4",
      "Zm.v",
      "Zm9v%3D",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(Base64UrlDecode(text), std::nullopt) << "text: " << text;
  }
}

TEST(Base64Url, IgnoresTheSpareBitsOfTheLastCharacter) {
  // "Zg" and "Zm8" are the canonical forms; the last character's low 4
  // resp. 2 bits carry no data.
  const Pair cases[] = {
      {"f", "Zh"}, {"f", "Zv"}, {"fo", "Zm9"}, {"fo", "Zm-"}, {"fo", "Zm_"},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(Base64UrlDecode(c.text), c.bytes) << "text: " << c.text;
  }
}

}  // namespace
}  // namespace jwt
