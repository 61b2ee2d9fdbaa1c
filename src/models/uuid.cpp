// The 36-character text of a UUID, as stored in `sheets`.`uuid`.
#include "models/models.hpp"

namespace models {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kTextSize = 36;

// Positions of the "-" between the groups 8-4-4-4-12.
constexpr bool IsDash(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FormatUuid(const Uuid& u) {
  std::string out;
  out.reserve(kTextSize);
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[u.bytes[i] >> 4]);
    out.push_back(kHexDigits[u.bytes[i] & 0x0f]);
  }
  return out;
}

std::optional<Uuid> ParseUuid(std::string_view text) {
  if (text.size() != kTextSize) return std::nullopt;
  Uuid u;
  std::size_t byte = 0;
  int high = -1;  // the first digit of a byte while its second is awaited
  for (std::size_t i = 0; i < kTextSize; ++i) {
    if (IsDash(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = HexValue(text[i]);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      u.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  return u;
}

}  // namespace models
