// The owners of SQLite's C handles, and the hooks tests set on new
// connections. Internal to this folder.
#pragma once

#include <sqlite3.h>

#include <span>
#include <string_view>

#include "sql/sql.hpp"

namespace sql {

// Owns one sqlite3 connection; closes it when destroyed.
class ConnectionHandle {
 public:
  explicit ConnectionHandle(sqlite3* db) : db_(db) {}
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
  ~ConnectionHandle() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* const db_;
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

// Applies the settings tests asked for to a freshly opened connection.
void ApplyTestSettings(sqlite3* db);
// Tells the test observer, if any, about a statement about to run.
void Observe(std::string_view statement, std::span<const Param> params);
}  // namespace internal

}  // namespace sql
