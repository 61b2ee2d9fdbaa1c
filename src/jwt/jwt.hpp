// JSON Web Tokens in the JWS compact form: HS256 signing, and verification
// of HS256, HS384 and HS512 with the key always supplied by the caller.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace jwt {

// Base64url (URL- and file-safe alphabet) without "=" padding.
std::string Base64UrlEncode(std::string_view bytes);
// The strict inverse: only A-Z a-z 0-9 - _, no "=", and a length that does
// not leave one character over (length mod 4 != 1). The unused low bits of
// the last character may hold anything.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// Signs `payload_json` (already compact JSON) under the header
// {"alg":"HS256","typ":"JWT"}: header.payload.signature, base64url, no "=".
std::string SignHS256(std::string_view payload_json, std::string_view key);

// The decoded payload's top-level members.
struct Claims {
  std::vector<json::Field> fields;
  // The last member of that name, or nullptr.
  const json::Field* Find(std::string_view name) const;
};

// Verifies `token` against `key` at `now`: three parts, strict base64url,
// header one object with a string "alg" of HS256/HS384/HS512, payload's
// first value an object, constant-time signature check, "exp" and "nbf"
// (absent or 0: no limit; fractions floored; non-numbers invalid; no leeway).
// The error text is for tests only; callers answer every failure the same.
std::expected<Claims, std::string> Verify(std::string_view token, std::string_view key,
                                          std::chrono::system_clock::time_point now);

}  // namespace jwt
