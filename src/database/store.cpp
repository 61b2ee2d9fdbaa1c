// The six store operations on DB.
#include "database/database.hpp"

#include <cctype>
#include <cstdint>
#include <iterator>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "database/codec.hpp"
#include "sql/sql.hpp"

namespace database {
namespace {

using Rows = std::expected<void, std::string>;

// SQLite 3.35.0, the first with INSERT ... RETURNING.
constexpr int kReturningVersion = 3'035'000;

// A missing row gets a kind of its own, so a caller can tell "nothing matched" from a statement or
// connection that failed. Everything else is kFailure, and the text is kept either way.
Error FromSql(sql::Error e) {
  if (e.code == sql::kNoRow) return Error{Error::Kind::kNotFound, std::move(e.text)};
  return Error{Error::Kind::kFailure, std::move(e.text)};
}

std::unexpected<Error> Fail(sql::Error e) { return std::unexpected(FromSql(std::move(e))); }

// The caller's condition, in parentheses when it joins several tests, so the
// live-row test that follows applies to all of them.
std::string Condition(std::string_view condition) {
  std::string upper(condition);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // AND binds tighter than OR in SQL. Without parentheses, "username = ? OR email = ?" followed by
  // the live-row test would accept a soft-deleted user whose username matches, since the test
  // would apply to the email half alone. The search runs on an upper-case copy, so "or" counts
  // too, while the text returned keeps the caller's spelling.
  if (upper.find(" AND ") != std::string::npos || upper.find(" OR ") != std::string::npos) {
    return "(" + std::string(condition) + ")";
  }
  return std::string(condition);
}

// The values keep the order of `args`, which must be the order of the `?` marks in the caller's
// condition.
sql::Params ArgParams(const std::vector<Arg>& args) {
  sql::Params params;
  params.reserve(args.size());
  for (const Arg& arg : args) params.push_back(codec::ArgParam(arg));
  return params;
}

// A lookup's row, read by `rows`, into `out`.
sql::RowFn ReadUser(codec::UserRows& rows, models::User& out) {
  // The function holds references to `rows` and `out`, so both must outlive the Run call it is
  // passed to. When a row cannot be read, `out` stays as it was and the error goes back through
  // Run.
  return [&rows, &out](const sql::Row& row) -> Rows {
    auto user = rows.Read(row);
    if (!user) return std::unexpected(std::move(user.error()));
    out = std::move(*user);
    return {};
  };
}

sql::RowFn ReadSheet(codec::SheetRows& rows, models::Sheet& out) {
  return [&rows, &out](const sql::Row& row) -> Rows { return rows.Read(row, out); };
}

// A listing's rows as they are read, in blocks of a fixed size, then moved
// into one vector of exactly their number. A vector that grew by doubling
// would take, and hand back to the system, nearly twice the listing's
// records in blocks of megabytes on every listing; side by side, listings
// then spend a third of their time faulting fresh pages in.
class SheetBlocks {
 public:
  explicit SheetBlocks(std::pmr::memory_resource* texts) : texts_(texts) {}

  models::Sheet& Next() {
    if (blocks_.empty() || blocks_.back().size() == kRows) blocks_.emplace_back().reserve(kRows);
    ++count_;
    return blocks_.back().emplace_back(texts_);
  }

  // The records in reading order; the blocks are left empty.
  std::vector<models::Sheet> Take() {
    std::vector<models::Sheet> all;
    all.reserve(count_);
    for (std::vector<models::Sheet>& block : blocks_) {
      std::move(block.begin(), block.end(), std::back_inserter(all));
      std::vector<models::Sheet>().swap(block);
    }
    blocks_.clear();
    count_ = 0;
    return all;
  }

 private:
  // 128 records of about 560 bytes: a block stays below the size from
  // which the allocator maps memory of its own for it.
  static constexpr std::size_t kRows = 128;
  std::pmr::memory_resource* texts_;
  std::vector<std::vector<models::Sheet>> blocks_;
  std::size_t count_ = 0;
};

// Each row into a Sheet of its own at the end of `out`, its texts in `texts`.
sql::RowFn ReadSheets(codec::SheetRows& rows, SheetBlocks& out) {
  return [&rows, &out](const sql::Row& row) -> Rows { return rows.Read(row, out.Next()); };
}

sql::Param TextParam(std::string_view text) { return sql::Param::Text(std::string(text)); }

// DB must be set before any store operation runs. An operation takes one connection and uses it
// for all its statements.
sql::Result<sql::Connection> Take() { return DB->Acquire(); }

// Runs one insert in a transaction of its own.
sql::Result<void> Insert(sql::Connection& c, std::string_view statement, const sql::Params& params,
                         std::source_location loc, const sql::RowFn& on_row = {}) {
  auto tx = sql::Transaction::Begin(c);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = c.Run(statement, params, loc, on_row); !r) return std::unexpected(r.error());
  // Commit is reached only when the statement succeeded, and its own failure is returned as well,
  // so a successful result means the row is committed.
  return tx->Commit();
}

// The listing's statement: the live sheets that satisfy the caller's
// condition, if any.
std::string SheetsStatement(std::optional<std::string_view> condition) {
  std::string statement = "SELECT * FROM `sheets` WHERE ";
  // With "user_id = ?" the statement ends in WHERE user_id = ? AND `sheets`.`deleted_at` IS NULL;
  // without a condition the live-row test stands alone.
  if (condition) statement += Condition(*condition) + " AND ";
  statement += "`sheets`.`deleted_at` IS NULL";
  return statement;
}

// Reads the live owners `ids` (distinct, none 0), in their order, as many per
// statement as SQLite lets one bind. Each row goes to on_row(rows, row), with
// `rows` a RowsReader (codec::UserRows) of its statement.
template <class RowsReader, class OnRow>
sql::Result<void> ReadOwners(sql::Connection& c, std::span<const std::uint64_t> ids,
                             std::pmr::memory_resource* texts, std::source_location loc,
                             OnRow on_row) {
  // At least 1, because a step of 0 would keep the loop below from ever advancing. With a limit of
  // 999, 2500 ids are read as 999, 999 and 502. An empty `ids` runs no statement and succeeds.
  const std::size_t chunk = static_cast<std::size_t>(std::max(1, c.VariableLimit()));
  for (std::size_t from = 0; from < ids.size(); from += chunk) {
    const std::size_t n = std::min(chunk, ids.size() - from);
    std::string statement = "SELECT * FROM `users` WHERE `users`.`id` ";
    if (n == 1) {
      statement += "= ?";
    } else {
      // The n marks and their commas take 2n - 1 characters and the fixed text around them 38, so
      // the 40 spare ones let the statement grow without another allocation.
      statement.reserve(statement.size() + 2 * n + 40);
      statement += "IN (";
      for (std::size_t i = 0; i < n; ++i) statement += i == 0 ? "?" : ",?";
      statement += ")";
    }
    statement += " AND `users`.`deleted_at` IS NULL";
    sql::Params params;
    params.reserve(n);
    // The ids are bound in the order of their marks, starting at this chunk's first one.
    for (std::size_t i = from; i < from + n; ++i) params.push_back(sql::Param::Uint(ids[i]));
    RowsReader rows(texts);
    auto read = [&rows, &on_row](const sql::Row& row) -> Rows { return on_row(rows, row); };
    if (auto r = c.Run(statement, params, loc, read); !r) return std::unexpected(r.error());
  }
  return {};
}

// Fills each sheet's User with its owner, reading the distinct owners in
// order of first occurrence. The owners' texts, like the copies in each
// sheet, come from `texts`.
sql::Result<void> LoadOwners(sql::Connection& c, std::vector<models::Sheet>& sheets,
                             std::pmr::memory_resource* texts, std::source_location loc) {
  std::vector<std::uint64_t> ids;
  std::unordered_set<std::uint64_t> seen;
  for (const models::Sheet& sheet : sheets) {
    // insert().second is true just the first time an id is seen. Sheets owned by 7, 3, 7 and 0
    // give the ids 7 and 3: this keeps the promise ReadOwners relies on, distinct and without 0.
    if (sheet.UserID != 0 && seen.insert(sheet.UserID).second) ids.push_back(sheet.UserID);
  }
  std::unordered_map<std::uint64_t, models::User> owners;
  auto keep = [&owners](codec::UserRows& rows, const sql::Row& row) -> Rows {
    auto user = rows.Read(row);
    if (!user) return std::unexpected(std::move(user.error()));
    // The key is taken out before the record is moved into the map.
    const std::uint64_t id = user->ID;
    owners.emplace(id, std::move(*user));
    return {};
  };
  if (auto r = ReadOwners<codec::UserRows>(c, ids, texts, loc, keep); !r) return r;
  for (models::Sheet& sheet : sheets) {
    // The owner is copied, not moved, since several sheets may share it. A sheet whose owner is
    // soft-deleted, absent or 0 keeps its default User, and that is no error.
    if (auto it = owners.find(sheet.UserID); it != owners.end()) sheet.User = it->second;
  }
  return {};
}

}  // namespace

// `condition` becomes part of the statement as written, so it must be fixed text, with the values
// in `args`. When several live users match, as when the username is one user's and the email
// another's, the lowest id wins. No match comes back as kNotFound.
Result<models::User> FirstUser(std::string_view condition, std::vector<Arg> args,
                               std::source_location loc) {
  auto c = Take();
  if (!c) return Fail(c.error());
  const std::string statement = "SELECT * FROM `users` WHERE " + Condition(condition) +
                                " AND `users`.`deleted_at` IS NULL ORDER BY `users`.`id` LIMIT 1";
  models::User user;
  codec::UserRows rows;
  auto r = c->Run(statement, ArgParams(args), loc, ReadUser(rows, user), {.no_row_fails = true});
  if (!r) return Fail(r.error());
  return user;
}

// Takes the record by value and hands it back completed with its key and times. One reading of the
// clock fills both times, so they are equal when neither was set.
Result<models::User> CreateUser(models::User user, std::source_location loc) {
  auto c = Take();
  if (!c) return Fail(c.error());
  const models::Time now = models::Time::Now();
  if (user.CreatedAt.IsZero()) user.CreatedAt = now;
  if (user.UpdatedAt.IsZero()) user.UpdatedAt = now;
  const sql::Params params = {
      TextParam(user.Username),
      TextParam(user.Email),
      sql::Param::Secret(std::string(user.Password)),
      codec::TimeParam(user.CreatedAt),
      codec::TimeParam(user.UpdatedAt),
      codec::NullTimeParam(user.DeletedAt),
  };
  // Libraries before RETURNING leave the key as the last inserted row id.
  const bool returning = DB->LibraryVersionNumber() >= kReturningVersion;
  std::string statement =
      "INSERT INTO `users` (`username`,`email`,`password`,`created_at`,`updated_at`,"
      "`deleted_at`) VALUES (?,?,?,?,?,?)";
  if (returning) statement += " RETURNING `id`";
  std::int64_t id = 0;
  auto r = Insert(*c, statement, params, loc, [&id](const sql::Row& row) -> Rows {
    id = row.Int(0);
    return {};
  });
  if (!r) return Fail(r.error());
  // SQLite keeps the last row id per connection, so it must be read from the connection that ran
  // the insert, before that one inserts anything else.
  if (!returning) id = c->LastInsertId();
  user.ID = static_cast<std::uint64_t>(id);
  return user;
}

// The key comes from the caller, so nothing is read back. Times filled in here reach the row but
// not the caller's record, which is const; a caller that goes on to show the record must set them
// itself, as UploadSheet does.
Result<void> CreateSheet(const models::Sheet& sheet, std::source_location loc) {
  auto c = Take();
  if (!c) return Fail(c.error());
  const models::Time now = models::Time::Now();
  // The values are matched to columns by position alone: their order must follow the column list
  // of the statement below.
  const sql::Params params = {
      codec::UuidParam(sheet.Uuid),
      TextParam(sheet.Title),
      TextParam(sheet.Composer),
      TextParam(sheet.Description),
      TextParam(sheet.FilePath),
      sql::Param::Int(sheet.FileSize),
      sql::Param::Int(models::HashToDb(sheet.FileHash)),
      sql::Param::Uint(sheet.UserID),
      codec::TimeParam(sheet.CreatedAt.IsZero() ? now : sheet.CreatedAt),
      codec::TimeParam(sheet.UpdatedAt.IsZero() ? now : sheet.UpdatedAt),
      codec::NullTimeParam(sheet.DeletedAt),
  };
  auto r = Insert(*c,
                  "INSERT INTO `sheets` (`uuid`,`title`,`composer`,`description`,`file_path`,"
                  "`file_size`,`file_hash`,`user_id`,`created_at`,`updated_at`,`deleted_at`) "
                  "VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                  params, loc);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<models::Sheet>> FindSheetsWithOwners(std::optional<std::string_view> condition,
                                                        std::vector<Arg> args,
                                                        std::pmr::memory_resource* texts,
                                                        std::source_location loc) {
  auto c = Take();
  if (!c) return Fail(c.error());
  SheetBlocks blocks(texts);
  codec::SheetRows rows;
  auto read = c->Run(SheetsStatement(condition), ArgParams(args), loc, ReadSheets(rows, blocks));
  if (!read) return Fail(read.error());
  std::vector<models::Sheet> sheets = blocks.Take();
  if (auto r = LoadOwners(*c, sheets, texts, loc); !r) return Fail(r.error());
  return sheets;
}

Result<bool> SheetExists(std::string_view condition, std::vector<Arg> args,
                         std::source_location loc) {
  auto c = Take();
  if (!c) return Fail(c.error());
  const std::string statement = "SELECT count(*) > 0 FROM `sheets` WHERE " + Condition(condition) +
                                " AND `sheets`.`deleted_at` IS NULL";
  bool exists = false;
  // A count yields one row even when nothing matches, so "no such sheet" arrives here as 0 and
  // needs no no-row case. Soft-deleted sheets are not counted.
  auto r = c->Run(statement, ArgParams(args), loc, [&exists](const sql::Row& row) -> Rows {
    exists = row.Int(0) != 0;
    return {};
  });
  if (!r) return Fail(r.error());
  return exists;
}

// An unknown uuid and a soft-deleted sheet both come back as kNotFound. The owner is not loaded,
// so the sheet's User stays at its default.
Result<models::Sheet> FirstSheetByUuid(const models::Uuid& uuid, std::source_location loc) {
  auto c = Take();
  if (!c) return Fail(c.error());
  models::Sheet sheet;
  codec::SheetRows rows;
  auto r = c->Run(
      "SELECT * FROM `sheets` WHERE uuid = ? AND `sheets`.`deleted_at` IS NULL "
      "ORDER BY `sheets`.`uuid` LIMIT 1",
      {{codec::UuidParam(uuid)}}, loc, ReadSheet(rows, sheet), {.no_row_fails = true});
  if (!r) return Fail(r.error());
  return sheet;
}

}  // namespace database
