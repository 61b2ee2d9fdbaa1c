// Reading accounts and sheets for the subcommands, by the file's encodings.
#include <fmt/format.h>

#include "admin/command.hpp"

namespace admin::internal {
namespace {

// Turns rows of the users, sheets and purged_sheets tables into the structs the subcommands work
// with, and resolves the operands that name a user or a sheet. Each reader puts the caller's
// condition into a fixed SELECT, binds the params through Exec and fills a vector row by row, so
// column numbers in the callbacks must follow the SELECT lists. The column helpers accept odd
// stored types and fall back to zero values. FindUser and UuidOperands report their own failures
// and hand back an exit status, whereas the readers return the SQL error for the caller to report.
std::string TextOf(const sql::Row& row, int column) { return std::string(row.Text(column)); }

std::int64_t IntOf(const sql::Row& row, int column) {
  const sql::Value v = row.Value(column);
  // A NULL or a value of another type reads as 0 and does not fail the whole listing.
  return v.type == sql::Type::kInteger ? v.integer : 0;
}

// A time column: TEXT by its forms, INTEGER as Unix time, NULL as zero.
models::Time TimeOf(const sql::Row& row, int column) {
  const sql::Value v = row.Value(column);
  if (v.type == sql::Type::kText) return models::ParseDbTime(v.bytes);
  if (v.type == sql::Type::kInteger) return models::TimeFromUnix(v.integer);
  return {};
}

models::NullTime NullTimeOf(const sql::Row& row, int column) {
  // Keeps NULL apart from a zero time, which TimeOf alone would merge; an empty deleted_at means
  // the row is live.
  if (row.TypeOf(column) == sql::Type::kNull) return std::nullopt;
  return TimeOf(row, column);
}

bool AllDigits(std::string_view text) {
  // The largest 19 digit number, 9999999999999999999, is below 2^64, so std::stoull in FindUser
  // cannot go out of range.
  if (text.empty() || text.size() > 19) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

sql::Result<std::int64_t> Exec(sql::Connection& connection, std::string_view statement,
                               const sql::Params& params, const sql::RowFn& on_row,
                               std::source_location loc) {
  return connection.Run(statement, params, loc, on_row);
}

sql::Param TimeParam(const models::Time& t) {
  // The bound text is the database form of the time; the quoted log form is attached only as the
  // text to show for it.
  return sql::Param::Shown(sql::Param::Text(models::FormatDbTime(t)), "\"" + models::FormatLogTime(t) + "\"");
}

sql::Result<std::vector<UserRow>> ReadUsers(sql::Connection& connection, std::string_view condition,
                                            const sql::Params& params) {
  std::vector<UserRow> users;
  // The test for live sheets stands in the join and not in WHERE, so a user without live sheets
  // still gives a row, with count 0 and the sum turned from NULL into 0. The condition becomes
  // part of the SQL text: it uses the aliases u and s, and values from the operator belong in
  // params.
  const std::string statement = fmt::format(
      "SELECT u.id, u.username, u.email, u.created_at, u.deleted_at, count(s.uuid), "
      "coalesce(sum(s.file_size), 0), u.updated_at FROM users AS u "
      "LEFT JOIN sheets AS s ON s.user_id = u.id AND s.deleted_at IS NULL "
      "WHERE {} GROUP BY u.id ORDER BY u.id",
      condition);
  auto read = Exec(connection, statement, params, [&](const sql::Row& row) -> std::expected<void, std::string> {
    // updated_at was selected last, so it is column 7 although it fills a field before columns 4
    // to 6.
    users.push_back({.id = static_cast<std::uint64_t>(IntOf(row, 0)),
                     .username = TextOf(row, 1),
                     .email = TextOf(row, 2),
                     .created = TimeOf(row, 3),
                     .updated = TimeOf(row, 7),
                     .removed = NullTimeOf(row, 4),
                     .live_sheets = IntOf(row, 5),
                     .live_bytes = IntOf(row, 6)});
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return users;
}

sql::Result<std::vector<SheetRow>> ReadSheets(sql::Connection& connection, std::string_view condition,
                                              const sql::Params& params) {
  std::vector<SheetRow> sheets;
  // The left join keeps sheets whose user row no longer exists; their username comes back NULL.
  // Conditions name columns through the aliases s and u.
  const std::string statement = fmt::format(
      "SELECT s.uuid, s.title, s.composer, s.file_path, s.file_size, s.file_hash, s.user_id, "
      "s.created_at, s.deleted_at, u.username, u.deleted_at IS NOT NULL, s.description, s.updated_at "
      "FROM sheets AS s "
      "LEFT JOIN users AS u ON u.id = s.user_id WHERE {} ORDER BY s.rowid",
      condition);
  auto read = Exec(connection, statement, params, [&](const sql::Row& row) -> std::expected<void, std::string> {
    SheetRow s;
    s.uuid = TextOf(row, 0);
    // Gives the UUID one spelling whatever the file holds, so callers can compare it with
    // lower(uuid); text that does not parse is kept as it is.
    if (auto parsed = models::ParseUuid(s.uuid)) s.uuid = models::FormatUuid(*parsed);
    s.title = TextOf(row, 1);
    s.composer = TextOf(row, 2);
    s.file_path = TextOf(row, 3);
    s.file_size = IntOf(row, 4);
    s.file_hash = models::HashFromDb(IntOf(row, 5));
    s.user_id = static_cast<std::uint64_t>(IntOf(row, 6));
    s.created = TimeOf(row, 7);
    s.removed = NullTimeOf(row, 8);
    if (row.TypeOf(9) != sql::Type::kNull) s.owner = TextOf(row, 9);
    // Without an owner the flag stays false, so a missing account is not also reported as a
    // removed one.
    s.owner_removed = s.owner && IntOf(row, 10) != 0;
    s.description = TextOf(row, 11);
    s.updated = TimeOf(row, 12);
    sheets.push_back(std::move(s));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return sheets;
}

sql::Result<std::vector<PurgedRow>> ReadPurged(sql::Connection& connection, std::string_view condition,
                                               const sql::Params& params) {
  std::vector<PurgedRow> purged;
  bool exists = false;
  // Purge creates this table only when it first has a sheet to purge. Before that a SELECT from it
  // would fail, so a missing table is answered with an empty list.
  auto table = Exec(connection, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'purged_sheets'",
                    {}, [&](const sql::Row& row) -> std::expected<void, std::string> {
                      exists = IntOf(row, 0) != 0;
                      return {};
                    });
  if (!table) return std::unexpected(table.error());
  if (!exists) return purged;
  const std::string statement = fmt::format(
      "SELECT p.uuid, p.title, p.composer, p.file_path, p.file_size, p.user_id, p.deleted_at, p.purged_at, "
      "u.username, p.created_at FROM purged_sheets AS p LEFT JOIN users AS u ON u.id = p.user_id WHERE {} ORDER BY p.rowid",
      condition);
  auto read = Exec(connection, statement, params, [&](const sql::Row& row) -> std::expected<void, std::string> {
    PurgedRow p;
    p.uuid = TextOf(row, 0);
    p.title = TextOf(row, 1);
    p.composer = TextOf(row, 2);
    p.file_path = TextOf(row, 3);
    p.file_size = IntOf(row, 4);
    p.user_id = static_cast<std::uint64_t>(IntOf(row, 5));
    p.removed = TimeOf(row, 6);
    p.purged = TimeOf(row, 7);
    if (row.TypeOf(8) != sql::Type::kNull) p.owner = TextOf(row, 8);
    p.created = TimeOf(row, 9);
    purged.push_back(std::move(p));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return purged;
}

std::expected<UserRow, int> FindUser(sql::Connection& connection, std::string_view name_or_id,
                                     bool with_removed) {
  const std::string live = with_removed ? "" : " AND u.deleted_at IS NULL";
  // The name is tried before the id: for "42" a user named 42 wins over the user with id 42.
  // Should several rows match, the lowest id is taken, as ReadUsers sorts by id.
  auto by_name = ReadUsers(connection, "u.username = ?" + live, {sql::Param::Text(std::string(name_or_id))});
  if (!by_name) return std::unexpected(DbFail("cannot read the accounts", by_name.error()));
  if (!by_name->empty()) return by_name->front();
  if (AllDigits(name_or_id)) {
    auto by_id = ReadUsers(connection, "u.id = ?" + live,
                           {IdParam(std::stoull(std::string(name_or_id)))});
    if (!by_id) return std::unexpected(DbFail("cannot read the accounts", by_id.error()));
    if (!by_id->empty()) return by_id->front();
  }
  // The word "live" appears only when removed accounts were left out of the search, which hints
  // that the account may exist but be removed.
  return std::unexpected(Fail(fmt::format("no {}user with the name or id \"{}\"", with_removed ? "" : "live ",
                                          ShowText(name_or_id)),
                              1));
}

std::expected<std::vector<std::string>, int> UuidOperands(const Invocation& inv) {
  std::vector<std::string> out;
  for (const std::string& text : inv.operands) {
    auto uuid = models::ParseUuid(text);
    if (!uuid) {
      return std::unexpected(Fail(fmt::format("\"{}\" is not a sheet UUID (like 0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b)",
                                              ShowText(text)),
                                  2));
    }
    std::string lower = models::FormatUuid(*uuid);
    bool seen = false;
    // Duplicates are dropped after formatting, so one UUID typed in two letter cases counts once.
    // Otherwise RemoveSheet would find no live row the second time and give up the whole command.
    for (const std::string& s : out) seen = seen || s == lower;
    if (!seen) out.push_back(std::move(lower));
  }
  return out;
}

}  // namespace admin::internal
