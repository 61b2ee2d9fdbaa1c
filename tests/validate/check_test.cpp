/*
 * Checks the field validator by handing it lists of name, value and rule string, then comparing
 * the whole error text rather than just success or failure. One table drives the registration
 * rules, and smaller tests cover empty rules, an empty field list and malformed rule strings,
 * which must throw instead of returning an error. The last test feeds byte sequences to the UTF-8
 * check on its own.
 */
#include "validate/validate.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace validate {
namespace {

// The record name is fixed here, so tests that pass another record name spell out their expected
// text.
std::string Message(std::string_view field, std::string_view tag) {
  return "Key: 'RegisterRequest." + std::string(field) + "' Error:Field validation for '" +
         std::string(field) + "' failed on the '" + std::string(tag) + "' tag";
}

struct CheckCase {
  std::string username, email, password;
  // Empty means the row must pass. Otherwise the order matters: it must follow the order of the
  // fields given to Check, with at most one tag per field.
  std::vector<std::pair<std::string, std::string>> failures;  // field, tag
};

TEST(Check, RegisterRequestTable) {
  // Shows that min=6 counts characters, not bytes: these six pass, while five of them, already 10
  // bytes, fail.
  const std::string six_accents = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // 12 bytes
  const CheckCase cases[] = {
      {"ann", "a@b.co", "secret", {}},
      {" ", "a@b.co", "      ", {}},  // spaces pass "required"
      {"", "", "", {{"Username", "required"}, {"Email", "required"}, {"Password", "required"}}},
      {"ann", "", "secret", {{"Email", "required"}}},  // not "email"
      {"ann", "a@localhost", "secret", {{"Email", "email"}}},
      {"ann", "a@b.co", "12345", {{"Password", "min"}}},
      {"ann", "a@b.co", "\u00e9\u00e9\u00e9\u00e9\u00e9", {{"Password", "min"}}},
      {"ann", "a@b.co", six_accents, {}},
      {"ann", "a@b.co", "\xff\xff\xff\xff\xff\xff", {}},  // invalid bytes count one each
      {"ann", "a@b.co", "\xe2\x82\xe2\x82\xe2", {{"Password", "min"}}},
      {"", "nope", "123", {{"Username", "required"}, {"Email", "email"}, {"Password", "min"}}},
  };
  for (const auto& c : cases) {
    const Field fields[] = {
        {"Username", c.username, "required"},
        {"Email", c.email, "required,email"},
        {"Password", c.password, "required,min=6"},
    };
    auto result = Check("RegisterRequest", fields);
    const std::string input = testing::PrintToString(c.username) + " " +
                              testing::PrintToString(c.email) + " " +
                              testing::PrintToString(c.password);
    if (c.failures.empty()) {
      // The streamed error() is evaluated only when the expectation fails, so a passing result is
      // never asked for an error.
      EXPECT_TRUE(result.has_value()) << input << ": " << result.error();
      continue;
    }
    // Failures are joined by line feeds with none at the end, so the all-empty row expects three
    // lines.
    std::string want;
    for (const auto& [field, tag] : c.failures) {
      if (!want.empty()) want += "\n";
      want += Message(field, tag);
    }
    // Must be an ASSERT, because the next line reads error(); a failure here also ends the
    // remaining rows.
    ASSERT_FALSE(result.has_value()) << input;
    EXPECT_EQ(result.error(), want) << input;
  }
}

TEST(Check, RecordNameAndEmptyRules) {
  const Field fields[] = {{"Username", "", "required"}, {"Note", "", ""}};
  auto result = Check("LoginRequest", fields);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Key: 'LoginRequest.Username' Error:Field validation for 'Username' failed on the "
            "'required' tag");
  EXPECT_TRUE(Check("LoginRequest", {}).has_value());
}

TEST(Check, EmailAloneRefusesEmpty) {
  // Without "required", an empty value is still tested by the email rule, not skipped.
  const Field fields[] = {{"Email", "", "email"}};
  auto result = Check("R", fields);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Key: 'R.Email' Error:Field validation for 'Email' failed on the 'email' tag");
}

TEST(Check, MisdeclaredRulesAreFaults) {
  // The value satisfies "required", so the unknown second rule is what throws.
  const Field unknown[] = {{"A", "x", "required,maximum=3"}};
  EXPECT_THROW((void)Check("R", unknown), std::invalid_argument);
  const Field no_count[] = {{"A", "x", "min="}};
  EXPECT_THROW((void)Check("R", no_count), std::invalid_argument);
  // Digits followed by other text are refused, not read as 6.
  const Field bad_count[] = {{"A", "x", "min=6x"}};
  EXPECT_THROW((void)Check("R", bad_count), std::invalid_argument);
}

TEST(IsUtf8, RefusesEveryKindOfInvalidSequence) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"Anna", true},
      {"J\xc3\xa9r\xc3\xb4me", true},
      {"\xf0\x9f\x8e\xbb", true},         // U+1F3BB, four bytes
      {"\xef\xbf\xbf", true},              // U+FFFF
      {"\xff", false},                       // never a UTF-8 byte
      {"caf\xe9", false},                    // Latin-1
      {"\xc3", false},                       // cut short
      {"\xe2\x82", false},                  // cut short
      {"\xc0\xaf", false},                  // overlong "/"
      {"\xe0\x80\xaf", false},             // overlong "/"
      {"\xed\xa0\x80", false},             // a surrogate
      {"\xf4\x90\x80\x80", false},        // above U+10FFFF
      {"ok\x80", false},                     // a lone continuation byte
  };
  // PrintToString escapes the raw bytes, keeping failure output readable for invalid text.
  for (const auto& c : cases) EXPECT_EQ(IsUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace validate
