// The database handle DB, its opening and migration, and the six store
// operations the handlers use. Every value is bound as a parameter; failed
// and slow statements are written to the store log with the caller's
// source location.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/models.hpp"

namespace sql {
class Pool;
}

namespace database {

struct Error {
  enum class Kind { kNotFound, kFailure };
  Kind kind = Kind::kFailure;
  std::string text;  // "record not found" for kNotFound, else SQLite's message
};

template <class T>
using Result = std::expected<T, Error>;

// A value bound to a "?" of a caller's condition. UUIDs bind as their
// 36-character lower-case text.
using Arg = std::variant<std::string, std::int64_t, std::uint64_t, models::Uuid>;

// The process-wide handle, set once by InitDatabase and never closed.
extern sql::Pool* DB;

// Opens "mirabend.db" in the working directory and migrates User, then
// Sheet. On failure writes the fatal message and exits with status 1.
void InitDatabase(std::source_location loc = std::source_location::current());

// The same on any path, returning the failure instead of exiting; the text
// is the fatal message InitDatabase would write. On success DB points at the
// new pool, which the caller owns (InitDatabase keeps its own until exit);
// the success line is InitDatabase's alone. For tests and tools.
std::expected<sql::Pool*, std::string> OpenAndMigrate(
    const std::string& path, std::source_location loc = std::source_location::current());

// Opens an existing file at `path` with DB's settings, without migrating it,
// once it is known to hold this system's two tables with all their columns.
// The failure text says what is wrong with the file, or is kLibraryBusy when
// another program held a lock on it past the busy timeout. For tools that
// look after a library beside the running server.
inline constexpr std::string_view kLibraryBusy = "the library is busy (database is locked)";
std::expected<std::unique_ptr<sql::Pool>, std::string> OpenLibrary(
    const std::string& path, std::source_location loc = std::source_location::current());

Result<models::User> FirstUser(std::string_view condition, std::vector<Arg> args,
                               std::source_location loc = std::source_location::current());
Result<models::User> CreateUser(models::User user,
                                std::source_location loc = std::source_location::current());
Result<void> CreateSheet(const models::Sheet& sheet,
                         std::source_location loc = std::source_location::current());
// The sheets' texts, and their owners', come from `texts`, which must
// outlive them: a listing passes an arena of its own and drops it with them.
Result<std::vector<models::Sheet>> FindSheetsWithOwners(
    std::optional<std::string_view> condition, std::vector<Arg> args,
    std::pmr::memory_resource* texts = std::pmr::get_default_resource(),
    std::source_location loc = std::source_location::current());
Result<bool> SheetExists(std::string_view condition, std::vector<Arg> args,
                         std::source_location loc = std::source_location::current());
Result<models::Sheet> FirstSheetByUuid(const models::Uuid& uuid,
                                       std::source_location loc = std::source_location::current());

}  // namespace database
