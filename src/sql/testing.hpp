// Seams for tests: watching statements and changing what new connections
// allow. Not for production code.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "sql/sql.hpp"

namespace sql::testing {

// Called before every statement Connection::Run prepares, logged or not;
// transaction control is not reported. An empty function removes it.
using StatementObserver =
    std::function<void(std::string_view statement, std::span<const Param> params)>;
void SetStatementObserver(StatementObserver observer);

// Connections opened from now on bind at most `limit` values per statement;
// 0 restores SQLite's own limit.
void SetVariableLimit(int limit);

// Connections opened from now on know the SQL function sleep_ms(n), which
// waits n milliseconds and returns n: a statement made slow on purpose.
void SetSleepFunction(bool enabled);

// The synchronous level `connection` runs with (0 OFF, 1 NORMAL, 2 FULL, 3
// EXTRA), read without settling it; -1 when it cannot be read. Reads the
// schema and waits on a lock like any statement.
int SynchronousLevel(Connection& connection);

}  // namespace sql::testing
