// The file responder's Range and HTTP-date parsers and the conditional checks.
//
// Range: every range lies inside the file and is not empty, together they
// do not exceed it, blanks around items change nothing, and a unit other
// than "bytes=" exactly is refused. HTTP-date: a parsed date formats to an
// IMF-fixdate that reads back to the same second, as do its RFC 850 and
// asctime spellings; any formatted second reads back to itself.
//
// Input: 8 bytes of file size (or of a second count), 1 byte of flags, then
// NUL-separated texts: the Range value, the date, If-Match, If-None-Match.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http/file_responder.hpp"

namespace {

using http::internal::ByteRange;
using http::internal::ParseRange;

constexpr std::int64_t kYearOne = -62135596800;      // 0001-01-01T00:00:00Z
constexpr std::int64_t kYearTenThousand = 253402300800;  // 10000-01-01T00:00:00Z

void CheckRange(std::string_view value, std::uint64_t size) {
  auto ranges = ParseRange(value, size);
  if (!ranges) return;
  std::uint64_t total = 0;
  for (const ByteRange& r : *ranges) {
    FUZZ_CHECK(r.length > 0);
    FUZZ_CHECK(r.first < size && r.length <= size - r.first);
    total += r.length;
    FUZZ_CHECK(total <= size);
  }
  if (size == 0) FUZZ_CHECK(ranges->empty());
}

// Blanks around each item.
std::string Respaced(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ',') {
      out += " \t,\t ";
    } else {
      out += c;
    }
  }
  return out;
}

void CheckRangeStable(std::string_view value, std::uint64_t size) {
  auto a = ParseRange(value, size);
  // The unit is matched exactly: "Bytes=" names another unit.
  if (!value.starts_with("bytes=")) FUZZ_CHECK(!a && a.error() == http::internal::RangeError::kInvalid);
  auto b = ParseRange(Respaced(value), size);
  FUZZ_CHECK(a.has_value() == b.has_value());
  if (a) {
    FUZZ_CHECK(*a == *b);
  } else {
    FUZZ_CHECK(a.error() == b.error());
  }
}

// "Sun, 06 Nov 1994 08:49:37 GMT" into the two older forms.
std::vector<std::string> OtherForms(const std::string& imf) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
  const std::string_view day_name = std::string_view(imf).substr(0, 3);
  std::string_view long_name;
  for (std::size_t i = 0; i < 7; ++i) {
    if (kDays[i] == day_name) long_name = kLong[i];
  }
  const std::string day = imf.substr(5, 2), month = imf.substr(8, 3), year = imf.substr(12, 4),
                    time = imf.substr(17, 8);
  std::vector<std::string> out;
  const int year_number = std::stoi(year);
  if (year_number >= 1969 && year_number <= 2068) {
    out.push_back(std::string(long_name) + ", " + day + "-" + month + "-" + year.substr(2) + " " + time + " GMT");
  }
  const std::string padded = day[0] == '0' ? " " + day.substr(1) : day;
  out.push_back(std::string(day_name) + " " + month + " " + padded + " " + time + " " + year);
  return out;
}

void CheckDate(std::string_view text) {
  const auto seconds = http::internal::ParseHttpDate(text);
  if (!seconds) return;
  // Year 0000 has no IMF-fixdate; second 60 reads as the next minute.
  if (*seconds < kYearOne || *seconds >= kYearTenThousand) return;
  const auto formatted = http::internal::FormatHttpDate(*seconds);
  FUZZ_CHECK(formatted.has_value());
  FUZZ_CHECK(http::internal::ParseHttpDate(*formatted) == seconds);
}

void CheckFormat(std::int64_t seconds) {
  const auto formatted = http::internal::FormatHttpDate(seconds);
  FUZZ_CHECK(formatted.has_value() == (seconds >= kYearOne && seconds < kYearTenThousand));
  if (!formatted) return;
  FUZZ_CHECK(formatted->size() == 29);
  FUZZ_CHECK(http::internal::ParseHttpDate(*formatted) == seconds);
  for (const std::string& other : OtherForms(*formatted)) {
    if (http::internal::ParseHttpDate(other) != seconds) {
      std::fprintf(stderr, "%s reads differently from %s\n", other.c_str(), formatted->c_str());
      FUZZ_CHECK(http::internal::ParseHttpDate(other) == seconds);
    }
  }
}

void CheckConditions(std::string_view if_match, std::string_view if_none_match, std::string_view date,
                     std::uint8_t flags, std::int64_t mtime_seconds) {
  using http::internal::Precondition;
  const std::optional<std::int64_t> mtime =
      (flags & 2) ? std::optional<std::int64_t>(mtime_seconds) : std::nullopt;
  const bool safe = flags & 4;
  http::internal::Conditions c{if_match, (flags & 8) ? date : "", if_none_match, (flags & 16) ? date : ""};
  const Precondition p = http::internal::EvaluatePreconditions(c, mtime, safe);
  // Only "*" ever matches an entity-tag list.
  if (!if_match.empty() && if_match.find('*') == std::string_view::npos) {
    FUZZ_CHECK(p == Precondition::kPreconditionFailed);
  }
  if (p == Precondition::kNotModified) FUZZ_CHECK(safe);
  const bool holds = http::internal::IfRangeHolds(date, mtime);
  if (holds) FUZZ_CHECK(mtime && http::internal::ParseHttpDate(date) == mtime);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes bytes(data, size);
  const std::uint64_t number = bytes.Integer(8);
  const std::uint8_t flags = bytes.Byte();
  const std::string_view range = bytes.Until('\0');
  const std::string_view date = bytes.Until('\0');
  const std::string_view if_match = bytes.Until('\0');
  const std::string_view if_none_match = bytes.Rest();

  // Small files most of the time, so that ranges overlap them.
  const std::uint64_t file_size = (flags & 1) ? number : number % 4096;
  CheckRange(range, file_size);
  CheckRangeStable(range, file_size);
  CheckDate(date);
  CheckFormat(static_cast<std::int64_t>(number % (std::uint64_t{1} << 39)) - (std::int64_t{1} << 38));
  CheckConditions(if_match, if_none_match, date, flags, static_cast<std::int64_t>(number >> 24));
  return 0;
}
