// The access log's path quoting.
//
// The quoted text is valid UTF-8, starts and ends with a double quote, holds
// no raw control byte, and unquoting it by its own escape rules gives back
// the path byte for byte. The whole access line stays one line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/access_log.hpp"

namespace {

// Accepts both letter cases. The -1 for any other character must be tested before the value is
// shifted into a number.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does no range check of its own, so the caller must keep cp at or below 0x10FFFF. For cp 0xE9 the
// two-byte branch gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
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

// The inverse of the quoting: \xNN is one byte, \uNNNN and \UNNNNNNNN one
// character in UTF-8; nullopt on anything malformed.
std::optional<std::string> Unquote(std::string_view q) {
  // The size test comes first because a lone quote is both front and back, and size() - 2 would
  // then wrap around.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;  // never unescaped inside
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    // Steps onto the character after the backslash; a backslash that ends the text has none and is
    // malformed.
    if (++i == q.size()) return std::nullopt;
    std::size_t digits = 0;
    switch (q[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (digits == 0) continue;
    const char kind = q[i];
    // i is still on the escape letter, so this counts the characters after it: "\x4" at the end
    // leaves 1, fewer than the 2 needed.
    if (q.size() - i - 1 < digits) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      const int h = Hex(q[i + k]);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    // Stops on the last digit; the loop's own ++i then moves past it.
    i += digits;
    if (kind == 'x') {
      // A raw byte, not a code point: "\xff" must give the single byte FF, where AppendUtf8 would
      // give C3 BF.
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF && kind == 'U')) return std::nullopt;
      AppendUtf8(out, v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string quoted = http::internal::QuotePath(path);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  FUZZ_CHECK(fuzz::IsValidUtf8(quoted));
  // The unsigned type matters: as a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fail the check.
  for (unsigned char c : quoted) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  const std::optional<std::string> back = Unquote(quoted);
  // An empty optional differs from every string, so a failed unquoting is caught even when the
  // path is empty.
  if (back != std::string(path)) {
    std::fprintf(stderr, "quoted as %s, which unquotes %s\n", quoted.c_str(), back ? "differently" : "to nothing");
    FUZZ_CHECK(back == std::string(path));
  }

  http::internal::AccessEntry e{};
  e.end = std::chrono::system_clock::time_point{} + std::chrono::seconds{1'700'000'000};
  // Even values from 100 to 610; the size test keeps data[0] from being read on empty input.
  e.status = size > 0 ? 100 + data[0] * 2 : 200;
  e.latency = std::chrono::nanoseconds{static_cast<std::int64_t>(size) * 1'234'567};
  e.client_ip = "127.0.0.1";
  e.method = "GET";
  e.path = std::string(path);
  const std::string line = http::internal::FormatAccessLine(e, (size & 1) != 0);
  FUZZ_CHECK(line.ends_with(quoted + "\n"));
  // The check above proved a final newline, so finding the first one there means no field broke
  // the line.
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  return 0;
}
