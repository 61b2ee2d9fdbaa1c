// The listing handler on a fake connection: the text it writes straight
// from the records, piece by piece, is the JSON tree's text of the same
// records byte for byte, however the sheets fall across the pieces, and a
// connection that fails stops it at once.
#include <gtest/gtest.h>

#include <string>

#include "database/database.hpp"
#include "handlers/handlers.hpp"
#include "handlers/library_dir.hpp"
#include "http/fake_exchange.hpp"
#include "json/json.hpp"
#include "sql/sql.hpp"

namespace handlers {
namespace {

// Counts the body writes, and fails every one after the first `good` when
// `good` is set.
class CountingExchange : public http::testing::FakeExchange {
 public:
  std::expected<void, std::string> WriteBody(std::string_view bytes) override {
    ++body_writes;
    if (good && body_writes > *good) return std::unexpected("write: broken pipe");
    return FakeExchange::WriteBody(bytes);
  }
  int body_writes = 0;
  std::optional<int> good;
};

// Three owners, of whom the third is marked as deleted, for `n` sheets
// whose user_id runs 1, 2, 3, 0, 9 (no such account), 1, ...; texts with
// quotes, controls, a line separator, invalid UTF-8 and plain runs between.
constexpr std::string_view kRows =
    "INSERT INTO sheets (uuid,title,composer,description,file_path,file_size,file_hash,user_id,"
    "created_at,updated_at,deleted_at) "
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
    "SELECT printf('%08x-0000-4000-8000-%012X', i, i), 'Title \"' || i || '\" \\ <b>', "
    "CASE i % 4 WHEN 0 THEN '' WHEN 1 THEN 'Dvo' || char(345) || char(225) || 'k' "
    "ELSE 'tab' || char(9) || 'nul' || char(1) || char(8232) END, "
    "'Edition ' || i || CAST(x'ff' AS TEXT) || ' urtext', 'uploads/' || i || '_1700000000.pdf', "
    "i * 1000, -i, CASE i % 5 WHEN 3 THEN 0 WHEN 4 THEN 9 ELSE i % 5 + 1 END, "
    "printf('2024-03-05 14:07:%02d.%d+01:00', i % 60, i), printf('2024-03-05T14:07:09Z'), NULL FROM n";

class Listing : public handlers_test::LibraryDir {
 protected:
  void SetUp() override {
    LibraryDir::SetUp();
    for (const char* user : {"anna", "bea", "gone"}) {
      models::User u;
      u.Username = user;
      u.Email = std::string(user) + "@example.com";
      u.Password = "$2a$10$not shown";
      ASSERT_TRUE(database::CreateUser(u));
    }
    Exec("UPDATE users SET deleted_at = '2024-01-01 00:00:00+00:00' WHERE username = 'gone'");
  }

  void Exec(std::string_view statement, sql::Params params = {}) {
    auto c = pool_->Acquire();
    ASSERT_TRUE(c) << c.error().text;
    auto r = c->Run(statement, params, std::source_location::current());
    ASSERT_TRUE(r) << r.error().text;
  }

  // The tree's text of the records the store lists now.
  static std::string Want() {
    auto sheets = database::FindSheetsWithOwners(std::nullopt, {});
    EXPECT_TRUE(sheets);
    json::Value::Array array;
    if (sheets) {
      for (const models::Sheet& s : *sheets) array.push_back(models::ToJson(s));
    }
    return json::Serialize(json::SortedObject({{"sheets", json::Value(std::move(array))}}));
  }

  static http::Request ListRequest() {
    http::Request request;
    request.method = "GET";
    request.path = "/api/sheets/list";
    return request;
  }
};

TEST_F(Listing, TextIsTheTreesTextAcrossPieces) {
  const struct {
    int sheets;
    const char* what;
  } cases[] = {
      {0, "empty"},
      {1, "one sheet"},
      {5, "every kind of owner once"},
      {1000, "several pieces"},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM sheets");
    if (c.sheets > 0) Exec(kRows, {sql::Param::Int(c.sheets)});
    CountingExchange exchange;
    http::Context context(ListRequest(), &exchange);
    ListSheets(context);
    ASSERT_TRUE(context.Finish().has_value()) << c.what;
    EXPECT_EQ(exchange.status, 200) << c.what;
    EXPECT_TRUE(context.Errors().empty()) << c.what;
    const std::string want = Want();
    EXPECT_TRUE(exchange.body == want) << c.what << ": " << exchange.body.size() << " bytes, want "
                                       << want.size();
    if (c.sheets == 0) {
      EXPECT_EQ(exchange.content_length, 13u);
    }
    if (c.sheets == 1000) {
      EXPECT_GT(exchange.body_writes, 2) << "the listing fit one piece";
    }
  }
}

// A sheet whose escaped form alone is larger than a piece, between sheets
// that fill pieces.
TEST_F(Listing, SheetLargerThanAPiece) {
  Exec(kRows, {sql::Param::Int(600)});
  Exec("UPDATE sheets SET description = replace(hex(zeroblob(150000)), '0', '\"') WHERE rowid = 300");
  CountingExchange exchange;
  http::Context context(ListRequest(), &exchange);
  ListSheets(context);
  ASSERT_TRUE(context.Finish().has_value());
  const std::string want = Want();
  ASSERT_GT(want.size(), 600'000u);
  EXPECT_TRUE(exchange.body == want) << exchange.body.size() << " bytes, want " << want.size();
}

// A client gone after the first piece: the failure is attached and nothing
// more is written.
TEST_F(Listing, BrokenConnectionStopsTheListing) {
  Exec(kRows, {sql::Param::Int(1000)});
  CountingExchange exchange;
  exchange.good = 1;
  http::Context context(ListRequest(), &exchange);
  ListSheets(context);
  EXPECT_EQ(exchange.body_writes, 2);
  ASSERT_EQ(context.Errors().size(), 1u);
  EXPECT_EQ(context.Errors()[0], "write: broken pipe");
  EXPECT_LT(exchange.body.size(), Want().size());
}

}  // namespace
}  // namespace handlers
