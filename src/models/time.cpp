// Times: the database form, its reading rules, the RFC 3339 form of JSON and
// the store-log form.
#include "models/models.hpp"

#include <ctime>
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

WallClock ToWallClock(const Time& t) {
  const Nanoseconds local =
      t.instant.time_since_epoch() + Nanoseconds{static_cast<__int128>(t.offset_seconds) * kNanosPerSecond};
  const __int128 count = local.count();
  __int128 seconds = count / kNanosPerSecond;
  __int128 nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  __int128 days = seconds / kSecondsPerDay;
  __int128 in_day = seconds % kSecondsPerDay;
  if (in_day < 0) {
    in_day += kSecondsPerDay;
    --days;
  }
  const int sod = static_cast<int>(in_day);
  return {CivilFromDays(static_cast<std::int64_t>(days)), sod / 3600, sod / 60 % 60, sod % 60,
          static_cast<std::int64_t>(nanos)};
}

void AppendDigits(std::string& out, std::int64_t value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

void AppendYear(std::string& out, std::int64_t year) {
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  AppendDigits(out, year, 4);
}

// "." and the first `digits` decimals of the second, trailing zeros removed;
// nothing when those decimals are all zero.
void AppendFraction(std::string& out, std::int64_t nanos, int digits) {
  for (int i = digits; i < 9; ++i) nanos /= 10;
  if (nanos == 0) return;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  out.push_back('.');
  AppendDigits(out, nanos, digits);
}

void AppendOffset(std::string& out, int offset_seconds) {
  out.push_back(offset_seconds < 0 ? '-' : '+');
  const int magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  AppendDigits(out, magnitude / 3600, 2);
  out.push_back(':');
  AppendDigits(out, magnitude / 60 % 60, 2);
}

// Date, `separator`, hh:mm:ss and the fraction to `fraction_digits`.
std::string FormatWall(const Time& t, char separator, int fraction_digits) {
  const WallClock w = ToWallClock(t);
  std::string out;
  out.reserve(40);
  AppendYear(out, w.date.year);
  out.push_back('-');
  AppendDigits(out, w.date.month, 2);
  out.push_back('-');
  AppendDigits(out, w.date.day, 2);
  out.push_back(separator);
  AppendDigits(out, w.hour, 2);
  out.push_back(':');
  AppendDigits(out, w.minute, 2);
  out.push_back(':');
  AppendDigits(out, w.second, 2);
  AppendFraction(out, w.nanos, fraction_digits);
  return out;
}

// Reads the TEXT forms of a time. Every accepted text is one of
//   date
//   date S hh:mm
//   date S hh:mm:ss[.f]
//   date S hh:mm:ss[.f] ±hh:mm
// with S a space or "T" and f one to nine digits, which is exactly the union
// of the nine reading forms; a text matches at most one of them, so trying
// them in order and reading this grammar give the same time.
class TimeReader {
 public:
  explicit TimeReader(std::string_view text) : text_(text) {}

  std::optional<Time> Read() {
    const std::int64_t year = Number(4);
    Expect('-');
    const std::int64_t month = Number(2);
    Expect('-');
    const std::int64_t day = Number(2);
    if (!ok_) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return std::nullopt;
    Time t{std::chrono::sys_days{date}, 0};
    if (AtEnd()) return t;

    if (!Accept(' ') && !Accept('T')) return std::nullopt;
    const std::int64_t hour = Number(2);
    Expect(':');
    const std::int64_t minute = Number(2);
    if (!ok_ || hour > 23 || minute > 59) return std::nullopt;
    t.instant += std::chrono::hours{hour} + std::chrono::minutes{minute};
    if (AtEnd()) return t;

    Expect(':');
    const std::int64_t second = Number(2);
    if (!ok_ || second > 59) return std::nullopt;
    t.instant += std::chrono::seconds{second};
    if (Accept('.')) {
      std::int64_t nanos = 0;
      int digits = 0;
      while (digits < 9 && pos_ < text_.size() && IsDigit(text_[pos_])) {
        nanos = nanos * 10 + (text_[pos_++] - '0');
        ++digits;
      }
      if (digits == 0) return std::nullopt;
      for (int i = digits; i < 9; ++i) nanos *= 10;
      t.instant += Nanoseconds{nanos};
    }
    if (AtEnd()) return t;

    int sign = 1;
    if (Accept('-')) {
      sign = -1;
    } else if (!Accept('+')) {
      return std::nullopt;
    }
    const std::int64_t offset_hours = Number(2);
    Expect(':');
    const std::int64_t offset_minutes = Number(2);
    if (!AtEnd() || offset_hours > 23 || offset_minutes > 59) return std::nullopt;
    t.offset_seconds = sign * static_cast<int>(offset_hours * 3600 + offset_minutes * 60);
    // The text is the wall clock in that offset; the instant lies that far
    // from the same wall clock read as UTC.
    t.instant -= std::chrono::seconds{t.offset_seconds};
    return t;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  bool AtEnd() const { return ok_ && pos_ == text_.size(); }

  // Consumes `c` if it comes next.
  bool Accept(char c) {
    if (!ok_ || pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // `c` must come next, else the read fails.
  void Expect(char c) {
    if (!Accept(c)) ok_ = false;
  }
  // Exactly `width` decimal digits, else the read fails.
  std::int64_t Number(int width) {
    std::int64_t value = 0;
    for (int i = 0; i < width; ++i) {
      if (!ok_ || pos_ >= text_.size() || !IsDigit(text_[pos_])) {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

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
  std::string out = FormatWall(t, ' ', 9);
  AppendOffset(out, t.offset_seconds);
  return out;
}

Time ParseDbTime(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  return TimeReader(text).Read().value_or(Time{});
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

std::string FormatRfc3339(const Time& t) {
  std::string out = FormatWall(t, 'T', 9);
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, t.offset_seconds);
  }
  return out;
}

std::string FormatLogTime(const Time& t) {
  if (t.IsZero()) return "0000-00-00 00:00:00";
  return FormatWall(t, ' ', 3);
}

}  // namespace models
