// A migrated database in a temporary directory, set as DB while alive, and
// direct access to its rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "sql/sql.hpp"
#include "sql/sql_support.hpp"
#include "sql/testing.hpp"

namespace db_test {

using sql_test::StdoutCapture;
using sql_test::TempDir;

inline models::User NewUser(std::string name, std::string email, std::string password) {
  models::User u;
  u.Username = std::move(name);
  u.Email = std::move(email);
  u.Password = std::move(password);
  return u;
}

// Each row as the texts of its columns; NULL shows as "NULL".
using Table = std::vector<std::vector<std::string>>;

inline Table Select(sql::Pool& pool, std::string_view statement, sql::Params params = {}) {
  Table out;
  auto c = pool.Acquire();
  EXPECT_TRUE(c) << c.error().text;
  if (!c) return out;
  auto r = c->Run(statement, params, std::source_location::current(),
                  [&](const sql::Row& row) -> std::expected<void, std::string> {
                    std::vector<std::string> values;
                    for (int i = 0; i < row.Count(); ++i) {
                      values.emplace_back(row.TypeOf(i) == sql::Type::kNull ? "NULL" : row.Text(i));
                    }
                    out.push_back(std::move(values));
                    return {};
                  });
  EXPECT_TRUE(r) << statement << ": " << r.error().text;
  return out;
}

inline void Exec(sql::Pool& pool, std::string_view statement, sql::Params params = {}) {
  auto c = pool.Acquire();
  ASSERT_TRUE(c) << c.error().text;
  auto r = c->Run(statement, params, std::source_location::current());
  ASSERT_TRUE(r) << statement << ": " << r.error().text;
}

// The schema objects in creation order, without SQLite's own.
inline Table Schema(sql::Pool& pool) {
  return Select(pool,
                "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                "ORDER BY rowid");
}

// Records every statement run while alive, values substituted.
class StatementLog {
 public:
  StatementLog() {
    sql::testing::SetStatementObserver(
        [this](std::string_view statement, std::span<const sql::Param> params) {
          statements_.push_back(sql::ShowStatement(statement, params));
          raw_.emplace_back(statement);
        });
  }
  ~StatementLog() { sql::testing::SetStatementObserver({}); }
  const std::vector<std::string>& shown() const { return statements_; }
  const std::vector<std::string>& raw() const { return raw_; }
  void Clear() {
    statements_.clear();
    raw_.clear();
  }

 private:
  std::vector<std::string> statements_;
  std::vector<std::string> raw_;
};

// Opens and migrates a fresh file and sets DB to it.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    database::DB = nullptr;
    pool_.reset();
  }

  void Open() {
    database::DB = nullptr;
    pool_.reset();
    auto pool = database::OpenAndMigrate(dir_.File("mirabend.db"));
    ASSERT_TRUE(pool) << pool.error();
    pool_.reset(*pool);
    ASSERT_EQ(database::DB, pool_.get());
  }

  sql::Pool& pool() { return *pool_; }

  TempDir dir_;
  std::unique_ptr<sql::Pool> pool_;
};

}  // namespace db_test
