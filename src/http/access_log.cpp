#include "http/access_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "log/log.hpp"

namespace http::internal {
namespace {

using std::chrono::nanoseconds;

// A line is built on the stack; only a very long path or error moves it to the heap.
using LineBuffer = fmt::basic_memory_buffer<char, 512>;
// A duration text is at most "-2562047h47m16.854775808s".
using ShortBuffer = fmt::basic_memory_buffer<char, 32>;

template <class Buffer>
void Append(Buffer& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}

template <class Buffer>
void AppendBlanks(Buffer& out, std::size_t n) {
  for (; n > 0; --n) out.push_back(' ');
}

// `value` / 10^digits with its fraction, trailing zeros and a bare point
// dropped: 1500 with 3 digits is "1.5", 2000 with 3 digits is "2".
template <class Buffer>
void AppendFixed(Buffer& out, std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  fmt::format_to(std::back_inserter(out), "{}", value / scale);
  std::uint64_t frac = value % scale;
  if (frac == 0) return;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  fmt::format_to(std::back_inserter(out), ".{:0{}}", frac, digits);
}

template <class Buffer>
void AppendDuration(Buffer& out, nanoseconds d) {
  if (d.count() == 0) return Append(out, "0s");
  if (d.count() < 0) out.push_back('-');
  // Magnitude as unsigned, so the most negative count does not overflow.
  std::uint64_t u = d.count() < 0 ? ~static_cast<std::uint64_t>(d.count()) + 1
                                  : static_cast<std::uint64_t>(d.count());
  if (u < 1'000) {
    fmt::format_to(std::back_inserter(out), "{}ns", u);
    return;
  }
  if (u < 1'000'000) {
    AppendFixed(out, u, 3);
    return Append(out, "\u00b5s");
  }
  if (u < 1'000'000'000) {
    AppendFixed(out, u, 6);
    return Append(out, "ms");
  }
  std::uint64_t secs = u / 1'000'000'000;
  std::uint64_t hours = secs / 3600;
  std::uint64_t minutes = secs / 60 % 60;
  if (hours > 0) fmt::format_to(std::back_inserter(out), "{}h", hours);
  if (hours > 0 || minutes > 0) fmt::format_to(std::back_inserter(out), "{}m", minutes);
  AppendFixed(out, secs % 60 * 1'000'000'000 + u % 1'000'000'000, 9);
  out.push_back('s');
}

// Characters that do not print, as closed ranges in ascending order: C1
// controls, spaces other than the ASCII blank, format characters, line and
// paragraph separators, surrogates, private use, noncharacters and the
// large unassigned stretches of the supplementary planes. C0 controls and
// DEL are escaped before this table is consulted.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0378, 0x0379}, {0x0380, 0x0383}, {0x038B, 0x038B},
    {0x038D, 0x038D}, {0x03A2, 0x03A2}, {0x0530, 0x0530}, {0x0557, 0x0558}, {0x058B, 0x058C},
    {0x0590, 0x0590}, {0x05C8, 0x05CF}, {0x05EB, 0x05EE}, {0x05F5, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070E, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680},
    {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},
    {0x2072, 0x2073}, {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF},
    {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF},
    {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

constexpr bool Ascending() {
  for (std::size_t i = 1; i < std::size(kNonPrintable); ++i) {
    if (kNonPrintable[i].first <= kNonPrintable[i - 1].last) return false;
  }
  return true;
}
static_assert(Ascending(), "the binary search needs ordered, disjoint ranges");

bool Printable(char32_t c) {
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return c > it->last;
}

// Decodes one UTF-8 character at the front of `s`: its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t DecodeUtf8(std::string_view s, char32_t& out) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

std::size_t Columns(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Padding counts characters, not bytes: "1.5µs" takes five columns.
void AppendPadLeft(LineBuffer& out, std::string_view s, std::size_t width) {
  std::size_t cols = Columns(s);
  if (cols < width) AppendBlanks(out, width - cols);
  Append(out, s);
}

void AppendPadRight(LineBuffer& out, std::string_view s, std::size_t width) {
  Append(out, s);
  std::size_t cols = Columns(s);
  if (cols < width) AppendBlanks(out, width - cols);
}

// The escapes of a quoted path, without the quotes. Runs of bytes that
// print as they are go out in one append.
template <class Buffer>
void AppendEscaped(Buffer& out, std::string_view path) {
  std::size_t plain = 0;  // start of the run not yet written
  std::size_t i = 0;
  // Writes the run before the character at i, then its escape, and skips the character.
  auto escape = [&](std::size_t len, std::string_view text) {
    out.append(path.data() + plain, path.data() + i);
    Append(out, text);
    i += len;
    plain = i;
  };
  char hex[16];
  auto hex_escape = [&](std::size_t len, const char* prefix, int digits, std::uint32_t value) {
    auto end = fmt::format_to(hex, "{}{:0{}x}", prefix, value, digits);
    escape(len, std::string_view(hex, static_cast<std::size_t>(end - hex)));
  };
  while (i < path.size()) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(path.substr(i), cp);
    if (len == 0) {
      hex_escape(1, "\\x", 2, static_cast<unsigned char>(path[i]));
    } else if (cp < 0x80) {
      switch (cp) {
        case '"': escape(1, "\\\""); break;
        case '\\': escape(1, "\\\\"); break;
        case '\a': escape(1, "\\a"); break;
        case '\b': escape(1, "\\b"); break;
        case '\f': escape(1, "\\f"); break;
        case '\n': escape(1, "\\n"); break;
        case '\r': escape(1, "\\r"); break;
        case '\t': escape(1, "\\t"); break;
        case '\v': escape(1, "\\v"); break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            hex_escape(1, "\\x", 2, static_cast<std::uint32_t>(cp));
          } else {
            ++i;
          }
      }
    } else if (Printable(cp)) {
      i += len;
    } else if (cp < 0x10000) {
      hex_escape(len, "\\u", 4, static_cast<std::uint32_t>(cp));
    } else {
      hex_escape(len, "\\U", 8, static_cast<std::uint32_t>(cp));
    }
  }
  out.append(path.data() + plain, path.data() + i);
}

// The end time as "YYYY/MM/DD - HH:MM:SS". Every line of one second has
// the same stamp, so each thread formats it once a second.
void AppendStamp(LineBuffer& out, std::chrono::system_clock::time_point t) {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  const std::time_t second = std::chrono::system_clock::to_time_t(t);
  if (cached.empty() || second != cached_second) {
    cached = logging::Stamp(t, true);
    cached_second = second;
  }
  Append(out, cached);
}

constexpr std::string_view kReset = "\x1b[0m";

std::string_view StatusColor(int status) {
  if (status >= 200 && status <= 299) return "\x1b[97;42m";
  if (status >= 300 && status <= 399) return "\x1b[90;47m";
  if (status >= 400 && status <= 499) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view MethodColor(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

}  // namespace

std::string FormatDuration(nanoseconds d) {
  ShortBuffer out;
  AppendDuration(out, d);
  return fmt::to_string(out);
}

std::string QuotePath(std::string_view path) {
  LineBuffer out;
  out.push_back('"');
  AppendEscaped(out, path);
  out.push_back('"');
  return fmt::to_string(out);
}

namespace {

// What one line is made of; the texts are the request's own, not copies.
struct AccessLine {
  std::chrono::system_clock::time_point end;
  int status;
  nanoseconds latency;
  std::string_view client_ip;
  std::string_view method;
  std::string_view path;   // decoded path
  std::string_view query;  // raw query, written after "?" when not empty
  const std::vector<std::string>& errors;
};

void AppendAccessLine(LineBuffer& line, const AccessLine& e, bool color) {
  nanoseconds latency = e.latency;
  if (latency > std::chrono::seconds(60)) latency -= latency % std::chrono::seconds(1);

  Append(line, "[mirabend] ");
  AppendStamp(line, e.end);
  Append(line, " |");
  if (color) Append(line, StatusColor(e.status));
  fmt::format_to(std::back_inserter(line), " {:>3} ", e.status);
  if (color) Append(line, kReset);
  Append(line, "| ");
  ShortBuffer duration;
  AppendDuration(duration, latency);
  AppendPadLeft(line, std::string_view(duration.data(), duration.size()), 13);
  Append(line, " | ");
  AppendPadLeft(line, e.client_ip, 15);
  Append(line, " |");
  if (color) Append(line, MethodColor(e.method));
  line.push_back(' ');
  AppendPadRight(line, e.method, 7);
  line.push_back(' ');
  if (color) Append(line, kReset);
  Append(line, " \"");
  AppendEscaped(line, e.path);
  if (!e.query.empty()) {
    line.push_back('?');
    AppendEscaped(line, e.query);
  }
  Append(line, "\"\n");
  for (std::size_t i = 0; i < e.errors.size(); ++i) {
    fmt::format_to(std::back_inserter(line), "Error #{:02}: {}\n", i + 1, e.errors[i]);
  }
}

}  // namespace

std::string FormatAccessLine(const AccessEntry& e, bool color) {
  LineBuffer line;
  AppendAccessLine(line, {e.end, e.status, e.latency, e.client_ip, e.method, e.path, {}, e.errors}, color);
  return fmt::to_string(line);
}

bool AccessLogColor() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

Handler RequestLogger() {
  // Standard output is what it was at start-up for the life of the process,
  // so whether it is a terminal is asked once, not once per request.
  return [color = AccessLogColor()](Context& c) {
    auto start = std::chrono::steady_clock::now();

    c.Next();

    // The request a context holds never changes, so its path and query are
    // read here rather than copied before the chain.
    auto latency = std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - start);
    LineBuffer line;
    AppendAccessLine(line,
                     {std::chrono::system_clock::now(), c.StatusCode(), latency, c.Req().client_ip, c.Method(),
                      c.Path(), c.Req().raw_query, c.Errors()},
                     color);
    const int status = c.StatusCode();
    logging::WriteStdout(std::string_view(line.data(), line.size()),
                         status >= 500 && status <= 599 ? logging::Level::kError : logging::Level::kInfo);
  };
}

}  // namespace http::internal
