// Reading UTF-8 one code point at a time, for the rules that count or
// classify characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace validate::utf8 {

struct Unit {
  char32_t code_point;
  std::size_t width;  // 1 to 4; 1 when !valid
  bool valid;
};

// The code point at the start of the non-empty `s`. Overlong forms,
// surrogates and values above U+10FFFF are not valid; an invalid unit is
// one byte wide.
inline Unit Decode(std::string_view s) {
  constexpr Unit kInvalid{0xFFFD, 1, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t width;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() < width) return kInvalid;
  for (std::size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, width, true};
}

}  // namespace validate::utf8
