// What the subcommands share: the parsed command line, the opened library,
// reading its rows, and writing answers and change lines. Internal to this
// folder.
#pragma once

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "models/models.hpp"
#include "sql/sql.hpp"

namespace admin::internal {

struct Invocation {
  std::string command;
  std::vector<std::string> operands;
  std::map<std::string, std::string, std::less<>> options;  // "--name" to its value, "" for a flag
  bool json = false;
  // The directory the command was started in, against which the paths it
  // takes (import, export) are read: Run enters the library's before it runs.
  std::filesystem::path cwd;

  bool Has(std::string_view option) const { return options.contains(option); }
  const std::string& Value(std::string_view option) const { return options.find(option)->second; }
};

// Writes "mirabend-admin: <message>" to standard error; returns `status`.
int Fail(std::string_view message, int status);

// A statement that failed: "<what>: <error>; <unchanged>", or, for a lock
// that another program held past the busy timeout, "the library is busy
// (database is locked); <unchanged>". Returns kFailed.
int DbFail(std::string_view what, const sql::Error& error, std::string_view unchanged = "nothing changed");

// The library in the working directory, which Run has entered: its database
// opened with the server's connection settings.
struct Library {
  std::unique_ptr<sql::Pool> pool;
};

// Runs one statement on `connection`, failures logged under the caller's
// location.
sql::Result<std::int64_t> Exec(sql::Connection& connection, std::string_view statement,
                               const sql::Params& params, const sql::RowFn& on_row = {},
                               std::source_location loc = std::source_location::current());

struct UserRow {
  std::uint64_t id = 0;
  std::string username;
  std::string email;
  models::Time created;
  models::Time updated;
  models::NullTime removed;
  std::int64_t live_sheets = 0;
  std::int64_t live_bytes = 0;
};

struct SheetRow {
  std::string uuid;  // as the file holds it
  std::string title;
  std::string composer;
  std::string description;
  std::string file_path;
  std::int64_t file_size = 0;
  std::uint64_t file_hash = 0;
  std::uint64_t user_id = 0;
  std::optional<std::string> owner;  // the owner's user name, when the row exists
  bool owner_removed = false;
  models::Time created;
  models::Time updated;
  models::NullTime removed;
};

// Users matching `condition` (over columns of users), with their live
// sheets counted, by id.
sql::Result<std::vector<UserRow>> ReadUsers(sql::Connection& connection, std::string_view condition,
                                            const sql::Params& params);
// Sheets matching `condition` (over columns of sheets as s), in storage order.
sql::Result<std::vector<SheetRow>> ReadSheets(sql::Connection& connection, std::string_view condition,
                                              const sql::Params& params);

// The account a command line names: its user name, else, when the text is
// a number, its id. Removed accounts count only with `with_removed`.
// A failure is already reported; its value is the exit status.
std::expected<UserRow, int> FindUser(sql::Connection& connection, std::string_view name_or_id,
                                     bool with_removed);

// The lower-case UUID texts of the operands, or the usage failure reported.
std::expected<std::vector<std::string>, int> UuidOperands(const Invocation& inv);

// Bound as the database's time form, shown as the store log shows times.
sql::Param TimeParam(const models::Time& t);

// Readable forms for the table: "2026-12-21 08:40" (empty for the zero
// time), "1.5 MiB", and user text with control characters escaped.
std::string ShowTime(const models::Time& t);
std::string ShowBytes(std::int64_t bytes);
std::string ShowText(std::string_view text);

// A user and a sheet as messages and the audit trail name them:
// "anna (id 3)", "<uuid> (Title)".
std::string UserLine(const UserRow& u);
std::string TitleLine(const SheetRow& s);

// A row's id bound as SQLite's integer.
sql::Param IdParam(std::uint64_t id);

// Whether `path` (as a row holds it) names a file directly inside uploads/;
// a row that points anywhere else is never deleted or moved by this tool.
bool InUploads(std::string_view path);

// A row's file_path in the form paths are compared in: lexically normal, and
// relative to the library's directory (the working directory) when it is an
// absolute path inside it, so "/var/lib/mirabend/uploads/7_1.pdf",
// "./uploads/7_1.pdf" and "uploads/7_1.pdf" are one file.
std::string NormalPath(std::string_view path);

// The device and inode of the file a path leads to, if it leads to one: the
// same file by every spelling, links included.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};
std::optional<FileId> IdOf(const std::string& path);

// The sheets purge has deleted, whose rows are gone: what their rows held,
// kept in the library's table purged_sheets (made by the first purge), so
// that restore-sheet, sheets --removed and stats still know them.
struct PurgedRow {
  std::string uuid;
  std::string title;
  std::string composer;
  std::string file_path;
  std::int64_t file_size = 0;
  std::uint64_t user_id = 0;
  std::optional<std::string> owner;
  models::Time created;
  models::Time removed;
  models::Time purged;
};
// What has become of the file a removed sheet's row names: still the one
// it was removed with (its size, written before the removal), gone, or
// replaced by another file under its name (by hand, or an upload given the
// freed name). `why` tells how a replaced file differs.
enum class RemovedFile { kKept, kGone, kReplaced };
RemovedFile StateOfRemovedFile(const SheetRow& s, std::string* why = nullptr);

// The purged sheets matching `condition` (over columns of purged_sheets as
// p); none while no purge has run.
sql::Result<std::vector<PurgedRow>> ReadPurged(sql::Connection& connection, std::string_view condition,
                                               const sql::Params& params);

// One cell of an answer: the text shown in the table and the JSON value.
struct Cell {
  std::string text;
  json::Value value;
};
Cell TextCell(std::string_view text);
Cell TimeCell(const models::Time& t);
Cell NullTimeCell(const models::NullTime& t);
Cell BytesCell(std::int64_t bytes);
Cell NumberCell(std::int64_t n);

// The answer of a listing: a table with a header line, or with --json one
// object a line with the columns' keys.
class Answer {
 public:
  struct Column {
    std::string_view header;  // empty: a member of the JSON objects only
    std::string_view key;
  };
  Answer(const Invocation& inv, std::vector<Column> columns);
  void Add(std::vector<Cell> row);
  // Writes it to standard output; an empty table says `none`.
  void Print(std::string_view none) const;

 private:
  bool json_;
  std::vector<Column> columns_;
  std::vector<std::vector<Cell>> rows_;
};

// Writes a text line to standard output.
void Say(std::string_view line);

// A change made: one process-log line on standard error, and to syslog on a
// machine run by systemd.
void LogChange(std::string_view line);

// One item a change command changed: `log_line` goes to the audit trail
// (LogChange), and with --json the item is written to standard output as
// one object a line, {"change": change, fields...}, as soon as it is done.
void Changed(const Invocation& inv, std::string_view change, std::string_view log_line, json::Value::Object fields);
// The closing line of a change command: shown in the text form only, since
// with --json the objects of Changed are the whole answer.
void Summary(const Invocation& inv, std::string_view line);

// SIGINT, SIGTERM, SIGHUP and SIGQUIT wait while it lives: a command holds
// them for one item's step (its change and its line in the audit trail), so
// a signal ends the command between two items, never half-way through one.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t saved_{};
};

// The subcommands.
int Users(Library& library, const Invocation& inv);
int Sheets(Library& library, const Invocation& inv);
int RemoveSheet(Library& library, const Invocation& inv);
int RestoreSheet(Library& library, const Invocation& inv);
int Purge(Library& library, const Invocation& inv);
int SetPassword(Library& library, const Invocation& inv);
int RemoveUser(Library& library, const Invocation& inv);
int Check(Library& library, const Invocation& inv);
int Stats(Library& library, const Invocation& inv);
int RestoreUser(Library& library, const Invocation& inv);
int RenameUser(Library& library, const Invocation& inv);
int SetEmail(Library& library, const Invocation& inv);
int EditSheet(Library& library, const Invocation& inv);
int GiveSheets(Library& library, const Invocation& inv);
int Import(Library& library, const Invocation& inv);
int Export(Library& library, const Invocation& inv);

}  // namespace admin::internal
