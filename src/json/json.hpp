// JSON writer and reader.
//
// Writer: compact output with the escaping rules every body of the API uses
// (\u003c \u003e \u0026, \u2028 \u2029, invalid UTF-8 as \ufffd, ...).
// Objects keep the order in which members were added, which is the field
// order of a record; SortedObject gives the ascending byte order of names
// that every envelope uses.
//
// Reader: reads only the first JSON value of a text, with an explicit stack
// (no recursion) and in linear time, and returns its top-level members. Its
// error texts are the messages clients see for a bad request body.
//
// UTF-8: one decoder and encoder for the writer, the reader and the
// validator, so that all of them take the same bytes for valid.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

// ---- writer ----

class Value;
using Member = std::pair<std::string, Value>;

class Value {
 public:
  struct Null {};
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() : v_(Null{}) {}
  Value(std::nullptr_t) : v_(Null{}) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::uint64_t u) : v_(u) {}
  // Every other integer type (unsigned, long long, size_t where distinct...),
  // so callers never meet an ambiguous conversion.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) {
    if constexpr (std::signed_integral<T>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  const auto& variant() const { return v_; }

 private:
  std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

// An object whose members are written in ascending byte order of their names.
Value SortedObject(std::vector<Member> members);
// The error envelope {"error": message} and the message envelope.
Value ErrorEnvelope(std::string_view message);
Value MessageEnvelope(std::string_view message);

// Appends the compact serialisation of `v` to `out`. Integers are plain
// decimal; a double is its shortest round-trip form (fixed notation from
// 1e-6 up to 1e21, otherwise an exponent like 1e+21 or 1e-7); a NaN or an
// infinity, which JSON cannot hold, is written as null.
void Write(std::string& out, const Value& v);
std::string Serialize(const Value& v);
// Appends `s` as a quoted JSON string with the escaping rules.
void WriteString(std::string& out, std::string_view s);
// The most bytes a text of `size` bytes takes as a JSON string: every byte
// escaped to six (\u00XX or \ufffd), and the two quotes.
constexpr std::size_t MaxStringBytes(std::size_t size) { return 6 * size + 2; }
// Writes what WriteString appends at `p`, which has room for
// MaxStringBytes(s.size()) bytes; returns the end of what it wrote.
char* PutString(char* p, std::string_view s);

// ---- reader ----

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind k);

// One member of the top-level object. Nested objects and arrays are checked
// for syntax and skipped; only their kind is kept.
struct Field {
  std::string name;    // decoded member name
  Kind kind = Kind::kNull;
  std::string text;    // decoded string value, or the literal text of a number
  double number = 0;   // a number's value as a double; +-infinity beyond its range
  bool boolean = false;
};

struct Document {
  Kind kind = Kind::kNull;    // the kind of the first value
  std::vector<Field> fields;  // members in order of appearance, duplicates kept
  std::size_t end = 0;        // offset just past the first value
};

// Reads the first JSON value of `text`; what follows it is not examined. A
// top-level number ends at the first byte that cannot continue it, so
// "123abc" reads as 123 with `end` 3. String escapes are decoded (a lone
// surrogate becomes U+FFFD) and every byte that is not valid UTF-8 becomes
// U+FFFD. Whitespace is blank, tab, CR and LF.
//
// Errors: "EOF" (nothing but whitespace), "unexpected EOF" (the value is cut
// short), or "invalid character C <where>", <where> being one of: "looking
// for beginning of value", "looking for beginning of object key string",
// "after object key", "after object key:value pair", "after array element",
// "in string literal", "in string escape code", "in \u hexadecimal
// character escape", "in numeric literal", "after decimal point in numeric
// literal", "in exponent of numeric literal", "in literal true (expecting
// 'r')" (likewise false and null with the letter expected).
//
// C is the offending character in single quotes: printable ASCII as it is,
// except the single quote as '\''; \a \b \t \n \v \f \r for those controls;
// other ASCII controls and bytes that are not valid UTF-8 as '\x01'; a
// printable non-ASCII character as itself; a non-printable one (C1 controls,
// non-ASCII spaces, format characters, private use, noncharacters) as
// '\u00a0' or '\U000f0000'.
std::expected<Document, std::string> ReadFirst(std::string_view text);

// A text field of a request record: its Go-style name for matching members
// and messages, and where the value goes.
struct TextField {
  std::string_view name;  // field name, e.g. "Username"
  std::string_view key;   // JSON member name, e.g. "username"
  std::string* target;
};

// Fills text fields of the record `record` (e.g. "RegisterRequest") from the
// first JSON value of `body`: exact member name first, then ignoring case
// (ASCII letters, with U+017F matching "s" and U+212A matching "k");
// unknown members ignored; the last duplicate wins; null leaves a field as
// it is; a top-level null is an empty object. A member of the wrong type, or
// a top-level value that is not an object, gives the type-mismatch message
// "json: cannot unmarshal <kind> into value of type <record>" for the top
// level, "json: cannot unmarshal <kind> into field <record>.<key> of type
// string" for the first offending member; later members still bind. A
// syntax error anywhere in the first value wins over a type mismatch.
std::expected<void, std::string> BindText(std::string_view body, std::string_view record,
                                          std::span<const TextField> fields);

// ---- UTF-8 ----

namespace utf8 {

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

}  // namespace utf8

}  // namespace json
