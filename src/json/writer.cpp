#include "json/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <type_traits>

namespace json {

namespace {

template <typename Int>
void WriteInteger(std::string& out, Int i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void WriteDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[400];  // fixed notation below 1e21 needs at most ~330 characters
  const double magnitude = std::fabs(d);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, r.ptr);
  // The exponent loses its padding zero: 1e-07 becomes 1e-7.
  const auto e = text.find('e');
  out.append(text.substr(0, e + 2));
  std::string_view digits = text.substr(e + 2);
  if (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  out.append(digits);
}

// What a byte asks of the string writer.
enum ByteClass : std::uint8_t {
  kPlain,      // written as it is
  kEscaped,    // ASCII written as an escape
  kMultiByte,  // may start a UTF-8 sequence, which decides
};

// The escape of each ASCII byte that has one; empty for the plain ones.
// "<", ">" and "&" take the common \u00XX form like the controls.
struct AsciiEscapes {
  char text[128][7];  // NUL-terminated
  std::uint8_t size[128];
};

constexpr AsciiEscapes MakeAsciiEscapes() {
  AsciiEscapes e{};
  constexpr char kHex[] = "0123456789abcdef";
  auto set = [&e](unsigned char c, const char* text) {
    std::uint8_t n = 0;
    while (text[n] != '\0') {
      e.text[c][n] = text[n];
      ++n;
    }
    e.size[c] = n;
  };
  for (unsigned c = 0; c < 128; ++c) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      const char text[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], '\0'};
      set(static_cast<unsigned char>(c), text);
    }
  }
  set('"', "\\\"");
  set('\\', "\\\\");
  set('\b', "\\b");
  set('\f', "\\f");
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  return e;
}

constexpr AsciiEscapes kAsciiEscapes = MakeAsciiEscapes();

constexpr std::array<ByteClass, 256> MakeByteClasses() {
  std::array<ByteClass, 256> classes{};
  for (unsigned c = 0; c < 256; ++c) {
    classes[c] = c >= 0x80 ? kMultiByte : kAsciiEscapes.size[c] != 0 ? kEscaped : kPlain;
  }
  return classes;
}

constexpr std::array<ByteClass, 256> kByteClasses = MakeByteClasses();

// Whether the eight bytes at `p` are all plain, tested at once: none at or
// above 0x80, none below 0x20, none of " & < > \. Each test finds a byte
// that is zero after a transformation; the zero-byte test has no false
// positives.
bool EightPlain(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  auto any_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHigh;
  const std::uint64_t quote_or_amp = any_zero((w | 0x04 * kOnes) ^ 0x26 * kOnes);  // 0x22, 0x26
  const std::uint64_t angle = any_zero((w | 0x02 * kOnes) ^ 0x3E * kOnes);         // 0x3C, 0x3E
  const std::uint64_t backslash = any_zero(w ^ 0x5C * kOnes);
  return ((w & kHigh) | below_space | quote_or_amp | angle | backslash) == 0;
}

// Writes `s` quoted and escaped to `sink`: runs of plain bytes and valid
// multi-byte sequences go out whole, each escape on its own.
template <class Sink>
void Escape(std::string_view s, Sink& sink) {
  sink.Put("\"", 1);
  const char* const end = s.data() + s.size();
  const char* run = s.data();  // start of the bytes not yet written
  const char* p = run;
  while (true) {
    while (end - p >= 8 && EightPlain(p)) p += 8;
    while (p < end && kByteClasses[static_cast<unsigned char>(*p)] == kPlain) ++p;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    const ByteClass k = kByteClasses[c];
    std::string_view escape;
    std::size_t width = 1;
    if (k == kEscaped) {
      escape = {kAsciiEscapes.text[c], kAsciiEscapes.size[c]};
    } else {
      const utf8::Unit unit = utf8::Decode(std::string_view(p, static_cast<std::size_t>(end - p)));
      if (!unit.valid) {
        escape = "\\ufffd";
      } else if (unit.code_point == 0x2028 || unit.code_point == 0x2029) {
        // Line and paragraph separators end a line in JavaScript source.
        escape = unit.code_point == 0x2028 ? "\\u2028" : "\\u2029";
        width = unit.width;
      } else {
        p += unit.width;
        continue;
      }
    }
    sink.Put(run, static_cast<std::size_t>(p - run));
    sink.Put(escape.data(), escape.size());
    p += width;
    run = p;
  }
  sink.Put(run, static_cast<std::size_t>(p - run));
  sink.Put("\"", 1);
}

struct StringSink {
  std::string& out;
  void Put(const char* bytes, std::size_t n) { out.append(bytes, n); }
};

// Writes into room the caller made.
struct PointerSink {
  char* p;
  void Put(const char* bytes, std::size_t n) {
    if (n == 0) return;  // an empty text may have no bytes to point at
    std::memcpy(p, bytes, n);
    p += n;
  }
};

}  // namespace

Value SortedObject(std::vector<Member> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  return Value(std::move(members));
}

Value ErrorEnvelope(std::string_view message) {
  return SortedObject({{"error", Value(message)}});
}

Value MessageEnvelope(std::string_view message) {
  return SortedObject({{"message", Value(message)}});
}

void WriteString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  StringSink sink{out};
  Escape(s, sink);
}

char* PutString(char* p, std::string_view s) {
  PointerSink sink{p};
  Escape(s, sink);
  return sink.p;
}

void Write(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          WriteInteger(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          WriteDouble(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          WriteString(out, x);
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          out.push_back('[');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out.push_back(',');
            Write(out, x[i]);
          }
          out.push_back(']');
        } else {
          static_assert(std::is_same_v<T, Value::Object>);
          out.push_back('{');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out.push_back(',');
            WriteString(out, x[i].first);
            out.push_back(':');
            Write(out, x[i].second);
          }
          out.push_back('}');
        }
      },
      v.variant());
}

std::string Serialize(const Value& v) {
  std::string out;
  Write(out, v);
  return out;
}

}  // namespace json
