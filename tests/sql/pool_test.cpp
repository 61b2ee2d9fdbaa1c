/*
 * Checks the SQLite pool, its connections and its transactions against real files in temporary
 * directories. The fixture opens a new pool for each of its tests; a test takes connections from
 * it, runs statements and reads rows through callbacks whose error result fails the statement.
 * Captured stdout shows which statements were logged. Hooks set through sql::testing lie outside
 * any one pool, so the tests that set them put them back. The memory test runs in a process of its
 * own, because SQLite's page cache settings and counters belong to the whole process.
 */
#include "sql/sql.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sql/testing.hpp"
#include "sql_support.hpp"

namespace {

using sql_test::StdoutCapture;
using sql_test::TempDir;

// Run takes the caller's source location. One fixed value serves all calls, since no test here
// checks it.
constexpr std::source_location kHere = std::source_location::current();

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = sql::Pool::Open(dir_.File("test.db"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // pool_.
    ASSERT_TRUE(pool) << pool.error().text;
    pool_ = std::move(*pool);
  }

  sql::Connection Take() {
    auto c = pool_->Acquire();
    // The ASSERT macros return without a value and can't be used in a function that returns a
    // connection.
    EXPECT_TRUE(c) << c.error().text;
    return std::move(*c);
  }

  // Runs a statement that must succeed and returns its row count.
  std::int64_t Must(sql::Connection& c, std::string_view statement, sql::Params params = {}) {
    auto rows = c.Run(statement, params, kHere);
    EXPECT_TRUE(rows) << statement << ": " << rows.error().text;
    // No row count is negative, so a failed statement also fails a comparison with the expected
    // count.
    return rows.value_or(-1);
  }

  // Reads table t in rowid order, which is insertion order for the tables here. Each name is
  // copied into a string, so the result outlives the row it came from.
  std::vector<std::string> Names(sql::Connection& c) {
    std::vector<std::string> names;
    auto done = c.Run("SELECT name FROM t ORDER BY rowid", {}, kHere, [&](const sql::Row& row) {
      names.emplace_back(row.Text(0));
      return std::expected<void, std::string>{};
    });
    EXPECT_TRUE(done) << done.error().text;
    return names;
  }

  TempDir dir_;
  std::unique_ptr<sql::Pool> pool_;
};

TEST_F(PoolTest, RunsStatementsAndCountsRows) {
  StdoutCapture out;
  sql::Connection c = Take();
  // The count follows the kind of statement: 0 for a table definition, the changed rows for INSERT
  // and UPDATE, the rows read for SELECT even without a callback, and the returned rows for
  // RETURNING.
  EXPECT_EQ(Must(c, "CREATE TABLE t (name text, n integer, at datetime, f real, b blob)"), 0);
  EXPECT_EQ(
      Must(c, "INSERT INTO t (name, n) VALUES (?,?),(?,?)",
           {sql::Param::Text("a"), sql::Param::Int(1), sql::Param::Text("b"), sql::Param::Int(2)}),
      2);
  EXPECT_EQ(Must(c, "UPDATE t SET n = n + 1"), 2);
  EXPECT_EQ(Must(c, "SELECT * FROM t"), 2);
  EXPECT_EQ(Must(c, "INSERT INTO t (name) VALUES (?) RETURNING rowid", {sql::Param::Text("c")}), 1);
  EXPECT_EQ(c.LastInsertId(), 3);
  EXPECT_EQ(Names(c), (std::vector<std::string>{"a", "b", "c"}));
  // RETURNING, used above, came with SQLite 3.35.0, whose version number is 3035000.
  EXPECT_GE(pool_->LibraryVersionNumber(), 3'035'000) << pool_->LibraryVersion();
  EXPECT_EQ(out.Text(), "") << "fast successful statements are not logged";
}

TEST_F(PoolTest, RowReadsColumnsByNameTypeAndDeclaredType) {
  sql::Connection c = Take();
  Must(c, "CREATE TABLE t (name text, n integer, at DateTime, f real, b blob)");
  // Two values change type on the way in: the largest unsigned value does not fit a signed 64-bit
  // integer, and the 3 goes into a real column and comes back as 3.0.
  Must(c, "INSERT INTO t VALUES (?,?,?,?,?)",
       {sql::Param::Text("x\"y"), sql::Param::Uint(18446744073709551615u), sql::Param::Null(),
        sql::Param::Int(3), sql::Param::Blob(std::string("\0\1", 2))});
  // Expectations inside a callback pass unnoticed if it is not called, so the calls are counted
  // and checked afterwards.
  int seen = 0;
  auto rows = c.Run("SELECT *, 1 + 1 AS two FROM t", {}, kHere, [&](const sql::Row& row) {
    ++seen;
    EXPECT_EQ(row.Count(), 6);
    EXPECT_EQ(row.Find("name"), 0);
    EXPECT_EQ(row.Find("AT"), 2) << "column names compare without letter case";
    EXPECT_EQ(row.Find("missing"), -1);
    EXPECT_EQ(row.Text(0), "x\"y");
    EXPECT_STRCASEEQ(std::string(row.DeclaredType(0)).c_str(), "text");
    EXPECT_EQ(row.TypeOf(1), sql::Type::kFloat) << "an unsigned value past the signed range";
    EXPECT_EQ(row.TypeOf(2), sql::Type::kNull);
    EXPECT_EQ(row.DeclaredType(2), "DateTime");
    EXPECT_EQ(row.TypeOf(3), sql::Type::kFloat) << "real affinity";
    EXPECT_EQ(row.Float(3), 3.0);
    EXPECT_EQ(row.TypeOf(4), sql::Type::kBlob);
    EXPECT_EQ(row.Text(4), std::string_view("\0\1", 2));
    EXPECT_EQ(row.DeclaredType(5), "") << "an expression has no declared type";
    EXPECT_EQ(row.Int(5), 2);
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(seen, 1);
}

TEST_F(PoolTest, ValueReadsWhatTypeOfAndTheTypedReadersRead) {
  sql::Connection c = Take();
  // The list reaches each SQLite type along with edge values: the ends of the integer range,
  // negative zero, empty text, an empty blob and text with a zero byte inside.
  const char* expressions[] = {
      "NULL",     "0",      "-1",         "-9223372036854775808", "9223372036854775807",
      "1.5",      "-0.0",   "1e308",      "''",                   "'x\"y'",
      "'\u00e9'", "x''",    "x'00ff'",    "CAST(12 AS TEXT)",     "'a' || char(0) || 'b'",
      "CAST('text' AS BLOB)",
  };
  for (const char* e : expressions) {
    int seen = 0;
    auto rows = c.Run(std::string("SELECT ") + e, {}, kHere, [&](const sql::Row& row) {
      ++seen;
      const sql::Value v = row.Value(0);
      EXPECT_EQ(v.type, row.TypeOf(0));
      // The type decides which member holds the value, so just that member is compared with its
      // typed reader.
      switch (v.type) {
        case sql::Type::kInteger:
          EXPECT_EQ(v.integer, row.Int(0));
          break;
        case sql::Type::kFloat:
          EXPECT_EQ(v.real, row.Float(0));
          break;
        case sql::Type::kText:
        case sql::Type::kBlob:
          EXPECT_EQ(v.bytes, row.Text(0));
          break;
        case sql::Type::kNull:
          EXPECT_TRUE(v.bytes.empty());
          break;
      }
      return std::expected<void, std::string>{};
    });
    ASSERT_TRUE(rows) << e << ": " << rows.error().text;
    EXPECT_EQ(seen, 1) << e;
  }
  // The loop compares two readers with each other and would miss a mistake they share. These rows
  // are checked against fixed values, with explicit lengths because of the zero bytes.
  auto rows = c.Run("SELECT 'a' || char(0) || 'b', x'00ff', 7", {}, kHere, [](const sql::Row& row) {
    EXPECT_EQ(row.Value(0).bytes, std::string_view("a\0b", 3));
    EXPECT_EQ(row.Value(1).type, sql::Type::kBlob);
    EXPECT_EQ(row.Value(1).bytes, std::string_view("\0\xff", 2));
    EXPECT_EQ(row.Value(2).integer, 7);
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(rows) << rows.error().text;
}

TEST_F(PoolTest, KeepsAtMostTwoIdleConnections) {
  // Opening leaves one connection idle. Taking three empties the pool and makes it open more, and
  // when all three come back at the end of the block only kMaxIdle are kept.
  EXPECT_EQ(pool_->IdleCount(), 1u) << "the connection that answered at opening";
  {
    sql::Connection a = Take();
    sql::Connection b = Take();
    sql::Connection c = Take();
    EXPECT_EQ(pool_->IdleCount(), 0u);
    // Each connection sees the others' committed work.
    Must(a, "CREATE TABLE t (name text)");
    Must(b, "INSERT INTO t VALUES ('from b')");
    EXPECT_EQ(Names(c), (std::vector<std::string>{"from b"}));
  }
  EXPECT_EQ(pool_->IdleCount(), sql::Pool::kMaxIdle);
}

TEST_F(PoolTest, TransactionRollsBackUnlessCommitted) {
  sql::Connection c = Take();
  Must(c, "CREATE TABLE t (name text)");
  {
    // Leaving the block without Commit rolls the insert back, and the connection stays usable for
    // the next transaction.
    auto tx = sql::Transaction::Begin(c);
    ASSERT_TRUE(tx) << tx.error().text;
    Must(c, "INSERT INTO t VALUES ('dropped')");
  }
  {
    auto tx = sql::Transaction::Begin(c);
    ASSERT_TRUE(tx) << tx.error().text;
    Must(c, "INSERT INTO t VALUES ('kept')");
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Names(c), (std::vector<std::string>{"kept"}));
}

TEST_F(PoolTest, ConnectionHandedBackInsideATransactionIsNotReused) {
  {
    sql::Connection c = Take();
    Must(c, "CREATE TABLE t (name text)");
    // BEGIN goes through Run and not through Transaction, so no guard object ends this transaction
    // when the block closes.
    auto begun = c.Run("BEGIN", {}, kHere);
    ASSERT_TRUE(begun);
    Must(c, "INSERT INTO t VALUES ('open')");
  }
  // If the pool handed the old connection out again as it was, d would be inside the open
  // transaction and see the row 'open'.
  sql::Connection d = Take();
  EXPECT_TRUE(Names(d).empty()) << "the open transaction was rolled back with its connection";
}

TEST(PoolOpenTest, MissingDirectoryFailsToOpen) {
  TempDir dir;
  auto pool = sql::Pool::Open(dir.File("no/such/dir/test.db"));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().text, "unable to open database file");
}

TEST(PoolOpenTest, FileThatIsNoDatabaseOpensButFailsItsFirstStatement) {
  TempDir dir;
  std::string path = dir.File("garbage.db");
  // SQLite reads the file header only when a statement first needs the database, so this file of
  // 4096 x's passes Open. Reading sqlite_master forces that first read.
  std::ofstream(path) << std::string(4096, 'x');
  auto pool = sql::Pool::Open(path);
  ASSERT_TRUE(pool) << pool.error().text;
  EXPECT_FALSE((*pool)->LibraryVersion().empty());
  StdoutCapture out;
  auto c = (*pool)->Acquire();
  ASSERT_TRUE(c);
  auto rows = c->Run("SELECT count(*) FROM sqlite_master", {}, kHere);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text, "file is not a database");
  EXPECT_EQ(out.Bodies().size(), 1u);
}

TEST_F(PoolTest, FailuresCarrySqliteMessages) {
  StdoutCapture out;
  sql::Connection c = Take();
  Must(c, "CREATE TABLE t (name text UNIQUE)");
  Must(c, "INSERT INTO t VALUES ('a')");
  struct Case {
    std::string statement;
    sql::Params params;
    std::string error;
  };
  // The last two rows concern the number of values. SQLite itself would treat a missing value as
  // NULL and run the insert, so the count has to be compared before the statement runs.
  const Case cases[] = {
      {"INSERT INTO t VALUES (?)", {sql::Param::Text("a")}, "UNIQUE constraint failed: t.name"},
      {"SELEC 1", {}, "near \"SELEC\": syntax error"},
      {"SELECT * FROM nowhere", {}, "no such table: nowhere"},
      {"INSERT INTO t VALUES (?)", {}, "statement takes 1 values, 0 given"},
      {"SELECT 1", {sql::Param::Int(1)}, "statement takes 0 values, 1 given"},
  };
  for (const Case& k : cases) {
    auto rows = c.Run(k.statement, k.params, kHere);
    ASSERT_FALSE(rows) << k.statement;
    EXPECT_EQ(rows.error().text, k.error) << k.statement;
  }
  // Each failure is logged once, and the table still holds just its first row.
  EXPECT_EQ(out.Bodies().size(), std::size(cases));
  EXPECT_EQ(Names(c), (std::vector<std::string>{"a"}));
}

TEST_F(PoolTest, RowCallbackErrorFailsTheStatement) {
  StdoutCapture out;
  sql::Connection c = Take();
  Must(c, "CREATE TABLE t (name text)");
  Must(c, "INSERT INTO t VALUES ('a'),('b'),('c')");
  int calls = 0;
  auto rows = c.Run("SELECT name FROM t", {}, kHere, [&](const sql::Row&) {
    // The second of three rows reports an error, which must become the statement's own error and
    // end the reading.
    if (++calls == 2) return std::expected<void, std::string>(std::unexpected("bad value"));
    return std::expected<void, std::string>{};
  });
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text, "bad value");
  EXPECT_EQ(calls, 2) << "no row is read after the failing one";
  ASSERT_EQ(out.Bodies().size(), 1u);
  // The logged count includes the row whose callback failed.
  EXPECT_NE(out.Bodies()[0].find("[rows:2]"), std::string::npos) << out.Bodies()[0];
}

TEST_F(PoolTest, NoRowFailsOnlyWhenNothingIsRead) {
  sql::Connection c = Take();
  Must(c, "CREATE TABLE t (name text)");
  Must(c, "INSERT INTO t VALUES ('a')");
  // With this option an empty result is an error with its own code, kNoRow. A row that was found
  // counts even though no callback is passed.
  sql::Options lookup{.no_row_fails = true};
  auto found =
      c.Run("SELECT * FROM t WHERE name = ?", {{sql::Param::Text("a")}}, kHere, {}, lookup);
  EXPECT_TRUE(found);
  // Capturing starts after the successful lookup, so the one log entry belongs to the missing
  // record.
  StdoutCapture out;
  auto missing =
      c.Run("SELECT * FROM t WHERE name = ?", {{sql::Param::Text("z")}}, kHere, {}, lookup);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, sql::kNoRow);
  EXPECT_EQ(missing.error().text, "record not found");
  EXPECT_EQ(out.Bodies().size(), 1u);
}

TEST(PoolSeamTest, VariableLimitAppliesToNewConnections) {
  TempDir dir;
  sql::testing::SetVariableLimit(3);
  auto pool = sql::Pool::Open(dir.File("test.db"));
  // The hook is put back as soon as Open has made its connection. Acquire then hands out that idle
  // connection, which still has the limit of 3.
  sql::testing::SetVariableLimit(0);
  ASSERT_TRUE(pool);
  auto c = (*pool)->Acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->VariableLimit(), 3);
  StdoutCapture out;
  sql::Params four(4, sql::Param::Int(1));
  // The span covers the first three of the four values, exactly at the limit; the next statement
  // goes one over.
  EXPECT_TRUE(c->Run("SELECT ?,?,?", {four.data(), 3}, kHere));
  auto over = c->Run("SELECT ?,?,?,?", four, kHere);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "too many SQL variables");
}

TEST(PoolSeamTest, ObserverSeesEveryStatementButNotTransactionControl) {
  TempDir dir;
  auto pool = sql::Pool::Open(dir.File("test.db"));
  ASSERT_TRUE(pool);
  std::vector<std::string> seen;
  sql::testing::SetStatementObserver(
      [&](std::string_view statement, std::span<const sql::Param> p) {
        // Turns the statement and its values into a string of its own during the call, so nothing
        // passed to the observer is kept.
        seen.push_back(sql::ShowStatement(statement, p));
      });
  {
    auto c = (*pool)->Acquire();
    ASSERT_TRUE(c);
    // Declared after c and so destroyed before it, while the connection it refers to still exists.
    auto tx = sql::Transaction::Begin(*c);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(c->Run("SELECT ?", {{sql::Param::Text("v")}}, kHere));
    EXPECT_TRUE(tx->Commit());
  }
  // The observer holds a reference to seen, so it must be removed before that vector goes out of
  // scope.
  sql::testing::SetStatementObserver({});
  EXPECT_EQ(seen, (std::vector<std::string>{R"(SELECT "v")"}));
}

// Many connections that have each read a table far larger than all of them
// may hold: their page caches keep drawing on the one region of page
// buffers and take next to nothing from malloc. Read from malloc, the pages
// would add up to the table's size once per connection.
std::string PageCachesStayInTheirRegion() {
  TempDir dir;
  auto pool = sql::Pool::Open(dir.File("test.db"));
  if (!pool) return "open: " + pool.error().text;
  auto first = (*pool)->Acquire();
  if (!first) return first.error().text;
  // About 1,500 pages of 4 KiB, a row of 3,000 bytes to each.
  if (!first->Run("CREATE TABLE t (b blob)", {}, kHere) ||
      !first->Run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
                  "INSERT INTO t SELECT randomblob(3000) FROM n",
                  {}, kHere)) {
    return "the table could not be filled";
  }
  sqlite3_int64 now = 0;
  sqlite3_int64 most = 0;
  // The final 1 resets SQLite's high-water mark to the present value, so peaks reached while the
  // table was filled don't count against the readers.
  sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &now, &most, 1);
  // Keeps each connection checked out with its cache alive. Without it the pool would hand the
  // same connection out again and the load would not add up.
  std::vector<sql::Connection> readers;
  for (int i = 0; i < 8; ++i) {
    auto c = (*pool)->Acquire();
    if (!c) return c.error().text;
    // A row of 3,000 bytes leaves no room for a second one in a 4 KiB page, so this walk touches
    // about 1,500 pages, some 6 MB per reader and 49 MB for all eight.
    auto rows = c->Run("SELECT length(b) FROM t", {}, kHere, [](const sql::Row&) {
      return std::expected<void, std::string>{};
    });
    if (!rows || *rows != 1500) return "a reader did not read the table";
    readers.push_back(std::move(*c));
  }
  sqlite3_int64 used = 0;
  sqlite3_int64 used_most = 0;
  sqlite3_status64(SQLITE_STATUS_PAGECACHE_USED, &used, &used_most, 0);
  sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &now, &most, 0);
  // The bound below proves something only if pages did come from the region.
  if (used == 0) return "no page came from the region";
  // One MiB is small beside the roughly 49 MB the readers went through, yet leaves room for a few
  // stray allocations.
  if (most > (1 << 20)) {
    return "the page caches took " + std::to_string(most) + " bytes from malloc beside " +
           std::to_string(used) + " pages of the region";
  }
  // An empty string means success; any other result is the reason for the failure.
  return "";
}

TEST(PoolMemoryTest, PageCachesOfManyConnectionsStayInOneRegion) {
  // SQLite takes where its pages come from only before it starts up, so
  // the check runs in a process of its own that starts with it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child prints the reason to stderr and exits with 1 if there is one. The pattern accepts
  // only empty output, so a failed check shows that reason in the test report.
  EXPECT_EXIT(
      {
        const std::string why = PageCachesStayInTheirRegion();
        std::fputs(why.c_str(), stderr);
        std::_Exit(why.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
