/*
 * Checks how Time values are written, read back and taken from Unix integers and the system clock.
 * The write tests compare the database, RFC 3339 and log forms of one Time, and the read tests run
 * ParseDbTime over accepted texts, near misses and FormatDbTime's own output. Expected values come
 * mostly from Wall, which turns a wall clock reading and an offset into an instant, so a table row
 * can be compared with its text by eye. The LocalZone tests change the process-wide TZ variable,
 * so they must not overlap with other code that depends on the local zone.
 */
#include "models/models.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

namespace models {

// GoogleTest finds this by argument-dependent lookup when an expectation on a Time fails, so it
// has to stay in namespace models, outside the unnamed namespace below. The offset is printed in
// seconds as well, because the database form shows it only as hours and minutes.
void PrintTo(const Time& t, std::ostream* os) {
  *os << FormatDbTime(t) << " (offset " << t.offset_seconds << "s)";
}

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The time whose wall clock in `offset_seconds` reads `date` plus `time_of_day`.
Time Wall(sys_days date, Nanoseconds time_of_day, int offset_seconds) {
  // An offset counts seconds east of UTC, so it is subtracted to get from the wall clock to the
  // instant: 14:07:09 at 3600 is 13:07:09 UTC. A formatter has to add it back to show the same
  // wall clock.
  return Time{Instant{date} + time_of_day - seconds{offset_seconds}, offset_seconds};
}

constexpr sys_days kMarch5 = 2024y / 3 / 5;
constexpr Nanoseconds kAt140709 = 14h + 7min + 9s;
constexpr int kPlusOne = 3600;
constexpr int kMinusFive = -5 * 3600;

// One time and its three expected texts. Only the log form leaves the offset out, so rows that
// differ just in their offset share the same log text.
struct WriteCase {
  Time time;
  std::string db;
  std::string rfc3339;
  std::string log;
};

TEST(TimeWrite, FormsOfDatabaseJsonAndLog) {
  // Offset 0 is "+00:00" for the database but "Z" in RFC 3339. The log cuts to milliseconds first
  // and then drops trailing zeros, so 9000ns leaves no fraction at all, while 100000010ns leaves
  // ".1". The zero time is year one in two forms and all zeros in the log.
  const WriteCase cases[] = {
      {Wall(kMarch5, kAt140709 + 120ms, kPlusOne), "2024-03-05 14:07:09.12+01:00",
       "2024-03-05T14:07:09.12+01:00", "2024-03-05 14:07:09.12"},
      {Wall(kMarch5, kAt140709, kPlusOne), "2024-03-05 14:07:09+01:00", "2024-03-05T14:07:09+01:00",
       "2024-03-05 14:07:09"},
      {Wall(kMarch5, kAt140709, 0), "2024-03-05 14:07:09+00:00", "2024-03-05T14:07:09Z",
       "2024-03-05 14:07:09"},
      {Wall(kMarch5, kAt140709, kMinusFive), "2024-03-05 14:07:09-05:00", "2024-03-05T14:07:09-05:00",
       "2024-03-05 14:07:09"},
      {Wall(kMarch5, kAt140709, 5 * 3600 + 30 * 60), "2024-03-05 14:07:09+05:30",
       "2024-03-05T14:07:09+05:30", "2024-03-05 14:07:09"},
      {Wall(kMarch5, kAt140709, -30 * 60), "2024-03-05 14:07:09-00:30", "2024-03-05T14:07:09-00:30",
       "2024-03-05 14:07:09"},
      // The log keeps three decimals by cutting, never by rounding up.
      {Wall(kMarch5, kAt140709 + 1ns, 0), "2024-03-05 14:07:09.000000001+00:00",
       "2024-03-05T14:07:09.000000001Z", "2024-03-05 14:07:09"},
      {Wall(kMarch5, kAt140709 + 123456789ns, 0), "2024-03-05 14:07:09.123456789+00:00",
       "2024-03-05T14:07:09.123456789Z", "2024-03-05 14:07:09.123"},
      {Wall(kMarch5, kAt140709 + 999999999ns, 0), "2024-03-05 14:07:09.999999999+00:00",
       "2024-03-05T14:07:09.999999999Z", "2024-03-05 14:07:09.999"},
      {Wall(kMarch5, kAt140709 + 100ms, 0), "2024-03-05 14:07:09.1+00:00", "2024-03-05T14:07:09.1Z",
       "2024-03-05 14:07:09.1"},
      // Zeros inside a fraction stay, only the trailing ones go.
      {Wall(kMarch5, kAt140709 + 50ms, 0), "2024-03-05 14:07:09.05+00:00", "2024-03-05T14:07:09.05Z",
       "2024-03-05 14:07:09.05"},
      {Wall(kMarch5, kAt140709 + 100000010ns, 0), "2024-03-05 14:07:09.10000001+00:00",
       "2024-03-05T14:07:09.10000001Z", "2024-03-05 14:07:09.1"},
      {Wall(kMarch5, kAt140709 + 9000ns, 0), "2024-03-05 14:07:09.000009+00:00",
       "2024-03-05T14:07:09.000009Z", "2024-03-05 14:07:09"},
      // The offset moves the wall clock across midnight and a year end.
      {Time{Instant{kMarch5} + 23h + 30min, kPlusOne}, "2024-03-06 00:30:00+01:00",
       "2024-03-06T00:30:00+01:00", "2024-03-06 00:30:00"},
      {Time{Instant{sys_days{2024y / 1 / 1}} + 2h, kMinusFive}, "2023-12-31 21:00:00-05:00",
       "2023-12-31T21:00:00-05:00", "2023-12-31 21:00:00"},
      // Before 1970 the sub-second part still counts forward from the second.
      {Time{Instant{sys_days{1970y / 1 / 1}} - 500ms, 0}, "1969-12-31 23:59:59.5+00:00",
       "1969-12-31T23:59:59.5Z", "1969-12-31 23:59:59.5"},
      {Wall(9999y / 12 / 31, 23h + 59min + 59s + 999999999ns, 0), "9999-12-31 23:59:59.999999999+00:00",
       "9999-12-31T23:59:59.999999999Z", "9999-12-31 23:59:59.999"},
      {Time{}, "0001-01-01 00:00:00+00:00", "0001-01-01T00:00:00Z", "0000-00-00 00:00:00"},
  };
  for (const WriteCase& c : cases) {
    // Three expectations share each row, so the trace names the row that failed.
    SCOPED_TRACE(c.db);
    EXPECT_EQ(FormatDbTime(c.time), c.db);
    EXPECT_EQ(FormatRfc3339(c.time), c.rfc3339);
    EXPECT_EQ(FormatLogTime(c.time), c.log);
  }
}

TEST(TimeWrite, ZeroTimeIsYearOneUtc) {
  EXPECT_TRUE(Time{}.IsZero());
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma before the offset would otherwise split the macro's arguments.
  EXPECT_EQ(Time{}, (Time{Instant{sys_days{1y / 1 / 1}}, 0}));
  EXPECT_FALSE(Time{Instant{}}.IsZero()) << "the Unix epoch is not the zero time";
}

// A text and the time it must read to; a text without an offset is expected at offset 0, whatever
// the local zone.
struct ReadCase {
  std::string text;
  Time expected;
};

TEST(TimeRead, EachFormReadsToItsTime) {
  // Fraction digits count from the left, so a short fraction is scaled up: ".1234" is 123400us and
  // ".12345678" is 123456780ns. Nine digits is the longest fraction accepted here.
  const ReadCase cases[] = {
      // (a) the written form, with and without a fraction
      {"2024-03-05 14:07:09.12+01:00", Wall(kMarch5, kAt140709 + 120ms, kPlusOne)},
      {"2024-03-05 14:07:09-05:00", Wall(kMarch5, kAt140709, kMinusFive)},
      {"2024-03-05 14:07:09+00:00", Wall(kMarch5, kAt140709, 0)},
      {"2024-03-05 14:07:09-00:30", Wall(kMarch5, kAt140709, -30 * 60)},
      // (b) as (a) with "T"
      {"2024-03-05T14:07:09.123456789+05:30", Wall(kMarch5, kAt140709 + 123456789ns, 5 * 3600 + 30 * 60)},
      {"2024-03-05T14:07:09+01:00", Wall(kMarch5, kAt140709, kPlusOne)},
      // (c), (d) with a fraction and no offset: UTC
      {"2024-03-05 14:07:09.5", Wall(kMarch5, kAt140709 + 500ms, 0)},
      // A fraction shorter or longer than eight digits beside an offset.
      {"2024-03-05 14:07:09.1234+01:00", Wall(kMarch5, kAt140709 + 123400us, kPlusOne)},
      {"2024-03-05 14:07:09.12345678-05:00", Wall(kMarch5, kAt140709 + 123456780ns, kMinusFive)},
      {"2024-03-05 14:07:09.98765432", Wall(kMarch5, kAt140709 + 987654320ns, 0)},
      {"2024-03-05T14:07:09.000000001", Wall(kMarch5, kAt140709 + 1ns, 0)},
      // (e), (f) to the second
      {"2024-03-05 14:07:09", Wall(kMarch5, kAt140709, 0)},
      {"2024-03-05T14:07:09", Wall(kMarch5, kAt140709, 0)},
      {"2024-03-05T14:07:09Z", Wall(kMarch5, kAt140709, 0)},
      {"2024-03-05T14:07:09.12Z", Wall(kMarch5, kAt140709 + 120ms, 0)},
      // (g), (h) to the minute
      {"2024-03-05 14:07", Wall(kMarch5, 14h + 7min, 0)},
      {"2024-03-05T14:07Z", Wall(kMarch5, 14h + 7min, 0)},
      // (i) the date alone: midnight UTC
      {"2024-03-05", Wall(kMarch5, 0s, 0)},
      {"2024-03-05Z", Wall(kMarch5, 0s, 0)},
      {"2024-02-29", Wall(2024y / 2 / 29, 0s, 0)},
      // Leap days by the Gregorian rule, year 0 of the proleptic calendar too.
      {"2000-02-29 12:00:00+01:00", Wall(2000y / 2 / 29, 12h, kPlusOne)},
      {"0000-02-29", Wall(0y / 2 / 29, 0s, 0)},
      {"1600-12-31 23:59:59.000000001-23:59", Wall(1600y / 12 / 31, 23h + 59min + 59s + 1ns, -(23 * 3600 + 59 * 60))},
      // One trailing Z goes even after an offset.
      {"2024-03-05 14:07:09+01:00Z", Wall(kMarch5, kAt140709, kPlusOne)},
      {"0001-01-01 00:00:00+00:00", Time{}},
      {"9999-12-31 23:59:59.999999999-23:59",
       Wall(9999y / 12 / 31, 23h + 59min + 59s + 999999999ns, -(23 * 3600 + 59 * 60))},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(ParseDbTime(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

// ParseDbTime reports failure only by returning Time{}, which is also the correct result for
// "0001-01-01 00:00:00+00:00". A caller therefore cannot tell a malformed text from a written zero
// time.
TEST(TimeRead, NearMissesReadAsZeroTime) {
  // Many rows are one step away from an accepted text. An offset is refused after a date alone or
  // after minutes, though a "Z" is accepted there. The ':' and '/' within fractions are the ASCII
  // neighbours of '9' and '0', which catch a digit test that is off by one.
  const std::string_view cases[] = {
      "",
      "Z",
      "garbage",
      "not a date 2024-03-05",
      "2024-13-05",
      "2024-00-05",
      "2024-03-00",
      "2024-03-32",
      "2024-02-30",
      "2023-02-29",
      "1900-02-29",
      "2100-02-29",
      "2024-04-31",
      "2024-3-05",
      "2024-03-5",
      "24-03-05",
      "+2024-03-05",
      "2024/03/05",
      " 2024-03-05",
      "2024-03-05 ",
      "2024-03-05T",
      "2024-03-05ZZ",
      "2024-03-05x",
      "2024-03-05t14:07:09",
      "2024-03-05  14:07:09",
      "2024-03-05 24:00:00",
      "2024-03-05 14:60",
      "2024-03-05 14:07:60",
      "2024-03-05 14",
      "2024-03-05 14:7",
      "2024-03-05 14:07:9",
      "2024-03-05 14:07:",
      "2024-03-05 14:07:09x",
      "2024-03-05 14:07:09.",
      "2024-03-05 14:07:09.x",
      "2024-03-05 14:07:09,5",
      "2024-03-05 14:07:09.1234567890",
      "2024-03-05 14:07:09.1234567:",
      "2024-03-05 14:07:09.1234567/+01:00",
      "2024-03-05 14:07:09.1234567\xfa+01:00",
      "2024-03-05 14:07:09.12345678\xff",
      "2024-03-05 14:07:09.12+01:00 ",
      "2024-03-05 14:07:09 +01:00",
      "2024-03-05 14:07:09+0100",
      "2024-03-05 14:07:09+01",
      "2024-03-05 14:07:09+01:0",
      "2024-03-05 14:07:09+01:00:00",
      "2024-03-05 14:07:09+24:00",
      "2024-03-05 14:07:09+01:60",
      "2024-03-05 14:07+01:00",
      "2024-03-05+01:00",
      "2024-03-05 14:07:09Z+01:00",
  };
  for (std::string_view text : cases) {
    EXPECT_EQ(ParseDbTime(text), Time{}) << "text: \"" << text << "\"";
  }
}

TEST(TimeRead, WrittenTimeReadsBackToTheNanosecondWithItsOffset) {
  // The offsets are whole minutes because the text has no place for their seconds. The row 1ns
  // before 1970 at -30 minutes is written as 1969-12-31 23:29:59.999999999-00:30, so both the date
  // and the fraction must survive a negative count.
  const Time cases[] = {
      Wall(kMarch5, kAt140709 + 120ms, kPlusOne),
      Wall(kMarch5, kAt140709 + 1ns, kMinusFive),
      Wall(kMarch5, kAt140709 + 999999999ns, 5 * 3600 + 45 * 60),
      Wall(kMarch5, kAt140709, 0),
      Time{Instant{sys_days{1970y / 1 / 1}} - 1ns, -30 * 60},
      Time{Instant{sys_days{1y / 1 / 1}} + 1ns, 0},
      Time{},
  };
  for (const Time& t : cases) {
    const std::string text = FormatDbTime(t);
    EXPECT_EQ(ParseDbTime(text), t) << "text: \"" << text << "\"";
  }
}

struct UnixCase {
  std::int64_t value;
  Instant expected;
};

// The limit itself still counts as seconds, on both sides of zero. One step past it the unit
// changes, so the result jumps from the year 33658 back to 2001.
TEST(TimeRead, IntegerIsSecondsUpToTenToTheTwelfthElseMilliseconds) {
  constexpr std::int64_t kLimit = 1'000'000'000'000;
  // The extreme rows need an Instant wider than 64 bits, since milliseconds near INT64_MAX are
  // multiplied by a million to become nanoseconds. INT64_MIN also has no positive counterpart in
  // 64 bits, so the limit cannot be tested by negating the value.
  const UnixCase cases[] = {
      {0, Instant{}},
      {1'709'647'629, Instant{sys_days{kMarch5}} + 14h + 7min + 9s},
      {-1, Instant{} - 1s},
      {kLimit, Instant{seconds{kLimit}}},
      {kLimit + 1, Instant{milliseconds{kLimit + 1}}},
      {-kLimit, Instant{seconds{-kLimit}}},
      {-kLimit - 1, Instant{milliseconds{-kLimit - 1}}},
      {INT64_MAX, Instant{milliseconds{INT64_MAX}}},
      {INT64_MIN, Instant{milliseconds{INT64_MIN}}},
  };
  for (const UnixCase& c : cases) {
    EXPECT_EQ(TimeFromUnix(c.value), (Time{c.expected, 0})) << "value: " << c.value;
  }
  EXPECT_EQ(FormatDbTime(TimeFromUnix(kLimit)), "33658-09-27 01:46:40+00:00");
  EXPECT_EQ(FormatDbTime(TimeFromUnix(kLimit + 1)), "2001-09-09 01:46:40.001+00:00");
  EXPECT_EQ(FormatDbTime(TimeFromUnix(-kLimit)), "-29719-04-05 22:13:20+00:00");
  // This is 1000000000.001 seconds before 1970. The second is rounded down, to 22:13:19, and the
  // fraction counts forward from it as .999.
  EXPECT_EQ(FormatDbTime(TimeFromUnix(-kLimit - 1)), "1938-04-24 22:13:19.999+00:00");
}

// Runs each test with TZ set, and puts the process's zone back afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because a later setenv may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own zone state, which changing the variable alone need not refresh.
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty text; TearDown unsets
  // the variable only in the first case.
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, NowCarriesTheLocalOffset) {
  struct ZoneCase {
    // POSIX counts these offsets west of UTC, the reverse of offset_seconds: "XYZ-1" is one hour
    // east, hence 3600, and "XYZ5" is five hours west, hence -18000.
    const char* tz;
    int offset_seconds;
  };
  // POSIX zone rules without daylight saving, so the offset holds all year.
  const ZoneCase cases[] = {
      {"UTC0", 0},
      {"XYZ-1", 3600},
      {"XYZ5", -5 * 3600},
      {"XYZ-5:30", 5 * 3600 + 30 * 60},
  };
  for (const ZoneCase& c : cases) {
    UseZone(c.tz);
    // The two clock readings bracket Time::Now, so its instant can be checked without a tolerance.
    // This relies on the system clock not being set back in between.
    const auto before = system_clock::now();
    const Time now = Time::Now();
    const auto after = system_clock::now();
    EXPECT_EQ(now.offset_seconds, c.offset_seconds) << "TZ=" << c.tz;
    EXPECT_TRUE(Instant{before} <= now.instant && now.instant <= Instant{after}) << "TZ=" << c.tz;
    EXPECT_EQ(ParseDbTime(FormatDbTime(now)), now) << "TZ=" << c.tz;
  }
}

TEST_F(LocalZone, UtcProcessWritesPlusZeroAndShowsZ) {
  UseZone("UTC0");
  const Time now = Time::Now();
  const std::string db = FormatDbTime(now);
  EXPECT_TRUE(db.ends_with("+00:00")) << db;
  EXPECT_TRUE(FormatRfc3339(now).ends_with("Z")) << FormatRfc3339(now);
  // The offset read back from "+00:00" must be zero again for the "Z" to appear, so this covers
  // the path from a stored text to its RFC 3339 form.
  EXPECT_TRUE(FormatRfc3339(ParseDbTime(db)).ends_with("Z")) << db;
}

}  // namespace
}  // namespace models
