// Reading times and UUIDs from database text.
//
// A text that reads as a time other than the zero time is written back by
// FormatDbTime into a text that reads as the same instant and offset. An
// INTEGER time from the input survives the same round trip while its year
// has four digits. A UUID text that parses formats back to its lower-case
// self, and any 16 bytes survive FormatUuid and ParseUuid.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "models/models.hpp"

namespace {

void CheckTimeText(std::string_view text) {
  const models::Time t = models::ParseDbTime(text);
  // Every form writes without failing; the offset stays within a day.
  const std::string rfc = models::FormatRfc3339(t);
  const std::string log = models::FormatLogTime(t);
  FUZZ_CHECK(!rfc.empty() && !log.empty());
  FUZZ_CHECK(t.offset_seconds > -86400 && t.offset_seconds < 86400);
  if (t.IsZero()) return;
  const std::string db = models::FormatDbTime(t);
  const models::Time again = models::ParseDbTime(db);
  if (!(again == t)) {
    std::fprintf(stderr, "read %s, wrote %s, read back %s\n", std::string(text).c_str(), db.c_str(),
                 models::FormatDbTime(again).c_str());
    FUZZ_CHECK(again == t);
  }
}

void CheckUnix(std::int64_t value) {
  const models::Time t = models::TimeFromUnix(value);
  const std::string db = models::FormatDbTime(t);
  (void)models::FormatRfc3339(t);
  (void)models::FormatLogTime(t);
  // Only four-digit years can be read back; "+00:00" ends every UTC form.
  FUZZ_CHECK(db.ends_with("+00:00"));
  if (db[0] == '-' || db.find('-') != 4 || t.IsZero()) return;
  FUZZ_CHECK(models::ParseDbTime(db) == t);
}

void CheckUuid(std::string_view text, const std::uint8_t* raw, std::size_t raw_size) {
  if (auto u = models::ParseUuid(text)) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(models::FormatUuid(*u) == lower);
  } else {
    FUZZ_CHECK(text.size() != 36 || text.find_first_not_of("0123456789abcdefABCDEF-") != std::string_view::npos ||
               text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-' ||
               std::string(text).replace(23, 1, "0").replace(18, 1, "0").replace(13, 1, "0").replace(8, 1, "0")
                       .find('-') != std::string::npos);
  }
  models::Uuid u;
  std::memcpy(u.bytes.data(), raw, std::min(raw_size, u.bytes.size()));
  const std::string formatted = models::FormatUuid(u);
  FUZZ_CHECK(formatted.size() == 36);
  FUZZ_CHECK(models::ParseUuid(formatted) == u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckTimeText(text);
  fuzz::Bytes bytes(data, size);
  CheckUnix(static_cast<std::int64_t>(bytes.Integer(8)));
  CheckUuid(text, data, size);
  return 0;
}
