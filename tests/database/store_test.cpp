/*
 * Exercises user and sheet storage end to end against a real SQLite database, checking both what
 * the calls return and what lands in the tables. Tests write through database::CreateUser and
 * database::CreateSheet, or through raw Exec statements where a row must look as those calls would
 * not leave it, and then read back through the lookups or raw Select. StatementLog holds the
 * issued statements, raw with placeholders or shown with their values, so the number and shape of
 * queries are part of the contract. StdoutCapture checks the printed log entries instead.
 * Connection settings from sql::testing take effect through Open, so the tests that use them set,
 * open and reset in that order.
 */
#include "database/database.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <thread>

#include "db_support.hpp"

namespace {

using database::Error;
using db_test::DatabaseTest;
using db_test::Exec;
using db_test::Select;
using db_test::StatementLog;
using db_test::StdoutCapture;

// Puts n big-endian into the last two bytes and sets the version 4 and variant bits, so n = 9
// gives 00000000-0000-4000-8000-000000000009. Values that differ by 65536 yield the same UUID, so
// keep n below that where rows must be distinct.
models::Uuid MakeUuid(int n) {
  models::Uuid u;
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

// Derives the fields from n, so a mix-up between sheets shows: n = 5 with owner 3 gives path
// uploads/3_5.pdf, size 105 and hash 1005. The owner is just a number and need not exist; 0 stands
// for no owner. Times stay unset, which leaves CreateSheet to fill them in.
models::Sheet MakeSheet(int n, std::uint64_t owner) {
  models::Sheet s;
  s.Uuid = MakeUuid(n);
  s.Title = "Title " + std::to_string(n);
  s.Composer = "Composer";
  s.FilePath = "uploads/" + std::to_string(owner) + "_" + std::to_string(n) + ".pdf";
  s.FileSize = 100 + n;
  s.FileHash = 1000 + static_cast<std::uint64_t>(n);
  s.UserID = owner;
  return s;
}

// Builds the file:line text that log entries carry. A test takes its own source_location, hands it
// to the call and compares, so the entry must name the caller rather than a line inside the store.
std::string Where(std::source_location loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line());
}

// Replaces the measured time, which differs on every run, with a fixed mark: "[0.123ms] " becomes
// "[T] ". The pattern demands exactly three decimals, so an entry with another precision stays
// unmasked and fails the comparison.
std::string MaskElapsed(const std::string& body) {
  static const std::regex kElapsed(R"(\[\d+\.\d{3}ms\] )");
  return std::regex_replace(body, kElapsed, "[T] ");
}

class StoreTest : public DatabaseTest {
 protected:
  // Uses EXPECT because an ASSERT can't return from a function with a result. A failed insert
  // therefore marks the test as failed and hands back a default user, and the caller carries on
  // with that.
  models::User AddUser(const std::string& name) {
    auto u = database::CreateUser(
        db_test::NewUser(name, name + "@example.com", "$2a$10$hash-of-" + name));
    EXPECT_TRUE(u) << u.error().text;
    return u.value_or(models::User{});
  }
  // The ASSERT leaves just this helper when the insert fails; the calling test is marked as failed
  // but runs on.
  void AddSheet(const models::Sheet& s) {
    auto r = database::CreateSheet(s);
    ASSERT_TRUE(r) << r.error().text;
  }
  // The statements the log saw that read owners.
  static std::vector<std::string> OwnerStatements(const StatementLog& log) {
    // Filters by prefix and keeps the order of issue, so callers can compare the exact sequence of
    // owner lookups without the sheet query that precedes them.
    std::vector<std::string> out;
    for (const std::string& s : log.shown()) {
      if (s.starts_with("SELECT * FROM `users`")) out.push_back(s);
    }
    return out;
  }
};

TEST_F(StoreTest, CreateUserAssignsConsecutiveIdsAndOneTimeForBoth) {
  models::User a = AddUser("anna");
  models::User b = AddUser("bob");
  EXPECT_EQ(a.ID, 1u);
  EXPECT_EQ(b.ID, 2u);
  EXPECT_FALSE(a.CreatedAt.IsZero());
  // Equality holds because one clock reading serves both columns; two readings could differ by a
  // fraction of a second.
  EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
  EXPECT_FALSE(a.DeletedAt);
  auto rows = Select(pool(),
                     "SELECT id, username, password, created_at, updated_at, deleted_at "
                     "FROM users ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "anna");
  EXPECT_EQ(rows[0][2], "$2a$10$hash-of-anna");
  EXPECT_EQ(rows[0][3], rows[0][4]);
  EXPECT_EQ(rows[0][3], models::FormatDbTime(a.CreatedAt));
  EXPECT_EQ(rows[0][5], "NULL");
  // The fraction is optional since a time may fall on a whole second, but the offset is required:
  // without it the stored text could not restore the same instant.
  static const std::regex kDbTime(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(rows[0][3], kDbTime)) << rows[0][3];

  auto read = database::FirstUser("username = ?", {std::string("anna")});
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->ID, 1u);
  EXPECT_EQ(read->Email, "anna@example.com");
  EXPECT_EQ(read->Password, "$2a$10$hash-of-anna");
  EXPECT_EQ(read->CreatedAt, a.CreatedAt) << "the stored time keeps instant and offset";
}

TEST_F(StoreTest, CreateUserUniqueViolationLeavesNothingAndMasksThePassword) {
  AddUser("anna");
  // Capture starts after the first insert, so the entries it holds belong to the calls below.
  StdoutCapture out;
  auto loc = std::source_location::current();
  auto dup =
      database::CreateUser(db_test::NewUser("anna", "other@example.com", "$2a$10$secret"), loc);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, Error::Kind::kFailure);
  EXPECT_EQ(dup.error().text, "UNIQUE constraint failed: users.username");
  EXPECT_EQ(Select(pool(), "SELECT count(*) FROM users"), (db_test::Table{{"1"}}));
  // The sequence still stands at 1, so the refused insert was undone together with its id, and the
  // next user would get id 2 rather than 3.
  EXPECT_EQ(Select(pool(), "SELECT seq FROM sqlite_sequence WHERE name = 'users'"),
            (db_test::Table{{"1"}}));

  auto bodies = out.Bodies();
  ASSERT_EQ(bodies.size(), 1u) << "transaction control is never logged";
  // Group 1 is the caller's location, group 2 the creation time, group 3 its optional fraction and
  // group 4 the update time. The logged times have at most three decimals and no offset, unlike
  // the stored text. The password must appear as three asterisks while the other values stay
  // readable.
  static const std::regex kEntry(
      "\x1b\\[31;1m(.*) \x1b\\[35;1mUNIQUE constraint failed: users.username\n\x1b\\[0m"
      "\x1b\\[33m\\[[0-9]+\\.[0-9]{3}ms\\] \x1b\\[34;1m\\[rows:0\\]\x1b\\[0m "
      "INSERT INTO `users` \\(`username`,`email`,`password`,`created_at`,`updated_at`,"
      "`deleted_at`\\) VALUES \\(\"anna\",\"other@example.com\",\"\\*\\*\\*\","
      "\"(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d{1,3})?)\",\"(.*)\",NULL\\) "
      "RETURNING `id`");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(bodies[0], m, kEntry)) << bodies[0];
  EXPECT_EQ(m[1], Where(loc));
  EXPECT_EQ(m[2], m[4]) << "both times are the one current time";
  EXPECT_EQ(out.Text().find("secret"), std::string::npos);

  // Another e-mail conflict is told apart by its column.
  auto email = database::CreateUser(db_test::NewUser("zed", "anna@example.com", "h"));
  ASSERT_FALSE(email);
  EXPECT_EQ(email.error().text, "UNIQUE constraint failed: users.email");
}

// Both rows match the joined condition, bob by name and anna by e-mail, and ordering by id picks
// anna with id 1. The parentheses matter because AND binds tighter than OR: without them the
// deleted_at test would apply to the e-mail half alone, and a deleted bob would still match.
TEST_F(StoreTest, FirstUserReturnsSmallestIdAndParenthesisesJoinedConditions) {
  AddUser("anna");
  AddUser("bob");
  StatementLog log;
  auto u = database::FirstUser("username = ? OR email = ?",
                               {std::string("bob"), std::string("anna@example.com")});
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_EQ(u->Username, "anna");
  EXPECT_EQ(log.shown(),
            std::vector<std::string>{
                "SELECT * FROM `users` WHERE (username = \"bob\" OR email = \"anna@example.com\") "
                "AND `users`.`deleted_at` IS NULL ORDER BY `users`.`id` LIMIT 1"});
  // Byte-for-byte comparison.
  auto upper = database::FirstUser("username = ?", {std::string("Anna")});
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().kind, Error::Kind::kNotFound);
}

TEST_F(StoreTest, ConditionIsParenthesisedOnlyWhenItJoinsTests) {
  // A joining word counts in upper, lower or mixed case, but needs a blank before it. That is why
  // "brand = ?", which merely contains the letters, and "?AND" stay bare.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"uuid = ?", "uuid = ?"},
      {"a = ? AND b = ?", "(a = ? AND b = ?)"},
      {"a = ? and b = ?", "(a = ? and b = ?)"},
      {"a = ? Or b = ?", "(a = ? Or b = ?)"},
      {"brand = ?", "brand = ?"},
      {"a = ?AND b = ?", "a = ?AND b = ?"},
      {"1 = 1", "1 = 1"},
  };
  for (auto [condition, shown] : cases) {
    // A fresh log for each case keeps the count at one statement. The call's result is dropped,
    // since the text sent matters here and not whether the statement succeeds.
    StatementLog log;
    std::vector<database::Arg> args;
    // Binds one value for each placeholder, so the number of arguments fits the condition whatever
    // case is running.
    for (char c : condition) {
      if (c == '?') args.emplace_back(std::int64_t{1});
    }
    (void)database::SheetExists(condition, args);
    ASSERT_EQ(log.raw().size(), 1u) << condition;
    EXPECT_EQ(log.raw()[0], "SELECT count(*) > 0 FROM `sheets` WHERE " + std::string(shown) +
                                " AND `sheets`.`deleted_at` IS NULL")
        << condition;
  }
}

TEST_F(StoreTest, NotFoundLookupsAreLogged) {
  StdoutCapture out;
  auto loc = std::source_location::current();
  auto user = database::FirstUser("username = ?", {std::string("nobody")}, loc);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind, Error::Kind::kNotFound);
  EXPECT_EQ(user.error().text, "record not found");
  auto loc2 = std::source_location::current();
  auto sheet = database::FirstSheetByUuid(MakeUuid(9), loc2);
  ASSERT_FALSE(sheet);
  EXPECT_EQ(sheet.error().kind, Error::Kind::kNotFound);
  // Entries come in call order, the user lookup first. Finding nothing is reported in the same
  // error layout as a failure, with rows:0, and each entry must carry the location given to its
  // own call.
  auto bodies = out.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(MaskElapsed(bodies[0]),
            "\x1b[31;1m" + Where(loc) +
                " \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[T] \x1b[34;1m[rows:0]\x1b[0m "
                "SELECT * FROM `users` WHERE username = \"nobody\" AND `users`.`deleted_at` IS "
                "NULL ORDER BY `users`.`id` LIMIT 1");
  EXPECT_EQ(MaskElapsed(bodies[1]),
            "\x1b[31;1m" + Where(loc2) +
                " \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[T] \x1b[34;1m[rows:0]\x1b[0m "
                "SELECT * FROM `sheets` WHERE uuid = \"00000000-0000-4000-8000-000000000009\" "
                "AND `sheets`.`deleted_at` IS NULL ORDER BY `sheets`.`uuid` LIMIT 1");
}

// The owners of the three sheets are 2, 1, 2. The lookup drops the repeat and keeps the order of
// first appearance, hence IN (2,1). One statement for the whole listing avoids a query per sheet.
TEST_F(StoreTest, ListsInInsertionOrderWithOneOwnerStatement) {
  models::User b = AddUser("bea");    // id 1
  models::User a = AddUser("alfie");  // id 2
  AddSheet(MakeSheet(1, a.ID));
  AddSheet(MakeSheet(2, b.ID));
  AddSheet(MakeSheet(3, a.ID));
  StatementLog log;
  auto sheets = database::FindSheetsWithOwners(std::nullopt, {});
  ASSERT_TRUE(sheets) << sheets.error().text;
  ASSERT_EQ(sheets->size(), 3u);
  const std::pair<std::string_view, std::string_view> want[] = {
      {"Title 1", "alfie"}, {"Title 2", "bea"}, {"Title 3", "alfie"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*sheets)[i].Title, want[i].first) << i;
    EXPECT_EQ((*sheets)[i].User.Username, want[i].second) << i;
  }
  EXPECT_EQ((*sheets)[0].User.ID, a.ID);
  EXPECT_EQ((*sheets)[0].User.CreatedAt, a.CreatedAt);
  EXPECT_EQ(log.shown(),
            (std::vector<std::string>{
                "SELECT * FROM `sheets` WHERE `sheets`.`deleted_at` IS NULL",
                "SELECT * FROM `users` WHERE `users`.`id` IN (2,1) AND `users`.`deleted_at` IS "
                "NULL"}));

  // Clearing first keeps the earlier listing out of the next check. With a single distinct owner
  // the lookup is written with = instead of IN.
  log.Clear();
  auto mine = database::FindSheetsWithOwners("user_id = ?", {b.ID});
  ASSERT_TRUE(mine) << mine.error().text;
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].User.Username, "bea");
  EXPECT_EQ(OwnerStatements(log),
            std::vector<std::string>{"SELECT * FROM `users` WHERE `users`.`id` = 1 AND "
                                     "`users`.`deleted_at` IS NULL"});
}

TEST_F(StoreTest, EmptyListingsIssueNoOwnerStatement) {
  StatementLog log;
  auto all = database::FindSheetsWithOwners(std::nullopt, {});
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_TRUE(all->empty());
  models::User u = AddUser("anna");
  AddSheet(MakeSheet(1, 0));
  // Drops the statements of the first listing and of the two inserts, so what remains comes from
  // the filtered listing alone.
  log.Clear();
  auto none = database::FindSheetsWithOwners("user_id = ?", {u.ID});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(log.shown(), std::vector<std::string>{"SELECT * FROM `sheets` WHERE user_id = 1 AND "
                                                  "`sheets`.`deleted_at` IS NULL"});
  // A sheet without owner needs no owner statement either.
  log.Clear();
  auto ownerless = database::FindSheetsWithOwners(std::nullopt, {});
  ASSERT_TRUE(ownerless);
  ASSERT_EQ(ownerless->size(), 1u);
  // Owner id 0 is left out of the lookup, so no query runs and the sheet keeps its default user.
  EXPECT_EQ((*ownerless)[0].User.ID, 0u);
  EXPECT_TRUE(OwnerStatements(log).empty());
}

TEST_F(StoreTest, MissingAndDeletedOwnersLeaveTheZeroUser) {
  models::User live = AddUser("anna");
  models::User gone = AddUser("bob");
  // Deletion here is a mark in deleted_at. The row stays in the table, and the deleted_at IS NULL
  // test in the lookups is what hides it.
  Exec(pool(), "UPDATE users SET deleted_at = '2024-01-01 00:00:00+00:00' WHERE id = ?",
       {sql::Param::Uint(gone.ID)});
  AddSheet(MakeSheet(1, live.ID));
  AddSheet(MakeSheet(2, gone.ID));
  // No account has id 77, which covers a dangling reference as opposed to a deleted owner.
  AddSheet(MakeSheet(3, 77));
  auto sheets = database::FindSheetsWithOwners(std::nullopt, {});
  ASSERT_TRUE(sheets) << sheets.error().text;
  ASSERT_EQ(sheets->size(), 3u);
  EXPECT_EQ((*sheets)[0].User.Username, "anna");
  for (int i : {1, 2}) {
    const models::User& u = (*sheets)[i].User;
    EXPECT_EQ(u.ID, 0u) << i;
    EXPECT_EQ(u.Username, "") << i;
    EXPECT_TRUE(u.CreatedAt.IsZero()) << i;
  }
  // The sheet's own user_id survives although no owner was loaded, so code that needs a usable
  // owner has to look at User.ID and not at UserID.
  EXPECT_EQ((*sheets)[2].UserID, 77u);
  auto deleted = database::FirstUser("username = ?", {std::string("bob")});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind, Error::Kind::kNotFound);
}

// Reads skip rows marked as deleted, but the uniqueness of the uuid column covers them too. A
// sheet therefore cannot be created again under the UUID of a deleted one.
TEST_F(StoreTest, DeletedSheetIsInvisibleButBlocksItsUuid) {
  models::Sheet s = MakeSheet(1, 0);
  AddSheet(s);
  Exec(pool(), "UPDATE sheets SET deleted_at = '2024-01-01 00:00:00+00:00'");
  auto listed = database::FindSheetsWithOwners(std::nullopt, {});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto exists = database::SheetExists("uuid = ?", {s.Uuid});
  ASSERT_TRUE(exists) << exists.error().text;
  EXPECT_FALSE(*exists);
  StdoutCapture out;
  auto found = database::FirstSheetByUuid(s.Uuid);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, Error::Kind::kNotFound);
  auto again = database::CreateSheet(s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Error::Kind::kFailure);
  EXPECT_EQ(again.error().text, "UNIQUE constraint failed: sheets.uuid");
  // One entry is for the lookup that found nothing and one for the refused insert. The listing and
  // the existence check ran before the capture began.
  EXPECT_EQ(out.Bodies().size(), 2u);
}

TEST_F(StoreTest, SheetRoundTripsEveryField) {
  models::Sheet s = MakeSheet(5, 3);
  s.Description = "with \"quotes\"";
  s.Composer = "";
  // 14:07:09.123456789 at UTC+01:00.
  s.CreatedAt.instant = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} +
                        std::chrono::hours(13) + std::chrono::minutes(7) + std::chrono::seconds(9) +
                        std::chrono::nanoseconds(123456789);
  // The instant is in UTC and the offset is kept beside it: 13:07:09 plus 3600 seconds is stored
  // as 14:07:09 with +01:00. Reading must give back both parts.
  s.CreatedAt.offset_seconds = 3600;
  s.UpdatedAt = s.CreatedAt;
  AddSheet(s);
  // The typeof column shows that an empty composer is stored as text and not as NULL, a difference
  // the read model could not reveal because NULL also reads as empty text.
  EXPECT_EQ(Select(pool(), "SELECT uuid, composer, created_at, typeof(composer) FROM sheets"),
            (db_test::Table{{"00000000-0000-4000-8000-000000000005", "",
                             "2024-03-05 14:07:09.123456789+01:00", "text"}}));
  auto exists = database::SheetExists("uuid = ?", {s.Uuid});
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  auto read = database::FirstSheetByUuid(s.Uuid);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->Uuid, s.Uuid);
  EXPECT_EQ(read->Title, s.Title);
  EXPECT_EQ(read->Composer, "");
  EXPECT_EQ(read->Description, s.Description);
  EXPECT_EQ(read->FilePath, s.FilePath);
  EXPECT_EQ(read->FileSize, s.FileSize);
  EXPECT_EQ(read->FileHash, s.FileHash);
  EXPECT_EQ(read->UserID, 3u);
  EXPECT_EQ(read->User.ID, 0u) << "the lookup does not load the owner";
  EXPECT_EQ(read->CreatedAt, s.CreatedAt);
  EXPECT_EQ(read->UpdatedAt, s.UpdatedAt);
  EXPECT_FALSE(read->DeletedAt);
}

TEST_F(StoreTest, ZeroSheetTimesBecomeOneCurrentTime) {
  AddSheet(MakeSheet(1, 0));
  auto rows = Select(pool(), "SELECT created_at, updated_at FROM sheets");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], rows[0][1]);
  // An unfilled time would be written with the year 0001, so this prefix would show that the zero
  // time had been stored as it stood.
  EXPECT_FALSE(rows[0][0].starts_with("0001")) << rows[0][0];
}

// SQLite integers are signed 64-bit, so hashes from 2^63 upwards are stored as the negative number
// with the same bits: 2^63 becomes -9223372036854775808 and 2^64 - 1 becomes -1. Reading converts
// back. Comparing or sorting file_hash in SQL thus follows the signed order.
TEST_F(StoreTest, FileHashExtremesRoundTrip) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0"},
      {1, "1"},
      {9223372036854775807u, "9223372036854775807"},
      {9223372036854775808u, "-9223372036854775808"},
      {18446744073709551615u, "-1"},
  };
  int n = 0;
  for (const auto& [hash, stored] : cases) {
    // Counting up gives each case its own UUID, as the rows of earlier cases remain in the table.
    models::Sheet s = MakeSheet(++n, 0);
    s.FileHash = hash;
    AddSheet(s);
    auto raw = Select(pool(), "SELECT file_hash, typeof(file_hash) FROM sheets WHERE uuid = ?",
                      {sql::Param::Text(models::FormatUuid(s.Uuid))});
    EXPECT_EQ(raw, (db_test::Table{{stored, "integer"}})) << hash;
    auto read = database::FirstSheetByUuid(s.Uuid);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->FileHash, hash);
  }
}

TEST_F(StoreTest, StoredValuesOfOtherWritersAreRead) {
  // Columns: uuid, title, created_at, updated_at, user_id.
  Exec(pool(),
       "INSERT INTO sheets (uuid, title, file_path, created_at, updated_at, user_id, file_size) "
       "VALUES "
       "('0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3','upper','p','2024-03-05T14:07:09Z','2024-03-05',"
       "NULL, NULL),"
       "('', 'empty uuid', 'p', 1700000000, 1700000000000, 0, '42'),"
       "(NULL, 'null uuid', 'p', NULL, 'no date at all', NULL, NULL)");
  auto sheets = database::FindSheetsWithOwners(std::nullopt, {});
  ASSERT_TRUE(sheets) << sheets.error().text;
  ASSERT_EQ(sheets->size(), 3u);
  const models::Sheet& upper = (*sheets)[0];
  EXPECT_EQ(models::FormatUuid(upper.Uuid), "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
  // Times written as text with a T and Z, or as a bare date, have to read as ParseDbTime would
  // read them.
  EXPECT_EQ(upper.CreatedAt, models::ParseDbTime("2024-03-05T14:07:09Z"));
  EXPECT_EQ(upper.UpdatedAt, models::ParseDbTime("2024-03-05"));
  EXPECT_EQ(upper.Composer, "") << "NULL reads as the empty text";
  EXPECT_EQ(upper.FileSize, 0) << "NULL reads as 0";
  const models::Sheet& empty = (*sheets)[1];
  EXPECT_EQ(empty.Uuid, models::Uuid{});
  // Integer times go through TimeFromUnix, whatever their magnitude; the ten-digit and the
  // thirteen-digit value are both covered.
  EXPECT_EQ(empty.CreatedAt, models::TimeFromUnix(1700000000));
  EXPECT_EQ(empty.UpdatedAt, models::TimeFromUnix(1700000000000));
  EXPECT_EQ(empty.FileSize, 42);
  const models::Sheet& null = (*sheets)[2];
  // A NULL uuid reads as the default UUID and does not fail the listing, in contrast to malformed
  // text, which does.
  EXPECT_EQ(null.Uuid, models::Uuid{});
  EXPECT_TRUE(null.CreatedAt.IsZero());
  EXPECT_TRUE(null.UpdatedAt.IsZero()) << "a text that is no date reads as the zero time";
}

// One malformed uuid fails the listing as a whole; the good sheet before it is not returned as a
// partial result.
TEST_F(StoreTest, InvalidUuidTextFailsTheRead) {
  AddSheet(MakeSheet(1, 0));
  Exec(pool(), "INSERT INTO sheets (uuid, title, file_path) VALUES ('not-a-uuid', 't', 'p')");
  StdoutCapture out;
  auto sheets = database::FindSheetsWithOwners(std::nullopt, {});
  ASSERT_FALSE(sheets);
  EXPECT_EQ(sheets.error().kind, Error::Kind::kFailure);
  EXPECT_NE(sheets.error().text.find("not-a-uuid"), std::string::npos) << sheets.error().text;
  auto bodies = out.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The count is 2 because the bad row is the second one read, after the good sheet. The single
  // entry also shows that no owner lookup followed.
  EXPECT_NE(bodies[0].find("[rows:2]\x1b[0m SELECT * FROM `sheets`"), std::string::npos)
      << bodies[0];
}

TEST_F(StoreTest, SlowStatementIsLoggedWithTheCallersLocation) {
  // The switch is read when connections are opened, so it goes on before Open and off again
  // straight after, leaving later opens without the function.
  sql::testing::SetSleepFunction(true);
  Open();
  sql::testing::SetSleepFunction(false);
  // The existence check needs a row to count; with an empty table it would answer false.
  AddSheet(MakeSheet(1, 0));
  StdoutCapture out;
  auto loc = std::source_location::current();
  // Sleeping 250 ms clears the 200 ms threshold with some margin. The statement succeeds, so the
  // entry has the slow-query layout and rows:1 instead of an error text.
  auto exists = database::SheetExists("sleep_ms(?) > 0", {std::int64_t{250}}, loc);
  ASSERT_TRUE(exists) << exists.error().text;
  EXPECT_TRUE(*exists);
  auto bodies = out.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(MaskElapsed(bodies[0]),
            "\x1b[32m" + Where(loc) +
                " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[T] \x1b[33m[rows:1]\x1b[35m "
                "SELECT count(*) > 0 FROM `sheets` WHERE sleep_ms(250) > 0 AND "
                "`sheets`.`deleted_at` IS NULL\x1b[0m");
}

TEST_F(StoreTest, ListingPastTheVariableLimitSplitsTheOwnerLookup) {
  std::vector<models::User> users;
  for (int i = 0; i < 7; ++i) users.push_back(AddUser("user" + std::to_string(i)));
  // Assigns owners backwards, so the sheets carry ids 7, 6, 5 down to 1, and the sheet added next
  // repeats 7. The expected batches thus show order of first appearance, not id order, and one
  // lookup for the repeated owner.
  for (int i = 0; i < 7; ++i) AddSheet(MakeSheet(i, users[6 - i].ID));
  AddSheet(MakeSheet(7, users[6].ID));
  // Inserts bind more than three values, so the limit comes after them.
  sql::testing::SetVariableLimit(3);
  Open();
  sql::testing::SetVariableLimit(0);
  StatementLog log;
  auto sheets = database::FindSheetsWithOwners(std::nullopt, {});
  ASSERT_TRUE(sheets) << sheets.error().text;
  ASSERT_EQ(sheets->size(), 8u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ((*sheets)[i].User.ID, users[6 - i].ID) << i;
  EXPECT_EQ((*sheets)[7].User.ID, users[6].ID);
  // Seven distinct ids under a limit of three give batches of 3, 3 and 1, the last written with =.
  // The results are joined again, so each sheet above still has its owner.
  EXPECT_EQ(OwnerStatements(log),
            (std::vector<std::string>{
                "SELECT * FROM `users` WHERE `users`.`id` IN (7,6,5) AND `users`.`deleted_at` IS "
                "NULL",
                "SELECT * FROM `users` WHERE `users`.`id` IN (4,3,2) AND `users`.`deleted_at` IS "
                "NULL",
                "SELECT * FROM `users` WHERE `users`.`id` = 1 AND `users`.`deleted_at` IS NULL"}));

  // At the limit exactly it stays one statement.
  Exec(pool(), "DELETE FROM sheets WHERE user_id < 5");
  // Four sheets remain with the owners 7, 6, 5 and 7. Duplicates are dropped before the limit is
  // applied, so three ids fit one statement.
  log.Clear();
  auto three = database::FindSheetsWithOwners(std::nullopt, {});
  ASSERT_TRUE(three) << three.error().text;
  EXPECT_EQ(OwnerStatements(log).size(), 1u);
}

TEST_F(StoreTest, ConcurrentInsertsAllSucceed) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  // Workers count failures in an atomic, and the test thread judges the total after joining them.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and round together make the name unique, such as u3_2, so no insert can fail for
        // a duplicate.
        std::string name = "u" + std::to_string(t) + "_" + std::to_string(i);
        if (!database::CreateUser(db_test::NewUser(name, name, "h"))) ++failures;
        if (!database::FindSheetsWithOwners(std::nullopt, {})) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // With 8 times 5 inserts, both the count and the highest id must be 40: no row was lost and no
  // id skipped.
  EXPECT_EQ(Select(pool(), "SELECT count(*), max(id) FROM users"),
            (db_test::Table{{std::to_string(kThreads * kEach), std::to_string(kThreads * kEach)}}));
  // Eight threads may have opened several connections at once, but the pool must not keep more
  // than kMaxIdle of them afterwards.
  EXPECT_LE(pool().IdleCount(), sql::Pool::kMaxIdle);
}

}  // namespace
