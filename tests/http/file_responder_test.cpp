/*
 * Tests how a file becomes an HTTP answer, from the helpers up to the complete reply. Dates,
 * preconditions, If-Range, byte ranges, error statuses and multipart framing are checked first,
 * mostly with tables of literal inputs. The fixture then makes a temporary directory with a
 * 50-byte and an empty file of fixed time, and runs ServeFile with a Context over a FakeExchange
 * that records the head, the body and the SendFile calls. Descriptors are counted around some of
 * these runs to show that the file was closed again.
 */
#include "http/file_responder.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http/fake_exchange.hpp"
#include "http/http.hpp"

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
  // The rows include both sides of the epoch, 29 February of 2000 (a century year that is a leap
  // year) and the years 1 and 9999. The leap second 23:59:60 on 31 Dec 2016 gives 1483228800,
  // which is 00:00:00 on 1 Jan 2017.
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
  // Parsing is exact: case, blanks, field widths and the end of the text all count. Seconds may be
  // 60 but not 61, and the day must exist in its month, so 29 Feb 1900 fails, 1900 being no leap
  // year. The last check passes a length of 30, so the NUL after the 29 characters of the date
  // belongs to the text.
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
  // One second past either end: the year would be 10000 or 0, which the formatter does not cover,
  // so there is no text to return.
  EXPECT_EQ(FormatHttpDate(253402300800), std::nullopt);
  EXPECT_EQ(FormatHttpDate(-62135596801), std::nullopt);
}

// ---- conditional requests ----

struct ConditionCase {
  const char* name;
  Conditions conditions;
  std::optional<std::int64_t> mtime;
  // Decides what a matching If-None-Match means: 304 when true, 412 when false.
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
  // If-Match is looked at first, and If-Unmodified-Since only without it; a failure there ends in
  // 412. Then comes If-None-Match, with If-Modified-Since only in its absence. The evaluation is
  // given no entity tag of the file, so a tag cannot match: it fails If-Match and lets
  // If-None-Match through. A star counts only when it is the entire value. A date that does not
  // parse is treated as if the header were missing.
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
  // The date must equal the file's time. A later one, which would satisfy If-Modified-Since, does
  // not hold here, since the client's partial copy must come from exactly this version. Tags fail
  // because there is none to compare with, and without a known time even the right date fails.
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
  // Positions must fit a signed 64-bit integer: 9223372036854775807 is still read and merely lies
  // beyond the end, while one more is invalid.
  const char* value;
  // With size 0 a well-formed value yields the whole file, but the syntax is still checked: 5-3
  // stays invalid.
  std::uint64_t size;
  // An empty list means success with no range to cut: the whole file is to be sent.
  std::expected<std::vector<ByteRange>, RangeError> expected;
};

// Turns a result into text so that a failed comparison prints something readable. {0,2} and {3,2}
// become "[0+2 3+2 ]", an empty list becomes "[]", and the two errors keep separate words, so
// equal texts mean equal results.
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
  // An end past the file is cut back, and a suffix longer than the file starts at 0: -60 of 50
  // bytes gives {0,50}. Items keep the order asked for and may overlap. Their lengths are added
  // up: 0-24 and 25-49 make 50 and stay, while 0-39 and 10-49 make 80, more than the file, and
  // yield the empty list. Items outside the file are dropped, and kNoOverlap results only if none
  // is left. A syntax error in one item spoils the whole value, even beside an item that lies
  // outside.
  const RangeCase cases[] = {
      {"bytes=0-99", 50, V{{0, 50}}},
      {"bytes=-10", 50, V{{40, 10}}},
      {"bytes=-60", 50, V{{0, 50}}},
      {"bytes=10-", 50, V{{10, 40}}},
      {"bytes=0-0", 50, V{{0, 1}}},
      {"bytes=49-49", 50, V{{49, 1}}},
      {"bytes=49-", 50, V{{49, 1}}},
      {"Bytes=0-1", 50, invalid},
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
  // The items run from 0-0 to 99999-99999, one byte each, so the lengths add up to 100000. That
  // equals the file size and does not exceed it, which keeps the list from collapsing to the whole
  // file. The comma after the last item only adds an empty item, which is skipped.
  for (int i = 0; i < 100000; ++i) value += std::to_string(i) + "-" + std::to_string(i) + ",";
  const auto got = ParseRange(value, 100000);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 100000u);
  EXPECT_EQ(got->back(), (ByteRange{99999, 1}));
}

// ---- answers ----

TEST(OpenErrorTest, MapsErrno) {
  // Among these, only lack of permission and a missing name get their own status. ENOTDIR is not
  // treated as missing, which is why a path through a file gives 500 in the table of answers
  // below.
  const std::pair<int, int> cases[] = {{EACCES, 403}, {EPERM, 403},       {ENOENT, 404}, {ENOTDIR, 500},
                                       {EIO, 500},    {ENAMETOOLONG, 500}, {ELOOP, 500},  {EMFILE, 500}};
  for (auto [error_number, status] : cases) EXPECT_EQ(StatusForOpenError(error_number), status) << error_number;
}

TEST(BoundaryTest, SixtyLowerCaseHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string b = RandomBoundary();
    ASSERT_EQ(b.size(), 60u) << b;
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    // A set drops duplicates, so eight entries at the end mean that no boundary came twice.
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(BoundaryTest, PartFraming) {
  // A range is held as first byte and length but written as first and last: {3,2} covers 3 to
  // 3+2-1=4. The leading line break belongs to the delimiter and not to the content before it, so
  // the content bytes stay unaltered.
  EXPECT_EQ(PartHead("B", ByteRange{3, 2}, 50, "application/pdf"),
            "\r\n--B\r\nContent-Range: bytes 3-4/50\r\nContent-Type: application/pdf\r\n\r\n");
  EXPECT_EQ(PartsEnd("B"), "\r\n--B--\r\n");
}

// ---- ServeFile over a recording exchange ----

using http::testing::FakeExchange;

// 50 distinct bytes, so that every slice shows where it came from.
constexpr std::string_view kContent = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
// The file's time carries a fraction of a second; answers use whole seconds.
constexpr long kFractionNanos = 700'000'000;
constexpr std::string_view kPdf = "application/pdf";
constexpr std::string_view kDisposition = "attachment; filename=\"7_1700000000.pdf\"";

// Sets access and modification time alike. A failed ASSERT here only returns from this helper; the
// caller goes on with the failure recorded.
void SetFileTime(const std::string& path, std::int64_t seconds, long nanos) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Counts the entries Linux lists for this process. The listing needs a descriptor itself and
// counts it too, so only the comparison of two such counts has a meaning.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/file-responder-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Readable by anyone, so that only a file's own mode can forbid it.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    data_ = dir_ + "/data.pdf";
    empty_ = dir_ + "/empty.pdf";
    // The temporary stream is closed at the end of the statement, so the bytes are written before
    // the time is set. A write after SetFileTime would replace the fixed time with the current
    // one.
    std::ofstream(data_, std::ios::binary) << kContent;
    std::ofstream(empty_, std::ios::binary).flush();
    SetFileTime(data_, kSample, kFractionNanos);
    SetFileTime(empty_, kSample, kFractionNanos);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Serves `path` for a request with `headers`, the handler's two headers
  // preset, and returns what went to the exchange.
  FakeExchange Serve(const std::string& path, const Headers& headers, const Headers& preset,
                              std::string method = "GET") {
    FakeExchange ex;
    Request r;
    r.method = std::move(method);
    r.target = r.path = "/api/sheets/get/x";
    r.headers = headers;
    Context c(std::move(r), &ex);
    // Set before ServeFile runs, so the tests can see which of them an answer keeps, replaces or
    // removes.
    for (const auto& [name, value] : preset) c.SetHeader(name, value);
    ServeFile(c, path);
    EXPECT_TRUE(c.Finish().has_value());
    return ex;
  }

  std::string dir_;
  std::string data_;
  std::string empty_;
};

using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ServeCase {
  const char* name;
  std::string file;  // "data", "empty", "missing", "dir" or "under-file"
  Headers request;
  int status;
  std::string body;
  Expected headers = {};  // besides the checks every answer of its status gets; nullopt: absent
  // The default type is PDF, so an error answer that kept it instead of switching to plain text
  // would be noticed.
  Headers preset = {{"Content-Type", std::string(kPdf)}, {"Content-Disposition", std::string(kDisposition)}};
};

TEST_F(ServeFileTest, AnswersTable) {
  // The file's time lies 0.7 seconds later than this header value. An equal If-Modified-Since
  // gives 304 only because the fraction is dropped before comparing; otherwise the file would look
  // newer.
  const std::string same = *FormatHttpDate(kSample);
  const std::string before = *FormatHttpDate(kSample - 1);
  const std::string all(kContent);
  const Headers pdf_only = {{"Content-Type", std::string(kPdf)}};
  const ServeCase cases[] = {
      {"plain GET", "data", {}, 200, all, {{"Content-Range", std::nullopt}}},
      {"range past the end is cut", "data", {{"Range", "bytes=0-99"}}, 206, all,
       {{"Content-Range", "bytes 0-49/50"}}},
      {"suffix range", "data", {{"Range", "bytes=-10"}}, 206, all.substr(40), {{"Content-Range", "bytes 40-49/50"}}},
      {"inner range", "data", {{"Range", "bytes=10-19"}}, 206, all.substr(10, 10),
       {{"Content-Range", "bytes 10-19/50"}}},
      {"one blank-padded item among empty ones", "data", {{"Range", "bytes= , 7-7 ,"}}, 206, "h",
       {{"Content-Range", "bytes 7-7/50"}}},
      {"range beyond the end", "data", {{"Range", "bytes=100-"}}, 416, "invalid range: failed to overlap\n",
       {{"Content-Range", "bytes */50"}}},
      {"zero suffix", "data", {{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap\n",
       {{"Content-Range", "bytes */50"}}},
      {"range beyond the end of an empty file", "empty", {{"Range", "bytes=100-"}}, 200, "",
       {{"Content-Range", std::nullopt}}},
      {"backward range", "data", {{"Range", "bytes=5-3"}}, 416, "invalid range\n", {{"Content-Range", std::nullopt}}},
      {"other unit", "data", {{"Range", "items=0-1"}}, 416, "invalid range\n", {{"Content-Range", std::nullopt}}},
      {"ranges longer than the file", "data", {{"Range", "bytes=0-39,10-49"}}, 200, all,
       {{"Content-Range", std::nullopt}}},
      {"plain GET of an empty file", "empty", {}, 200, ""},
      {"if-modified-since equal", "data", {{"If-Modified-Since", same}}, 304, "", {},
       {{"Content-Type", std::string(kPdf)},
        {"Content-Disposition", std::string(kDisposition)},
        {"Content-Encoding", "gzip"},
        {"Content-Length", "50"}}},
      {"if-modified-since in the other forms", "data", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304,
       ""},
      {"if-modified-since older", "data", {{"If-Modified-Since", before}}, 200, all},
      {"if-modified-since unparsable", "data", {{"If-Modified-Since", "last tuesday"}}, 200, all},
      {"if-modified-since beats range", "data", {{"If-Modified-Since", same}, {"Range", "bytes=0-1"}}, 304, ""},
      {"if-none-match star", "data", {{"If-None-Match", "*"}}, 304, ""},
      {"if-none-match tag skips the date", "data", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", same}}, 200,
       all},
      {"if-match tag", "data", {{"If-Match", "\"x\""}}, 412, ""},
      {"if-match star", "data", {{"If-Match", "*"}}, 200, all},
      {"if-match beats if-none-match", "data", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, 412, ""},
      {"if-unmodified-since earlier", "data", {{"If-Unmodified-Since", before}}, 412, ""},
      {"if-unmodified-since equal", "data", {{"If-Unmodified-Since", same}}, 200, all},
      {"if-unmodified-since unparsable", "data", {{"If-Unmodified-Since", "1994-11-06"}}, 200, all},
      {"if-range tag", "data", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200, all,
       {{"Content-Range", std::nullopt}}},
      {"if-range date equal", "data", {{"Range", "bytes=0-1"}, {"If-Range", same}}, 206, "ab",
       {{"Content-Range", "bytes 0-1/50"}}},
      {"if-range date older", "data", {{"Range", "bytes=0-1"}, {"If-Range", before}}, 200, all},
      {"if-range unparsable", "data", {{"Range", "bytes=0-1"}, {"If-Range", "soon"}}, 200, all},
      {"if-range drops even a bad range", "data", {{"Range", "bytes=5-3"}, {"If-Range", "\"x\""}}, 200, all},
      {"no preset type", "data", {}, 200, all, {{"Content-Type", "application/octet-stream"}},
       {{"Content-Disposition", std::string(kDisposition)}}},
      {"missing file", "missing", {}, 404, "404 page not found\n", {{"Last-Modified", std::nullopt}}},
      {"missing file drops a preset length", "missing", {}, 404, "404 page not found\n", {},
       {{"Content-Type", std::string(kPdf)},
        {"Content-Disposition", std::string(kDisposition)},
        {"Content-Length", "50"}}},
      {"path through a file", "under-file", {}, 500, "500 Internal Server Error\n"},
      {"directory", "dir", {}, 500, "500 Internal Server Error\n", {{"Last-Modified", std::nullopt}}},
  };
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A name that is none of the four tested here ends up as a path that does not exist. data_ +
    // "/x" uses a file as a directory, which open refuses with ENOTDIR.
    std::string path = c.file == "data"    ? data_
                       : c.file == "empty" ? empty_
                       : c.file == "dir"   ? dir_
                       : c.file == "under-file" ? data_ + "/x"
                                                : dir_ + "/missing.pdf";
    const std::size_t fds = OpenDescriptors();
    const FakeExchange ex = Serve(path, c.request, c.preset);
    EXPECT_EQ(OpenDescriptors(), fds) << "a descriptor was left open";
    EXPECT_EQ(ex.head_writes, 1);
    EXPECT_EQ(ex.status, c.status);
    EXPECT_EQ(ex.body, c.body);
    EXPECT_EQ(ex.headers.count("ETag"), 0u);
    const bool has_file = c.file == "data" || c.file == "empty";
    // Last-Modified is wanted on 304, 412 and 416 too, not just on answers that carry the content.
    if (has_file) {
      EXPECT_EQ(ex.Header("Last-Modified"), same);
    }
    if (c.preset.count("Content-Disposition") != 0) {
      EXPECT_EQ(ex.Header("Content-Disposition"), kDisposition);
    }
    switch (c.status) {
      case 200:
      case 206:
        EXPECT_EQ(ex.Header("Accept-Ranges"), "bytes");
        // The length must agree in three places: the header, the value handed to WriteHead and the
        // bytes recorded as body.
        EXPECT_EQ(ex.Header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(ex.content_length, std::optional<std::uint64_t>(c.body.size()));
        if (c.preset.count("Content-Type") != 0) {
          EXPECT_EQ(ex.Header("Content-Type"), kPdf);
        }
        break;
      case 304:
        // A 304 has no body, so these headers that describe one are removed even when the handler
        // preset them.
        EXPECT_EQ(ex.headers.count("Content-Type"), 0u);
        EXPECT_EQ(ex.headers.count("Content-Length"), 0u);
        EXPECT_EQ(ex.headers.count("Content-Encoding"), 0u);
        break;
      case 412:
        EXPECT_EQ(ex.Header("Content-Type"), kPdf);
        break;
      default:
        // Answers with an error text, here 404, 416 and 500. The type becomes plain text, nosniff
        // keeps browsers from guessing another, and headers meant for the file's content are gone.
        EXPECT_EQ(ex.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(ex.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(ex.headers.count("Content-Length"), 0u);
        EXPECT_EQ(ex.headers.count("Accept-Ranges"), 0u);
        break;
    }
    for (const auto& [name, value] : c.headers) {
      if (value) {
        EXPECT_EQ(ex.Header(name), *value) << name;
      } else {
        // Header() gives an empty string for an absent name as well, so absence is checked by
        // count.
        EXPECT_EQ(ex.headers.count(name), 0u) << name;
      }
    }
  }
}

// Splits a multipart/byteranges body into its parts' heads and contents.
struct Part {
  std::string head;
  std::string content;
};
// Undoes the multipart framing. With boundary B, "\r\n--B\r\nH: 1\r\n\r\nab\r\n--B--\r\n" gives
// one part with head "H: 1\r\n" and content "ab". The line break before the dashes counts as part
// of the delimiter and so stays out of the content.
std::vector<Part> SplitParts(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "\r\n--" + std::string(boundary);
  std::vector<Part> parts;
  EXPECT_TRUE(body.starts_with(delimiter)) << body;
  EXPECT_TRUE(body.ends_with(delimiter + "--\r\n")) << body;
  // Four more characters for the "--" and line break that close the body. With the end mark gone,
  // the last part simply runs to the end of the text.
  body.remove_suffix(delimiter.size() + 4);
  while (body.starts_with(delimiter + "\r\n")) {
    body.remove_prefix(delimiter.size() + 2);
    const std::size_t blank = body.find("\r\n\r\n");
    if (blank == std::string_view::npos) break;
    Part part;
    // The two extra characters keep the line break of the last header line; the four below also
    // skip the blank line.
    part.head = std::string(body.substr(0, blank + 2));
    body.remove_prefix(blank + 4);
    const std::size_t next = body.find(delimiter);
    part.content = std::string(body.substr(0, next));
    body.remove_prefix(next == std::string_view::npos ? body.size() : next);
    parts.push_back(std::move(part));
  }
  EXPECT_TRUE(body.empty()) << "left over: " << body;
  return parts;
}

TEST_F(ServeFileTest, SeveralRangesAsMultipartByteranges) {
  const std::size_t fds = OpenDescriptors();
  // The items come to 2+2+3+2=9 bytes, fewer than 50, so they stay separate ranges. The empty item
  // is skipped, -3 becomes 47-49, and 2-3 is still sent although it overlaps 3-4, in the order
  // asked for.
  const FakeExchange ex = Serve(data_, {{"Range", "bytes= 0-1 , ,3-4,-3,2-3"}},
                                {{"Content-Type", std::string(kPdf)}, {"Content-Disposition", std::string(kDisposition)}});
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(ex.status, 206);
  const std::string type = ex.Header("Content-Type");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(kPrefix)) << type;
  const std::string boundary = type.substr(kPrefix.size());
  ASSERT_EQ(boundary.size(), 60u) << boundary;
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
  EXPECT_EQ(ex.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(ex.Header("Content-Length"), std::to_string(ex.body.size()));
  EXPECT_EQ(ex.content_length, std::optional<std::uint64_t>(ex.body.size()));
  // With several ranges the positions stand in the head of each part, not in the head of the
  // answer.
  EXPECT_EQ(ex.headers.count("Content-Range"), 0u);
  EXPECT_EQ(ex.Header("Content-Disposition"), kDisposition);

  const std::vector<Part> parts = SplitParts(ex.body, boundary);
  const std::pair<const char*, const char*> want[] = {
      {"0-1", "ab"}, {"3-4", "de"}, {"47-49", "VWX"}, {"2-3", "cd"}};
  ASSERT_EQ(parts.size(), std::size(want));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].head, std::string("Content-Range: bytes ") + want[i].first +
                                 "/50\r\nContent-Type: application/pdf\r\n")
        << i;
    EXPECT_EQ(parts[i].content, want[i].second) << i;
  }
  // The content goes out from the file, not through memory.
  ASSERT_EQ(ex.sendfile_calls.size(), 4u);
  EXPECT_EQ(ex.sendfile_calls[2].offset, 47);
  EXPECT_EQ(ex.sendfile_calls[2].count, 3u);
}

TEST_F(ServeFileTest, WholeFileAndSingleRangeAreSentFromTheFile) {
  FakeExchange whole = Serve(data_, {}, {});
  ASSERT_EQ(whole.sendfile_calls.size(), 1u);
  EXPECT_EQ(whole.sendfile_calls[0].offset, 0);
  EXPECT_EQ(whole.sendfile_calls[0].count, 50u);
  // 45- on 50 bytes leaves 50-45=5. FakeExchange reads from the descriptor it is given at the
  // given offset, so the body check also shows that the descriptor was still open and belonged to
  // the right file.
  FakeExchange part = Serve(data_, {{"Range", "bytes=45-"}}, {});
  ASSERT_EQ(part.sendfile_calls.size(), 1u);
  EXPECT_EQ(part.sendfile_calls[0].offset, 45);
  EXPECT_EQ(part.sendfile_calls[0].count, 5u);
  EXPECT_EQ(part.body, "TUVWX");
}

TEST_F(ServeFileTest, EpochTimeMeansNoLastModified) {
  // A modification time of 0 is taken as unknown, not as 1 January 1970.
  SetFileTime(data_, 0, 0);
  const FakeExchange plain = Serve(data_, {}, {});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.count("Last-Modified"), 0u);
  // Without a known time the date conditions cannot apply.
  const std::string epoch = *FormatHttpDate(0);
  const FakeExchange ims = Serve(data_, {{"If-Modified-Since", epoch}}, {});
  EXPECT_EQ(ims.status, 200);
  // If-Range cannot hold without a known time, so the range is dropped and all 50 bytes are sent.
  const FakeExchange if_range = Serve(data_, {{"Range", "bytes=0-1"}, {"If-Range", epoch}}, {});
  EXPECT_EQ(if_range.status, 200);
  EXPECT_EQ(if_range.body, kContent);
}

TEST_F(ServeFileTest, UnreadableFileIsForbidden) {
  // Only the file is closed to readers. The directory can still be searched, so the file is found
  // but not opened, which gives 403 and not 404.
  ASSERT_EQ(::chmod(data_.c_str(), 0), 0);
  // Root reads anything; serve as an unprivileged user for the duration.
  const bool root = ::geteuid() == 0;
  // Only the effective user changes; the real one is left alone, which allows the return to root
  // below.
  if (root && ::seteuid(65534) != 0) GTEST_SKIP() << "cannot drop privileges";
  const FakeExchange ex = Serve(data_, {}, {{"Content-Type", std::string(kPdf)}});
  // Done before the answer is checked, so that TearDown and later tests run as root again whatever
  // the checks find.
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  EXPECT_EQ(ex.status, 403);
  EXPECT_EQ(ex.body, "403 Forbidden\n");
  EXPECT_EQ(ex.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ex.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(ServeFileTest, HeadAnswersLikeGet) {
  const FakeExchange get = Serve(data_, {{"Range", "bytes=-10"}}, {});
  // A single range is used because its headers hold nothing random; several ranges would put a
  // fresh boundary into Content-Type and the two header sets would differ. The bodies are not
  // compared.
  const FakeExchange head = Serve(data_, {{"Range", "bytes=-10"}}, {}, "HEAD");
  EXPECT_EQ(head.status, get.status);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_EQ(head.content_length, get.content_length);
}

}  // namespace
}  // namespace http::internal
