/*
 * Pins the exact text of store log entries, colour codes included. The first tests call the
 * formatting and logging functions directly with fixed durations, so the whole output can be
 * compared. The fixture's tests run real statements on a temporary database, where times vary, so
 * they mask the elapsed time before comparing. Each of them starts its capture after the preparing
 * statements, so the checked bodies come from the statements under test alone.
 */
#include "sql/sql.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "sql/testing.hpp"
#include "sql_support.hpp"

namespace {

using sql_test::StdoutCapture;
using sql_test::TempDir;

// The elapsed time varies from run to run; everything else is fixed.
std::string MaskElapsed(const std::string& body) {
  // The pattern takes the blank after the bracket along and the replacement puts it back. Colour
  // codes such as "[31;1m" have no decimals and no "ms", so they stay in the compared text.
  static const std::regex kElapsed(R"(\[\d+\.\d{3}ms\] )");
  return std::regex_replace(body, kElapsed, "[T] ");
}

// Builds the "file:line" prefix of an entry. Pass the same location the statement got, since a
// second Here() on another line would give another number.
std::string Where(std::source_location loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line());
}

TEST(StoreLogTest, FormatsElapsedWithThreeDecimals) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(sql::FormatElapsed(nanoseconds(0)), "0.000");
  // 1'234'567 ns are 1.234567 ms, which must round up to 1.235 rather than be cut to 1.234.
  EXPECT_EQ(sql::FormatElapsed(nanoseconds(1'234'567)), "1.235");
  EXPECT_EQ(sql::FormatElapsed(nanoseconds(250'000'000)), "250.000");
}

TEST(StoreLogTest, EntryForms) {
  StdoutCapture out;
  // One location serves all four calls, so every entry carries the same prefix although the calls
  // stand on different lines.
  auto loc = std::source_location::current();
  sql::LogFailure(loc, {19, "UNIQUE constraint failed: users.email"}, std::chrono::microseconds(1500), 0,
                  "INSERT INTO x");
  // An absent row count prints as "-", whereas the 0 of the call before prints as "0".
  sql::LogFailure(loc, {26, "file is not a database"}, std::chrono::microseconds(20), std::nullopt,
                  "SELECT 1");
  sql::LogSlow(loc, std::chrono::milliseconds(250), 3, "SELECT 2");
  sql::LogOpenFailure(loc, "unable to open database file");
  std::string at = Where(loc);
  // Bodies() splits at "\r\n" only, so the bare line feed after each message stays inside its
  // entry.
  std::vector<std::string> want = {
      "\x1b[31;1m" + at +
          " \x1b[35;1mUNIQUE constraint failed: users.email\n\x1b[0m\x1b[33m"
          "[1.500ms] \x1b[34;1m[rows:0]\x1b[0m INSERT INTO x",
      "\x1b[31;1m" + at +
          " \x1b[35;1mfile is not a database\n\x1b[0m\x1b[33m"
          "[0.020ms] \x1b[34;1m[rows:-]\x1b[0m SELECT 1",
      "\x1b[32m" + at +
          " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m"
          "[250.000ms] \x1b[33m[rows:3]\x1b[35m SELECT 2\x1b[0m",
      "\x1b[35m" + at +
          "\n\x1b[0m\x1b[31m[error] \x1b[0m"
          "failed to initialize database, got error unable to open database file",
  };
  EXPECT_EQ(out.Bodies(), want);
}

class StatementLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The switch is on only while the pool opens, yet the tests can call sleep_ms later. It goes
    // off before the assertion, so a failed open does not leave it on for other tests.
    sql::testing::SetSleepFunction(true);
    auto pool = sql::Pool::Open(dir_.File("test.db"));
    sql::testing::SetSleepFunction(false);
    ASSERT_TRUE(pool) << pool.error().text;
    pool_ = std::move(*pool);
    auto c = pool_->Acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Run("CREATE TABLE users (name text UNIQUE, password text)", {}, Here()));
  }
  // A default argument is evaluated where the function is called, so Here() yields the caller's
  // line and not this one.
  static std::source_location Here(std::source_location loc = std::source_location::current()) {
    return loc;
  }

  // Declared before the pool, so it is destroyed after it: the directory goes only once the pool
  // is gone.
  TempDir dir_;
  std::unique_ptr<sql::Pool> pool_;
};

TEST_F(StatementLogTest, FailedInsertShowsValuesWithThePasswordMasked) {
  auto c = pool_->Acquire();
  ASSERT_TRUE(c);
  sql::Params params = {sql::Param::Text("anna \"A\""), sql::Param::Secret("$2a$10$secret")};
  // This first insert succeeds, so repeating it with the same name breaks the UNIQUE constraint.
  ASSERT_TRUE(c->Run("INSERT INTO users (name, password) VALUES (?,?)", params, Here()));
  StdoutCapture out;
  auto loc = Here();
  auto again = c->Run("INSERT INTO users (name, password) VALUES (?,?)", params, loc);
  ASSERT_FALSE(again);
  auto bodies = out.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(MaskElapsed(bodies[0]),
            "\x1b[31;1m" + Where(loc) +
                " \x1b[35;1mUNIQUE constraint failed: users.name\n\x1b[0m\x1b[33m[T] "
                "\x1b[34;1m[rows:0]\x1b[0m INSERT INTO users (name, password) VALUES "
                "(\"anna \\\"A\\\"\",\"***\")");
  EXPECT_EQ(out.Text().find("secret"), std::string::npos);
}

TEST_F(StatementLogTest, LookupThatFindsNothingIsLoggedAsNotFound) {
  auto c = pool_->Acquire();
  ASSERT_TRUE(c);
  StdoutCapture out;
  auto loc = Here();
  // An empty result is no error to SQLite; no_row_fails turns it into one.
  auto found = c->Run("SELECT * FROM users WHERE name = ? LIMIT 1", {{sql::Param::Text("bo")}}, loc,
                      {}, {.no_row_fails = true});
  ASSERT_FALSE(found);
  auto bodies = out.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(MaskElapsed(bodies[0]),
            "\x1b[31;1m" + Where(loc) +
                " \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[T] \x1b[34;1m[rows:0]\x1b[0m "
                "SELECT * FROM users WHERE name = \"bo\" LIMIT 1");
}

TEST_F(StatementLogTest, SlowStatementIsLoggedOnceAndFastOneNot) {
  auto c = pool_->Acquire();
  ASSERT_TRUE(c);
  StdoutCapture out;
  ASSERT_TRUE(c->Run("SELECT sleep_ms(?)", {{sql::Param::Int(1)}}, Here()));
  EXPECT_TRUE(out.Bodies().empty());
  auto loc = Here();
  ASSERT_TRUE(c->Run("SELECT sleep_ms(?)", {{sql::Param::Int(250)}}, loc));
  auto bodies = out.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(MaskElapsed(bodies[0]), "\x1b[32m" + Where(loc) +
                                        " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[T] "
                                        "\x1b[33m[rows:1]\x1b[35m SELECT sleep_ms(250)\x1b[0m");
  // Masking dropped the time, so it is read back from the raw body and must cover the 250 ms
  // slept.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(bodies[0], m, std::regex(R"(\[(\d+\.\d{3})ms\])")));
  EXPECT_GE(std::stod(m[1]), 250.0);
}

TEST_F(StatementLogTest, SlowInspectionShowsNoRowCount) {
  auto c = pool_->Acquire();
  ASSERT_TRUE(c);
  StdoutCapture out;
  // 210 ms lies just above the 200 ms threshold, so an entry appears; with count_rows off it shows
  // "-" although the query yields a row.
  ASSERT_TRUE(c->Run("SELECT sleep_ms(210)", {}, Here(), {}, {.count_rows = false}));
  auto bodies = out.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("[rows:-]"), std::string::npos) << bodies[0];
}

}  // namespace
