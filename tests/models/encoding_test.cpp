/*
 * Checks that an unsigned 64-bit hash is stored as the signed number with the same bits and read
 * back unchanged, so 2^63 becomes INT64_MIN.
 */
#include "models/models.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace models {
namespace {

struct HashCase {
  std::uint64_t hash;
  std::int64_t stored;
};

TEST(FileHashEncoding, StoredAsTheSameBitsSigned) {
  const HashCase cases[] = {
      {0, 0},
      {1, 1},
      {9223372036854775807ULL, INT64_MAX},
      {9223372036854775808ULL, INT64_MIN},
      {18446744073709551615ULL, -1},
      {14695981039346656037ULL, -3750763034362895579LL},
  };
  for (const HashCase& c : cases) {
    EXPECT_EQ(HashToDb(c.hash), c.stored) << "hash: " << c.hash;
    EXPECT_EQ(HashFromDb(c.stored), c.hash) << "stored: " << c.stored;
  }
  // These compile just as long as both functions stay constexpr.
  static_assert(HashToDb(18446744073709551615ULL) == -1);
  static_assert(HashFromDb(INT64_MIN) == 9223372036854775808ULL);
}

}  // namespace
}  // namespace models
