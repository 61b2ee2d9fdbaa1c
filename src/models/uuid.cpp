// The 36-character text of a UUID, as stored in `sheets`.`uuid`.
#include "models/models.hpp"

#include <cstring>

namespace models {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kTextSize = kUuidTextBytes;

// Positions of the "-" between the groups 8-4-4-4-12.
constexpr bool IsDash(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// The value of each hexadecimal digit in either case; -1 for other bytes.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    values['a' + i] = static_cast<std::int8_t>(10 + i);
    values['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return values;
}();

int HexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// Where each byte's two digits begin in the 8-4-4-4-12 text.
constexpr std::uint8_t kByteAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// The two lower-case digits of each byte value, "00" to "ff".
constexpr auto kHexPairsTable = [] {
  std::array<char, 512> pairs{};
  for (int b = 0; b < 256; ++b) {
    pairs[2 * b] = kHexDigits[b >> 4];
    pairs[2 * b + 1] = kHexDigits[b & 0x0f];
  }
  return pairs;
}();
constexpr const char* kHexPairs = kHexPairsTable.data();

}  // namespace

char* PutUuid(char* p, const Uuid& u) {
  // Each byte's two digits from a table, at its place in the 8-4-4-4-12 text.
#pragma GCC unroll 16
  for (std::size_t i = 0; i < u.bytes.size(); ++i) std::memcpy(p + kByteAt[i], kHexPairs + 2 * u.bytes[i], 2);
  p[8] = p[13] = p[18] = p[23] = '-';
  return p + kTextSize;
}

std::string FormatUuid(const Uuid& u) {
  std::string out(kTextSize, '\0');
  PutUuid(out.data(), u);
  return out;
}

std::optional<Uuid> ParseUuid(std::string_view text) {
  if (text.size() != kTextSize || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  // Or-ing the values leaves the sign bit set if any digit is no digit.
  int digits = 0;
  Uuid u;
  // Unrolled, each byte's place is a constant.
#pragma GCC unroll 16
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    const int high = HexValue(text[kByteAt[i]]);
    const int low = HexValue(text[kByteAt[i] + 1]);
    digits |= high | low;
    u.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (digits < 0) return std::nullopt;
  return u;
}

bool PutUuidText(char* p, std::string_view text) {
  if (text.size() != kTextSize) return false;
  // Or-ing the values leaves the sign bit set if any digit is no digit.
  int digits = 0;
  for (std::size_t i = 0; i < kTextSize; ++i) {
    if (IsDash(i)) {
      if (text[i] != '-') return false;
    } else {
      digits |= HexValue(text[i]);
    }
    // Setting bit 5 lowers A-F and leaves digits and "-" as they are.
    p[i] = static_cast<char>(text[i] | 0x20);
  }
  return digits >= 0;
}

}  // namespace models
