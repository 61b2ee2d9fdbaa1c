// The content hash of a stored sheet file: FNV-1a with 64-bit state.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace utils {

inline constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
inline constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// Continues the hash `state` over `bytes`; the empty content hashes to
// kFnvOffset itself. Hashing a text in pieces, each piece fed the state of
// the one before, gives the hash of the whole.
std::uint64_t Fnv1a64(std::string_view bytes, std::uint64_t state = kFnvOffset);

// Hashes what `fd` holds from its current position to its end. The position
// is left where reading ended; rewinding first is the caller's part. A read
// failure gives the system's error text, and the caller takes the hash as 0.
std::expected<std::uint64_t, std::string> FileHashFromUpload(int fd);

// The token key: MIRABEND_JWT_SECRET byte for byte; when unset or empty, 32
// random bytes for this process, announced (never shown) in the process log.
void LoadJwtSecret();
const std::string& JwtSecret();

}  // namespace utils
