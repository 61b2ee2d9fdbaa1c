// A small RAII layer over SQLite: a pool of connections to one file,
// statements run with bound parameters, a transaction guard, and the store
// log of failed and slow statements. Nothing outside this folder sees a
// SQLite type.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sql {

namespace internal {
struct ParamAccess;
struct ConnectionAccess;
}

// Whether two names are equal in any ASCII letter case, as SQLite compares
// names, declared types and keywords.
bool EqualFold(std::string_view a, std::string_view b);

struct Error {
  // SQLite's primary result code, or kNoRow.
  int code = 0;
  std::string text;
};

// A statement run with Options::no_row_fails produced no row.
inline constexpr int kNoRow = -1;
inline constexpr std::string_view kNoRowText = "record not found";

// Whether another connection held a lock past the busy timeout.
bool IsBusy(const Error& error);

template <class T>
using Result = std::expected<T, Error>;

// A value bound to one "?" together with the form the store log shows in its
// place.
class Param {
 public:
  static Param Null();
  static Param Int(std::int64_t value);
  // Values above the signed range bind as a REAL, so they equal no INTEGER.
  static Param Uint(std::uint64_t value);
  static Param Bool(bool value);
  static Param Text(std::string value);
  static Param Blob(std::string bytes);
  // Bound as text, shown only as kSecretMask: a password hash never reaches
  // the log.
  static Param Secret(std::string value);
  // `bound` as it is, shown as `shown` (a time, a UUID).
  static Param Shown(Param bound, std::string shown);

  const std::string& shown() const { return shown_; }

 private:
  friend struct internal::ParamAccess;
  enum class Kind { kNull, kInt, kReal, kText, kBlob };

  Kind kind_ = Kind::kNull;
  std::int64_t int_ = 0;
  double real_ = 0;
  std::string bytes_;
  std::string shown_;
};

inline constexpr std::string_view kSecretMask = "\"***\"";

using Params = std::vector<Param>;

// The statement with each "?" replaced, in order, by its value's shown form.
std::string ShowStatement(std::string_view statement, std::span<const Param> params);

// The storage class of one column value of a row.
enum class Type { kNull, kInteger, kFloat, kText, kBlob };

class StatementHandle;

// One column's value of the current row, read at once: its storage class and
// its content. `bytes` points into the statement and is valid only inside
// the row callback.
struct Value {
  Type type = Type::kNull;
  std::int64_t integer = 0;  // for kInteger
  double real = 0;           // for kFloat
  std::string_view bytes;    // for kText and kBlob
};

// The current row of a running statement; valid only inside the row callback.
class Row {
 public:
  // The column's type and content in one read; cheaper than TypeOf followed
  // by Int, Float or Text.
  sql::Value Value(int column) const;
  int Count() const;
  std::string_view Name(int column) const;
  // As written in the table's definition; empty for an expression.
  std::string_view DeclaredType(int column) const;
  Type TypeOf(int column) const;
  std::int64_t Int(int column) const;
  double Float(int column) const;
  // The bytes of a TEXT or BLOB value (other types as SQLite converts them).
  std::string_view Text(int column) const;
  // The first column of that name, or -1.
  int Find(std::string_view name) const;
  // Whether column `column` has this name, in any ASCII letter case.
  bool NameIs(int column, std::string_view name) const;

 private:
  friend class Connection;
  explicit Row(StatementHandle& statement) : statement_(statement) {}
  StatementHandle& statement_;
};

// Called for each row; an error text ends the statement as failed.
using RowFn = std::function<std::expected<void, std::string>(const Row&)>;

struct Options {
  // False for inspection statements: the log shows "-" for the row count.
  bool count_rows = true;
  // A lookup of one record: no row fails with kNoRow and kNoRowText.
  bool no_row_fails = false;
};

class Pool;
class ConnectionHandle;

// One open connection, taken from a Pool and handed back to it when
// destroyed. The Pool must outlive it.
class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares `statement`, binds `params`, steps it to the end calling
  // `on_row` for each row, and reports it in the store log when it fails or
  // is slow, under `location`. Returns the row count: rows read by a read-only
  // statement, else rows changed.
  Result<std::int64_t> Run(std::string_view statement, std::span<const Param> params,
                           std::source_location location, const RowFn& on_row = {},
                           Options options = {});

  // The most values one statement may bind on this connection.
  int VariableLimit() const;

  // The row id of the latest successful insert on this connection.
  std::int64_t LastInsertId() const;

 private:
  friend class Pool;
  friend class Transaction;
  friend struct internal::ConnectionAccess;
  Connection(Pool* pool, std::unique_ptr<ConnectionHandle> handle);
  // Transaction control: never observed, never logged.
  Result<void> Control(const char* statement);

  Pool* pool_ = nullptr;
  std::unique_ptr<ConnectionHandle> handle_;
  // A Transaction's BEGIN waits for its first statement (Transaction::Begin).
  bool begin_deferred_ = false;
};

// BEGIN on construction; ROLLBACK on destruction unless committed. On a
// connection whose settings have not taken yet, BEGIN runs right before the
// transaction's first statement instead (see Transaction::Begin); a
// deferred BEGIN takes no lock either way. The Connection must outlive it.
class Transaction {
 public:
  static Result<Transaction> Begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> Commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;  // null once committed or rolled back
};

// Connections to one database file, opened on demand without bound, with at
// most kMaxIdle kept open for reuse. Safe for concurrent use.
class Pool {
 public:
  static constexpr std::size_t kMaxIdle = 2;

  // Opens `path` for reading and writing (created when missing) and checks
  // that a first connection answers. The file's content is not read here: a
  // file that is no database fails its first statement.
  static Result<std::unique_ptr<Pool>> Open(std::string path);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Every Connection must have been handed back.
  ~Pool();

  Result<Connection> Acquire();

  // Connections kept open for reuse.
  std::size_t IdleCount() const;

  // The SQLite library version, as the first connection reported it, and as
  // SQLite numbers it (3040001 for 3.40.1).
  const std::string& LibraryVersion() const { return version_; }
  int LibraryVersionNumber() const { return version_number_; }

 private:
  friend class Connection;
  explicit Pool(std::string path);
  Result<std::unique_ptr<ConnectionHandle>> OpenHandle();
  void Release(std::unique_ptr<ConnectionHandle> handle);

  const std::string path_;
  std::string version_;
  int version_number_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<ConnectionHandle>> idle_;
};

// The store log: entries on standard output, one write each, "\r\n", the
// local stamp, a space, the body and "\n". Bodies always carry colour.
inline constexpr std::chrono::milliseconds kSlowThreshold{200};

// Milliseconds with exactly three decimals.
std::string FormatElapsed(std::chrono::nanoseconds elapsed);
// "file:line" of the code that issued the statement.
std::string FormatLocation(std::source_location location);

// `rows` empty shows "-". A failed statement is an error entry, a lookup
// that found nothing (kNoRow) an ordinary one, a slow one a warning.
void LogFailure(std::source_location location, const Error& error,
                std::chrono::nanoseconds elapsed, std::optional<std::int64_t> rows,
                std::string_view statement);
void LogSlow(std::source_location location, std::chrono::nanoseconds elapsed,
             std::optional<std::int64_t> rows, std::string_view statement);
// The database file could not be opened.
void LogOpenFailure(std::source_location location, std::string_view error);

}  // namespace sql
