// Database texts shown in JSON without a round trip through records: a time
// TEXT straight to RFC 3339 and a UUID TEXT straight to its lower-case form,
// each against an independent reading of the rules.
#include "models/models.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace models {
namespace {

using namespace std::chrono;

// The nine reading forms as one pattern, after one trailing "Z" is dropped:
// date, then optionally [ T]hh:mm, then optionally :ss with a fraction and
// an offset.
const std::regex kForms(
    R"(^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?(?:([+-])(\d{2}):(\d{2}))?)?)?$)");

struct Reading {
  Time time;
  std::string rfc3339;  // as JSON shows it, built from the text's own parts
};

// Works out the expected result with a regex and calendar arithmetic, without calling the parser
// under test. One trailing "Z" is dropped even after an offset, so "+01:00Z" is readable. nullopt
// means that the text fits no form or names an impossible date or time.
std::optional<Reading> Oracle(std::string text) {
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  std::smatch m;
  if (!std::regex_match(text, m, kForms)) return std::nullopt;
  // A group left out counts as 0, so a bare date reads as midnight UTC. Groups read this way have
  // at most four digits, so stoi cannot overflow.
  auto num = [&m](int group) { return m[group].matched ? std::stoi(m[group].str()) : 0; };
  const year_month_day date{year{num(1)}, month{static_cast<unsigned>(num(2))},
                            day{static_cast<unsigned>(num(3))}};
  // The pattern checks digits, not ranges: 2023-02-29, hour 24 and second 60 are turned away here.
  if (!date.ok() || num(4) > 23 || num(5) > 59 || num(6) > 59 || num(9) > 23 || num(10) > 59) {
    return std::nullopt;
  }
  std::string fraction = m[7].matched ? m[7].str() : "";
  // Padding on the right makes nanoseconds: "12" becomes "120000000", which is 120 ms. The pattern
  // allows nine digits at most, so the count cannot go below zero.
  const std::string padded = fraction + std::string(9 - fraction.size(), '0');
  const int offset = (m[8].str() == "-" ? -1 : 1) * (num(9) * 3600 + num(10) * 60);
  Reading r;
  // The text gives local time, so the offset is taken off: 14:07:09+01:00 is 13:07:09 UTC with
  // offset_seconds 3600.
  r.time.instant = Instant{sys_days{date}} + hours{num(4)} + minutes{num(5)} + seconds{num(6)} +
                   nanoseconds{std::stoll(padded)} - seconds{offset};
  r.time.offset_seconds = offset;
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  char clock[16];
  std::snprintf(clock, sizeof clock, "T%02d:%02d:%02d", num(4), num(5), num(6));
  // The date fills the first ten characters in all the forms. Trailing zeros of the fraction are
  // gone by now: ".120" shows as ".12" and ".000" as nothing.
  r.rfc3339 = text.substr(0, 10) + clock + (fraction.empty() ? "" : "." + fraction);
  // Both "+00:00" and "-00:00" are shown as "Z".
  if (offset == 0) {
    r.rfc3339 += "Z";
  } else {
    r.rfc3339 += m[8].str() + m[9].str() + ":" + m[10].str();
  }
  return r;
}

// Each seed, and each text one edit away from it: a character dropped,
// replaced or added at any place, from the characters the forms use.
std::set<std::string> Mutations(const std::vector<std::string>& seeds) {
  const std::string alphabet = "0123459 T:-+.Zx";
  std::set<std::string> texts(seeds.begin(), seeds.end());
  for (const std::string& seed : seeds) {
    // Runs one past the last character so that additions at the end are covered; dropping and
    // replacing skip that place.
    for (std::size_t i = 0; i <= seed.size(); ++i) {
      if (i < seed.size()) texts.insert(seed.substr(0, i) + seed.substr(i + 1));
      for (char c : alphabet) {
        if (i < seed.size()) texts.insert(seed.substr(0, i) + c + seed.substr(i + 1));
        texts.insert(seed.substr(0, i) + c + seed.substr(i));
      }
    }
  }
  return texts;
}

TEST(DbTimeText, ReadsAndShowsAsTheFormsSayOneEditAwayFromEachForm) {
  // Two seeds cross a year limit once the offset is applied: 0000-01-01 at +01:00 is an instant in
  // the year before 0, and the 9999-12-31 one at -23:59 falls in year 10000. The shown text must
  // keep the local year.
  const std::vector<std::string> seeds = {
      "2024-03-05 14:07:09.12+01:00", "2024-03-05 14:07:09-05:30", "2024-03-05 14:07:09+00:00",
      "2024-03-05T14:07:09.123456789-00:00", "2024-02-29 23:59:59.000000001+23:59",
      "2023-02-28T00:00:00.100Z", "2024-03-05 14:07:09", "2024-03-05T14:07", "2024-03-05",
      "2024-03-05 14:07:09.120+01:00Z", "0000-01-01 00:00:00+01:00", "9999-12-31 23:59:59.9-23:59",
      "1969-12-31 23:59:59.5+00:30", "2024-03-05 14:07:09.000+01:00",
  };
  int valid = 0;
  for (const std::string& text : Mutations(seeds)) {
    SCOPED_TRACE("text: \"" + text + "\"");
    const std::optional<Reading> want = Oracle(text);
    valid += want.has_value();
    // Unreadable text gives the zero Time, not an error, and is shown as the first instant of year
    // 1.
    EXPECT_EQ(ParseDbTime(text), want ? want->time : Time{});
    char buf[kMaxRfc3339Bytes];
    const std::string shown(buf, PutDbTimeAsRfc3339(buf, text));
    EXPECT_EQ(shown, want ? want->rfc3339 : std::string("0001-01-01T00:00:00Z"));
    // The direct path and the one through a Time must agree for unreadable text too.
    EXPECT_EQ(shown, FormatRfc3339(ParseDbTime(text)));
  }
  EXPECT_GT(valid, 300) << "the edits keep many texts readable";
}

TEST(DbTimeText, PutRfc3339WritesWhatFormatRfc3339GivesWithinItsBound) {
  // The INT64 limits check that years far outside four digits still fit the buffer.
  const Time cases[] = {
      Time{},
      Time{Instant{sys_days{2024y / 3 / 5}} + 13h + 7min + 9s + 120ms, 3600},
      Time{Instant{sys_days{2024y / 3 / 5}} + 1ns, -(9 * 3600 + 30 * 60)},
      TimeFromUnix(1'000'000'000'000),
      TimeFromUnix(-1'000'000'000'000),
      TimeFromUnix(INT64_MIN),
      TimeFromUnix(INT64_MAX),
  };
  for (const Time& t : cases) {
    char buf[kMaxRfc3339Bytes];
    const std::string shown(buf, PutRfc3339(buf, t));
    EXPECT_EQ(shown, FormatRfc3339(t));
    EXPECT_LE(shown.size() + 12, kMaxRfc3339Bytes) << shown << ": room to spare for the widest";
  }
  char buf[kMaxRfc3339Bytes];
  EXPECT_EQ(std::string(buf, PutRfc3339(buf, TimeFromUnix(-1'000'000'000'000))), "-29719-04-05T22:13:20Z");
}

TEST(DbUuidText, PutsTheLowerCaseFormOfWhatParseUuidTakes) {
  const std::string seed = "0A1b2C3d-4E5f-4A6b-8C7d-8E9fA0B1c2D3";
  std::set<std::string> texts = {seed, "", "00000000-0000-0000-0000-000000000000"};
  // Holds the ends of the hex ranges, "g" and "G" just past them, and a byte above 127, which is
  // negative where char is signed.
  const std::string alphabet = "09afAFgG-: x\xc3";
  for (std::size_t i = 0; i <= seed.size(); ++i) {
    if (i < seed.size()) texts.insert(seed.substr(0, i) + seed.substr(i + 1));
    for (char c : alphabet) {
      if (i < seed.size()) texts.insert(seed.substr(0, i) + c + seed.substr(i + 1));
      texts.insert(seed.substr(0, i) + c + seed.substr(i));
    }
  }
  int valid = 0;
  for (const std::string& text : texts) {
    char out[kUuidTextBytes];
    const bool put = PutUuidText(out, text);
    const std::optional<Uuid> parsed = ParseUuid(text);
    EXPECT_EQ(put, parsed.has_value()) << "text: \"" << text << "\"";
    // `out` is compared just when both accept the text. It has no terminator, hence the explicit
    // size.
    if (put && parsed) {
      EXPECT_EQ(std::string(out, sizeof out), FormatUuid(*parsed)) << "text: \"" << text << "\"";
    }
    valid += put;
  }
  // Swapping one hex digit alone gives 184 new UUID texts: 32 places times 6 hex characters, less
  // 8 that equal the seed.
  EXPECT_GT(valid, 100);
  char out[kUuidTextBytes];
  ASSERT_TRUE(PutUuidText(out, seed));
  EXPECT_EQ(std::string(out, sizeof out), "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
}

}  // namespace
}  // namespace models
