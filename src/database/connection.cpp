// Opening "mirabend.db" and migrating it at start-up.
#include "database/database.hpp"

#include <sys/stat.h>

#include "database/migrate.hpp"
#include "database/schema.hpp"
#include "log/log.hpp"
#include "sql/sql.hpp"

namespace database {

// Null until OpenAndMigrate has opened and migrated a file; a failed call leaves it as it was.
sql::Pool* DB = nullptr;

std::expected<sql::Pool*, std::string> OpenAndMigrate(const std::string& path,
                                                      std::source_location loc) {
  auto pool = sql::Pool::Open(path);
  if (!pool) {
    sql::LogOpenFailure(loc, pool.error().text);
    return std::unexpected("Failed to connect to database:" + pool.error().text);
  }
  {
    // The block destroys the connection before the pool is handed over below. An early return from
    // it destroys the pool as well, since the unique_ptr still owns it.
    auto connection = (*pool)->Acquire();
    if (!connection) {
      return std::unexpected("Failed to connect to database:" + connection.error().text);
    }
    if (auto migrated = migration::Migrate(*connection, loc); !migrated) {
      return std::unexpected("Failed to migrate database:" + migrated.error().text);
    }
  }
  // Set only once the migration has succeeded. release() ends the unique_ptr's ownership, so
  // leaving this function no longer destroys the pool.
  DB = pool->release();
  return DB;
}

namespace {

// What `table` lacks of its wanted columns in the file; a missing table
// lacks them all.
sql::Result<std::vector<std::string_view>> MissingColumns(sql::Connection& connection,
                                                          const schema::Table& table,
                                                          std::source_location loc) {
  std::vector<std::string> present;
  const sql::Params params{sql::Param::Text(std::string(table.name))};
  auto read = connection.Run(
      "SELECT name FROM pragma_table_info(?)", params, loc,
      [&](const sql::Row& row) -> std::expected<void, std::string> {
        present.emplace_back(row.Text(0));
        return {};
      },
      {.count_rows = false});
  if (!read) return std::unexpected(read.error());
  // The views refer to the schema's names, not to the strings in `present`, which end with this
  // call.
  std::vector<std::string_view> missing;
  for (const schema::Column& column : table.columns) {
    bool found = false;
    for (const std::string& name : present) found = found || sql::EqualFold(name, column.name);
    if (!found) missing.push_back(column.name);
  }
  return missing;
}

}  // namespace

std::expected<std::unique_ptr<sql::Pool>, std::string> OpenLibrary(const std::string& path,
                                                                   std::source_location loc) {
  // Opening creates a missing file, which would then be no library at all.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(path + " not found: no library here");
  }
  auto pool = sql::Pool::Open(path);
  if (!pool) return std::unexpected("cannot open " + path + ": " + pool.error().text);
  auto connection = (*pool)->Acquire();
  if (!connection) return std::unexpected("cannot open " + path + ": " + connection.error().text);
  for (const schema::Table* table : {&schema::kUsers, &schema::kSheets}) {
    auto missing = MissingColumns(*connection, *table, loc);
    if (!missing) {
      if (sql::IsBusy(missing.error())) {
        return std::unexpected(std::string(kLibraryBusy));
      }
      return std::unexpected(path + " is not a Mirabend library: " + missing.error().text);
    }
    if (missing->size() == table->columns.size()) {
      return std::unexpected(path + " is not a Mirabend library: it has no table " +
                             std::string(table->name));
    }
    if (!missing->empty()) {
      std::string names;
      for (std::string_view name : *missing) names += (names.empty() ? "" : ", ") + std::string(name);
      return std::unexpected(path + " is not a Mirabend library of this version: table " +
                             std::string(table->name) + " lacks " + names +
                             " (start the server on it once to bring it up to date)");
    }
  }
  return std::move(*pool);
}

void InitDatabase(std::source_location loc) {
  auto db = OpenAndMigrate("mirabend.db", loc);
  if (!db) logging::Fatal(db.error());
  logging::Println("Database connected and migrated successfully");
}

}  // namespace database
