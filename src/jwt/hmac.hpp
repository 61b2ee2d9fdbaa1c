// HMAC with the SHA-2 hashes that token headers may name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jwt {

enum class Algorithm { kHS256, kHS384, kHS512 };

// "HS256", "HS384" or "HS512"; every other name (e.g. "none", "RS256",
// "hs256") has no algorithm.
std::optional<Algorithm> AlgorithmFromName(std::string_view name);

// The raw MAC of `message` under `key`: 32, 48 or 64 bytes. Keys of any
// length are accepted, the empty key among them.
std::string Hmac(Algorithm algorithm, std::string_view message, std::string_view key);

// Whether `tag` is the MAC of `message` under `key`, byte for byte and of
// the same length, compared in constant time.
bool HmacMatches(Algorithm algorithm, std::string_view message, std::string_view key, std::string_view tag);

}  // namespace jwt
