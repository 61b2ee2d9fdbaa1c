// The pure pieces of the file responder: HTTP-dates, Range headers and the
// conditional-request checks. None of them does I/O, so tests and fuzzers
// can drive them directly.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http::internal {

// ---- HTTP-dates ----

// Seconds since the Unix epoch (UTC) of an HTTP-date in any of its three
// forms: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT"
// and "Sun Nov  6 08:49:37 1994". Names and "GMT" are case-sensitive and no
// surrounding blanks are allowed. A two-digit year 69-99 is 19xx, 00-68 is
// 20xx. nullopt for anything else, an impossible date included.
[[nodiscard]] std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// The IMF-fixdate of `unix_seconds`; nullopt when its year does not fit in
// four digits (before year 1 or after 9999).
[[nodiscard]] std::optional<std::string> FormatHttpDate(std::int64_t unix_seconds);

// ---- conditional requests ----

enum class Precondition {
  kProceed,             // serve the file (Range may still apply)
  kNotModified,         // answer 304
  kPreconditionFailed,  // answer 412
};

// The request's conditional headers, each trimmed and empty when absent.
struct Conditions {
  std::string_view if_match = {};
  std::string_view if_unmodified_since = {};
  std::string_view if_none_match = {};
  std::string_view if_modified_since = {};
};

// Evaluates the conditions against the file's modification time in whole
// seconds (nullopt when the file has none, so date checks cannot apply).
// `safe_method` is true for GET and HEAD: for other methods a matching
// If-None-Match fails with 412 and If-Modified-Since is not consulted. No
// entity tag is ever issued, so only "*" matches in If-Match and
// If-None-Match.
[[nodiscard]] Precondition EvaluatePreconditions(const Conditions& conditions,
                                                 std::optional<std::int64_t> mtime,
                                                 bool safe_method);

// Whether a Range is honoured under this non-empty If-Range value: an entity
// tag never matches, a date only when it equals `mtime`, anything else never.
[[nodiscard]] bool IfRangeHolds(std::string_view if_range, std::optional<std::int64_t> mtime);

// ---- byte ranges ----

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;  // never 0
  bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
  kInvalid,    // 416 "invalid range"
  kNoOverlap,  // 416 "invalid range: failed to overlap", "Content-Range: bytes */<size>"
};

// Parses a non-empty Range header value against a file of `size` bytes. The
// ranges come back in the order requested, overlaps kept. An empty result
// means the whole file is served with 200: the header named no item, the
// kept ranges add up to more than the file, or the file is empty.
[[nodiscard]] std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view value,
                                                                            std::uint64_t size);

// ---- answers ----

// The status answering a failed open(2) or fstat(2): 403 for a permission
// failure, 404 for a missing file, 500 otherwise.
[[nodiscard]] int StatusForOpenError(int error_number);

// A multipart/byteranges boundary: 60 lower-case hexadecimal digits from the
// system's random source. A failing random source is a fault (throws).
[[nodiscard]] std::string RandomBoundary();

// The head of one multipart/byteranges part, from the CRLF that ends the
// previous part up to and including the blank line.
[[nodiscard]] std::string PartHead(std::string_view boundary, const ByteRange& range,
                                   std::uint64_t size, std::string_view content_type);

// The closing delimiter of a multipart/byteranges body.
[[nodiscard]] std::string PartsEnd(std::string_view boundary);

}  // namespace http::internal
