#include "http/file_responder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace http::internal {
namespace {

constexpr std::int64_t kSample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// ---- HTTP-dates ----

TEST(HttpDateTest, ThreeFormsGiveTheSameInstant) {
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    EXPECT_EQ(ParseHttpDate(text), std::optional<std::int64_t>(kSample)) << text;
  }
}

TEST(HttpDateTest, ParsesTheseDates) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Mon, 01 Jan 0001 00:00:00 GMT", -62135596800},
      // Two-digit years: 00-68 are this century, 69-99 the last.
      {"Monday, 02-Jan-68 03:04:05 GMT", 3092699045},
      {"Thursday, 02-Jan-69 03:04:05 GMT", -31438555},
      // A leap second reads as the first second of the next minute.
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      // The day name is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", kSample},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHttpDate(c.text), std::optional<std::int64_t>(c.seconds)) << c.text;
}

TEST(HttpDateTest, RejectsNearMisses) {
  for (const char* text : {
           "",
           "Sun, 06 Nov 1994 08:49:37 gmt",
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 06 Nov 1994 08:49:37",
           "Sun, 06 Nov 1994 08:49:37 GMT ",
           " Sun, 06 Nov 1994 08:49:37 GMT",
           "sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun,06 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 8:49:37 GMT",
           "Sun, 06 Nov 1994 08:49 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:61 GMT",
           "Sun, 00 Nov 1994 08:49:37 GMT",
           "Sun, 31 Nov 1994 08:49:37 GMT",
           "Sun, 29 Feb 1900 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 GMTX",
           "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sun, 06-Nov-94 08:49:37 GMT",
           "Sunday, 06 Nov 1994 08:49:37 GMT",
           "Sun Nov 6 08:49:37 1994",
           "Sun Nov  6 08:49:37 94",
           "Sun Nov  6 08:49:37 1994 GMT",
           "Sun Nov  6 08:49:37 1994\n",
           "Sun Nov 31 08:49:37 1994",
           "Fun, 06 Nov 1994 08:49:37 GMT",
           "\"abc\"",
           "1994-11-06T08:49:37Z",
       }) {
    EXPECT_EQ(ParseHttpDate(text), std::nullopt) << text;
  }
  // An embedded NUL after a valid date is junk as well.
  EXPECT_EQ(ParseHttpDate(std::string_view("Sun, 06 Nov 1994 08:49:37 GMT\0", 30)), std::nullopt);
}

TEST(HttpDateTest, FormatsImfFixdate) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {kSample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatHttpDate(c.seconds), std::optional<std::string>(c.text)) << c.seconds;
    EXPECT_EQ(ParseHttpDate(c.text), std::optional<std::int64_t>(c.seconds)) << c.text;
  }
  EXPECT_EQ(FormatHttpDate(253402300800), std::nullopt);
  EXPECT_EQ(FormatHttpDate(-62135596801), std::nullopt);
}

// ---- conditional requests ----

struct ConditionCase {
  const char* name;
  Conditions conditions;
  std::optional<std::int64_t> mtime;
  bool safe_method;
  Precondition expected;
};

TEST(PreconditionTest, EvaluatesInOrder) {
  static const std::string same = *FormatHttpDate(kSample);
  static const std::string before = *FormatHttpDate(kSample - 1);
  static const std::string after = *FormatHttpDate(kSample + 1);
  const auto proceed = Precondition::kProceed;
  const auto not_modified = Precondition::kNotModified;
  const auto failed = Precondition::kPreconditionFailed;
  const ConditionCase cases[] = {
      {"none", {}, kSample, true, proceed},
      {"if-match star", {.if_match = "*"}, kSample, true, proceed},
      {"if-match tag", {.if_match = "\"x\""}, kSample, true, failed},
      {"if-match list with star", {.if_match = "\"x\", *"}, kSample, true, failed},
      {"if-match weak tag", {.if_match = "W/\"x\""}, kSample, true, failed},
      {"if-unmodified-since before", {.if_unmodified_since = before}, kSample, true, failed},
      {"if-unmodified-since same", {.if_unmodified_since = same}, kSample, true, proceed},
      {"if-unmodified-since after", {.if_unmodified_since = after}, kSample, true, proceed},
      {"if-unmodified-since unparsable", {.if_unmodified_since = "yesterday"}, kSample, true, proceed},
      {"if-match star skips if-unmodified-since", {.if_match = "*", .if_unmodified_since = before}, kSample, true,
       proceed},
      {"if-none-match star", {.if_none_match = "*"}, kSample, true, not_modified},
      {"if-none-match tag", {.if_none_match = "\"x\""}, kSample, true, proceed},
      {"if-none-match tag skips if-modified-since", {.if_none_match = "\"x\"", .if_modified_since = same}, kSample,
       true, proceed},
      {"if-modified-since same", {.if_modified_since = same}, kSample, true, not_modified},
      {"if-modified-since after", {.if_modified_since = after}, kSample, true, not_modified},
      {"if-modified-since before", {.if_modified_since = before}, kSample, true, proceed},
      {"if-modified-since unparsable", {.if_modified_since = "Sun, 06 Nov 1994"}, kSample, true, proceed},
      {"if-modified-since asctime", {.if_modified_since = "Sun Nov  6 08:49:37 1994"}, kSample, true, not_modified},
      {"412 before 304", {.if_match = "\"x\"", .if_none_match = "*"}, kSample, true, failed},
      {"if-unmodified-since before 304", {.if_unmodified_since = before, .if_modified_since = same}, kSample, true,
       failed},
      {"no mtime: dates ignored", {.if_unmodified_since = before, .if_modified_since = same}, std::nullopt, true,
       proceed},
      {"no mtime: if-none-match star", {.if_none_match = "*"}, std::nullopt, true, not_modified},
      {"unsafe method: if-none-match star", {.if_none_match = "*"}, kSample, false, failed},
      {"unsafe method: if-modified-since", {.if_modified_since = same}, kSample, false, proceed},
  };
  for (const ConditionCase& c : cases) {
    EXPECT_EQ(EvaluatePreconditions(c.conditions, c.mtime, c.safe_method), c.expected) << c.name;
  }
}

TEST(IfRangeTest, OnlyTheExactDateHolds) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> mtime;
    bool holds;
  };
  const Case cases[] = {
      {*FormatHttpDate(kSample), kSample, true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kSample, true},
      {*FormatHttpDate(kSample - 1), kSample, false},
      {*FormatHttpDate(kSample + 1), kSample, false},
      {"\"x\"", kSample, false},
      {"W/\"x\"", kSample, false},
      {"not a date", kSample, false},
      {*FormatHttpDate(kSample), std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IfRangeHolds(c.value, c.mtime), c.holds) << c.value;
}

// ---- byte ranges ----

struct RangeCase {
  const char* value;
  std::uint64_t size;
  std::expected<std::vector<ByteRange>, RangeError> expected;
};

std::string Describe(const std::expected<std::vector<ByteRange>, RangeError>& r) {
  if (!r) return r.error() == RangeError::kInvalid ? "invalid" : "no overlap";
  std::string out = "[";
  for (const ByteRange& b : *r) out += std::to_string(b.first) + "+" + std::to_string(b.length) + " ";
  return out + "]";
}

TEST(RangeTest, ParsesAgainstSize) {
  using V = std::vector<ByteRange>;
  const auto invalid = std::unexpected(RangeError::kInvalid);
  const auto no_overlap = std::unexpected(RangeError::kNoOverlap);
  const RangeCase cases[] = {
      {"bytes=0-99", 50, V{{0, 50}}},
      {"bytes=-10", 50, V{{40, 10}}},
      {"bytes=-60", 50, V{{0, 50}}},
      {"bytes=10-", 50, V{{10, 40}}},
      {"bytes=0-0", 50, V{{0, 1}}},
      {"bytes=49-49", 50, V{{49, 1}}},
      {"bytes=49-", 50, V{{49, 1}}},
      {"Bytes=0-1", 50, V{{0, 2}}},
      {"bytes=\t0-1\t", 50, V{{0, 2}}},
      {"bytes= 0-1 , ,3-4", 50, V{{0, 2}, {3, 2}}},
      {"bytes=3-4,0-1", 50, V{{3, 2}, {0, 2}}},
      {"bytes=0-24,25-49", 50, V{{0, 25}, {25, 25}}},
      {"bytes=0-9,5-14", 50, V{{0, 10}, {5, 10}}},
      {"bytes=100-,0-1", 50, V{{0, 2}}},
      {"bytes=0-1,-0", 50, V{{0, 2}}},
      // Nothing named: the whole file.
      {"bytes=", 50, V{}},
      {"bytes= , ,", 50, V{}},
      // Longer together than the file: the whole file.
      {"bytes=0-39,10-49", 50, V{}},
      {"bytes=0-,0-", 50, V{}},
      {"bytes=-50,-1", 50, V{}},
      // Nothing kept.
      {"bytes=100-", 50, no_overlap},
      {"bytes=50-50", 50, no_overlap},
      {"bytes=50-", 50, no_overlap},
      {"bytes=-0", 50, no_overlap},
      {"bytes=50-60,70-", 50, no_overlap},
      {"bytes=9223372036854775807-", 50, no_overlap},
      // An empty file is served whole whatever was asked.
      {"bytes=100-", 0, V{}},
      {"bytes=0-", 0, V{}},
      {"bytes=-5", 0, V{}},
      {"bytes=0-0", 0, V{}},
      // Syntax errors, negative numbers and backward ranges.
      {"bytes=5-3", 50, invalid},
      {"bytes=5-3", 0, invalid},
      {"items=0-1", 50, invalid},
      {"bytes 0-1", 50, invalid},
      {"bytes =0-1", 50, invalid},
      {"0-1", 50, invalid},
      {"bytes=5", 50, invalid},
      {"bytes=-", 50, invalid},
      {"bytes=--5", 50, invalid},
      {"bytes=-1-2", 50, invalid},
      {"bytes=1-2-3", 50, invalid},
      {"bytes=+1-2", 50, invalid},
      {"bytes=1-+2", 50, invalid},
      {"bytes=1 -2", 50, invalid},
      {"bytes=1- 2", 50, invalid},
      {"bytes=a-b", 50, invalid},
      {"bytes=0x1-2", 50, invalid},
      {"bytes=0-1;q", 50, invalid},
      {"bytes=0-1,5-3", 50, invalid},
      {"bytes=100-,5-3", 50, invalid},
      {"bytes=9223372036854775808-", 50, invalid},
      {"bytes=0-99999999999999999999", 50, invalid},
      {"bytes=-99999999999999999999", 50, invalid},
  };
  for (const RangeCase& c : cases) {
    const auto got = ParseRange(c.value, c.size);
    EXPECT_EQ(Describe(got), Describe(c.expected)) << c.value << " size " << c.size;
  }
}

TEST(RangeTest, ManyItemsStayLinear) {
  // 100,000 one-byte items on a file that holds them all.
  std::string value = "bytes=";
  for (int i = 0; i < 100000; ++i) value += std::to_string(i) + "-" + std::to_string(i) + ",";
  const auto got = ParseRange(value, 100000);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 100000u);
  EXPECT_EQ(got->back(), (ByteRange{99999, 1}));
}

// ---- answers ----

TEST(OpenErrorTest, MapsErrno) {
  const std::pair<int, int> cases[] = {{EACCES, 403}, {EPERM, 403},       {ENOENT, 404}, {ENOTDIR, 404},
                                       {EIO, 500},    {ENAMETOOLONG, 500}, {ELOOP, 500},  {EMFILE, 500}};
  for (auto [error_number, status] : cases) EXPECT_EQ(StatusForOpenError(error_number), status) << error_number;
}

TEST(BoundaryTest, SixtyLowerCaseHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string b = RandomBoundary();
    ASSERT_EQ(b.size(), 60u) << b;
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(BoundaryTest, PartFraming) {
  EXPECT_EQ(PartHead("B", ByteRange{3, 2}, 50, "application/pdf"),
            "\r\n--B\r\nContent-Range: bytes 3-4/50\r\nContent-Type: application/pdf\r\n\r\n");
  EXPECT_EQ(PartsEnd("B"), "\r\n--B--\r\n");
}

}  // namespace
}  // namespace http::internal
