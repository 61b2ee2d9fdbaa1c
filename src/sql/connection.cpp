/*
 * Runs SQL statements on pooled SQLite connections, reads their result rows and brackets
 * statements in transactions. Connection::Run prepares a statement, binds its values, steps it and
 * lends each row to a callback through a Row, then reports a row count or logs the failure. A
 * connection's handle returns to its pool on destruction. Transaction shares the flag
 * begin_deferred_ with Run: on a connection whose synchronous setting is not yet settled, BEGIN is
 * sent by the first Run, so Commit and the destructor check that flag before sending anything.
 */
#include "sql/sql.hpp"

#include <fmt/format.h>

#include <utility>

#include "sql/handles.hpp"

namespace sql {

bool IsBusy(const Error& error) { return error.code == SQLITE_BUSY || error.code == SQLITE_LOCKED; }

namespace {

// Holds the connection's mutex for a scope. SQLite's connection mutex is recursive, so column
// calls made by the same thread inside that scope do not deadlock.
class ConnectionMutexHold {
 public:
  explicit ConnectionMutexHold(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~ConnectionMutexHold() { sqlite3_mutex_leave(mutex_); }
  ConnectionMutexHold(const ConnectionMutexHold&) = delete;
  ConnectionMutexHold& operator=(const ConnectionMutexHold&) = delete;

 private:
  sqlite3_mutex* const mutex_;  // null outside serialized mode, where enter and leave do nothing
};

}  // namespace

// Folds ASCII letters only: "UserID" equals "userid", while bytes outside A-Z must match exactly,
// whatever the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Row

int Row::Count() const { return sqlite3_column_count(statement_.get()); }

// The view points into SQLite's memory and must not outlive the statement. A null name becomes "",
// since a string_view cannot be built from a null pointer.
std::string_view Row::Name(int column) const {
  const char* name = sqlite3_column_name(statement_.get(), column);
  return name != nullptr ? name : "";
}

// SQLite gives a null type for a column that is an expression, such as count(*), which reads here
// as "".
std::string_view Row::DeclaredType(int column) const {
  const char* type = sqlite3_column_decltype(statement_.get(), column);
  return type != nullptr ? type : "";
}

// Ask before reading the column in another form: after SQLite has converted a value, the type it
// reports is undefined.
Type Row::TypeOf(int column) const {
  switch (sqlite3_column_type(statement_.get(), column)) {
    case SQLITE_INTEGER:
      return Type::kInteger;
    case SQLITE_FLOAT:
      return Type::kFloat;
    case SQLITE_TEXT:
      return Type::kText;
    case SQLITE_BLOB:
      return Type::kBlob;
    default:
      return Type::kNull;
  }
}

// Text and blob bytes are borrowed from SQLite, not copied, so they hold only until the next step;
// a callback that keeps them must copy.
Value Row::Value(int column) const {
  // The one call that takes the connection's mutex; Run holds it while rows
  // are handed out, so the value read from here on is a protected one.
  sqlite3_value* v = sqlite3_column_value(statement_.get(), column);
  // Qualified because inside Row the plain name Value means this method.
  sql::Value out;
  const int type = sqlite3_value_type(v);
  switch (type) {
    case SQLITE_INTEGER:
      out.type = Type::kInteger;
      out.integer = sqlite3_value_int64(v);
      break;
    case SQLITE_FLOAT:
      out.type = Type::kFloat;
      out.real = sqlite3_value_double(v);
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const bool blob = type == SQLITE_BLOB;
      out.type = blob ? Type::kBlob : Type::kText;
      const void* data = blob ? sqlite3_value_blob(v) : static_cast<const void*>(sqlite3_value_text(v));
      // Taken after the pointer, because fetching the text may convert the value and change its
      // byte length.
      const int size = sqlite3_value_bytes(v);
      // A zero-length blob has a null pointer; bytes then stays as constructed while the type
      // still says blob.
      if (data != nullptr) out.bytes = {static_cast<const char*>(data), static_cast<std::size_t>(size)};
      break;
    }
    default:
      break;
  }
  return out;
}

std::int64_t Row::Int(int column) const { return sqlite3_column_int64(statement_.get(), column); }

double Row::Float(int column) const { return sqlite3_column_double(statement_.get(), column); }

// Blobs are read raw, other values in SQLite's text form, so the integer 42 gives "42". NULL and
// an empty value both give an empty view; TypeOf tells them apart.
std::string_view Row::Text(int column) const {
  sqlite3_stmt* s = statement_.get();
  const void* data = sqlite3_column_type(s, column) == SQLITE_BLOB
                         ? sqlite3_column_blob(s, column)
                         : static_cast<const void*>(sqlite3_column_text(s, column));
  int size = sqlite3_column_bytes(s, column);
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

bool Row::NameIs(int column, std::string_view name) const { return EqualFold(Name(column), name); }

// The first match wins when several columns share a name; -1 means none has it.
int Row::Find(std::string_view name) const {
  for (int i = 0, n = Count(); i < n; ++i) {
    if (EqualFold(Name(i), name)) return i;
  }
  return -1;
}

// Connection

Connection::Connection(Pool* pool, std::unique_ptr<ConnectionHandle> handle)
    : pool_(pool), handle_(std::move(handle)) {}

// Moving empties the source's handle_, so only the destination gives the handle back to the pool.
Connection::Connection(Connection&& other) noexcept = default;

Connection::~Connection() {
  if (handle_) pool_->Release(std::move(handle_));
}

int Connection::VariableLimit() const {
  // A limit of -1 only queries: SQLite returns the current value and leaves it unchanged.
  return sqlite3_limit(handle_->get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
}

std::int64_t Connection::LastInsertId() const { return sqlite3_last_insert_rowid(handle_->get()); }

// Bypasses Run, so transaction commands are neither observed nor logged, and cannot trigger a
// deferred BEGIN again.
Result<void> Connection::Control(const char* statement) {
  int rc = sqlite3_exec(handle_->get(), statement, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(ErrorOf(handle_->get(), rc));
  return {};
}

Result<std::int64_t> Connection::Run(std::string_view statement, std::span<const Param> params,
                                     std::source_location location, const RowFn& on_row,
                                     Options options) {
  internal::Observe(statement, params);
  sqlite3* db = handle_->get();
  const auto start = std::chrono::steady_clock::now();
  // This counter runs for the connection's whole life, so a write's count is a difference: 10
  // before and 13 after give 3, rows changed by triggers included.
  const std::int64_t changes_before = sqlite3_total_changes64(db);
  std::int64_t rows_read = 0;
  bool read_only = true;
  std::optional<Error> error;
  {
    sqlite3_stmt* raw = nullptr;
    int rc =
        sqlite3_prepare_v2(db, statement.data(), static_cast<int>(statement.size()), &raw, nullptr);
    StatementHandle prepared(raw);
    if (rc != SQLITE_OK) {
      // Text holding only blanks or comments prepares without error to a null statement; nothing
      // runs and no rows are counted.
      error = ErrorOf(db, rc);
    } else if (raw != nullptr) {
      handle_->SettleSynchronous();
      if (begin_deferred_) {
        begin_deferred_ = false;
        if (auto begun = Control("BEGIN"); !begun) error = begun.error();
      }
      read_only = sqlite3_stmt_readonly(raw) != 0;
      // This is the largest parameter index, not the number of placeholders: a statement whose
      // only parameter is ?3 wants three values.
      int wanted = sqlite3_bind_parameter_count(raw);
      if (static_cast<std::size_t>(wanted) != params.size()) {
        error = Error{SQLITE_RANGE,
                      fmt::format("statement takes {} values, {} given", wanted, params.size())};
      }
      for (std::size_t i = 0; !error && i < params.size(); ++i) {
        rc = internal::ParamAccess::Bind(raw, static_cast<int>(i) + 1, params[i]);
        if (rc != SQLITE_OK) error = ErrorOf(db, rc);
      }
      Row row(prepared);
      // Every sqlite3_column_* call takes the connection's mutex. Held here
      // across the steps, those become re-entries of a mutex this thread
      // already owns; no other thread uses the connection meanwhile.
      ConnectionMutexHold hold(db);
      // An error from BEGIN, the count check or binding keeps the statement from being stepped at
      // all.
      while (!error) {
        rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
          error = ErrorOf(db, rc);
          break;
        }
        ++rows_read;
        if (on_row) {
          // A failing callback ends the loop with the remaining rows unread, and its message is
          // returned under SQLITE_ERROR.
          if (auto done = on_row(row); !done) error = Error{SQLITE_ERROR, std::move(done.error())};
        }
      }
    }
  }
  const std::int64_t rows = read_only ? rows_read : sqlite3_total_changes64(db) - changes_before;
  // Tests rows handed out, not rows changed, so an UPDATE without RETURNING fails under this
  // option even when it changed something.
  if (!error && options.no_row_fails && rows_read == 0) {
    error = Error{kNoRow, std::string(kNoRowText)};
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::optional<std::int64_t> shown_rows;
  if (options.count_rows) shown_rows = rows;
  if (error) {
    LogFailure(location, *error, elapsed, shown_rows, ShowStatement(statement, params));
    return std::unexpected(std::move(*error));
  }
  if (elapsed > kSlowThreshold) {
    LogSlow(location, elapsed, shown_rows, ShowStatement(statement, params));
  }
  return rows;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the parameter's storage need
// not outlive the binding.
int internal::ParamAccess::Bind(sqlite3_stmt* statement, int index, const Param& param) {
  switch (param.kind_) {
    case Param::Kind::kNull:
      return sqlite3_bind_null(statement, index);
    case Param::Kind::kInt:
      return sqlite3_bind_int64(statement, index, param.int_);
    case Param::Kind::kReal:
      return sqlite3_bind_double(statement, index, param.real_);
    case Param::Kind::kText:
      return sqlite3_bind_text64(statement, index, param.bytes_.data(), param.bytes_.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    case Param::Kind::kBlob:
      return sqlite3_bind_blob64(statement, index, param.bytes_.data(), param.bytes_.size(),
                                 SQLITE_TRANSIENT);
  }
  return SQLITE_MISUSE;
}

// Transaction

Result<Transaction> Transaction::Begin(Connection& connection) {
  // Inside a transaction SQLite refuses the synchronous setting, and before
  // the schema is read it takes the setting only while no other connection
  // commits. A new connection would then commit its first transaction with
  // SQLite's default, FULL: a sync more while it holds the write lock. Its
  // BEGIN waits for the first statement instead, whose prepare reads the
  // schema, so that the setting takes in between.
  if (!connection.handle_->SynchronousSettled()) {
    // Success here does not yet mean a transaction is open; a failing BEGIN is reported by the
    // first Run.
    connection.begin_deferred_ = true;
    return Transaction(connection);
  }
  if (auto begun = connection.Control("BEGIN"); !begun) return std::unexpected(begun.error());
  return Transaction(connection);
}

// The source is left with a null connection, which makes its destructor do nothing, so one
// transaction is not rolled back twice.
Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  if (connection_ == nullptr) return;
  // Never begun: no statement got as far as running.
  if (std::exchange(connection_->begin_deferred_, false)) return;
  // A failed statement may have ended the transaction already.
  if (sqlite3_get_autocommit(connection_->handle_->get()) == 0) (void)connection_->Control("ROLLBACK");
}

// Must not be called again after success, as connection_ is then null and is used here without a
// check.
Result<void> Transaction::Commit() {
  if (std::exchange(connection_->begin_deferred_, false)) {
    connection_ = nullptr;  // nothing ran: nothing to commit
    return {};
  }
  auto committed = connection_->Control("COMMIT");
  // A failed COMMIT, for example on a busy database, keeps the connection, so the caller can retry
  // or let the destructor roll back.
  if (committed) connection_ = nullptr;
  return committed;
}

}  // namespace sql
