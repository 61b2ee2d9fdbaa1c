// UTF-8 decoding and encoding shared by the JSON writer and reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace json::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Unit {
  char32_t code_point;  // kReplacement when !valid
  std::size_t width;    // bytes consumed: 1 to 4, and always 1 when !valid
  bool valid;
};

// Decodes the sequence at the start of the non-empty `s`. Only shortest
// forms of U+0000..U+10FFFF outside the surrogates are valid; a byte that
// does not start a valid sequence is one invalid unit of width 1, so each
// such byte stands for one U+FFFD.
Unit Decode(std::string_view s);

// Appends `cp` (a scalar value) in UTF-8.
void Append(std::string& out, char32_t cp);

}  // namespace json::utf8
