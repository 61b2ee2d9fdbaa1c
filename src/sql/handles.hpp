// The owners of SQLite's C handles, and the hooks tests set on new
// connections. Internal to this folder.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <span>
#include <string_view>

#include "sql/sql.hpp"

namespace sql {

// How long a connection waits for a lock another one holds.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Owns one sqlite3 connection; closes it when destroyed.
class ConnectionHandle {
 public:
  explicit ConnectionHandle(sqlite3* db) : db_(db) {}
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
  ~ConnectionHandle() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }

  // A statement that meets a lock held elsewhere waits up to `limit` for it
  // (see BusyWait), then fails with "database is locked"; 0 fails at once.
  void WaitWhenBusy(std::chrono::milliseconds limit);

  // Sets synchronous = NORMAL unless it has taken already. SQLite reads the
  // schema before it takes this setting and refuses it inside a transaction,
  // so a new connection leaves it for its first statement: called right
  // after that statement's prepare has read the schema (waiting for the lock
  // as the statement would anyway), when the setting needs no lock at all.
  // The try itself never waits; should it be refused all the same, it is
  // repeated at the next statement.
  void SettleSynchronous();
  bool SynchronousSettled() const { return synchronous_set_; }

 private:
  // The busy handler: tries again for the lock after short pauses until
  // busy_limit_ has passed since this wait began (`count` 0), measured on
  // the clock rather than summed from the pauses.
  static int BusyWait(void* handle, int count);

  sqlite3* const db_;
  bool synchronous_set_ = false;
  std::chrono::milliseconds busy_limit_{0};
  std::chrono::steady_clock::time_point busy_since_;  // of the wait in progress
};

// Owns one prepared statement; finalizes it when destroyed.
class StatementHandle {
 public:
  explicit StatementHandle(sqlite3_stmt* statement) : statement_(statement) {}
  StatementHandle(const StatementHandle&) = delete;
  StatementHandle& operator=(const StatementHandle&) = delete;
  ~StatementHandle() { sqlite3_finalize(statement_); }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* const statement_;
};

// The error of a failed call, with the connection's message when there is
// a connection.
inline Error ErrorOf(sqlite3* db, int rc) {
  return Error{rc & 0xff, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

namespace internal {

// Binds a Param's value to the "?" at `index` (from 1).
struct ParamAccess {
  static int Bind(sqlite3_stmt* statement, int index, const Param& param);
};

// The C handle under a Connection, for the test seams.
struct ConnectionAccess {
  static sqlite3* Db(Connection& connection) { return connection.handle_->get(); }
};

// Applies the settings tests asked for to a freshly opened connection.
void ApplyTestSettings(sqlite3* db);
// Tells the test observer, if any, about a statement about to run.
void Observe(std::string_view statement, std::span<const Param> params);
}  // namespace internal

}  // namespace sql
