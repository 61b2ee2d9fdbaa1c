// Recursive descent over the JSON grammar, one function per production,
// written for clarity rather than speed. Errors are thrown as a small value
// and caught at the top.
#include "json_reference.hpp"

#include <cstdint>

namespace fuzz {
namespace {

// Thrown by Invalid and Cut and caught in Reader::Run, which copies it into the result, so no
// production has to pass an error back by hand.
struct Failure {
  ReferenceResult::Status status;
  std::size_t at;
  std::string where;
};

// A separate type from Failure, so it passes through the handler in Run and reaches ReferenceRead:
// nesting past the limit says nothing about whether the text is valid.
struct TooDeep {};

// Writes any value below 0x110000 without checking for surrogates; String replaces those before
// calling. U+20AC, for example, becomes E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 character at s[i], or 0.
std::size_t CharLength(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp, min;
  if (b < 0x80) return 1;
  if (b >= 0xC0 && b < 0xE0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b < 0xF0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b < 0xF8) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence
  // must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The value of a hex digit in either case, or -1, which callers test before shifting it into a
// number.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Productions share the cursor i_ and leave it just past what they read. On an error it must rest
// on the offending byte, because Invalid reports i_ as the position. A reader serves one Run,
// since nothing rewinds the cursor.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  ReferenceResult Run() {
    ReferenceResult r;
    SkipSpace();
    // Blank or empty input is kEof; input that ends inside a value is kUnexpectedEof, thrown by
    // Peek.
    if (i_ == s_.size()) {
      r.status = ReferenceResult::kEof;
      return r;
    }
    try {
      r.kind = Value(0, &r.members);
      // Bytes after the first value are not looked at, so "1 x" succeeds with end 1.
      r.end = i_;
    } catch (const Failure& f) {
      r.status = f.status;
      r.at = f.at;
      r.where = f.where;
      // Members read before the error are dropped, so a failed result carries none.
      r.members.clear();
    }
    return r;
  }

 private:
  [[noreturn]] void Invalid(std::string where) const { throw Failure{ReferenceResult::kInvalid, i_, std::move(where)}; }
  [[noreturn]] void Cut() const { throw Failure{ReferenceResult::kUnexpectedEof, i_, {}}; }
  char Peek() const {
    if (i_ == s_.size()) Cut();
    return s_[i_];
  }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }

  // Reads one value at i_ (after blanks); `members` collects the members
  // when the value is the top-level object.
  char Value(std::size_t depth, std::vector<ReferenceMember>* members, std::string* text = nullptr) {
    // The top-level value has depth 0, so a value at exactly kReferenceMaxDepth is still read.
    if (depth > kReferenceMaxDepth) throw TooDeep{};
    SkipSpace();
    const char c = Peek();
    if (c == '{') {
      ++i_;
      Object(depth, members);
      return 'o';
    }
    if (c == '[') {
      ++i_;
      Array(depth);
      return 'a';
    }
    if (c == '"') {
      std::string decoded = String();
      if (text) *text = std::move(decoded);
      return 's';
    }
    if (c == 't') return Literal("true"), 'b';
    if (c == 'f') return Literal("false"), 'b';
    if (c == 'n') return Literal("null"), 'n';
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i_;
      Number();
      if (text) *text = std::string(s_.substr(start, i_ - start));
      return '#';
    }
    Invalid("looking for beginning of value");
  }

  // Entered past the brace. Members are kept in input order, duplicates included.
  void Object(std::size_t depth, std::vector<ReferenceMember>* members) {
    SkipSpace();
    if (Peek() == '}') {
      ++i_;
      return;
    }
    for (;;) {
      SkipSpace();
      // Also refuses a trailing comma: after "," the loop insists on another key, so "}" fails
      // here.
      if (Peek() != '"') Invalid("looking for beginning of object key string");
      ReferenceMember m;
      m.name = String();
      SkipSpace();
      if (Peek() != ':') Invalid("after object key");
      ++i_;
      // The null pointer keeps members of nested objects out of the result; m.text is filled only
      // for strings and numbers.
      m.kind = Value(depth + 1, nullptr, &m.text);
      if (members) members->push_back(std::move(m));
      SkipSpace();
      const char c = Peek();
      ++i_;
      if (c == '}') return;
      if (c != ',') {
        --i_;
        Invalid("after object key:value pair");
      }
    }
  }

  void Array(std::size_t depth) {
    SkipSpace();
    if (Peek() == ']') {
      ++i_;
      return;
    }
    for (;;) {
      Value(depth + 1, nullptr);
      SkipSpace();
      const char c = Peek();
      ++i_;
      if (c == ']') return;
      if (c != ',') {
        // Steps back onto the byte just consumed: "[1 2]" fails at byte 3, the "2".
        --i_;
        Invalid("after array element");
      }
    }
  }

  // Value has already matched the first letter. "nul" ends as an unexpected end, "nulx" as an
  // invalid character.
  void Literal(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (Peek() != word[k]) {
        Invalid("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
      }
      ++i_;
    }
  }

  void Digits() {
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  }
  bool AtDigit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  void Number() {
    if (s_[i_] == '-') {
      ++i_;
      // Tells input that ends after the sign from a wrong byte there; the same pair of checks
      // follows the point and the exponent.
      Peek();
      if (!AtDigit()) Invalid("in numeric literal");
    }
    // A leading zero ends the integer part. In "[01]" the number is "0" and Array then refuses the
    // "1" at byte 2.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      Digits();
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      Peek();
      if (!AtDigit()) Invalid("after decimal point in numeric literal");
      Digits();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      Peek();
      if (!AtDigit()) Invalid("in exponent of numeric literal");
      Digits();
    }
  }

  std::uint32_t Hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = Hex(Peek());
      if (h < 0) Invalid("in \\u hexadecimal character escape");
      v = v << 4 | static_cast<std::uint32_t>(h);
      ++i_;
    }
    return v;
  }

  std::string String() {
    ++i_;  // the quote
    std::string out;
    for (;;) {
      const auto c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) Invalid("in string literal");
      if (c >= 0x80) {
        const std::size_t n = CharLength(s_, i_);
        if (n == 0) {
          // One U+FFFD for each bad byte, so E2 82 before a closing quote gives two.
          out += "\xEF\xBF\xBD";
          ++i_;
        } else {
          out += s_.substr(i_, n);
          i_ += n;
        }
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      const char e = Peek();
      ++i_;
      switch (e) {
        case '"': out += '"'; continue;
        case '\\': out += '\\'; continue;
        case '/': out += '/'; continue;
        case 'b': out += '\b'; continue;
        case 'f': out += '\f'; continue;
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 't': out += '\t'; continue;
        // Leaves the switch for the code below; the other escapes continue the outer loop.
        case 'u': break;
        default:
          --i_;
          Invalid("in string escape code");
      }
      std::uint32_t cp = Hex4();
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A pair only when "\u" and four hex digits of a low half follow.
        const std::string_view next = s_.substr(i_, 6);
        if (next.size() == 6 && next[0] == '\\' && next[1] == 'u' && Hex(next[2]) >= 0 && Hex(next[3]) >= 0 &&
            Hex(next[4]) >= 0 && Hex(next[5]) >= 0) {
          const std::uint32_t low = static_cast<std::uint32_t>(Hex(next[2]) << 12 | Hex(next[3]) << 8 |
                                                               Hex(next[4]) << 4 | Hex(next[5]));
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i_ += 6;
          }
        }
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      AppendUtf8(out, cp);
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// When depth_exceeded is set the result is only a default one, so callers must test the flag
// first.
ReferenceResult ReferenceRead(std::string_view text, bool& depth_exceeded) {
  depth_exceeded = false;
  try {
    return Reader(text).Run();
  } catch (const TooDeep&) {
    depth_exceeded = true;
    return {};
  }
}

}  // namespace fuzz
