/*
 * Checks the text in which bound values and whole statements are shown. Each Param carries its own
 * shown form, and ShowStatement puts these forms in place of the question marks. Only the display
 * is tested here, so no database is opened.
 */
#include "sql/sql.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(ParamTest, ShownForms) {
  struct Case {
    sql::Param param;
    std::string shown;
  };
  // Quotes inside a text are escaped but a backslash is left alone. The blob with a zero byte is
  // given its length of 3, since a plain literal would end at that byte. Secret hides its value,
  // and Shown replaces the display of the value it wraps.
  const Case cases[] = {
      {sql::Param::Null(), "NULL"},
      {sql::Param::Int(0), "0"},
      {sql::Param::Int(-42), "-42"},
      {sql::Param::Int(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {sql::Param::Uint(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {sql::Param::Bool(true), "true"},
      {sql::Param::Bool(false), "false"},
      {sql::Param::Text(""), R"("")"},
      {sql::Param::Text("anna"), R"("anna")"},
      {sql::Param::Text(R"(say "hi")"), R"("say \"hi\"")"},
      {sql::Param::Text(R"(back\slash)"), R"("back\slash")"},
      {sql::Param::Blob("abc"), R"("abc")"},
      {sql::Param::Blob(std::string("a\0b", 3)), "<binary>"},
      {sql::Param::Secret("$2a$10$abcdefghijklmnopqrstuv"), R"("***")"},
      {sql::Param::Shown(sql::Param::Text("2024-03-05 14:07:09+01:00"), R"("2024-03-05 14:07:09")"),
       R"("2024-03-05 14:07:09")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.param.shown(), c.shown) << c.shown;
}

TEST(ParamTest, ShowStatementReplacesEachMarkInOrder) {
  sql::Params params = {sql::Param::Text("a"), sql::Param::Int(7)};
  EXPECT_EQ(sql::ShowStatement("SELECT * FROM t WHERE x = ? OR y = ?", params),
            R"(SELECT * FROM t WHERE x = "a" OR y = 7)");
  // A value that itself holds a mark is not substituted again.
  sql::Params odd = {sql::Param::Text("?"), sql::Param::Int(1)};
  // Marks are matched in the original statement. Scanning the result again would put the 1 inside
  // the quotes and give VALUES ("1",?).
  EXPECT_EQ(sql::ShowStatement("VALUES (?,?)", odd), R"(VALUES ("?",1))");
  // Marks beyond the values stay as they are.
  EXPECT_EQ(sql::ShowStatement("VALUES (?,?,?)", odd), R"(VALUES ("?",1,?))");
  EXPECT_EQ(sql::ShowStatement("SELECT 1", {}), "SELECT 1");
}

}  // namespace
