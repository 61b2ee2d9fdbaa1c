#include <gtest/gtest.h>

#include <botan/mac.h>

#include <chrono>
#include <cstdlib>

#include "http/fake_exchange.hpp"
#include "jwt/jwt.hpp"
#include "middleware/middleware.hpp"
#include "utils/utils.hpp"

namespace {

constexpr const char* kKey = "middleware-test-key";

std::string Sign(std::string_view alg, std::string_view header, std::string_view payload,
                 std::string_view key = kKey) {
  // The MAC covers the encoded text, dot included, not the raw JSON. `alg` picks just the hash,
  // "256" giving HMAC(SHA-256); what the header claims is up to the caller.
  std::string input = jwt::Base64UrlEncode(header) + "." + jwt::Base64UrlEncode(payload);
  auto mac = Botan::MessageAuthenticationCode::create_or_throw(std::string("HMAC(SHA-") + std::string(alg) + ")");
  mac->set_key(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  mac->update(input);
  auto sig = mac->final();
  return input + "." + jwt::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}

// Uses `bits` for both the header and the MAC so that they agree: "384" gives "HS384" signed with
// SHA-384.
std::string Hs(std::string_view bits, std::string_view payload) {
  return Sign(bits, std::string(R"({"alg":"HS)") + std::string(bits) + R"(","typ":"JWT"})", payload);
}

long Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Outcome {
  int status;
  std::string body;
  bool passed;
  // Empty when the request was stopped, and also when it passed but the middleware stored no id.
  std::optional<std::uint64_t> user_id;
};

Outcome Check(std::optional<std::string> authorization) {
  http::Request req;
  req.method = "GET";
  req.path = "/api/sheets/list";
  // An absent header and an empty one are different inputs, hence the optional.
  if (authorization) req.headers.emplace("authorization", *authorization);
  http::testing::FakeExchange ex;
  http::Context c(std::move(req), &ex);
  Outcome out{0, "", false, std::nullopt};
  // The lambda runs if the middleware lets the request through. any_cast throws unless the stored
  // type is exactly std::uint64_t, so the type is tested too.
  std::vector<http::Handler> chain{middleware::AuthMiddleware(), [&](http::Context& ctx) {
                                     out.passed = true;
                                     if (auto* v = ctx.Get("user_id")) out.user_id = std::any_cast<std::uint64_t>(*v);
                                   }};
  c.SetChain(&chain);
  c.Next();
  (void)c.Finish();
  out.status = ex.status;
  out.body = ex.body;
  return out;
}

class AuthMiddlewareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("MIRABEND_JWT_SECRET", kKey, 1);
    // The variable must be set before this call, so that signatures are checked with the key Sign
    // uses by default.
    utils::LoadJwtSecret();
  }
};

TEST_F(AuthMiddlewareTest, HeaderAndSchemeMessages) {
  // The scheme is case-sensitive and needs something other than blanks after it. "Bearer abc" has
  // the right shape, so it fails later, as a token.
  struct Case {
    std::optional<std::string> header;
    std::string body;
  } cases[] = {
      {std::nullopt, R"({"error":"Authorization header required"})"},
      {"", R"({"error":"Authorization header required"})"},
      {"bearer x", R"({"error":"Invalid token format"})"},
      {"Token x", R"({"error":"Invalid token format"})"},
      {"Bearer", R"({"error":"Invalid token format"})"},
      {"Bearer   ", R"({"error":"Invalid token format"})"},
      {"Bearer abc", R"({"error":"Invalid token"})"},
  };
  for (const Case& k : cases) {
    Outcome o = Check(k.header);
    EXPECT_EQ(o.status, 401) << k.header.value_or("<absent>");
    EXPECT_EQ(o.body, k.body) << k.header.value_or("<absent>");
    EXPECT_FALSE(o.passed) << k.header.value_or("<absent>");
  }
}

TEST_F(AuthMiddlewareTest, TokenTable) {
  long now = Now();
  // Expires 100 seconds ahead, so a slow run does not turn it stale.
  std::string valid = Hs("256", R"({"exp":)" + std::to_string(now + 100) + R"(,"user_id":7})");
  // An `exp` of 0 means no expiry, and one equal to the current second has already expired. A bad
  // `user_id` does not reject the token: 7.9 is cut to 7, while a string, -1 and 2^64, one past
  // the largest uint64, pass with no id stored.
  struct Case {
    std::string name;
    std::string header;
    bool passes;
    std::optional<std::uint64_t> user_id;
  } cases[] = {
      {"issued shape", "Bearer " + valid, true, 7},
      {"two spaces", "Bearer  " + valid, false, std::nullopt},
      {"HS384", "Bearer " + Hs("384", R"({"user_id":8})"), true, 8},
      {"HS512", "Bearer " + Hs("512", R"({"user_id":9})"), true, 9},
      {"alg none", "Bearer " + jwt::Base64UrlEncode(R"({"alg":"none"})") + "." + jwt::Base64UrlEncode(R"({"user_id":1})") + ".",
       false, std::nullopt},
      {"padding", "Bearer " + valid + "=", false, std::nullopt},
      {"wrong key", "Bearer " + Sign("256", R"({"alg":"HS256"})", R"({"user_id":1})", "other"), false, std::nullopt},
      {"no exp", "Bearer " + Hs("256", R"({"user_id":3})"), true, 3},
      {"exp zero", "Bearer " + Hs("256", R"({"exp":0,"user_id":3})"), true, 3},
      {"exp string", "Bearer " + Hs("256", R"({"exp":"9999999999","user_id":3})"), false, std::nullopt},
      {"exp now", "Bearer " + Hs("256", R"({"exp":)" + std::to_string(now) + R"(,"user_id":3})"), false, std::nullopt},
      {"nbf future", "Bearer " + Hs("256", R"({"nbf":)" + std::to_string(now + 1000) + "}"), false, std::nullopt},
      {"user_id string", "Bearer " + Hs("256", R"({"user_id":"5"})"), true, std::nullopt},
      {"user_id fraction", "Bearer " + Hs("256", R"({"user_id":7.9})"), true, 7},
      {"user_id negative", "Bearer " + Hs("256", R"({"user_id":-1})"), true, std::nullopt},
      {"user_id 2^64", "Bearer " + Hs("256", R"({"user_id":18446744073709551616})"), true, std::nullopt},
  };
  for (const Case& k : cases) {
    Outcome o = Check(k.header);
    EXPECT_EQ(o.passed, k.passes) << k.name << ": " << o.body;
    EXPECT_EQ(o.user_id, k.user_id) << k.name;
    // Rejected tokens share one body, whichever check failed. Two blanks after the scheme also end
    // here, not at "Invalid token format".
    if (!k.passes) {
      EXPECT_EQ(o.body, R"({"error":"Invalid token"})") << k.name;
    }
  }
}

}  // namespace
