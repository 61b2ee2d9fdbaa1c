/*
 * Checks SignHS256, which issues a token, and Verify, which takes a token, a key and a time and
 * returns the payload's claims or an error. Helpers build tokens from raw JSON or ready-made parts
 * and sign them, so a case can break one rule while its signature still fits. ExpectCases then
 * runs a table of such tokens through Verify with the shared key and a fixed time. The time is an
 * argument throughout, so results do not depend on the real clock.
 */
#include "jwt/jwt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "jwt/hmac.hpp"

namespace jwt {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using namespace std::string_literals;

constexpr std::int64_t kNowSecond = 1700000000;
// A quarter into the second, so that a check on unrounded times shows.
const system_clock::time_point kNow =
    system_clock::time_point(seconds(kNowSecond)) + std::chrono::milliseconds(250);
const std::string kKey = "correct horse battery staple";

const std::string kHS256Header = R"({"alg":"HS256","typ":"JWT"})";
const std::string kHS384Header = R"({"alg":"HS384","typ":"JWT"})";
const std::string kHS512Header = R"({"alg":"HS512","typ":"JWT"})";

// Decimal text of a time relative to the fixed now: an offset of 86400 gives 1700086400.
std::string Seconds(std::int64_t offset) { return std::to_string(kNowSecond + offset); }

// Signs the parts exactly as given, so that a test can break one rule and
// keep the signature right.
std::string SignParts(const std::string& header_part, const std::string& payload_part,
                      Algorithm algorithm = Algorithm::kHS256, const std::string& key = kKey) {
  // The MAC covers the encoded parts and the dot between them, not the decoded JSON, so even a
  // malformed part can carry a fitting signature.
  const std::string signed_text = header_part + "." + payload_part;
  return signed_text + "." + Base64UrlEncode(Hmac(algorithm, signed_text, key));
}

// The algorithm argument chooses how to sign and is independent of the alg named in the header
// text, so a case can make the two disagree.
std::string Token(const std::string& header, const std::string& payload,
                  Algorithm algorithm = Algorithm::kHS256, const std::string& key = kKey) {
  return SignParts(Base64UrlEncode(header), Base64UrlEncode(payload), algorithm, key);
}

// Takes the members without braces; an empty string gives the empty object.
std::string Payload(const std::string& members) { return "{" + members + "}"; }

std::string ValidPayload() { return Payload(R"("exp":)" + Seconds(86400) + R"(,"user_id":5)"); }

// Changes the value of a part's last character by `flip` and re-signs.
std::string FlipLastBits(std::string part, int flip) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // A character's index in the alphabet is its six-bit value, so XOR with 1 turns A (0) into B
  // (1). The part must be non-empty and end in a character of this alphabet, or find() yields no
  // usable index. Only the edited part is returned; joining it to the others is left to the
  // caller.
  part.back() = alphabet[alphabet.find(part.back()) ^ flip];
  return part;
}

struct Case {
  std::string what;
  std::string token;
  bool valid;
};

// Verifies with kKey whatever key signed the token, so a wrong-key case must be signed with
// another key. A mismatch does not stop the loop, and the remaining cases still run.
void ExpectCases(const std::vector<Case>& cases, system_clock::time_point now = kNow) {
  for (const Case& c : cases) {
    const auto claims = Verify(c.token, kKey, now);
    EXPECT_EQ(claims.has_value(), c.valid)
        << c.what << "\n  token: " << c.token
        << (claims ? "" : "\n  error: " + claims.error());
  }
}

TEST(SignHS256, WritesTheFixedHeaderThePayloadAndTheMac) {
  const std::string payload = R"({"exp":1700086400,"user_id":42})";
  const std::string token = SignHS256(payload, kKey);
  const std::string signed_text = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + Base64UrlEncode(payload);
  EXPECT_EQ(token, signed_text + "." + Base64UrlEncode(Hmac(Algorithm::kHS256, signed_text, kKey)));
  EXPECT_EQ(token.find('='), std::string::npos);
  // 32 bytes are 256 bits; at 6 bits a character they need 43 characters, with 2 bits left over.
  EXPECT_EQ(token.size() - token.rfind('.') - 1, 43u);  // 32 bytes of MAC
}

TEST(Verify, AcceptsAPublishedHS256Example) {
  // RFC 7515, appendix A.1: whitespace and CR LF inside the header object.
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string key = *Base64UrlDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  const system_clock::time_point exp{seconds(1300819380)};
  // This token expired long ago by the real clock, so the test supplies a time one nanosecond
  // before its exp.
  const auto claims = Verify(token, key, exp - std::chrono::nanoseconds(1));
  ASSERT_TRUE(claims.has_value()) << claims.error();
  ASSERT_NE(claims->Find("iss"), nullptr);
  EXPECT_EQ(claims->Find("iss")->text, "joe");
  EXPECT_FALSE(Verify(token, key, exp).has_value());
  // The time is still good here, so the key alone causes the refusal.
  EXPECT_FALSE(Verify(token, kKey, exp - seconds(1)).has_value());
}

// The header picks the hash, but only among the three HMAC names. The wrong alg values are mostly
// paired with a correct HS256 signature, so falling back to HS256 for an unknown or missing name
// would make these cases pass wrongly. Of duplicate alg members the last one counts, and an alg
// nested in another member does not.
TEST(Verify, AcceptsOnlyTheHmacAlgorithmsTheHeaderNames) {
  const std::string payload = ValidPayload();
  ExpectCases({
      {"issued token", SignHS256(payload, kKey), true},
      {"HS384", Token(kHS384Header, payload, Algorithm::kHS384), true},
      {"HS512", Token(kHS512Header, payload, Algorithm::kHS512), true},
      {"header only alg", Token(R"({"alg":"HS256"})", payload), true},
      {"other header members ignored", Token(R"({"typ":7,"alg":"HS256","kid":{"a":[1]}})", payload),
       true},
      {"header says HS384, signed HS256", Token(kHS384Header, payload, Algorithm::kHS256), false},
      {"header says HS256, signed HS512", Token(kHS256Header, payload, Algorithm::kHS512), false},
      {"alg none, empty signature",
       Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64UrlEncode(payload) + ".", false},
      {"alg none, HS256 signature", Token(R"({"alg":"none","typ":"JWT"})", payload), false},
      {"alg RS256", Token(R"({"alg":"RS256","typ":"JWT"})", payload), false},
      {"alg lower case", Token(R"({"alg":"hs256"})", payload), false},
      {"alg with a space", Token(R"({"alg":"HS256 "})", payload), false},
      {"alg missing", Token(R"({"typ":"JWT"})", payload), false},
      {"alg numeric", Token(R"({"alg":256})", payload), false},
      {"alg null", Token(R"({"alg":null})", payload), false},
      {"alg array", Token(R"({"alg":["HS256"]})", payload), false},
      {"alg nested only", Token(R"({"x":{"alg":"HS256"}})", payload), false},
      {"duplicate alg, last valid", Token(R"({"alg":"none","alg":"HS256"})", payload), true},
      {"duplicate alg, last none", Token(R"({"alg":"HS256","alg":"none"})", payload), false},
  });
}

TEST(Verify, RequiresStrictBase64UrlInEveryPart) {
  const std::string header = Base64UrlEncode(kHS256Header);  // 36 characters
  // 20 bytes: 27 characters, 2 of the last one's bits spare.
  const std::string payload_json = R"({"user_id":123456})";
  // The 18 bytes fill 24 characters exactly, so in the cases with = after this payload there is
  // nothing to pad.
  ASSERT_EQ(payload_json.size() % 3, 0u);
  const std::string payload = Base64UrlEncode(payload_json);
  // 17 bytes take 23 characters, so one = would complete the group in padded base64. The last
  // character has 2 spare bits.
  const std::string short_payload = Base64UrlEncode(R"({"user_id":12345})");  // 17 bytes
  const std::string token = SignParts(header, payload);
  const std::string signature = token.substr(token.rfind('.') + 1);
  const std::string signed_text = header + "." + payload;
  ASSERT_EQ(signature.size(), 43u);

  // Broken headers and payloads are signed as they stand, so strict decoding has to refuse them,
  // not the MAC check. The signature's last character carries 4 data bits and 2 spare ones:
  // flipping by 1 or 3 touches spare bits and leaves the MAC the same, while 4 changes a data bit.
  // One MAC can therefore arrive in several spellings.
  ExpectCases({
      {"baseline", token, true},
      {"= after header", SignParts(header + "=", payload), false},
      {"= after payload", SignParts(header, payload + "="), false},
      {"== after payload", SignParts(header, payload + "=="), false},
      {"= after signature", token + "=", false},
      {"padded short payload", SignParts(header, short_payload + "="), false},
      {"standard alphabet in signature",
       signed_text + "." + signature.substr(0, 10) + "+" + signature.substr(11), false},
      {"/ in header", SignParts("/" + header.substr(1), payload), false},
      {"space in payload", SignParts(header, " " + payload.substr(1)), false},
      {"NUL in signature", signed_text + "." + signature.substr(0, 42) + "\0"s, false},
      {"non-ASCII in header", SignParts(header.substr(0, 35) + "\xc3", payload), false},
      {"percent-encoded", SignParts(header, payload.substr(0, 24) + "%3D"), false},
      {"header one character over", SignParts(header + "A", payload), false},
      {"payload one character over", SignParts(header, payload + "A"), false},
      {"spare bits of signature set", signed_text + "." + FlipLastBits(signature, 1), true},
      {"other spare bit of signature set", signed_text + "." + FlipLastBits(signature, 3), true},
      {"data bits of signature changed", signed_text + "." + FlipLastBits(signature, 4), false},
      {"spare bits of payload set", SignParts(header, FlipLastBits(short_payload, 2)), true},
  });
}

// An empty part still counts as a part: a trailing dot after a good token makes four, and the
// leading dot does too.
TEST(Verify, RequiresExactlyThreeParts) {
  const std::string token = SignHS256(ValidPayload(), kKey);
  const std::string signed_text = token.substr(0, token.rfind('.'));
  ExpectCases({
      {"empty", "", false},
      {"two dots only", "..", false},
      {"no signature part", signed_text, false},
      {"four parts", token + ".", false},
      {"four parts, last one text", token + ".AAAA", false},
      {"dot in front", "." + token, false},
      {"one part", Base64UrlEncode(kHS256Header), false},
  });
}

// The two parts follow different rules. The header must be one object with nothing but whitespace
// around it, while in the payload whatever follows the first object is ignored, even an unfinished
// array. Both must be objects, and an empty payload object is enough because no claim is required.
TEST(Verify, ReadsHeaderAndPayloadAsJson) {
  const std::string payload = ValidPayload();
  ExpectCases({
      {"header with spaces around", Token(" \t\r\n" + kHS256Header + " \t\r\n", payload), true},
      {"header with garbage after", Token(kHS256Header + "x", payload), false},
      {"header with a second object", Token(kHS256Header + "{}", payload), false},
      {"header with a brace more", Token(kHS256Header + "}", payload), false},
      {"header with NUL after", Token(kHS256Header + "\0"s, payload), false},
      {"header empty", Token("", payload), false},
      {"header an array", Token(R"(["alg","HS256"])", payload), false},
      {"header a string", Token(R"("HS256")", payload), false},
      {"header truncated", Token(R"({"alg":"HS256")", payload), false},
      {"header not JSON", Token("alg=HS256", payload), false},
      {"payload with garbage after", Token(kHS256Header, payload + "garbage"), true},
      {"payload with a second value", Token(kHS256Header, payload + "[1,2"), true},
      {"payload empty object", Token(kHS256Header, "{}"), true},
      {"payload empty", Token(kHS256Header, ""), false},
      {"payload whitespace", Token(kHS256Header, "  "), false},
      {"payload array", Token(kHS256Header, "[]"), false},
      {"payload number", Token(kHS256Header, "5"), false},
      {"payload string", Token(kHS256Header, R"("user_id")"), false},
      {"payload null", Token(kHS256Header, "null"), false},
      {"payload truncated", Token(kHS256Header, R"({"user_id":5)"), false},
      {"payload bad JSON", Token(kHS256Header, R"({"user_id":05})"), false},
  });
}

// The whole 32-byte MAC must match: a correct prefix of 24 or 31 bytes is refused, and so is the
// full MAC with bytes added. The changed payload sits between the original header and signature,
// so the MAC no longer fits.
TEST(Verify, RequiresTheMacOfTheGivenKey) {
  const std::string payload = ValidPayload();
  const std::string token = SignHS256(payload, kKey);
  const std::string signed_text = token.substr(0, token.rfind('.'));
  const std::string mac = Hmac(Algorithm::kHS256, signed_text, kKey);
  const std::string long_key(10000, 'x');
  ExpectCases({
      {"wrong key", SignHS256(payload, kKey + "!"), false},
      {"key prefix", SignHS256(payload, kKey.substr(0, kKey.size() - 1)), false},
      {"empty key", SignHS256(payload, ""), false},
      {"signature truncated to 24 bytes", signed_text + "." + Base64UrlEncode(mac.substr(0, 24)), false},
      {"signature one byte short", signed_text + "." + Base64UrlEncode(mac.substr(0, 31)), false},
      {"signature one byte more", signed_text + "." + Base64UrlEncode(mac + "\0"s), false},
      {"signature twice", signed_text + "." + Base64UrlEncode(mac + mac), false},
      {"empty signature", signed_text + ".", false},
      {"payload changed after signing",
       token.substr(0, token.find('.') + 1) + Base64UrlEncode(Payload(R"("user_id":6)")) +
           token.substr(token.rfind('.')),
       false},
  });
  // An empty key works like another key as long as both sides use it.
  EXPECT_TRUE(Verify(SignHS256(payload, ""), "", kNow).has_value());
  EXPECT_TRUE(Verify(SignHS256(payload, long_key), long_key, kNow).has_value());
  // One more byte at the end of a 10,000-byte key must still matter.
  EXPECT_FALSE(Verify(SignHS256(payload, long_key), long_key + "x", kNow).has_value());
}

// Both times drop their fraction, and the token holds while exp is greater than now. So
// 1700000000.9 becomes 1700000000, equals now and is refused, while 1700000001.9 passes. Zero in
// any spelling means no expiry, as does a missing exp, but an exp that is not a number is refused.
// Values such as 1e300 exceed 64-bit seconds and must still compare correctly.
TEST(Verify, AppliesExpInWholeSeconds) {
  // The text is inserted as raw JSON, which lets a case pass a non-number or append a second exp
  // member.
  auto with_exp = [](const std::string& exp) {
    return Token(kHS256Header, Payload(R"("user_id":5,"exp":)" + exp));
  };
  ExpectCases({
      {"exp absent", Token(kHS256Header, Payload(R"("user_id":5)")), true},
      {"exp 0", with_exp("0"), true},
      {"exp 0.0", with_exp("0.0"), true},
      {"exp -0", with_exp("-0"), true},
      {"exp now + 1", with_exp(Seconds(1)), true},
      {"exp now + 1 day", with_exp(Seconds(86400)), true},
      {"exp this second", with_exp(Seconds(0)), false},
      {"exp a second ago", with_exp(Seconds(-1)), false},
      {"exp 1", with_exp("1"), false},
      {"exp negative", with_exp("-5"), false},
      // now is a quarter past; unrounded, .5 would still be ahead.
      {"exp this second + .5", with_exp(Seconds(0) + ".5"), false},
      {"exp this second + .9", with_exp(Seconds(0) + ".9"), false},
      {"exp next second + .9", with_exp(Seconds(1) + ".9"), true},
      {"exp in exponent form", with_exp("1.700000001e9"), true},
      {"exp in exponent form, this second", with_exp("1.7000000001e9"), false},
      {"exp far future", with_exp("1e300"), true},
      {"exp far past", with_exp("-1e300"), false},
      {"exp string", with_exp("\"" + Seconds(86400) + "\""), false},
      {"exp true", with_exp("true"), false},
      {"exp false", with_exp("false"), false},
      {"exp null", with_exp("null"), false},
      {"exp object", with_exp("{}"), false},
      {"exp array", with_exp("[" + Seconds(86400) + "]"), false},
      {"duplicate exp, last 0", with_exp(Seconds(-10) + R"(,"exp":0)"), true},
      {"duplicate exp, last past", with_exp(R"(0,"exp":)" + Seconds(-10)), false},
      {"nested exp not a claim", Token(kHS256Header, Payload(R"("x":{"exp":1})")), true},
      {"exp in header not a claim", Token(R"({"alg":"HS256","exp":1})", Payload("")), true},
  });
}

// The epoch and both ends of the clock's range check that rounding and comparing the time do not
// fail at extreme values.
TEST(Verify, TokenWithoutExpiryHoldsAtAnyTime) {
  const std::vector<Case> cases = {
      {"exp absent", Token(kHS256Header, Payload(R"("user_id":5)")), true},
      {"exp 0", Token(kHS256Header, Payload(R"("exp":0)")), true},
  };
  ExpectCases(cases, system_clock::time_point{});
  ExpectCases(cases, system_clock::time_point::max());
  ExpectCases(cases, system_clock::time_point::min());
}

TEST(Verify, IssuedTokenHoldsUntilTheFirstInstantOfItsExpSecond) {
  const std::string token = SignHS256(Payload(R"("exp":)" + Seconds(0) + R"(,"user_id":1)"), kKey);
  const system_clock::time_point exp{seconds(kNowSecond)};
  // One nanosecond earlier, now rounds down to 1699999999, which is still below exp; at exp itself
  // the two are equal and the token is refused.
  EXPECT_TRUE(Verify(token, kKey, exp - std::chrono::nanoseconds(1)).has_value());
  EXPECT_TRUE(Verify(token, kKey, exp - seconds(86400)).has_value());
  EXPECT_FALSE(Verify(token, kKey, exp).has_value());
  EXPECT_FALSE(Verify(token, kKey, exp + std::chrono::milliseconds(999)).has_value());
  EXPECT_FALSE(Verify(token, kKey, system_clock::time_point::max()).has_value());
}

// Here equality is enough: the token holds once nbf, without its fraction, is not greater than
// now. 1700000000.9 becomes 1700000000 and passes, while 1700000001.1 becomes 1700000001 and is
// refused. Unlike in exp, 0 needs no special meaning, being simply in the past.
TEST(Verify, AppliesNbfInWholeSeconds) {
  // The exp a day ahead leaves nbf as the only time check that can refuse.
  auto with_nbf = [](const std::string& nbf) {
    return Token(kHS256Header, Payload(R"("nbf":)" + nbf + R"(,"exp":)" + Seconds(86400)));
  };
  ExpectCases({
      {"nbf 0", with_nbf("0"), true},
      {"nbf this second", with_nbf(Seconds(0)), true},
      // Unrounded, .9 would still be ahead of a quarter past.
      {"nbf this second + .9", with_nbf(Seconds(0) + ".9"), true},
      {"nbf a second ago", with_nbf(Seconds(-1)), true},
      {"nbf next second", with_nbf(Seconds(1)), false},
      {"nbf next second + .1", with_nbf(Seconds(1) + ".1"), false},
      {"nbf far past", with_nbf("-1e300"), true},
      {"nbf far future", with_nbf("1e300"), false},
      {"nbf string", with_nbf("\"" + Seconds(-1) + "\""), false},
      {"nbf true", with_nbf("true"), false},
      {"nbf null", with_nbf("null"), false},
      {"nbf array", with_nbf("[]"), false},
  });
}

TEST(Verify, ReturnsThePayloadMembers) {
  const std::string members = R"("exp":)" + Seconds(60) + R"(,"user_id":7.9,"name":"a\"b","user_id":8,)" +
                              R"("admin":true,"user_name":"x")";
  const auto claims = Verify(Token(kHS256Header, Payload(members)), kKey, kNow);
  ASSERT_TRUE(claims.has_value()) << claims.error();
  // Both user_id members are kept, so the count is six; fields shows each of them in order, while
  // Find picks one.
  EXPECT_EQ(claims->fields.size(), 6u);
  ASSERT_NE(claims->fields[1].name, "");
  EXPECT_EQ(claims->fields[1].name, "user_id");
  EXPECT_EQ(claims->fields[1].kind, json::Kind::kNumber);
  EXPECT_DOUBLE_EQ(claims->fields[1].number, 7.9);

  // The last of duplicate members wins.
  const json::Field* user_id = claims->Find("user_id");
  ASSERT_NE(user_id, nullptr);
  EXPECT_EQ(user_id->number, 8);
  ASSERT_NE(claims->Find("name"), nullptr);
  EXPECT_EQ(claims->Find("name")->text, "a\"b");
  // Find matches the full name and its case: user is only the start of user_id and user_name.
  EXPECT_EQ(claims->Find("user"), nullptr);
  EXPECT_EQ(claims->Find("USER_ID"), nullptr);
}

// Verify accepts a user_id of these kinds without judging it. The number 5 and the string "5" have
// the same text, so a caller that cares must look at kind.
TEST(Verify, LeavesUserIdTypesToTheCaller) {
  struct UserIdCase {
    std::string value;
    json::Kind kind;
    double number;
    std::string text;
  };
  const UserIdCase cases[] = {
      {"5", json::Kind::kNumber, 5, "5"},
      {"7.9", json::Kind::kNumber, 7.9, "7.9"},
      {R"("5")", json::Kind::kString, 0, "5"},
      {"-3", json::Kind::kNumber, -3, "-3"},
      {"null", json::Kind::kNull, 0, ""},
  };
  for (const UserIdCase& c : cases) {
    const auto claims =
        Verify(Token(kHS256Header, Payload(R"("user_id":)" + c.value)), kKey, kNow);
    ASSERT_TRUE(claims.has_value()) << "user_id " << c.value << ": " << claims.error();
    const json::Field* user_id = claims->Find("user_id");
    ASSERT_NE(user_id, nullptr) << "user_id " << c.value;
    EXPECT_EQ(user_id->kind, c.kind) << "user_id " << c.value;
    // The number is compared for number members alone; for the others the table's 0 is just a
    // filler.
    if (c.kind == json::Kind::kNumber) {
      EXPECT_DOUBLE_EQ(user_id->number, c.number) << "user_id " << c.value;
    }
    if (c.kind != json::Kind::kNull) {
      EXPECT_EQ(user_id->text, c.text) << "user_id " << c.value;
    }
  }
}

}  // namespace
}  // namespace jwt
