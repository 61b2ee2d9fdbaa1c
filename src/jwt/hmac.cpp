#include "jwt/hmac.hpp"

#include <botan/hash.h>
#include <botan/mac.h>

#include <cstdint>
#include <memory>

namespace jwt {
namespace {

const char* HashName(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kHS256:
      return "SHA-256";
    case Algorithm::kHS384:
      return "SHA-384";
    case Algorithm::kHS512:
      return "SHA-512";
  }
  return "SHA-256";
}

const std::uint8_t* Bytes(std::string_view s) {
  // Botan wants a pointer even for zero bytes; a string_view may hold null.
  static const std::uint8_t kNothing = 0;
  return s.empty() ? &kNothing : reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

std::optional<Algorithm> AlgorithmFromName(std::string_view name) {
  if (name == "HS256") return Algorithm::kHS256;
  if (name == "HS384") return Algorithm::kHS384;
  if (name == "HS512") return Algorithm::kHS512;
  return std::nullopt;
}

std::string Hmac(Algorithm algorithm, std::string_view message, std::string_view key) {
  const std::string hash_name = HashName(algorithm);
  auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(" + hash_name + ")");

  // Botan caps HMAC keys at 4096 bytes. HMAC itself replaces a key longer
  // than the hash's block by the key's hash, so doing that here first gives
  // the same MAC and lifts the cap.
  std::string hashed_key;
  // SHA-256 works in blocks of 64 bytes, SHA-384 and SHA-512 in 128.
  const std::size_t block_size = algorithm == Algorithm::kHS256 ? 64 : 128;
  if (key.size() > block_size) {
    auto hash = Botan::HashFunction::create_or_throw(hash_name);
    hash->update(Bytes(key), key.size());
    const auto digest = hash->final();
    hashed_key.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    key = hashed_key;
  }

  mac->set_key(Bytes(key), key.size());
  mac->update(Bytes(message), message.size());
  const auto tag = mac->final();
  return std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
}

}  // namespace jwt
