// Token verification with a fixed key and a fixed time.
//
// The first byte picks what the rest is:
//   even: a token as it arrives; it must be refused (no input can carry a
//         valid MAC under the key without knowing it), with no crash.
//   odd:  a header and a payload separated by NUL, signed here with the key
//         under the algorithm the byte names, then verified; acceptance
//         must agree with the rules read off the two decoded parts.
// Base64url decoding must invert encoding for every byte string, and a
// signed token must fail once any one character of it changes.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "jwt/hmac.hpp"
#include "jwt/jwt.hpp"

namespace {

constexpr std::string_view kKey = "fuzzing key, 32 bytes long......";
// 2024-01-01T00:00:00Z.
constexpr std::int64_t kNow = 1'704'067'200;

std::chrono::system_clock::time_point Now() {
  return std::chrono::system_clock::time_point{std::chrono::seconds{kNow}} + std::chrono::milliseconds{500};
}

bool OnlyWhitespace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Whether a time claim allows the token now: absent, 0, or compared as a
// whole second; a claim of another kind refuses it.
enum class Limit { kNone, kHolds, kFails, kInvalid };
Limit ClaimLimit(const std::vector<json::Field>& fields, std::string_view name, bool upper) {
  const json::Field* last = nullptr;
  for (const json::Field& f : fields) {
    if (f.name == name) last = &f;
  }
  if (last == nullptr) return Limit::kNone;
  if (last->kind != json::Kind::kNumber) return Limit::kInvalid;
  if (last->number == 0) return Limit::kNone;
  const double bound = std::floor(last->number);
  const double now = static_cast<double>(kNow);
  if (upper) return now < bound ? Limit::kHolds : Limit::kFails;
  return now >= bound ? Limit::kHolds : Limit::kFails;
}

bool Expected(std::string_view header, std::string_view payload) {
  auto h = json::ReadFirst(header);
  if (!h || h->kind != json::Kind::kObject || !OnlyWhitespace(header.substr(h->end))) return false;
  const json::Field* alg = nullptr;
  for (const json::Field& f : h->fields) {
    if (f.name == "alg") alg = &f;
  }
  if (alg == nullptr || alg->kind != json::Kind::kString) return false;
  if (alg->text != "HS256" && alg->text != "HS384" && alg->text != "HS512") return false;
  auto p = json::ReadFirst(payload);
  if (!p || p->kind != json::Kind::kObject) return false;
  const Limit exp = ClaimLimit(p->fields, "exp", true);
  const Limit nbf = ClaimLimit(p->fields, "nbf", false);
  if (exp == Limit::kInvalid || nbf == Limit::kInvalid) return false;
  return exp != Limit::kFails && nbf != Limit::kFails;
}

// The algorithm a token's signature is made with, which need not be the one
// its header names: a mismatch must fail.
jwt::Algorithm SigningAlgorithm(std::uint8_t b) {
  switch (b >> 1 & 3) {
    case 0: return jwt::Algorithm::kHS384;
    case 1: return jwt::Algorithm::kHS512;
    default: return jwt::Algorithm::kHS256;
  }
}

std::string_view NameOf(jwt::Algorithm a) {
  switch (a) {
    case jwt::Algorithm::kHS256: return "HS256";
    case jwt::Algorithm::kHS384: return "HS384";
    case jwt::Algorithm::kHS512: return "HS512";
  }
  return "";
}

void CheckSigned(std::uint8_t mode, std::string_view header, std::string_view payload, std::uint8_t flip) {
  const jwt::Algorithm algorithm = SigningAlgorithm(mode);
  const std::string signed_text = jwt::Base64UrlEncode(header) + "." + jwt::Base64UrlEncode(payload);
  const std::string token = signed_text + "." + jwt::Base64UrlEncode(jwt::Hmac(algorithm, signed_text, kKey));
  auto claims = jwt::Verify(token, kKey, Now());

  bool want = Expected(header, payload);
  if (want) {
    // The header names its own algorithm; the signature must be made with it.
    auto h = json::ReadFirst(header);
    std::string alg;
    for (const json::Field& f : h->fields) {
      if (f.name == "alg") alg = f.text;
    }
    want = alg == NameOf(algorithm);
  }
  if (claims.has_value() != want) {
    std::fprintf(stderr, "Verify %s, expected %s (%s)\n", claims ? "accepted" : "refused",
                 want ? "acceptance" : "refusal", claims ? "" : claims.error().c_str());
    FUZZ_CHECK(claims.has_value() == want);
  }
  if (!claims) return;
  auto p = json::ReadFirst(payload);
  FUZZ_CHECK(p && claims->fields.size() == p->fields.size());

  // Any one changed character breaks the token. A change in the last
  // character of a part may touch only its padding bits, so the replacement
  // is taken from the other half of the alphabet ('A'..'f' vs 'g'..'_'),
  // which differs in the top bit of the six.
  std::string tampered = token;
  const std::size_t at = flip % tampered.size();
  if (tampered[at] == '.') return;
  const char c = tampered[at];
  const bool low_half = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'f');
  tampered[at] = low_half ? '9' : 'B';
  FUZZ_CHECK(!jwt::Verify(tampered, kKey, Now()).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes bytes(data, size);
  const std::uint8_t mode = bytes.Byte();
  const std::uint8_t flip = bytes.Byte();
  const std::string_view rest = bytes.Rest();

  auto decoded = jwt::Base64UrlDecode(jwt::Base64UrlEncode(rest));
  FUZZ_CHECK(decoded && *decoded == rest);

  if ((mode & 1) == 0) {
    auto claims = jwt::Verify(rest, kKey, Now());
    FUZZ_CHECK(!claims.has_value());
    // Whatever decodes, decodes to at most three bytes for every four.
    if (auto d = jwt::Base64UrlDecode(rest)) FUZZ_CHECK(d->size() <= rest.size() * 3 / 4);
    return 0;
  }
  fuzz::Bytes parts(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  const std::string_view header = parts.Until('\0');
  const std::string_view payload = parts.Rest();
  CheckSigned(mode, header, payload, flip);
  return 0;
}
