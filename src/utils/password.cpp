/*
 * Makes and checks bcrypt hashes through Botan, turning its exceptions into an error text when
 * hashing and into a plain mismatch when checking.
 */
#include <botan/bcrypt.h>
#include <botan/system_rng.h>

#include "utils/utils.hpp"

namespace utils {

std::expected<std::string, std::string> HashPassword(const std::string& password) {
  // Counted in bytes, not characters: 72 pass, 73 are refused before any hashing.
  if (password.size() > kBcryptMaxPassword) return std::unexpected("password longer than 72 bytes");
  try {
    return Botan::generate_bcrypt(password, Botan::system_rng(), kBcryptCost, 'a');
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

bool PasswordMatches(const std::string& password, const std::string& hash) {
  try {
    return Botan::check_bcrypt(password, hash);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace utils
