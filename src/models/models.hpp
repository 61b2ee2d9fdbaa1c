// The persistent records User and Sheet, their value encodings in the
// database file and their JSON forms.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace models {

// Nanoseconds since the Unix epoch. A 64-bit count reaches back only to 1677,
// so the count is 128 bits wide: it holds year 1 (the zero time) and every
// INTEGER time a database file can carry. Durations and time points of the
// standard clocks convert to it implicitly; std::chrono::floor<seconds>
// gives the Unix seconds as a plain 64-bit count.
using Nanoseconds = std::chrono::duration<__int128, std::nano>;
using Instant = std::chrono::time_point<std::chrono::system_clock, Nanoseconds>;

// An instant to the nanosecond with the UTC offset it was taken in. The zero
// time is the first instant of year 1, UTC.
struct Time {
  static constexpr Instant kZeroInstant{
      std::chrono::sys_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()};

  Instant instant = kZeroInstant;
  int offset_seconds = 0;  // east of UTC; +3600 for UTC+01:00

  bool IsZero() const { return instant == kZeroInstant; }
  // The current time in the process's local zone (offset taken from TZ).
  static Time Now();
  friend bool operator==(const Time&, const Time&) = default;
};

// A nullable time: set or not.
using NullTime = std::optional<Time>;

// "2024-03-05 14:07:09.12+01:00": the form written into the database.
std::string FormatDbTime(const Time& t);
// Reads a TEXT time by the nine forms in order; no match reads as zero time.
Time ParseDbTime(std::string_view text);
// An INTEGER time: Unix seconds within +-10^12, else milliseconds; UTC.
Time TimeFromUnix(std::int64_t value);
// RFC 3339 for JSON: "2024-03-05T14:07:09.12+01:00", "Z" for a zero offset,
// the zero time as "0001-01-01T00:00:00Z".
std::string FormatRfc3339(const Time& t);
// The most bytes of an RFC 3339 form, the far years of INTEGER times included.
inline constexpr std::size_t kMaxRfc3339Bytes = 64;
// Writes FormatRfc3339(t) at `p`, which has room for kMaxRfc3339Bytes;
// returns the end of what it wrote.
char* PutRfc3339(char* p, const Time& t);
// The same for FormatRfc3339(ParseDbTime(text)), without the instant in
// between.
char* PutDbTimeAsRfc3339(char* p, std::string_view text);
// For the store log: date and time in the time's own zone, no offset, at
// most three decimals; the zero time as "0000-00-00 00:00:00".
std::string FormatLogTime(const Time& t);

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Uuid&, const Uuid&) = default;
};
// 36 lower-case characters, 8-4-4-4-12.
std::string FormatUuid(const Uuid& u);
// Writes the same 36 characters at `p`; returns their end.
char* PutUuid(char* p, const Uuid& u);
// The 36-character text in either letter case; nothing else.
std::optional<Uuid> ParseUuid(std::string_view text);
inline constexpr std::size_t kUuidTextBytes = 36;
// Writes the kUuidTextBytes of FormatUuid(*ParseUuid(text)) at `p` and
// returns true; returns false when ParseUuid refuses the text, leaving the
// bytes at `p` without meaning.
bool PutUuidText(char* p, std::string_view text);

// FileHash is stored as the signed 64-bit integer with the same bits.
constexpr std::int64_t HashToDb(std::uint64_t h) { return static_cast<std::int64_t>(h); }
constexpr std::uint64_t HashFromDb(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// A record's text. Its memory comes from the resource it was made with:
// the heap unless said otherwise, or an arena that a caller keeps for many
// records at once (a listing's), so that reading a record allocates nothing
// of its own. A copy of a record lives on the heap whatever the original
// used; a record moved out of an arena still lives there, so arena records
// stay with the arena's owner.
using Text = std::pmr::string;

struct User {
  User() = default;
  // The zero User with its texts in `texts`, which must outlive it.
  explicit User(std::pmr::memory_resource* texts)
      : Username(texts), Email(texts), Password(texts) {}

  std::uint64_t ID = 0;
  Text Username;
  Text Email;
  Text Password;  // bcrypt hash text, never the password
  Time CreatedAt;
  Time UpdatedAt;
  NullTime DeletedAt;
};

struct Sheet {
  Sheet() = default;
  // The zero Sheet with its texts, and its User's, in `texts`, which must
  // outlive it.
  explicit Sheet(std::pmr::memory_resource* texts)
      : Title(texts), Composer(texts), Description(texts), FilePath(texts), User(texts) {}

  models::Uuid Uuid;
  Text Title;
  Text Composer;
  Text Description;
  Text FilePath;
  std::int64_t FileSize = 0;
  std::uint64_t FileHash = 0;
  std::uint64_t UserID = 0;
  models::User User;  // the owner where loaded, else the zero User
  Time CreatedAt;
  Time UpdatedAt;
  NullTime DeletedAt;
};

// JSON forms, members in field order; Password, DeletedAt and UserID never
// appear.
json::Value ToJson(const User& u);
json::Value ToJson(const Sheet& s);

// The same JSON forms written straight as text, byte for byte what
// json::Write makes of ToJson, for answers of many records. MostJsonBytes is
// the most a record's form can take; PutJson writes it at `p`, which has
// room for that many, and returns the end of what it wrote.
std::size_t MostJsonBytes(const User& u);
std::size_t MostJsonBytes(const Sheet& s);
char* PutJson(char* p, const User& u);
char* PutJson(char* p, const Sheet& s);
// The sheet's form with `user`, the text PutJson wrote for s.User, in
// place of writing the owner again: for many sheets of the same owners.
// An empty `user` writes s.User.
char* PutJson(char* p, const Sheet& s, std::string_view user);

}  // namespace models
