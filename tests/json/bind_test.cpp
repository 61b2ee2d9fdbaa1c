/*
 * Checks how BindText fills the strings of a record from a JSON object and which error it gives
 * when it can't. The caller describes the record as a table of TextField entries that point at the
 * strings, so results are read from the record and not from the return value. Most cases are rows
 * of one table, each run on a fresh record. The remaining tests cover the record name in errors,
 * the folding of non-ASCII letters and extreme nesting.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace json {
namespace {

// A record shaped like the registration request.
struct Register {
  // The marker tells a string that was never written from one that was set to an empty value.
  std::string username = "<unset>";
  std::string email = "<unset>";
  std::string password = "<unset>";

  // The entries point into this object, so they are valid only while it lives and stays in place.
  // Errors use the second name: a wrong type under "Username" is reported as
  // RegisterRequest.username.
  std::array<TextField, 3> Fields() {
    return {{{"Username", "username", &username},
             {"Email", "email", &email},
             {"Password", "password", &password}}};
  }
};

struct BindCase {
  std::string body;
  std::string error;  // empty: success
  // The defaults match those of Register, so a row names only the strings it expects to change.
  std::string username = "<unset>";
  std::string email = "<unset>";
  std::string password = "<unset>";
};

TEST(BindText, Table) {
  // A later key for the same field overwrites the earlier value, but a later null leaves it alone.
  // Text after the first complete value is ignored. After a type mismatch the binding goes on: in
  // the row with "still", email is reported as the first mismatch, username is not mentioned, and
  // password is set all the same. The long s literal is split in two because the "e" after \xbf
  // would be read as another hex digit.
  const BindCase cases[] = {
      {"{}", ""},
      {"null", ""},
      {"  null  trailing", ""},
      {R"({"username":"ann","email":"a@b.co","password":"secret"})", "", "ann", "a@b.co",
       "secret"},
      {R"({"USERNAME":"ann","Email":"e","PassWord":"p"})", "", "ann", "e", "p"},
      // U+017F (long s) and U+212A (Kelvin sign) fold onto ASCII letters.
      {"{\"u\xc5\xbf" "ername\":\"ann\"}", "", "ann"},
      // Exact match is preferred whatever the order of appearance.
      {R"({"email":"exact","EMAIL":"folded"})", "", "<unset>", "folded"},
      {R"({"extra":"x","nested":{"username":"no"},"list":[1]})", ""},
      {R"({"username":"first","username":"last"})", "", "last"},
      {R"({"username":"first","Username":"last"})", "", "last"},
      {R"({"username":null})", ""},
      {R"({"username":"kept","username":null})", "", "kept"},
      {"{\"username\":\"a\\u00e9\\n\\\"\"}", "", "a\u00e9\n\""},
      {"{\"username\":\"a\xff\"}", "", "a\ufffd"},
      {R"({"username":"ann"} {"username":"ignored")", "", "ann"},
      // Wrong types.
      {"[]", "json: cannot unmarshal array into value of type RegisterRequest"},
      {"\"text\"", "json: cannot unmarshal string into value of type RegisterRequest"},
      {"12", "json: cannot unmarshal number into value of type RegisterRequest"},
      {"true", "json: cannot unmarshal bool into value of type RegisterRequest"},
      {R"({"username":1})",
       "json: cannot unmarshal number into field RegisterRequest.username of type string"},
      {R"({"Username":1})",
       "json: cannot unmarshal number into field RegisterRequest.username of type string"},
      {R"({"email":false})",
       "json: cannot unmarshal bool into field RegisterRequest.email of type string"},
      {R"({"password":[]})",
       "json: cannot unmarshal array into field RegisterRequest.password of type string"},
      {R"({"password":{}})",
       "json: cannot unmarshal object into field RegisterRequest.password of type string"},
      {R"({"other":1,"email":{"x":1},"username":2,"password":"still"})",
       "json: cannot unmarshal object into field RegisterRequest.email of type string",
       "<unset>", "<unset>", "still"},
      // The whole value is read first, so a syntax error beats a mismatch.
      {R"({"username":1,"email":"x" "password":"y"})",
       "invalid character '\"' after object key:value pair"},
      {"", "EOF"},
      {"{\"username\":\"ann\"", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Register r;
    auto fields = r.Fields();
    auto result = BindText(c.body, "RegisterRequest", fields);
    const std::string input = "input: " + testing::PrintToString(c.body);
    if (c.error.empty()) {
      // error() may be called only on a failed result. The streamed part is evaluated just when
      // the check fails, so a success never reaches it.
      EXPECT_TRUE(result.has_value()) << input << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << input;
      EXPECT_EQ(result.error(), c.error) << input;
    }
    // The strings are compared for failed rows too, which pins down what a refused body may have
    // changed.
    EXPECT_EQ(r.username, c.username) << input;
    EXPECT_EQ(r.email, c.email) << input;
    EXPECT_EQ(r.password, c.password) << input;
  }
}

TEST(BindText, RecordNameComesFromTheCaller) {
  std::string username;
  const TextField fields[] = {{"Username", "username", &username}};
  auto result = BindText("[1]", "LoginRequest", fields);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "json: cannot unmarshal array into value of type LoginRequest");
}

TEST(BindText, KelvinSignFoldsToK) {
  std::string kind;
  const TextField fields[] = {{"Kind", "kind", &kind}};
  ASSERT_TRUE(BindText("{\"\xe2\x84\xaaIND\":\"x\"}", "Sample", fields).has_value());
  EXPECT_EQ(kind, "x");
  // Other non-ASCII letters do not fold: U+0130 is not "i".
  ASSERT_TRUE(BindText("{\"k\xc4\xb0nd\":\"y\"}", "Sample", fields).has_value());
  // The call succeeds because an unknown key is skipped, and the "x" from the first call is still
  // there.
  EXPECT_EQ(kind, "x");
}

TEST(BindText, DeepBodyIsRefusedWithoutRecursion) {
  std::string username;
  const TextField fields[] = {{"Username", "username", &username}};
  // A million arrays are opened and none is closed. A parser that called itself for each level
  // could run out of stack here. The error is about the missing end and not about an array in a
  // text field, since syntax is judged before types.
  auto result = BindText("{\"username\":" + std::string(1'000'000, '['), "LoginRequest", fields);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "unexpected EOF");
}

}  // namespace
}  // namespace json
