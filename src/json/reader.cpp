/*
 * Parses the first JSON value in a text and yields its kind, the offset just past it and, when it
 * is an object, its direct members. ReadFirst hands the text to a Scanner, whose Run steps through
 * a state machine that shares one cursor, pos_, and one stack of open containers, open_. Strings,
 * literals and numbers go to the Scan methods, which move the cursor past what they accept. Deeper
 * values are checked for syntax but not stored. The first error ends the scan and comes back as a
 * message, usually quoting the character that caused it.
 */
#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace json {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that would be invisible or misleading inside an error message:
// C1 controls, spaces other than the ASCII blank, format characters,
// private use and noncharacters.
bool IsPrintable(char32_t cp) {
  // QuoteChar deals with ASCII before it calls this, so for its input the test covers the C1
  // controls and the no-break space.
  if (cp <= 0xA0) return false;
  if (cp == 0xAD || cp == 0x061C || cp == 0x06DD || cp == 0x070F || cp == 0x1680 ||
      cp == 0x180E || cp == 0x3000 || cp == 0xFEFF)
    return false;
  if (cp >= 0x0600 && cp <= 0x0605) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, just as for
  // 0xFFFF itself.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xE0000) return false;  // tags, variation selectors, private planes
  return true;
}

// The character at the start of `rest` in single quotes, as documented in
// the header.
std::string QuoteChar(std::string_view rest) {
  // `rest` must not be empty. Callers check for the end of the text before they report a
  // character.
  const auto c = static_cast<unsigned char>(rest[0]);
  if (c < 0x80) {
    switch (c) {
      case '\'': return "'\\''";
      case '\a': return "'\\a'";
      case '\b': return "'\\b'";
      case '\t': return "'\\t'";
      case '\n': return "'\\n'";
      case '\v': return "'\\v'";
      case '\f': return "'\\f'";
      case '\r': return "'\\r'";
      default:
        if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
        return fmt::format("'\\x{:02x}'", c);
    }
  }
  const utf8::Unit unit = utf8::Decode(rest);
  // A malformed sequence shows its first byte alone, so a stray 0xFF reads '\xff'.
  if (!unit.valid) return fmt::format("'\\x{:02x}'", c);
  if (IsPrintable(unit.code_point)) return fmt::format("'{}'", rest.substr(0, unit.width));
  if (unit.code_point <= 0xFFFF) return fmt::format("'\\u{:04x}'", static_cast<std::uint32_t>(unit.code_point));
  return fmt::format("'\\U{:08x}'", static_cast<std::uint32_t>(unit.code_point));
}

// Decimal exponent of the leading significant digit of a number literal,
// saturated; only its sign matters, to tell overflow from underflow.
std::int64_t Magnitude(std::string_view literal) {
  // Expects a literal that ScanNumber accepted, so indexing past the sign or the "e" stays in
  // bounds. For "0.001e5" the two zeros after the point give position -3, and the exponent brings
  // the result to 2.
  std::size_t i = literal[0] == '-' ? 1 : 0;
  std::int64_t position = 0;  // exponent of the first significant digit
  bool found = false;
  std::int64_t int_digits = 0;
  for (; i < literal.size() && IsDigit(literal[i]); ++i) {
    if (!found && literal[i] != '0') found = true;
    if (found) ++int_digits;
  }
  if (found) {
    position = int_digits - 1;
  } else if (i < literal.size() && literal[i] == '.') {
    std::int64_t zeros = 0;
    for (++i; i < literal.size() && literal[i] == '0'; ++i) ++zeros;
    position = -zeros - 1;
  }
  while (i < literal.size() && literal[i] != 'e' && literal[i] != 'E') ++i;
  if (i == literal.size()) return position;
  ++i;
  bool negative = false;
  if (literal[i] == '+' || literal[i] == '-') negative = literal[i++] == '-';
  // Capping after each digit keeps the next exponent * 10 far below the 64-bit limit, however many
  // digits the exponent has.
  constexpr std::int64_t kCap = std::int64_t{1} << 40;
  std::int64_t exponent = 0;
  for (; i < literal.size(); ++i) {
    exponent = std::min(kCap, exponent * 10 + (literal[i] - '0'));
  }
  return position + (negative ? -exponent : exponent);
}

// Converts a literal that ScanNumber accepted. On a range error from_chars leaves `d` untouched,
// so the result is chosen here: "1e400" has magnitude 400 and becomes infinity, while "-1e-400"
// becomes negative zero.
double NumberValue(std::string_view literal) {
  double d = 0;
  const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    d = Magnitude(literal) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (literal[0] == '-') d = -d;
  }
  return d;
}

// A scanner over one text: an explicit stack of open containers instead of
// recursion, every byte looked at a bounded number of times.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::expected<Document, std::string> Run();

 private:
  enum class Open : std::uint8_t { kArray, kObject };
  enum class State {
    kValue,          // a value must begin
    kArrayFirst,     // after "[": a value or "]"
    kObjectFirst,    // after "{": a key or "}"
    kObjectKey,      // after "," in an object: a key
    kAfterKey,       // a ":" must follow
    kAfterValue,     // a value ended: "," or the closing bracket
  };
  using Error = std::unexpected<std::string>;

  bool AtEnd() const { return pos_ >= text_.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(text_[pos_])) ++pos_;
  }
  // `at` must be inside the text, since QuoteChar reads the byte there.
  Error Invalid(std::size_t at, std::string_view where) const {
    return Error(fmt::format("invalid character {} {}", QuoteChar(text_.substr(at)), where));
  }
  static Error UnexpectedEnd() { return Error("unexpected EOF"); }

  // Each starts at the value's first byte and leaves pos_ just past it.
  // `out` receives the decoded string, or nothing when null.
  std::expected<void, std::string> ScanString(std::string* out);
  std::expected<void, std::string> ScanLiteral(std::string_view word);
  std::expected<std::string_view, std::string> ScanNumber();
  std::expected<char32_t, std::string> ScanHex4(std::size_t at);

  // A view, not a copy: the text must outlive the scanner.
  std::string_view text_;
  // Offset of the next unread byte.
  std::size_t pos_ = 0;
  // Innermost container last. A size of 1 means the scan is directly inside the top-level value,
  // which is how Run decides what to store.
  std::vector<Open> open_;
};

// Reads four hex digits at `at` without moving pos_, so ScanString can look ahead at a second
// escape and still leave it unread.
std::expected<char32_t, std::string> Scanner::ScanHex4(std::size_t at) {
  char32_t cp = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (at + k >= text_.size()) return UnexpectedEnd();
    const int v = HexValue(text_[at + k]);
    if (v < 0) return Invalid(at + k, "in \\u hexadecimal character escape");
    cp = cp << 4 | static_cast<char32_t>(v);
  }
  return cp;
}

// Decodes as it goes, so on an error `out` may already hold part of the string. Run then drops the
// whole document.
std::expected<void, std::string> Scanner::ScanString(std::string* out) {
  ++pos_;  // the opening quote
  for (;;) {
    if (AtEnd()) return UnexpectedEnd();
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    // Raw control characters must be escaped in JSON, so a literal newline or tab inside the
    // quotes is an error.
    if (c < 0x20) return Invalid(pos_, "in string literal");
    if (c == '\\') {
      if (pos_ + 1 >= text_.size()) return UnexpectedEnd();
      const char e = text_[pos_ + 1];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return Invalid(pos_ + 1, "in string escape code");
      }
      if (e != 'u') {
        if (out) out->push_back(plain);
        pos_ += 2;
        continue;
      }
      auto cp = ScanHex4(pos_ + 2);
      if (!cp) return std::unexpected(std::move(cp.error()));
      // Six bytes: the backslash, the "u" and four digits.
      pos_ += 6;
      char32_t value = *cp;
      if (value >= 0xD800 && value <= 0xDFFF) {
        // Only a high surrogate directly followed by an escaped low one
        // makes a character; anything else leaves the next escape to the
        // normal path.
        value = utf8::kReplacement;
        if (*cp < 0xDC00 && pos_ + 6 <= text_.size() && text_[pos_] == '\\' &&
            text_[pos_ + 1] == 'u') {
          // An error here is not returned. pos_ still points at the second escape, so the next
          // turn of the loop reads it again and reports the error itself.
          auto low = ScanHex4(pos_ + 2);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            value = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            pos_ += 6;
          }
        }
      }
      if (out) utf8::Append(*out, value);
      continue;
    }
    // Without `out` there is no need to decode: bytes of a multi-byte sequence are all 0x80 or
    // above and cannot be mistaken for a quote or backslash.
    if (c < 0x80 || !out) {
      if (out) out->push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    const utf8::Unit unit = utf8::Decode(text_.substr(pos_));
    if (unit.valid) {
      out->append(text_.substr(pos_, unit.width));
    } else {
      // Malformed UTF-8 is replaced, not refused. The invalid unit has width 1, so the loop still
      // advances.
      utf8::Append(*out, utf8::kReplacement);
    }
    pos_ += unit.width;
  }
}

// Starts at index 1 because Run chose the word by its first byte. "trux" fails with: invalid
// character 'x' in literal true (expecting 'e').
std::expected<void, std::string> Scanner::ScanLiteral(std::string_view word) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ + i >= text_.size()) return UnexpectedEnd();
    if (text_[pos_ + i] != word[i]) {
      return Invalid(pos_ + i, fmt::format("in literal {} (expecting {})", word,
                                           QuoteChar(word.substr(i))));
    }
  }
  pos_ += word.size();
  return {};
}

// Works on a local position and commits pos_ once the whole number is accepted. The result is a
// view into text_.
std::expected<std::string_view, std::string> Scanner::ScanNumber() {
  const std::size_t start = pos_;
  std::size_t p = pos_;
  auto digits = [&] {
    while (p < text_.size() && IsDigit(text_[p])) ++p;
  };
  if (text_[p] == '-') {
    ++p;
    if (p >= text_.size()) return UnexpectedEnd();
    if (!IsDigit(text_[p])) return Invalid(p, "in numeric literal");
  }
  // A leading zero ends the integer part. "012" therefore yields "0", and the "1" is left for Run:
  // an error inside a container, trailing text at the top level.
  if (text_[p] == '0') {
    ++p;
  } else {
    digits();
  }
  if (p < text_.size() && text_[p] == '.') {
    ++p;
    if (p >= text_.size()) return UnexpectedEnd();
    if (!IsDigit(text_[p])) return Invalid(p, "after decimal point in numeric literal");
    digits();
  }
  if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
    ++p;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (p >= text_.size()) return UnexpectedEnd();
    if (!IsDigit(text_[p])) return Invalid(p, "in exponent of numeric literal");
    digits();
  }
  pos_ = p;
  return text_.substr(start, p - start);
}

// Each turn handles one state, and the states that expect a token skip whitespace first. Nesting
// grows open_ rather than the call stack.
std::expected<Document, std::string> Scanner::Run() {
  SkipSpace();
  // Blank text gets its own message, distinct from "unexpected EOF" for a value that is cut short.
  if (AtEnd()) return Error("EOF");
  Document doc;
  State state = State::kValue;
  for (;;) {
    switch (state) {
      case State::kValue: {
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        // Taken before the branches below, because an opening bracket pushes onto open_ and would
        // change the answer. The same holds for `field`, which stays valid through this state
        // since no member is added here.
        const bool top = open_.empty();
        // A value directly inside the top-level object is a member's value.
        Field* field =
            open_.size() == 1 && open_.back() == Open::kObject ? &doc.fields.back() : nullptr;
        const char c = text_[pos_];
        Kind kind;
        // Right for scalars; the two container branches override it.
        state = State::kAfterValue;
        if (c == '{') {
          kind = Kind::kObject;
          open_.push_back(Open::kObject);
          ++pos_;
          state = State::kObjectFirst;
        } else if (c == '[') {
          kind = Kind::kArray;
          open_.push_back(Open::kArray);
          ++pos_;
          state = State::kArrayFirst;
        } else if (c == '"') {
          kind = Kind::kString;
          if (auto r = ScanString(field ? &field->text : nullptr); !r) return Error(r.error());
        } else if (c == 't' || c == 'f') {
          kind = Kind::kBool;
          if (auto r = ScanLiteral(c == 't' ? "true" : "false"); !r) return Error(r.error());
          if (field) field->boolean = c == 't';
        } else if (c == 'n') {
          kind = Kind::kNull;
          if (auto r = ScanLiteral("null"); !r) return Error(r.error());
        } else if (c == '-' || IsDigit(c)) {
          kind = Kind::kNumber;
          auto literal = ScanNumber();
          if (!literal) return Error(literal.error());
          if (field) {
            // Keeps the literal's own spelling beside the converted double, which may have lost
            // digits.
            field->text = *literal;
            field->number = NumberValue(*literal);
          }
        } else {
          return Invalid(pos_, "looking for beginning of value");
        }
        if (top) doc.kind = kind;
        if (field) field->kind = kind;
        break;
      }
      // Separate from kValue so that "[]" is accepted while "[1,]" fails: after a comma the state
      // is kValue, where "]" cannot begin a value.
      case State::kArrayFirst:
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        if (text_[pos_] == ']') {
          ++pos_;
          open_.pop_back();
          state = State::kAfterValue;
        } else {
          state = State::kValue;
        }
        break;
      case State::kObjectFirst:
      case State::kObjectKey: {
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        const char c = text_[pos_];
        if (c == '}' && state == State::kObjectFirst) {
          ++pos_;
          open_.pop_back();
          state = State::kAfterValue;
          break;
        }
        if (c != '"') return Invalid(pos_, "looking for beginning of object key string");
        std::string* name = nullptr;
        // Members are appended in text order and repeated names are kept, so choosing between
        // duplicates is up to the caller.
        if (open_.size() == 1) name = &doc.fields.emplace_back().name;
        if (auto r = ScanString(name); !r) return Error(r.error());
        state = State::kAfterKey;
        break;
      }
      case State::kAfterKey:
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        if (text_[pos_] != ':') return Invalid(pos_, "after object key");
        ++pos_;
        state = State::kValue;
        break;
      case State::kAfterValue: {
        // Returns before skipping whitespace, so `end` falls directly after the value and what
        // follows is not examined. For {"a":1} followed by other text, `end` is 7.
        if (open_.empty()) {
          doc.end = pos_;
          return doc;
        }
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        const char c = text_[pos_];
        const bool in_array = open_.back() == Open::kArray;
        if (c == ',') {
          ++pos_;
          state = in_array ? State::kValue : State::kObjectKey;
        } else if (c == (in_array ? ']' : '}')) {
          ++pos_;
          // The state stays kAfterValue, because the closed container is itself a finished value
          // of its parent.
          open_.pop_back();
        } else {
          return Invalid(pos_, in_array ? "after array element" : "after object key:value pair");
        }
        break;
      }
    }
  }
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

// Succeeds even when more text follows the value. A caller that cares must look past `end`, as
// jwt::Verify does for the token header.
std::expected<Document, std::string> ReadFirst(std::string_view text) {
  return Scanner(text).Run();
}

}  // namespace json
