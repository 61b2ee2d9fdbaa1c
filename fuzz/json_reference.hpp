// A plain recursive JSON reader, the reference the json_reader fuzz target
// compares json::ReadFirst with: what the first value is, where it ends, the
// top-level members, or which error a text gives and where.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

struct ReferenceMember {
  std::string name;  // decoded
  char kind;         // 'n'ull, 'b'ool, '#' number, 's'tring, 'a'rray, 'o'bject
  std::string text;  // decoded string, or the number's literal
};

struct ReferenceResult {
  enum Status { kOk, kEof, kUnexpectedEof, kInvalid } status = kOk;
  char kind = 0;                         // of the first value, when kOk
  std::size_t end = 0;                   // just past the first value, when kOk
  std::size_t at = 0;                    // offending byte, when kInvalid
  std::string where;                     // the phrase, when kInvalid
  std::vector<ReferenceMember> members;  // when kOk and an object
};

// Texts nested deeper than this are not judged (the recursion would be too
// deep); `depth_exceeded` is set instead.
inline constexpr std::size_t kReferenceMaxDepth = 2000;

ReferenceResult ReferenceRead(std::string_view text, bool& depth_exceeded);

}  // namespace fuzz
