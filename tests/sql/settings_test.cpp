// The settings of new connections: opening reads nothing of the file, the
// one setting that needs the schema takes at the first statement (also in a
// transaction begun while the file is locked), and a lock held elsewhere
// costs each statement one busy wait, on new and reused connections alike.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sql/sql.hpp"
#include "sql/testing.hpp"
#include "sql_support.hpp"

namespace {

using sql_test::StdoutCapture;
using sql_test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr std::source_location kHere = std::source_location::current();
constexpr int kNormal = 1;
constexpr int kFull = 2;  // SQLite's default

// A connection of the test's own, outside the pool, that holds the file's
// exclusive lock while alive.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~ExclusiveLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = sql::Pool::Open(path_);
    ASSERT_TRUE(pool) << pool.error().text;
    pool_ = std::move(*pool);
    auto c = pool_->Acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Run("CREATE TABLE t (name text)", {}, kHere));
  }

  // A connection opened now, not one kept idle.
  sql::Connection Fresh() {
    std::vector<sql::Connection> idle;
    while (pool_->IdleCount() > 0) idle.push_back(std::move(*pool_->Acquire()));
    auto c = pool_->Acquire();
    EXPECT_TRUE(c) << c.error().text;
    return std::move(*c);
  }

  TempDir dir_;
  const std::string path_ = dir_.File("test.db");
  std::unique_ptr<sql::Pool> pool_;
};

TEST_F(SettingsTest, OpeningLeavesSynchronousForTheFirstStatement) {
  sql::Connection c = Fresh();
  EXPECT_EQ(sql::testing::SynchronousLevel(c), kFull) << "nothing that reads the schema ran yet";
}

TEST_F(SettingsTest, SynchronousIsNormalFromTheFirstStatementOn) {
  // The connection's first statement; empty: a transaction.
  for (const char* first : {"SELECT * FROM t", "SELECT 1", ""}) {
    SCOPED_TRACE(std::string("first statement: ") + first);
    sql::Connection c = Fresh();
    if (*first != '\0') {
      ASSERT_TRUE(c.Run(first, {}, kHere));
      EXPECT_EQ(sql::testing::SynchronousLevel(c), kNormal);
    } else {
      auto tx = sql::Transaction::Begin(c);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(c.Run("INSERT INTO t VALUES ('a')", {}, kHere));
      EXPECT_EQ(sql::testing::SynchronousLevel(c), kNormal) << "already for the transaction's own commit";
      ASSERT_TRUE(tx->Commit());
    }
  }
}

// A new connection whose first transaction begins while another connection
// holds the file's lock still commits with NORMAL: the lock comes free
// before its statement runs, or while that statement waits for it.
TEST_F(SettingsTest, TransactionBegunUnderALockCommitsWithNormal) {
  for (bool freed_while_waiting : {false, true}) {
    SCOPED_TRACE(freed_while_waiting ? "lock freed while the insert waits" : "lock freed before the insert");
    sql::Connection c = Fresh();
    auto lock = std::make_optional<ExclusiveLock>(path_);
    auto tx = sql::Transaction::Begin(c);
    ASSERT_TRUE(tx);
    std::thread freeing;
    if (freed_while_waiting) {
      // Any moment within the busy timeout will do.
      freeing = std::thread([&lock] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lock.reset();
      });
    } else {
      lock.reset();
    }
    EXPECT_TRUE(c.Run("INSERT INTO t VALUES ('b')", {}, kHere));
    if (freeing.joinable()) freeing.join();
    EXPECT_EQ(sql::testing::SynchronousLevel(c), kNormal);
    ASSERT_TRUE(tx->Commit());
  }
  auto c = pool_->Acquire();
  ASSERT_TRUE(c);
  std::int64_t rows = 0;
  ASSERT_TRUE(c->Run("SELECT * FROM t", {}, kHere, [&rows](const sql::Row&) -> std::expected<void, std::string> {
    ++rows;
    return {};
  }));
  EXPECT_EQ(rows, 2) << "both inserts committed";
}

// A first transaction whose statement fails on a locked file leaves the
// connection at SQLite's default, and the setting takes at its next
// statement.
TEST_F(SettingsTest, SynchronousRefusedUnderALockTakesAtTheNextStatement) {
  sql::Connection c = Fresh();
  {
    StdoutCapture out;
    ExclusiveLock lock(path_);
    EXPECT_FALSE(sql::Transaction::Begin(c) && c.Run("SELECT * FROM t", {}, kHere));
  }
  EXPECT_EQ(sql::testing::SynchronousLevel(c), kFull);
  ASSERT_TRUE(c.Run("SELECT * FROM t", {}, kHere));
  EXPECT_EQ(sql::testing::SynchronousLevel(c), kNormal);
}

// A transaction in which no statement ran commits or rolls back nothing,
// and leaves its connection fit for the next one.
TEST_F(SettingsTest, TransactionWithoutStatementsLeavesTheConnectionClean) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    sql::Connection c = Fresh();
    {
      auto tx = sql::Transaction::Begin(c);
      ASSERT_TRUE(tx);
      if (commit) {
        EXPECT_TRUE(tx->Commit());
      }
    }
    auto tx = sql::Transaction::Begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.Run("INSERT INTO t VALUES ('c')", {}, kHere));
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(sql::testing::SynchronousLevel(c), kNormal);
  }
}

// Each statement on a locked file waits out the busy timeout once and fails,
// on a connection kept idle as on one opened for it, with or without a
// transaction. The lock is taken before the new connections open.
TEST_F(SettingsTest, LockedFileCostsEachStatementOneWait) {
  {
    // Two connections that have run statements before, kept idle.
    auto a = pool_->Acquire();
    auto b = pool_->Acquire();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->Run("SELECT * FROM t", {}, kHere));
    ASSERT_TRUE(b->Run("SELECT * FROM t", {}, kHere));
  }
  ASSERT_EQ(pool_->IdleCount(), 2u);

  StdoutCapture out;
  ExclusiveLock lock(path_);
  struct Case {
    const char* name;
    bool insert;  // in a transaction of its own, else a plain read
  };
  const Case cases[] = {
      {"idle, read", false}, {"idle, insert", true}, {"new, read", false}, {"new, insert", true}};
  struct Outcome {
    std::chrono::duration<double> elapsed{};
    std::string error;
  };
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] {
      // The first two take the idle connections, the others open new ones.
      auto c = pool_->Acquire();
      std::optional<sql::Error> error;
      if (!c) {
        error = c.error();
      } else if (cases[i].insert) {
        auto tx = sql::Transaction::Begin(*c);
        if (!tx) {
          error = tx.error();
        } else if (auto r = c->Run("INSERT INTO t VALUES ('x')", {}, kHere); !r) {
          error = r.error();
        } else if (auto done = tx->Commit(); !done) {
          error = done.error();
        }
      } else if (auto r = c->Run("SELECT * FROM t", {}, kHere); !r) {
        error = r.error();
      }
      outcomes[i] = {Clock::now() - start, error ? error->text : "no failure"};
    });
    // Taken in order, so the idle ones go to the first two cases.
    while (pool_->IdleCount() > (i < 2 ? 1 - i : 0)) std::this_thread::yield();
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outcomes[i].error, "database is locked");
    EXPECT_GE(outcomes[i].elapsed.count(), 4.5);
    EXPECT_LE(outcomes[i].elapsed.count(), 6.5) << "one busy timeout of 5 s, not two";
  }
  EXPECT_EQ(out.Bodies().size(), std::size(cases)) << "each failed statement is logged once";
}

}  // namespace
