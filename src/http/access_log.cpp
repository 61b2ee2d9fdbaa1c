#include "http/access_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "log/log.hpp"

namespace http::internal {
namespace {

using std::chrono::nanoseconds;

// `value` / 10^digits with its fraction, trailing zeros and a bare point
// dropped: Fixed(1500, 3) is "1.5", Fixed(2000, 3) is "2".
std::string Fixed(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string decimals = fmt::format("{:0{}}", frac, digits);
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  return out + "." + decimals;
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
std::string PadLeft(std::string_view s, std::size_t width) {
  std::size_t cols = Columns(s);
  std::string out(cols < width ? width - cols : 0, ' ');
  out += s;
  return out;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t cols = Columns(s);
  if (cols < width) out.append(width - cols, ' ');
  return out;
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
  if (d.count() == 0) return "0s";
  std::string sign = d.count() < 0 ? "-" : "";
  // Magnitude as unsigned, so the most negative count does not overflow.
  std::uint64_t u = d.count() < 0 ? ~static_cast<std::uint64_t>(d.count()) + 1
                                  : static_cast<std::uint64_t>(d.count());
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + Fixed(u, 3) + "\u00b5s";
  if (u < 1'000'000'000) return sign + Fixed(u, 6) + "ms";
  std::uint64_t secs = u / 1'000'000'000;
  std::uint64_t hours = secs / 3600;
  std::uint64_t minutes = secs / 60 % 60;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += Fixed(secs % 60 * 1'000'000'000 + u % 1'000'000'000, 9) + "s";
  return out;
}

std::string QuotePath(std::string_view path) {
  std::string out = "\"";
  out.reserve(path.size() + 2);
  while (!path.empty()) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(path, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(path.front()));
      path.remove_prefix(1);
      continue;
    }
    if (cp < 0x80) {
      switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
          } else {
            out += static_cast<char>(cp);
          }
      }
    } else if (Printable(cp)) {
      out.append(path.substr(0, len));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
    }
    path.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::string FormatAccessLine(const AccessEntry& e, bool color) {
  nanoseconds latency = e.latency;
  if (latency > std::chrono::seconds(60)) latency -= latency % std::chrono::seconds(1);

  std::string line = "[mirabend] ";
  line += logging::Stamp(e.end, true);
  line += " |";
  if (color) line += StatusColor(e.status);
  line += fmt::format(" {:>3} ", e.status);
  if (color) line += kReset;
  line += "| ";
  line += PadLeft(FormatDuration(latency), 13);
  line += " | ";
  line += PadLeft(e.client_ip, 15);
  line += " |";
  if (color) line += MethodColor(e.method);
  line += ' ';
  line += PadRight(e.method, 7);
  line += ' ';
  if (color) line += kReset;
  line += ' ';
  line += QuotePath(e.path);
  line += '\n';
  for (std::size_t i = 0; i < e.errors.size(); ++i) {
    line += fmt::format("Error #{:02}: {}\n", i + 1, e.errors[i]);
  }
  return line;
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
    std::string path(c.Path());
    std::string query = c.Req().raw_query;

    c.Next();

    AccessEntry e;
    e.latency = std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - start);
    e.end = std::chrono::system_clock::now();
    e.status = c.StatusCode();
    e.client_ip = c.Req().client_ip;
    e.method = std::string(c.Method());
    e.path = query.empty() ? std::move(path) : path + "?" + query;
    e.errors = c.Errors();
    logging::WriteStdout(FormatAccessLine(e, color));
  };
}

}  // namespace http::internal
