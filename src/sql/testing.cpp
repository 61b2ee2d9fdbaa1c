/*
 * Holds process-wide test switches and applies them to the SQL layer. The settings for connections
 * are read once, by ApplyTestSettings as a connection opens, so one already open or idle in the
 * pool keeps what it was opened with. The observer differs: each Observe call consults it, so a
 * change takes effect without a new connection.
 */
#include "sql/testing.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "sql/handles.hpp"

namespace sql::testing {
namespace {

std::mutex observer_mutex;
StatementObserver observer;
// Lets every statement skip the mutex while no test watches.
std::atomic<bool> observing{false};
std::atomic<int> variable_limit{0};
std::atomic<bool> sleep_function{false};

void SleepMs(sqlite3_context* context, int, sqlite3_value** argv) {
  // The function is registered for exactly one argument, so argv[0] exists.
  sqlite3_int64 ms = sqlite3_value_int64(argv[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  sqlite3_result_int64(context, ms);
}

}  // namespace

void SetStatementObserver(StatementObserver o) {
  std::lock_guard guard(observer_mutex);
  observer = std::move(o);
  observing = static_cast<bool>(observer);
}

void SetVariableLimit(int limit) { variable_limit = limit; }

void SetSleepFunction(bool enabled) { sleep_function = enabled; }

int SynchronousLevel(Connection& connection) {
  int level = -1;
  auto keep = [](void* out, int, char** values, char**) {
    *static_cast<int*>(out) = std::atoi(values[0]);
    return 0;
  };
  sqlite3_exec(internal::ConnectionAccess::Db(connection), "PRAGMA synchronous", keep, &level,
               nullptr);
  return level;
}

}  // namespace sql::testing

namespace sql::internal {

void ApplyTestSettings(sqlite3* db) {
  if (int limit = testing::variable_limit.load(); limit > 0) {
    sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, limit);
  }
  if (testing::sleep_function) {
    sqlite3_create_function(db, "sleep_ms", 1, SQLITE_UTF8, nullptr, testing::SleepMs, nullptr,
                            nullptr);
  }
}

void Observe(std::string_view statement, std::span<const Param> params) {
  if (!testing::observing) return;
  // The observer runs with the mutex held, so it must not call SetStatementObserver itself.
  std::lock_guard guard(testing::observer_mutex);
  // Checked again because the observer may have been removed between the flag test and the lock.
  if (testing::observer) testing::observer(statement, params);
}

}  // namespace sql::internal
