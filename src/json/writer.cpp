#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "json/utf8.hpp"

namespace json {

namespace {

template <typename Int>
void WriteInteger(std::string& out, Int i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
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
    out.append(buf, r.ptr);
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

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

// ASCII bytes written as they are; the rest of ASCII is escaped.
bool IsPlainAscii(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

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
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(s.substr(run, i - run)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (IsPlainAscii(c)) {
        ++i;
        continue;
      }
      flush();
      AppendEscape(out, c);  // "<", ">" and "&" too, as \u003c, \u003e and \u0026
      run = ++i;
      continue;
    }
    const utf8::Unit unit = utf8::Decode(s.substr(i));
    if (!unit.valid) {
      flush();
      out += "\\ufffd";
      run = ++i;
    } else if (unit.code_point == 0x2028 || unit.code_point == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      flush();
      out += unit.code_point == 0x2028 ? "\\u2028" : "\\u2029";
      i += unit.width;
      run = i;
    } else {
      i += unit.width;
    }
  }
  flush();
  out.push_back('"');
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
