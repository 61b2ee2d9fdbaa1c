// Opening "mirabend.db" and migrating it at start-up.
#include "database/database.hpp"

#include <sqlite3.h>

#include <mutex>

#include "database/migrate.hpp"
#include "log/log.hpp"
#include "sql/sql.hpp"

namespace database {

sql::Pool* DB = nullptr;

namespace {

// SQLite's memory statistics take one process-wide mutex on every allocation
// and free, which request threads then queue on. Nothing reads the
// statistics, so they are switched off before the library starts up; once it
// has started (a test that opened a database earlier), the call is refused
// and changes nothing.
void DisableMemoryStatistics() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

std::expected<sql::Pool*, std::string> OpenAndMigrate(const std::string& path,
                                                      std::source_location loc) {
  DisableMemoryStatistics();
  auto pool = sql::Pool::Open(path);
  if (!pool) {
    sql::LogOpenFailure(loc, pool.error().text);
    return std::unexpected("Failed to connect to database:" + pool.error().text);
  }
  {
    auto connection = (*pool)->Acquire();
    if (!connection) {
      return std::unexpected("Failed to connect to database:" + connection.error().text);
    }
    if (auto migrated = migration::Migrate(*connection, loc); !migrated) {
      return std::unexpected("Failed to migrate database:" + migrated.error().text);
    }
  }
  DB = pool->release();
  return DB;
}

void InitDatabase(std::source_location loc) {
  auto db = OpenAndMigrate("mirabend.db", loc);
  if (!db) logging::Fatal(db.error());
  logging::Println("Database connected and migrated successfully");
}

}  // namespace database
