// The address pattern: local part "@" domain, matched by small automata run
// over the code points once, so every input costs linear time.
#include "validate/validate.hpp"

#include <cstdint>

#include "json/json.hpp"

namespace validate {

namespace {

bool IsLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

// The non-ASCII characters allowed wherever a letter is.
bool IsWide(char32_t c) {
  return (c >= 0x00A0 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFEF);
}

bool IsAtomChar(char32_t c) {
  if (IsLetter(c) || IsDigit(c) || IsWide(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '/': case '=': case '?': case '^': case '_': case '`': case '{':
    case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

// Calls `step` with each code point of `s`; false as soon as `s` is not
// valid UTF-8 or `step` refuses.
template <typename Step>
bool ForEachCodePoint(std::string_view s, Step step) {
  while (!s.empty()) {
    const json::utf8::Unit unit = json::utf8::Decode(s);
    if (!unit.valid || !step(unit.code_point)) return false;
    s.remove_prefix(unit.width);
  }
  return true;
}

// Atoms of atom characters joined by single dots.
bool IsDotAtoms(std::string_view s) {
  bool after_dot = true;  // the start behaves like a dot: no atom yet
  const bool ok = ForEachCodePoint(s, [&](char32_t c) {
    if (c == '.') {
      if (after_dot) return false;
      after_dot = true;
      return true;
    }
    after_dot = false;
    return IsAtomChar(c);
  });
  return ok && !after_dot;
}

// The inside of a quoted local part: any ASCII but NUL and LF, the wide
// characters, and folding white space, where a line break (CR LF) may only
// come with blanks or tabs after it, and two breaks need some text between.
// Grammar: (fws? text)* fws?, fws = (wsp* CR LF)? wsp+, text = one character.
bool IsQuotedContent(std::string_view s) {
  enum : std::uint8_t {
    kBetween = 1,    // after text, or at the start; may end here
    kPreBreak = 2,   // blanks of a fws before its CR
    kCr = 4,         // CR of a fws read, LF must follow
    kLf = 8,         // CR LF read, a blank must follow
    kFws = 16,       // a complete fws; may end here, text must follow
  };
  std::uint8_t states = kBetween;
  const bool ok = ForEachCodePoint(s, [&](char32_t c) {
    const bool blank = c == ' ' || c == '\t';
    const bool text = (c >= 0x01 && c <= 0x7F && c != '\n') || IsWide(c);
    std::uint8_t next = 0;
    if (text && (states & (kBetween | kFws))) next |= kBetween;
    if (blank && (states & (kBetween | kPreBreak))) next |= kPreBreak;
    if (c == '\r' && (states & (kBetween | kPreBreak))) next |= kCr;
    if (c == '\n' && (states & kCr)) next |= kLf;
    if (blank && (states & (kLf | kFws))) next |= kFws;
    states = next;
    return states != 0;
  });
  return ok && (states & (kBetween | kFws)) != 0;
}

// Labels each followed by a dot, then a last label, then at most one dot.
// A label starts and ends with a letter, digit or wide character and may
// hold "-", "." and "~" between; the last label likewise but starts and ends
// with a letter or wide character.
bool IsDomain(std::string_view s) {
  enum : std::uint8_t {
    kLabelStart = 1,  // a label must begin
    kLabelEnd = 2,    // in a label whose last character may end it
    kLabelMid = 4,    // in a label, last character cannot end it
    kAfterDot = 8,    // after "label.": another label or the last one
    kLastEnd = 16,    // in the last label, may end here
    kLastMid = 32,    // in the last label, cannot end here
    kFinalDot = 64,   // the one optional dot after the last label
  };
  std::uint8_t states = kLabelStart;
  const bool ok = ForEachCodePoint(s, [&](char32_t c) {
    const bool edge = IsLetter(c) || IsDigit(c) || IsWide(c);
    const bool last_edge = IsLetter(c) || IsWide(c);
    const bool inner = edge || c == '-' || c == '.' || c == '~';
    std::uint8_t next = 0;
    if (edge && (states & (kLabelStart | kAfterDot))) next |= kLabelEnd;
    if (states & (kLabelEnd | kLabelMid)) {
      if (edge) {
        next |= kLabelEnd;
      } else if (inner) {
        next |= kLabelMid;
      }
    }
    if (c == '.' && (states & kLabelEnd)) next |= kAfterDot;
    if (last_edge && (states & kAfterDot)) next |= kLastEnd;
    if (states & (kLastEnd | kLastMid)) {
      if (last_edge) {
        next |= kLastEnd;
      } else if (inner) {
        next |= kLastMid;
      }
    }
    if (c == '.' && (states & kLastEnd)) next |= kFinalDot;
    states = next;
    return states != 0;
  });
  return ok && (states & (kLastEnd | kFinalDot)) != 0;
}

}  // namespace

bool IsEmail(std::string_view text) {
  // Neither form of domain holds an "@", so only the last one can separate.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  bool local_ok;
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    local_ok = IsQuotedContent(local.substr(1, local.size() - 2));
  } else {
    local_ok = IsDotAtoms(local);
  }
  return local_ok && IsDomain(domain);
}

}  // namespace validate
