/*
 * Answers a request with a regular file, whole or in byte ranges. ServeFile opens the file, takes
 * size and modification time from the open descriptor, and lets the request's conditional headers
 * end the exchange with 304 or 412 before any Range is looked at. A Range that applies is parsed
 * into a list of ByteRange, and ServeRanges turns that list into a 200, a single-part 206 or a
 * multipart 206; an empty list stands for the whole file. Dates are handled as whole Unix seconds,
 * so Last-Modified and the dates a client sends back compare exactly.
 */
#include "http/file_responder.hpp"

#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "http/http.hpp"
#include "http/text.hpp"

namespace http::internal {
namespace {

// Sunday comes first because FormatHttpDate indexes this table with weekday::c_encoding(), which
// is 0 for Sunday.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
// January sits at index 0 while DateParts counts months from 1, so the readers add 1 and
// FormatHttpDate subtracts 1.
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Reads an HTTP-date from left to right; every step consumes exactly what it
// names or fails, so a date is checked in one pass.
class DateCursor {
 public:
  explicit DateCursor(std::string_view text) : rest_(text) {}

  // Consumes the word only on a match, so a failed try leaves the cursor in place for another one.
  bool Literal(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }
  // One of `names`, the day names being checked but not used.
  template <std::size_t N>
  std::optional<int> Name(const std::array<std::string_view, N>& names) {
    // No name in these tables is the beginning of another one in the same table, so the first
    // match is the only possible one.
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  // Takes exactly `count` digits and moves on only after all of them have been checked; a further
  // digit is left for the next step to refuse.
  std::optional<int> Digits(std::size_t count) {
    if (rest_.size() < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!IsDigit(rest_[i])) return std::nullopt;
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }
  // asctime's day: two digits, or a blank and one digit.
  std::optional<int> PaddedDay() {
    if (Literal(" ")) return Digits(1);
    return Digits(2);
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct DateParts {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Fills the time into a copy of `parts` and returns it. Only the shape is checked here: "99:99:99"
// passes and is turned down later by ToUnixSeconds.
std::optional<DateParts> ReadTime(DateCursor& cur, DateParts parts) {
  auto hour = cur.Digits(2);
  if (!hour || !cur.Literal(":")) return std::nullopt;
  auto minute = cur.Digits(2);
  if (!minute || !cur.Literal(":")) return std::nullopt;
  auto second = cur.Digits(2);
  if (!second) return std::nullopt;
  parts.hour = *hour;
  parts.minute = *minute;
  parts.second = *second;
  return parts;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateParts> ReadImfFixdate(std::string_view text) {
  DateCursor cur(text);
  DateParts parts;
  if (!cur.Name(kDayNames) || !cur.Literal(", ")) return std::nullopt;
  auto day = cur.Digits(2);
  if (!day || !cur.Literal(" ")) return std::nullopt;
  auto month = cur.Name(kMonthNames);
  if (!month || !cur.Literal(" ")) return std::nullopt;
  auto year = cur.Digits(4);
  if (!year || !cur.Literal(" ")) return std::nullopt;
  parts.day = *day;
  parts.month = *month + 1;
  parts.year = *year;
  auto timed = ReadTime(cur, parts);
  if (!timed || !cur.Literal(" GMT") || !cur.AtEnd()) return std::nullopt;
  return timed;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<DateParts> ReadRfc850(std::string_view text) {
  DateCursor cur(text);
  DateParts parts;
  if (!cur.Name(kLongDayNames) || !cur.Literal(", ")) return std::nullopt;
  auto day = cur.Digits(2);
  if (!day || !cur.Literal("-")) return std::nullopt;
  auto month = cur.Name(kMonthNames);
  if (!month || !cur.Literal("-")) return std::nullopt;
  auto year = cur.Digits(2);
  if (!year || !cur.Literal(" ")) return std::nullopt;
  parts.day = *day;
  parts.month = *month + 1;
  parts.year = *year < 69 ? 2000 + *year : 1900 + *year;
  auto timed = ReadTime(cur, parts);
  if (!timed || !cur.Literal(" GMT") || !cur.AtEnd()) return std::nullopt;
  return timed;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<DateParts> ReadAsctime(std::string_view text) {
  DateCursor cur(text);
  DateParts parts;
  if (!cur.Name(kDayNames) || !cur.Literal(" ")) return std::nullopt;
  auto month = cur.Name(kMonthNames);
  if (!month || !cur.Literal(" ")) return std::nullopt;
  auto day = cur.PaddedDay();
  if (!day || !cur.Literal(" ")) return std::nullopt;
  parts.day = *day;
  parts.month = *month + 1;
  auto timed = ReadTime(cur, parts);
  if (!timed || !cur.Literal(" ")) return std::nullopt;
  auto year = cur.Digits(4);
  if (!year || !cur.AtEnd()) return std::nullopt;
  // The year comes last in this form, so it is added to the parts that ReadTime has already
  // returned.
  timed->year = *year;
  return timed;
}

std::optional<std::int64_t> ToUnixSeconds(const DateParts& p) {
  using namespace std::chrono;
  // Any digits read can be put in here; ok() then refuses days the calendar lacks, such as 30
  // February or 29 February 1995.
  const year_month_day date{year{p.year}, month{static_cast<unsigned>(p.month)},
                            day{static_cast<unsigned>(p.day)}};
  // Second 60 is a leap second; it counts as the first second of the next minute.
  if (!date.ok() || p.hour > 23 || p.minute > 59 || p.second > 60) return std::nullopt;
  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  // For 06 Nov 1994 08:49:37 this is 9075 days, or 784080000 seconds, plus 28800 + 2940 + 37,
  // giving 784111777.
  return days * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
}

// A position or count of a Range item: decimal digits only, and small enough
// for a file offset.
std::optional<std::uint64_t> ParsePosition(std::string_view s) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : s) {
    if (!IsDigit(ch)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, so the value never passes kMax. With a 64-bit off_t,
    // 922337203685477580 may still take a final 7 but not an 8.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Looks only at how the value begins, which is enough to tell a tag from a date: no HTTP-date
// starts with a quote or "W/".
bool IsEntityTag(std::string_view value) { return value.starts_with('"') || value.starts_with("W/"); }


}  // namespace

// The three forms are told apart by trying each from the start of the text. Once one fits in shape
// it is final, and an impossible date in it gives nullopt without trying the others.
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  std::optional<DateParts> parts = ReadImfFixdate(text);
  if (!parts) parts = ReadRfc850(text);
  if (!parts) parts = ReadAsctime(text);
  if (!parts) return std::nullopt;
  return ToUnixSeconds(*parts);
}

std::optional<std::string> FormatHttpDate(std::int64_t unix_seconds) {
  using namespace std::chrono;
  // Years 1 to 9999: -62135596800 is 0001-01-01, 253402300800 is 10000-01-01.
  if (unix_seconds < -62135596800 || unix_seconds >= 253402300800) return std::nullopt;
  std::int64_t day_count = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  // Division rounds towards zero, so times before 1970 need a step back to the day's start: -1
  // gives day 0 and second -1, which become day -1 and second 86399, or 23:59:59 on 31 Dec 1969.
  if (secs < 0) {
    secs += 86400;
    day_count -= 1;
  }
  const sys_days date_days{std::chrono::days{day_count}};
  const year_month_day date{date_days};
  const weekday wd{date_days};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDayNames[wd.c_encoding()],
                     static_cast<unsigned>(date.day()), kMonthNames[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), secs / 3600, secs / 60 % 60, secs % 60);
}

Precondition EvaluatePreconditions(const Conditions& conditions, std::optional<std::int64_t> mtime,
                                   bool safe_method) {
  // If-Match takes precedence: when it is present, If-Unmodified-Since is not read, even if "*"
  // lets the request through to the checks below.
  if (!conditions.if_match.empty()) {
    if (TrimBlanks(conditions.if_match) != "*") return Precondition::kPreconditionFailed;
  } else if (!conditions.if_unmodified_since.empty() && mtime) {
    auto date = ParseHttpDate(conditions.if_unmodified_since);
    // A date that cannot be parsed leaves its condition without effect, here and for
    // If-Modified-Since below.
    if (date && *mtime > *date) return Precondition::kPreconditionFailed;
  }
  if (!conditions.if_none_match.empty()) {
    if (TrimBlanks(conditions.if_none_match) == "*") {
      return safe_method ? Precondition::kNotModified : Precondition::kPreconditionFailed;
    }
    // Without entity tags no other value matches, and the date is not asked.
  } else if (!conditions.if_modified_since.empty() && mtime && safe_method) {
    auto date = ParseHttpDate(conditions.if_modified_since);
    // An equal time counts as not modified, which is the usual case of a client returning the
    // Last-Modified it was given.
    if (date && *mtime <= *date) return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

bool IfRangeHolds(std::string_view if_range, std::optional<std::int64_t> mtime) {
  if (IsEntityTag(if_range) || !mtime) return false;
  auto date = ParseHttpDate(if_range);
  // Equality is required, not "no later than": a file replaced by an older copy has changed too,
  // and parts of the two must not be joined.
  return date && *date == *mtime;
}

std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view value, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  // The unit is matched exactly as written: "Bytes=" is another unit.
  if (!value.starts_with(kUnit)) return std::unexpected(RangeError::kInvalid);
  value.remove_prefix(kUnit.size());

  std::vector<ByteRange> ranges;
  // Tells a header without items, such as "bytes=" or "bytes=,", from one whose items were all
  // dropped; the first means the whole file, the second kNoOverlap.
  bool any_item = false;
  std::uint64_t total = 0;
  bool too_long = false;
  while (true) {
    const std::size_t comma = value.find(',');
    // On the last item `comma` is npos and substr takes all that remains. Blanks around an item
    // are trimmed, but those inside it fail in ParsePosition.
    const std::string_view item = TrimBlanks(value.substr(0, comma));
    if (!item.empty()) {
      any_item = true;
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::kInvalid);
      const std::string_view first_text = item.substr(0, dash);
      const std::string_view last_text = item.substr(dash + 1);
      ByteRange range;
      if (first_text.empty()) {
        // "-n": the last n bytes, the whole file when n exceeds it.
        auto count = ParsePosition(last_text);
        if (!count) return std::unexpected(RangeError::kInvalid);
        // With size 1000, "-200" gives first 800 and length 200, and "-5000" gives the whole file.
        // "-0" gives length 0 and is dropped below.
        const std::uint64_t n = std::min(*count, size);
        range = ByteRange{size - n, n};
      } else {
        auto first = ParsePosition(first_text);
        if (!first) return std::unexpected(RangeError::kInvalid);
        // An open end such as "500-" starts as the largest value and is cut to the file's end
        // below.
        std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
        if (!last_text.empty()) {
          auto parsed = ParsePosition(last_text);
          if (!parsed || *parsed < *first) return std::unexpected(RangeError::kInvalid);
          last = *parsed;
        }
        // With size 1000, "500-" gives min(last, 999) - 500 + 1 = 500 bytes. The test also keeps
        // size - 1 from wrapping on an empty file; a start past the end leaves the length at 0.
        if (*first < size) range = ByteRange{*first, std::min(last, size - 1) - *first + 1};
      }
      // A range of no bytes cannot be satisfied and is dropped.
      if (range.length > 0) {
        total += range.length;
        if (total > size) too_long = true;
        // Once the total is too long no range is kept, but parsing goes on so that a malformed
        // later item is still reported as kInvalid.
        if (!too_long) ranges.push_back(range);
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // For a file of 100 bytes, "0-59,40-99" adds up to 120, so the whole file is cheaper to send.
  if (too_long) return std::vector<ByteRange>{};
  if (any_item && ranges.empty()) {
    if (size == 0) return std::vector<ByteRange>{};
    return std::unexpected(RangeError::kNoOverlap);
  }
  return ranges;
}

int StatusForOpenError(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM:
      return 403;
    // Only a file that does not exist is "not found"; a path running
    // through a regular file is a failure of its own.
    case ENOENT:
      return 404;
    default:
      return 500;
  }
}

std::string RandomBoundary() {
  std::array<unsigned char, 30> bytes{};
  std::size_t filled = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked for, so the loop carries on
  // from what is already filled.
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("random source failed: {}", std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string PartHead(std::string_view boundary, const ByteRange& range, std::uint64_t size,
                     std::string_view content_type) {
  // The last position is inclusive: first 800 and length 200 read "800-999". A length of 0 would
  // put the end before the start, hence the rule that ranges are never empty.
  return fmt::format("\r\n--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", boundary,
                     range.first, range.first + range.length - 1, size, content_type);
}

std::string PartsEnd(std::string_view boundary) { return fmt::format("\r\n--{}--\r\n", boundary); }

}  // namespace http::internal

namespace http {
namespace {

using internal::ByteRange;

// Owns an open file descriptor; closes it on every path out.
class FileDescriptor {
 public:
  // Accepts the -1 of a failed open as well; the caller checks get(), and the destructor then has
  // nothing to close.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, the second time perhaps after the number has
  // been reused.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

void PlainError(Context& c, int status, std::string_view message) {
  // A length set earlier would describe some other body, not the message written here.
  c.DelHeader("Content-Length");
  c.SetHeader("Content-Type", "text/plain; charset=utf-8");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Status(status);
  (void)c.Write(fmt::format("{}\n", message));
}

void OpenError(Context& c, int error_number) {
  const int status = internal::StatusForOpenError(error_number);
  switch (status) {
    case 403:
      PlainError(c, 403, "403 Forbidden");
      break;
    case 404:
      PlainError(c, 404, "404 page not found");
      break;
    default:
      PlainError(c, 500, "500 Internal Server Error");
      break;
  }
}

void ServeRanges(Context& c, int fd, std::uint64_t size, const std::vector<ByteRange>& ranges) {
  c.SetHeader("Accept-Ranges", "bytes");
  if (ranges.empty()) {
    c.SetHeader("Content-Length", std::to_string(size));
    c.Status(200);
    // An empty file has no bytes to send, so the headers and status are all there is.
    if (size > 0) (void)c.SendFile(fd, 0, size);
    return;
  }
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    c.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.first + r.length - 1, size));
    c.SetHeader("Content-Length", std::to_string(r.length));
    c.Status(206);
    (void)c.SendFile(fd, static_cast<off_t>(r.first), r.length);
    return;
  }
  // Each part's head is built twice, once to count and once to send, so that
  // no more than one head is held at a time.
  const std::string boundary = internal::RandomBoundary();
  // Read before the multipart type replaces it below, since each part's head names the file's own
  // type.
  const std::string content_type(c.ResponseHeader("Content-Type"));
  std::uint64_t length = internal::PartsEnd(boundary).size();
  // Has to use the same arguments as the sending loop, or Content-Length would not match the body.
  // The closing delimiter alone is 68 bytes: 60 of boundary and 8 around it.
  for (const ByteRange& r : ranges) length += internal::PartHead(boundary, r, size, content_type).size() + r.length;
  c.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  c.SetHeader("Content-Length", std::to_string(length));
  c.Status(206);
  for (const ByteRange& r : ranges) {
    // After a failed write or send the remaining parts are skipped, as the body can no longer
    // match the announced length.
    if (!c.Write(internal::PartHead(boundary, r, size, content_type))) return;
    if (!c.SendFile(fd, static_cast<off_t>(r.first), r.length)) return;
  }
  (void)c.Write(internal::PartsEnd(boundary));
}

}  // namespace

void ServeFile(Context& c, const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for
  // the regular files that are served.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return OpenError(c, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return OpenError(c, errno);
  // Directories and devices are no files to serve.
  if (!S_ISREG(st.st_mode)) return PlainError(c, 500, "500 Internal Server Error");
  // Taken from the open descriptor, so it belongs to the file being sent even if the path is
  // replaced meanwhile.
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // A file stamped with the epoch has no known modification time.
  std::optional<std::int64_t> mtime;
  if (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0) {
    // A time that cannot be written as an HTTP-date leaves mtime unset too, so date conditions
    // apply only where Last-Modified is sent.
    if (auto date = internal::FormatHttpDate(st.st_mtim.tv_sec)) {
      // The nanoseconds are left out; with them a file would seem newer than its own
      // Last-Modified.
      mtime = st.st_mtim.tv_sec;
      c.SetHeader("Last-Modified", std::move(*date));
    }
  }

  const std::string_view method = c.Method();
  const bool safe_method = method == "GET" || method == "HEAD";
  const internal::Conditions conditions{
      .if_match = c.Header("If-Match"),
      .if_unmodified_since = c.Header("If-Unmodified-Since"),
      .if_none_match = c.Header("If-None-Match"),
      .if_modified_since = c.Header("If-Modified-Since"),
  };
  switch (internal::EvaluatePreconditions(conditions, mtime, safe_method)) {
    case internal::Precondition::kPreconditionFailed:
      c.Status(412);
      return;
    case internal::Precondition::kNotModified:
      // A 304 carries no body, so the headers describing one are removed, while Last-Modified
      // stays.
      c.DelHeader("Content-Type");
      c.DelHeader("Content-Length");
      c.DelHeader("Content-Encoding");
      c.Status(304);
      return;
    case internal::Precondition::kProceed:
      break;
  }

  // A type chosen by an earlier step is kept. This has to be settled before ServeRanges, which
  // copies it into the part heads.
  if (c.ResponseHeader("Content-Type").empty()) c.SetHeader("Content-Type", "application/octet-stream");

  std::vector<ByteRange> ranges;
  const std::string_view range = c.Header("Range");
  const std::string_view if_range = c.Header("If-Range");
  // When any of these tests fails, the Range is ignored rather than refused: `ranges` stays empty
  // and the whole file goes out with 200.
  if (!range.empty() && safe_method && (if_range.empty() || internal::IfRangeHolds(if_range, mtime))) {
    auto parsed = internal::ParseRange(range, size);
    if (!parsed) {
      if (parsed.error() == internal::RangeError::kNoOverlap) {
        // Tells the client the real size, so that it can ask again within bounds.
        c.SetHeader("Content-Range", fmt::format("bytes */{}", size));
        return PlainError(c, 416, "invalid range: failed to overlap");
      }
      return PlainError(c, 416, "invalid range");
    }
    ranges = std::move(*parsed);
  }
  ServeRanges(c, file.get(), size, ranges);
}

}  // namespace http
