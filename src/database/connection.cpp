// Opening "mirabend.db" and migrating it at start-up.
#include "database/database.hpp"

#include "database/migrate.hpp"
#include "log/log.hpp"
#include "sql/sql.hpp"

namespace database {

sql::Pool* DB = nullptr;

std::expected<sql::Pool*, std::string> OpenAndMigrate(const std::string& path,
                                                      std::source_location loc) {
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
