#include "jwt/hmac.hpp"

#include <botan/hash.h>
#include <botan/mac.h>
#include <botan/mem_ops.h>
#include <botan/secmem.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace jwt {
namespace {

constexpr std::size_t kMaxMacSize = 64;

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

// A MAC object keyed for one algorithm. Creating the object costs several
// times the MAC of a token, and the key is the same for every token, so
// each thread keeps one per algorithm; after final() it is ready for the
// next message under the same key.
struct KeyedMac {
  std::unique_ptr<Botan::MessageAuthenticationCode> mac;
  Botan::secure_vector<std::uint8_t> key;  // as given, before any hashing
  bool keyed = false;
};

Botan::MessageAuthenticationCode& MacFor(Algorithm algorithm, std::string_view key) {
  thread_local std::array<KeyedMac, 3> macs;
  KeyedMac& slot = macs[static_cast<std::size_t>(algorithm)];
  if (!slot.mac) {
    slot.mac = Botan::MessageAuthenticationCode::create_or_throw(std::string("HMAC(") + HashName(algorithm) + ")");
  }
  if (slot.keyed && slot.key.size() == key.size() &&
      (key.empty() || std::memcmp(slot.key.data(), key.data(), key.size()) == 0)) {
    return *slot.mac;
  }
  slot.keyed = false;
  // Botan caps HMAC keys at 4096 bytes. HMAC itself replaces a key longer
  // than the hash's block by the key's hash, so doing that here first gives
  // the same MAC and lifts the cap.
  Botan::secure_vector<std::uint8_t> hashed_key;
  std::string_view effective = key;
  // SHA-256 works in blocks of 64 bytes, SHA-384 and SHA-512 in 128.
  const std::size_t block_size = algorithm == Algorithm::kHS256 ? 64 : 128;
  if (key.size() > block_size) {
    auto hash = Botan::HashFunction::create_or_throw(HashName(algorithm));
    hash->update(Bytes(key), key.size());
    hashed_key = hash->final();
    effective = std::string_view(reinterpret_cast<const char*>(hashed_key.data()), hashed_key.size());
  }
  slot.mac->set_key(Bytes(effective), effective.size());
  slot.key.assign(Bytes(key), Bytes(key) + key.size());
  slot.keyed = true;
  return *slot.mac;
}

// Writes the MAC to `out` (kMaxMacSize bytes of room) and returns its length.
std::size_t Compute(Algorithm algorithm, std::string_view message, std::string_view key, std::uint8_t* out) {
  Botan::MessageAuthenticationCode& mac = MacFor(algorithm, key);
  mac.update(Bytes(message), message.size());
  mac.final(out);
  return mac.output_length();
}

}  // namespace

std::optional<Algorithm> AlgorithmFromName(std::string_view name) {
  if (name == "HS256") return Algorithm::kHS256;
  if (name == "HS384") return Algorithm::kHS384;
  if (name == "HS512") return Algorithm::kHS512;
  return std::nullopt;
}

std::string Hmac(Algorithm algorithm, std::string_view message, std::string_view key) {
  std::array<std::uint8_t, kMaxMacSize> tag;
  const std::size_t size = Compute(algorithm, message, key, tag.data());
  return std::string(reinterpret_cast<const char*>(tag.data()), size);
}

bool HmacMatches(Algorithm algorithm, std::string_view message, std::string_view key, std::string_view tag) {
  std::array<std::uint8_t, kMaxMacSize> expected;
  const std::size_t size = Compute(algorithm, message, key, expected.data());
  return tag.size() == size && Botan::constant_time_compare(Bytes(tag), expected.data(), size);
}

}  // namespace jwt
