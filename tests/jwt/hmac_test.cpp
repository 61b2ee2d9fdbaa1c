/*
 * Checks the HMAC layer under the tokens: Hmac computes a raw tag, HmacMatches compares a given
 * tag with the computed one, and AlgorithmFromName maps a header name to an algorithm. Tags are
 * binary strings, so Hex turns them into text for comparison with the known values. Hmac takes the
 * message before the key, the reverse of the field order in Vector.
 */
#include "jwt/hmac.hpp"

#include <gtest/gtest.h>

#include <string>

namespace jwt {
namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned because a plain char may be negative from 0x80 up, and the
  // shift would then give a negative index. 0xb0 gives b and then 0.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

struct Vector {
  std::string key;
  std::string message;
  Algorithm algorithm;
  // Two lower-case digits for each byte, so 64, 96 or 128 characters for the three algorithms.
  std::string mac_hex;
};

// RFC 4231 test cases 1, 2 and 6; case 6 has a key longer than the block
// of every hash, which HMAC must hash first.
TEST(Hmac, MatchesPublishedVectors) {
  const std::string key1(20, '\x0b');
  // SHA-384 and SHA-512 work in blocks of 128 bytes and SHA-256 in blocks of 64, so 131 bytes
  // exceed them all.
  const std::string key6(131, '\xaa');
  const std::string msg6 = "Test Using Larger Than Block-Size Key - Hash Key First";
  const Vector vectors[] = {
      {key1, "Hi There", Algorithm::kHS256,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {key1, "Hi There", Algorithm::kHS384,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
       "faea9ea9076ede7f4af152e8b2fa9cb6"},
      {key1, "Hi There", Algorithm::kHS512,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"Jefe", "what do ya want for nothing?", Algorithm::kHS256,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {key6, msg6, Algorithm::kHS256,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {key6, msg6, Algorithm::kHS384,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c6"
       "0c2ef6ab4030fe8296248df163f44952"},
      {key6, msg6, Algorithm::kHS512,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(Hex(Hmac(v.algorithm, v.message, v.key)), v.mac_hex)
        << "key size " << v.key.size() << ", message: " << v.message;
  }
}

TEST(Hmac, TakesEmptyAndVeryLongKeys) {
  EXPECT_EQ(Hmac(Algorithm::kHS256, "m", "").size(), 32u);
  // Beyond what the crypto library takes directly.
  const std::string long_key(100000, 'k');
  EXPECT_EQ(Hmac(Algorithm::kHS512, "m", long_key).size(), 64u);
  // The keys differ only in length, 100,000 against 99,999 equal bytes. A key cut to some maximum
  // size would make both tags the same.
  EXPECT_NE(Hmac(Algorithm::kHS512, "m", long_key),
            Hmac(Algorithm::kHS512, "m", long_key.substr(1)));
}

// A thread keeps its keyed MAC objects between calls: a second message
// under the same key, and a key used again after another, must not see any
// state of the calls before.
TEST(Hmac, CallsInTurnDoNotShareState) {
  const std::string key1(20, '\x0b');
  const std::string case1 = "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7";
  const std::string case2 = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Hex(Hmac(Algorithm::kHS256, "Hi There", key1)), case1) << "round " << round;
    // The repeated call finds the key already in use, so leftovers of the first message would
    // change this tag.
    EXPECT_EQ(Hex(Hmac(Algorithm::kHS256, "Hi There", key1)), case1) << "round " << round;
    EXPECT_EQ(Hex(Hmac(Algorithm::kHS256, "what do ya want for nothing?", "Jefe")), case2) << "round " << round;
    // The same bytes as a key of another length are another key.
    EXPECT_NE(Hmac(Algorithm::kHS256, "Hi There", key1.substr(1)), Hmac(Algorithm::kHS256, "Hi There", key1));
  }
}

TEST(Hmac, MatchesOnlyTheWholeTag) {
  // HS384 gives 48 bytes. The misses include shorter and longer tags, because comparing just the
  // common length would accept a prefix or a tag with an extra byte.
  const std::string tag = Hmac(Algorithm::kHS384, "message", "key");
  EXPECT_TRUE(HmacMatches(Algorithm::kHS384, "message", "key", tag));
  std::string flipped = tag;
  flipped.back() ^= 1;
  const struct {
    std::string_view what;
    std::string tag;
  } misses[] = {
      {"last bit flipped", flipped},
      {"one byte short", tag.substr(0, tag.size() - 1)},
      {"one byte over", tag + '\0'},
      {"empty", ""},
      {"the HS256 tag", Hmac(Algorithm::kHS256, "message", "key")},
      {"another message's", Hmac(Algorithm::kHS384, "messagE", "key")},
  };
  for (const auto& miss : misses) {
    EXPECT_FALSE(HmacMatches(Algorithm::kHS384, "message", "key", miss.tag)) << miss.what;
  }
}

TEST(Hmac, KnowsOnlyTheThreeNames) {
  EXPECT_EQ(AlgorithmFromName("HS256"), Algorithm::kHS256);
  EXPECT_EQ(AlgorithmFromName("HS384"), Algorithm::kHS384);
  EXPECT_EQ(AlgorithmFromName("HS512"), Algorithm::kHS512);
  // Names must match in full and in case: HS1 is a mere prefix, and HS256 with a trailing space is
  // another name.
  for (const char* name : {"", "none", "None", "hs256", "HS256 ", "HS1", "RS256", "ES256", "PS256",
                           "EdDSA", "HS"}) {
    EXPECT_EQ(AlgorithmFromName(name), std::nullopt) << "name: " << name;
  }
}

}  // namespace
}  // namespace jwt
