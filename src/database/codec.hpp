// Records to bound values and table rows back to records, by the value
// encodings of the database file. Internal to this folder.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <string>

#include "database/database.hpp"
#include "models/models.hpp"
#include "sql/sql.hpp"

namespace database::codec {

// Bound as the database form, shown in the store log as the log form.
sql::Param TimeParam(const models::Time& t);
// NULL while not set.
sql::Param NullTimeParam(const models::NullTime& t);
// Bound as the 36 lower-case characters.
sql::Param UuidParam(const models::Uuid& u);
sql::Param ArgParam(const Arg& arg);

// Where one column of a record sits in the rows of a statement.
struct ColumnSlot {
  int index = -1;          // -1: the statement has no such column
  bool time_type = false;  // declared date, datetime or timestamp
};

inline constexpr std::size_t kUserColumns = 7;
inline constexpr std::size_t kSheetColumns = 11;

// Rows of `users` or `sheets` read by SELECT *, all from one statement.
// Columns are found by name, missing ones read as zero values, and the error
// text names the column at fault. The columns are found on the first row and
// kept, since all rows of a statement have the same ones.
// Finding them anew costs a name comparison per column pair on each row,
// which dominates a listing of thousands of sheets.
class UserRows {
 public:
  // The records' texts come from `texts`, which must outlive them.
  explicit UserRows(std::pmr::memory_resource* texts = std::pmr::get_default_resource())
      : texts_(texts) {}
  std::expected<models::User, std::string> Read(const sql::Row& row);

 private:
  std::pmr::memory_resource* const texts_;
  bool resolved_ = false;
  std::array<ColumnSlot, kUserColumns> slots_;
};

class SheetRows {
 public:
  // Reads the row into `out`, a zero Sheet, whose texts keep their resource:
  // a listing reads each row straight into its place, with nothing moved
  // after. On failure `out` is partly read.
  std::expected<void, std::string> Read(const sql::Row& row, models::Sheet& out);

 private:
  bool resolved_ = false;
  std::array<ColumnSlot, kSheetColumns> slots_;
};

}  // namespace database::codec
