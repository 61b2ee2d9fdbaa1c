// Times: the database form, its reading rules, the RFC 3339 form of JSON and
// the store-log form.
#include "models/models.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

namespace models {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// A proleptic Gregorian date with a 64-bit year: INTEGER times reach far
// beyond the years std::chrono::year can hold.
struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 to the civil date, by the era-of-400-years method.
CivilDate CivilFromDays(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t doe = days - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The time of day and date of `t` on its own wall clock.
struct WallClock {
  CivilDate date;
  int hour, minute, second;
  std::int64_t nanos;  // 0..999999999
};

// The wall clock of a count of nanoseconds since the epoch, in whichever
// integer type holds it.
template <class Count>
WallClock WallClockOf(Count count) {
  Count seconds = count / kNanosPerSecond;
  Count nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  Count days = seconds / kSecondsPerDay;
  Count in_day = seconds % kSecondsPerDay;
  if (in_day < 0) {
    in_day += kSecondsPerDay;
    --days;
  }
  const int sod = static_cast<int>(in_day);
  return {CivilFromDays(static_cast<std::int64_t>(days)), sod / 3600, sod / 60 % 60, sod % 60,
          static_cast<std::int64_t>(nanos)};
}

WallClock ToWallClock(const Time& t) {
  const Nanoseconds local = t.instant.time_since_epoch() +
                            Nanoseconds{static_cast<__int128>(t.offset_seconds) * kNanosPerSecond};
  const __int128 count = local.count();
  // Years 1678 to 2261 fit 64 bits, whose divisions are a multiplication
  // each; the 128-bit ones are library calls.
  if (count >= std::numeric_limits<std::int64_t>::min() &&
      count <= std::numeric_limits<std::int64_t>::max()) {
    return WallClockOf(static_cast<std::int64_t>(count));
  }
  return WallClockOf(count);
}

// "00" to "99", two characters each.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Room for every form of every time: a 64-bit year with its sign, the rest
// of the date and the time of day, nine decimals and an offset.
constexpr std::size_t kFormBytes = kMaxRfc3339Bytes;

char* PutTwo(char* p, int value) {
  std::memcpy(p, kDigitPairs + 2 * value, 2);
  return p + 2;
}

// `value` in decimal, at least `width` digits.
char* PutDigits(char* p, std::uint64_t value, int width) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (auto n = end - digits; n < width; ++n) *p++ = '0';
  std::memcpy(p, digits, static_cast<std::size_t>(end - digits));
  return p + (end - digits);
}

char* PutYear(char* p, std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    const int y = static_cast<int>(year);
    return PutTwo(PutTwo(p, y / 100), y % 100);
  }
  if (year < 0) *p++ = '-';
  // The magnitude of the most negative year, too.
  const std::uint64_t magnitude =
      year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
  return PutDigits(p, magnitude, 4);
}

// "." and the first `digits` decimals of the second, trailing zeros removed;
// nothing when those decimals are all zero.
char* PutFraction(char* p, std::int64_t nanos, int digits) {
  for (int i = digits; i < 9; ++i) nanos /= 10;
  if (nanos == 0) return p;
  *p++ = '.';
  if (digits == 9) {
    // The first digit, then four pairs: a division per pair, not per digit.
    const int low = static_cast<int>(nanos % 100'000'000);
    *p = static_cast<char>('0' + nanos / 100'000'000);
    PutTwo(PutTwo(PutTwo(PutTwo(p + 1, low / 1'000'000), low / 10'000 % 100), low / 100 % 100), low % 100);
  } else {
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
  }
  p += digits;
  while (p[-1] == '0') --p;
  return p;
}

char* PutOffset(char* p, int offset_seconds) {
  *p++ = offset_seconds < 0 ? '-' : '+';
  const int magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  p = PutTwo(p, magnitude / 3600);
  *p++ = ':';
  return PutTwo(p, magnitude / 60 % 60);
}

// Date, `separator`, hh:mm:ss and the fraction to `fraction_digits`.
char* PutWall(char* p, const WallClock& w, char separator, int fraction_digits) {
  p = PutYear(p, w.date.year);
  *p++ = '-';
  p = PutTwo(p, w.date.month);
  *p++ = '-';
  p = PutTwo(p, w.date.day);
  *p++ = separator;
  p = PutTwo(p, w.hour);
  *p++ = ':';
  p = PutTwo(p, w.minute);
  *p++ = ':';
  p = PutTwo(p, w.second);
  return PutFraction(p, w.nanos, fraction_digits);
}

std::string FormatWall(const WallClock& w, char separator, int fraction_digits) {
  char buf[kFormBytes];
  return std::string(buf, PutWall(buf, w, separator, fraction_digits));
}

// The RFC 3339 form of the wall clock `w` read `offset_seconds` east of UTC.
char* PutRfc3339(char* p, const WallClock& w, int offset_seconds) {
  p = PutWall(p, w, 'T', 9);
  if (offset_seconds == 0) {
    *p++ = 'Z';
    return p;
  }
  return PutOffset(p, offset_seconds);
}

// A time as a TEXT of the database spells it: its wall clock and offset.
struct TextTime {
  WallClock wall;
  int offset_seconds = 0;
  // Where the seconds and their fraction end in the text; 0 when the text
  // stops before the seconds.
  std::size_t seconds_end = 0;
};

bool IsLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(std::int64_t year, int month) {
  static constexpr std::int8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a civil date, the inverse of CivilFromDays.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

// The value of the `width` decimal digits at `at`, or -1 when one is no
// digit.
int DigitsAt(std::string_view text, std::size_t at, int width) {
  int value = 0;
  for (int i = 0; i < width; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[at + i]) - unsigned{'0'};
    if (digit > 9) return -1;
    value = value * 10 + static_cast<int>(digit);
  }
  return value;
}

// The value of the eight decimal digits at `p`, or -1 when one is no digit,
// read as one word: each step joins neighbouring lanes, the earlier one the
// higher, into lanes twice as wide (digits, pairs, fours, the eight).
int EightDigitsAt(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0;
  constexpr std::uint64_t kZeros = 0x3030303030303030;
  // A byte is a digit when its high half is 3 both as it is and plus 6 ("9"
  // stays below 0x40, ":" does not); a byte plus 6 that carries fails the
  // first test already.
  if ((w & kHighNibbles) != kZeros || ((w + 0x0606060606060606) & kHighNibbles) != kZeros) return -1;
  if constexpr (std::endian::native != std::endian::little) {
    int value = 0;
    for (int i = 0; i < 8; ++i) value = value * 10 + (p[i] - '0');
    return value;
  }
  w -= kZeros;                                                              // byte i: digit i
  w = w * 10 + (w >> 8);                                                    // even bytes: pairs
  w = ((w & 0x00FF00FF00FF00FF) * ((std::uint64_t{100} << 16) + 1)) >> 16;  // even 16-bit lanes: fours
  w = ((w & 0x0000FFFF0000FFFF) * ((std::uint64_t{10'000} << 32) + 1)) >> 32;
  return static_cast<int>(w);
}

// Reads the TEXT forms of a time. Every accepted text is one of
//   date
//   date S hh:mm
//   date S hh:mm:ss[.f]
//   date S hh:mm:ss[.f] ±hh:mm
// with S a space or "T" and f one to nine digits, which is exactly the union
// of the nine reading forms; a text matches at most one of them, so trying
// them in order and reading this grammar give the same time. Every part but
// the fraction has a fixed width, so each sits at a known offset.
std::optional<TextTime> ReadTextTime(std::string_view text) {
  const std::size_t size = text.size();
  if (size < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const int year = DigitsAt(text, 0, 4);
  const int month = DigitsAt(text, 5, 2);
  const int day = DigitsAt(text, 8, 2);
  if (year < 0 || month < 0 || day < 0) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  TextTime t{{{year, month, day}, 0, 0, 0, 0}, 0};
  if (size == 10) return t;

  // S hh:mm
  if ((text[10] != ' ' && text[10] != 'T') || size < 16 || text[13] != ':') return std::nullopt;
  const int hour = DigitsAt(text, 11, 2);
  const int minute = DigitsAt(text, 14, 2);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
  t.wall.hour = hour;
  t.wall.minute = minute;
  if (size == 16) return t;

  // :ss
  if (text[16] != ':' || size < 19) return std::nullopt;
  const int second = DigitsAt(text, 17, 2);
  if (second < 0 || second > 59) return std::nullopt;
  t.wall.second = second;
  std::size_t at = 19;
  if (at < size && text[at] == '.') {
    ++at;
    std::int64_t nanos = 0;
    int digits = 0;
    // Eight digits at once where the text has them, as the system's own
    // times do; the loop reads the rest.
    if (size - at >= 8) {
      if (const int eight = EightDigitsAt(text.data() + at); eight >= 0) {
        nanos = eight;
        digits = 8;
        at += 8;
      }
    }
    for (; digits < 9 && at < size; ++digits, ++at) {
      const unsigned digit = static_cast<unsigned char>(text[at]) - unsigned{'0'};
      if (digit > 9) break;
      nanos = nanos * 10 + digit;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nanos *= 10;
    t.wall.nanos = nanos;
  }
  t.seconds_end = at;
  if (at == size) return t;

  // ±hh:mm, and nothing after it
  if ((text[at] != '+' && text[at] != '-') || size - at != 6 || text[at + 3] != ':') return std::nullopt;
  const int offset_hours = DigitsAt(text, at + 1, 2);
  const int offset_minutes = DigitsAt(text, at + 4, 2);
  if (offset_hours < 0 || offset_hours > 23 || offset_minutes < 0 || offset_minutes > 59) {
    return std::nullopt;
  }
  const int sign = text[at] == '-' ? -1 : 1;
  t.offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
  return t;
}

}  // namespace

Time Time::Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  Time t;
  t.instant = now;
  if (localtime_r(&seconds, &local) != nullptr) t.offset_seconds = static_cast<int>(local.tm_gmtoff);
  return t;
}

std::string FormatDbTime(const Time& t) {
  char buf[kFormBytes];
  char* p = PutWall(buf, ToWallClock(t), ' ', 9);
  return std::string(buf, PutOffset(p, t.offset_seconds));
}

Time ParseDbTime(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const std::optional<TextTime> read = ReadTextTime(text);
  if (!read) return Time{};
  // The text is the wall clock in its offset; the instant lies that far from
  // the same wall clock read as UTC.
  const WallClock& w = read->wall;
  const std::int64_t seconds = DaysFromCivil(w.date.year, w.date.month, w.date.day) * kSecondsPerDay +
                               w.hour * 3600 + w.minute * 60 + w.second - read->offset_seconds;
  return Time{Instant{Nanoseconds{static_cast<__int128>(seconds) * kNanosPerSecond + w.nanos}},
              read->offset_seconds};
}

Time TimeFromUnix(std::int64_t value) {
  constexpr std::int64_t kSecondsLimit = 1'000'000'000'000;
  Time t;
  if (value >= -kSecondsLimit && value <= kSecondsLimit) {
    t.instant = Instant{std::chrono::seconds{value}};
  } else {
    t.instant = Instant{std::chrono::milliseconds{value}};
  }
  return t;
}

char* PutRfc3339(char* p, const Time& t) { return PutRfc3339(p, ToWallClock(t), t.offset_seconds); }

char* PutDbTimeAsRfc3339(char* p, std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  // The text's own wall clock and offset are what the time shows, so it
  // goes out without becoming an instant first.
  const std::optional<TextTime> read = ReadTextTime(text);
  if (!read) return PutRfc3339(p, Time{});
  // To the second, and with no trailing zero in a fraction (as the system
  // writes them), the text's digits are those of the RFC 3339 form: only the
  // separator and a zero offset differ.
  const std::size_t end = read->seconds_end;
  constexpr std::size_t kSecondsEnd = 19;  // "YYYY-MM-DD hh:mm:ss"
  if (end == kSecondsEnd || (end > kSecondsEnd && text[end - 1] != '0')) {
    std::memcpy(p, text.data(), end);
    p[10] = 'T';
    p += end;
    if (read->offset_seconds == 0) {
      *p++ = 'Z';
      return p;
    }
    std::memcpy(p, text.data() + end, text.size() - end);
    return p + (text.size() - end);
  }
  return PutRfc3339(p, read->wall, read->offset_seconds);
}

std::string FormatRfc3339(const Time& t) {
  char buf[kMaxRfc3339Bytes];
  return std::string(buf, PutRfc3339(buf, t));
}

std::string FormatLogTime(const Time& t) {
  if (t.IsZero()) return "0000-00-00 00:00:00";
  return FormatWall(ToWallClock(t), ' ', 3);
}

}  // namespace models
