/*
 * Keeps the process's one token key, taken from the environment or made at random. LoadJwtSecret
 * has to run before JwtSecret, which gives an empty string until then.
 */
#include "utils/utils.hpp"

#include <botan/system_rng.h>

#include <cstdlib>

#include "log/log.hpp"

namespace utils {
namespace {

std::string& jwtSecret() {
  static std::string key;
  return key;
}

}  // namespace

void LoadJwtSecret() {
  const char* from_env = std::getenv("MIRABEND_JWT_SECRET");
  if (from_env != nullptr && *from_env != '\0') {
    jwtSecret() = from_env;
    return;
  }
  std::string key(32, '\0');
  Botan::system_rng().randomize(reinterpret_cast<std::uint8_t*>(key.data()), key.size());
  jwtSecret() = std::move(key);
  logging::Println(
      "MIRABEND_JWT_SECRET is not set: using a random token key for this process;"
      " tokens will not survive a restart (set MIRABEND_JWT_SECRET to keep them valid)");
}

// Refers to the stored key itself, so a later LoadJwtSecret changes what holders of the reference
// see.
const std::string& JwtSecret() { return jwtSecret(); }

}  // namespace utils
