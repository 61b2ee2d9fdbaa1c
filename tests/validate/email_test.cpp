#include "validate/validate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace validate {
namespace {

TEST(IsEmail, Accepts) {
  const std::string cases[] = {
      "a@b.co",
      "user.name+tag@example.com",
      "x@mail.example.org",
      "!#$%&'*+-/=?^_`{|}~@example.com",
      "a@b.co.",                       // one dot after the last label
      "a@b.co.d.",
      "a@b-c.d-e",
      "a@1.b",                         // digits are fine in earlier labels
      "a@b..c.de",                     // "." may sit inside a label
      "a@b~c.d~e",
      "a@b.c",
      "\"quoted\"@example.com",
      "\"with space and @\"@example.com",
      "\"a\\\"b\"@example.com",
      "\"\"@example.com",
      "\"a\r\n b\"@example.com",       // folded white space
      "\"\r\n \"@example.com",
      "\"a\r\n  \r\n b\"@example.com",
      "\"tab\there\"@example.com",
      "j\u00fcrgen@example.com",       // non-ASCII local part
      "\u7528\u6237@\u4f8b\u5b50.\u5e7f\u544a",
      "a@\u00e9xample.\u00e9",
      "a@b.c\uffef",
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(IsEmail(c)) << "input: " << testing::PrintToString(c);
  }
}

TEST(IsEmail, Refuses) {
  const std::string cases[] = {
      "",
      "plainaddress",
      "@",
      "@example.com",                  // empty local part
      "a@",                            // empty domain
      "a@localhost",                   // no dot in the domain
      "a@b.123",                       // all-digit last label
      "a@b.c3",                        // last label must end with a letter
      "a@b.3c",                        // ... and begin with one
      ".a@b.co",
      "a.@b.co",
      "a..b@b.co",
      "a@.b.co",
      "a@b..co",
      "a@b.co..",
      "a@-b.co",
      "a@b-.co",
      "a@b.co-",
      "a@b_c.co",
      "a b@c.de",
      "a@b@c.de",
      "a\"b@c.de",
      "\"a@b.co",
      "\"a\nb\"@example.com",          // LF outside a CR LF break
      "\"a\r\n\"@example.com",         // a break needs a blank after it
      "\"a\r\nb\"@example.com",
      "\"\r\n \r\n \"@example.com",    // two breaks with nothing between
      std::string("\"a\0b\"@example.com", 17),
      "a@b.co\xff",                    // invalid UTF-8
      "\xc3@b.co",
      "\xed\xa0\x80@b.co",
      "\U0001F3B5@b.co",               // outside the allowed wide ranges
      "a@b.\ufdd0",
      "a\u0080@b.co",
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(IsEmail(c)) << "input: " << testing::PrintToString(c);
  }
}

TEST(IsEmail, LongInputsAreLinear) {
  // Inputs that make a backtracking matcher try every split point.
  const std::string many_a(1 << 20, 'a');
  EXPECT_FALSE(IsEmail(many_a + "@"));
  EXPECT_FALSE(IsEmail(many_a));
  EXPECT_FALSE(IsEmail("a@" + many_a));
  std::string dotted;
  for (int i = 0; i < (1 << 18); ++i) dotted += "a.";
  EXPECT_FALSE(IsEmail("a@" + dotted + "1"));
  EXPECT_TRUE(IsEmail("a@" + dotted + "b"));
  EXPECT_FALSE(IsEmail("\"" + std::string(1 << 20, ' ') + "@b.co"));
  EXPECT_TRUE(IsEmail(many_a + "@b.co"));
}

}  // namespace
}  // namespace validate
