// The listing written straight from the rows against the listing built from
// records: FindSheetsWithOwners, models::ToJson and the JSON writer. Both
// must give the same bytes, run the same statements and fail alike.
#include "database/database.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "db_support.hpp"
#include "json/json.hpp"

namespace {

using namespace std::string_literals;
using db_test::DatabaseTest;
using db_test::Exec;
using db_test::StatementLog;
using db_test::StdoutCapture;

constexpr std::source_location kHere = std::source_location::current();
constexpr std::string_view kPrefix = "{\"sheets\":";

std::vector<std::string> MaskElapsed(std::vector<std::string> bodies) {
  static const std::regex kElapsed(R"(\[\d+\.\d{3}ms\] )");
  for (std::string& body : bodies) body = std::regex_replace(body, kElapsed, "[T] ");
  return bodies;
}

// Texts that need every kind of escape, invalid UTF-8 among them, and runs
// longer than a word around them.
const std::string kTricky[] = {
    "plain",
    "",
    "quote \" backslash \\ slash / and <tag> & more",
    "controls \b\f\n\r\t \x01\x1f \x7f and a NUL \0 in the middle"s,
    "separators \u2028 and \u2029 but not \u2027",
    "Dvo\u0159\u00e1k, \u00c9tude, \U0001F3B5, \u4e2d",
    "broken \xff \xc3( \xe2\x82 \xed\xa0\x80 \xf4\x90\x80\x80 \xf0\x9f\x8e",
    "eightbyt<eightbyt\"eightbyt\\eightbyt&",
};

class ListingTest : public DatabaseTest {
 protected:
  models::User AddUser(const std::string& name) {
    auto u = database::CreateUser(db_test::NewUser(name, name + "@example.com", "$2a$10$h"));
    EXPECT_TRUE(u) << u.error().text;
    return u.value_or(models::User{});
  }

  // The listing the old way: records, then a tree of values per sheet.
  static std::string FromRecords(std::optional<std::string_view> condition,
                                 std::vector<database::Arg> args) {
    auto sheets = database::FindSheetsWithOwners(condition, std::move(args), kHere);
    EXPECT_TRUE(sheets) << sheets.error().text;
    json::Value::Array values;
    for (const models::Sheet& s : sheets.value_or(std::vector<models::Sheet>{})) {
      values.push_back(models::ToJson(s));
    }
    return std::string(kPrefix) + json::Serialize(json::Value(std::move(values)));
  }

  static std::string Written(std::optional<std::string_view> condition,
                             std::vector<database::Arg> args) {
    std::string out(kPrefix);
    auto r = database::WriteSheetsWithOwners(condition, std::move(args), out, kHere);
    EXPECT_TRUE(r) << r.error().text;
    return out;
  }

  // Both ways give the same text with the same statements.
  void ExpectSameListing(std::optional<std::string_view> condition = std::nullopt,
                         std::vector<database::Arg> args = {}) {
    StatementLog log;
    const std::string want = FromRecords(condition, args);
    const std::vector<std::string> statements = log.shown();
    log.Clear();
    const std::string got = Written(condition, args);
    EXPECT_EQ(got, want);
    EXPECT_EQ(log.shown(), statements);
  }

  // Both ways fail with the same error, and the same store-log entries; the
  // written text is left as it was.
  void ExpectSameFailure(std::string_view part_of_error) {
    std::vector<std::string> logged;
    database::Error records;
    {
      StdoutCapture out;
      auto r = database::FindSheetsWithOwners(std::nullopt, {}, kHere);
      ASSERT_FALSE(r);
      records = r.error();
      logged = MaskElapsed(out.Bodies());
    }
    std::string text = "kept";
    StdoutCapture out;
    auto written = database::WriteSheetsWithOwners(std::nullopt, {}, text, kHere);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, records.kind);
    EXPECT_EQ(written.error().text, records.text);
    EXPECT_NE(written.error().text.find(part_of_error), std::string::npos) << written.error().text;
    EXPECT_EQ(MaskElapsed(out.Bodies()), logged);
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_EQ(text, "kept");
  }
};

TEST_F(ListingTest, EmptyLibraryIsAnEmptyArray) {
  EXPECT_EQ(Written(std::nullopt, {}), std::string(kPrefix) + "[]");
  ExpectSameListing();
  ExpectSameListing("user_id = ?", {std::uint64_t{3}});
}

TEST_F(ListingTest, TrickyRecordsOfEveryKindOfWriterListAlike) {
  models::User anna = AddUser("anna");
  models::User odd = AddUser(kTricky[2] + kTricky[3]);
  models::User gone = AddUser("gone");
  Exec(pool(), "UPDATE users SET deleted_at = '2024-01-01 00:00:00+00:00' WHERE id = ?",
       {sql::Param::Uint(gone.ID)});
  // An owner whose times another tool wrote: one as Unix seconds, one in the
  // "T" form with a Z.
  Exec(pool(),
       "INSERT INTO users (username, email, password, created_at, updated_at) "
       "VALUES ('other', ?, 'h', 1700000000, '2024-03-05T14:07:09.5Z')",
       {sql::Param::Text(kTricky[6])});

  // Through the store: times with and without fractions, in several offsets.
  using namespace std::chrono;
  const models::Time times[] = {
      {models::Instant{sys_days{2024y / 3 / 5}} + 13h + 7min + 9s + 120ms, 3600},
      {models::Instant{sys_days{2024y / 3 / 5}} + 13h + 7min + 9s, 0},
      {models::Instant{sys_days{1969y / 12 / 31}} + 1ns, -(5 * 3600 + 30 * 60)},
      {models::Instant{sys_days{2024y / 2 / 29}} + 23h + 59min + 59s + 999999999ns, 14 * 3600},
  };
  int n = 0;
  for (const std::string& text : kTricky) {
    models::Sheet s;
    s.Uuid.bytes[6] = 0x40;
    s.Uuid.bytes[8] = 0xab;
    s.Uuid.bytes[15] = static_cast<std::uint8_t>(++n);
    s.Title = text;
    s.Composer = kTricky[(n + 1) % std::size(kTricky)];
    s.Description = kTricky[(n + 2) % std::size(kTricky)];
    s.FilePath = "uploads/" + text + ".pdf";
    s.FileSize = n * 1000;
    s.FileHash = n % 2 == 0 ? 18446744073709551615u : 9223372036854775808u + n;
    const std::uint64_t owners[] = {anna.ID, odd.ID, gone.ID, 0, 77, 4};
    s.UserID = owners[n % std::size(owners)];
    s.CreatedAt = times[n % std::size(times)];
    s.UpdatedAt = times[(n + 1) % std::size(times)];
    auto r = database::CreateSheet(s);
    ASSERT_TRUE(r) << r.error().text;
  }
  // Values other writers leave: letter case, empty and NULL keys, keys as
  // bytes, numbers where texts belong and texts where numbers belong, every
  // time form, NULLs everywhere a NULL may stand.
  Exec(pool(),
       "INSERT INTO sheets (uuid, title, composer, description, file_path, file_size, file_hash, "
       "user_id, created_at, updated_at) VALUES "
       "('0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3', 'upper', NULL, NULL, 'p', NULL, NULL, NULL, "
       "'2024-03-05T14:07:09Z', '2024-03-05'),"
       "('', 12, 1.5, -7, 'p', '42', 7.0, 1, 1700000000, 1700000000000),"
       "(NULL, 'null key', '', '', 'p', 0, -1, '1', NULL, 'no date at all'),"
       "(x'00112233445566778899aabbccddeeff', 'bytes', 'c', 'd', 'p', 1, 2, 2, "
       "'2024-03-05 14:07', '2024-03-05 14:07:09.100000000-00:00'),"
       "(CAST('01234567-89ab-cdef-fedc-ba9876543210' AS BLOB), 'text as bytes', 'c', 'd', 'p', "
       "1, 2, 3, '2024-03-05 14:07:09.5', '2024-03-05T14:07:09.000000001+23:59'),"
       "('feedface-0000-4000-8000-000000000001', 'odd offsets', 'c', 'd', 'p', 1, 2, 4, "
       "'2024-03-05 14:07:09.12+01:00Z', '0000-01-01 00:00:00+00:30')");
  ExpectSameListing();
  ExpectSameListing("user_id = ?", {anna.ID});
  ExpectSameListing("user_id = ? OR user_id = ?", {odd.ID, std::uint64_t{4}});
  ExpectSameListing("user_id = ?", {std::uint64_t{0}});
}

// Enough sheets that the text grows well past what it reserved first; then
// the same again with the size of the first in hand, and a small listing
// after a large one.
TEST_F(ListingTest, ListingsOfEverySizeInAnyOrder) {
  std::vector<models::User> users;
  for (int i = 0; i < 5; ++i) users.push_back(AddUser("user" + std::to_string(i)));
  auto c = pool().Acquire();
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_TRUE(c->Run("BEGIN", {}, kHere));
  for (int i = 0; i < 600; ++i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", i, i * 7);
    const sql::Params params = {
        sql::Param::Text(uuid), sql::Param::Text(kTricky[i % std::size(kTricky)]),
         sql::Param::Text("Composer " + std::to_string(i)), sql::Param::Text(std::string(i % 50, 'd')),
         sql::Param::Text("uploads/" + std::to_string(i) + ".pdf"), sql::Param::Int(i),
         sql::Param::Int(-i), sql::Param::Uint(i % 7 == 0 ? 0 : users[i % 5].ID + i % 3),
         sql::Param::Text("2024-03-05 14:07:09." + std::to_string(i + 1) + "+01:00"),
         sql::Param::Text("2024-03-05 14:07:09-02:00")};
    auto r = c->Run(
        "INSERT INTO sheets (uuid, title, composer, description, file_path, file_size, "
        "file_hash, user_id, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?)",
        params, kHere);
    ASSERT_TRUE(r) << r.error().text;
  }
  ASSERT_TRUE(c->Run("COMMIT", {}, kHere));
  ExpectSameListing("user_id = ?", {users[1].ID});
  ExpectSameListing();
  ExpectSameListing();
  ExpectSameListing("user_id = ?", {users[3].ID});
  ExpectSameListing("user_id = ?", {std::uint64_t{999}});
  ExpectSameListing();
}

TEST_F(ListingTest, OwnersPastTheVariableLimitListAlike) {
  std::vector<models::User> users;
  for (int i = 0; i < 8; ++i) users.push_back(AddUser("user" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) {
    models::Sheet s;
    s.Uuid.bytes[0] = static_cast<std::uint8_t>(i + 1);
    s.Title = "t" + std::to_string(i);
    s.FilePath = "p";
    s.UserID = users[(i * 5) % 8].ID;
    auto r = database::CreateSheet(s);
    ASSERT_TRUE(r) << r.error().text;
  }
  sql::testing::SetVariableLimit(3);
  Open();
  sql::testing::SetVariableLimit(0);
  ExpectSameListing();
  StatementLog log;
  Written(std::nullopt, {});
  EXPECT_EQ(log.shown().size(), 1u + 3) << "the sheets, then eight owners in threes";
}

TEST_F(ListingTest, RowsThatCannotBeReadFailBothAlike) {
  AddUser("anna");
  Exec(pool(), "INSERT INTO sheets (uuid, title, file_path, user_id) VALUES "
               "('00000000-0000-4000-8000-000000000001', 't', 'p', 1)");
  Exec(pool(), "INSERT INTO sheets (uuid, title, file_path) VALUES ('not-a-uuid', 't', 'p')");
  ExpectSameFailure("not-a-uuid");
  Exec(pool(), "UPDATE sheets SET uuid = NULL, file_size = 'many' WHERE title = 't' AND user_id IS NULL");
  ExpectSameFailure("file_size");
  Exec(pool(), "UPDATE sheets SET file_size = 1, created_at = 1.5 WHERE user_id IS NULL");
  ExpectSameFailure("created_at");
  Exec(pool(), "DELETE FROM sheets WHERE user_id IS NULL");
  // The owner's row fails in the second statement.
  Exec(pool(), "UPDATE users SET updated_at = x'00' || 1.5 WHERE id = 1");
  ExpectSameListing();
  Exec(pool(), "UPDATE users SET updated_at = 2.5 WHERE id = 1");
  ExpectSameFailure("updated_at");
}

}  // namespace
