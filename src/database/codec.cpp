#include "database/codec.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <span>

namespace database::codec {
namespace {

using Failure = std::unexpected<std::string>;

std::string_view TypeName(sql::Type type) {
  switch (type) {
    case sql::Type::kNull:
      return "NULL";
    case sql::Type::kInteger:
      return "INTEGER";
    case sql::Type::kFloat:
      return "REAL";
    case sql::Type::kText:
      return "TEXT";
    case sql::Type::kBlob:
      return "BLOB";
  }
  return "?";
}

std::string Unexpected(std::string_view column, sql::Type type, std::string_view wanted) {
  return fmt::format("column {}: cannot read {} as {}", column, TypeName(type), wanted);
}

// Declared date, datetime or timestamp, in any letter case.
bool IsTimeType(std::string_view declared) {
  return sql::EqualFold(declared, "date") || sql::EqualFold(declared, "datetime") ||
         sql::EqualFold(declared, "timestamp");
}

// Reads one row's columns into record fields. Field k of the record is
// column names[k], found at slots[k] of the row.
class Reader {
 public:
  Reader(const sql::Row& row, std::span<const std::string_view> names, std::span<const ColumnSlot> slots)
      : row_(row), names_(names), slots_(slots) {}

  void Text(std::size_t field, std::string& out) {
    int i = slots_[field].index;
    if (i < 0 || !error_.empty()) return;
    switch (row_.TypeOf(i)) {
      case sql::Type::kNull:
        out.clear();
        break;
      case sql::Type::kInteger:
        out = fmt::format("{}", row_.Int(i));
        break;
      case sql::Type::kFloat:
        out = fmt::format("{}", row_.Float(i));
        break;
      case sql::Type::kText:
      case sql::Type::kBlob:
        out = row_.Text(i);
        break;
    }
  }

  void Int(std::size_t field, std::int64_t& out) {
    const std::string_view column = names_[field];
    int i = slots_[field].index;
    if (i < 0 || !error_.empty()) return;
    switch (row_.TypeOf(i)) {
      case sql::Type::kNull:
        out = 0;
        return;
      case sql::Type::kInteger:
        out = row_.Int(i);
        return;
      case sql::Type::kFloat: {
        double v = row_.Float(i);
        if (std::trunc(v) == v && v >= -9.2233720368547758e18 && v < 9.2233720368547758e18) {
          out = static_cast<std::int64_t>(v);
          return;
        }
        break;
      }
      case sql::Type::kText: {
        std::string_view text = row_.Text(i);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (ec == std::errc() && end == text.data() + text.size()) return;
        break;
      }
      case sql::Type::kBlob:
        break;
    }
    error_ = Unexpected(column, row_.TypeOf(i), "an integer");
  }

  void Unsigned(std::size_t field, std::uint64_t& out) {
    std::int64_t v = static_cast<std::int64_t>(out);
    Int(field, v);
    out = models::HashFromDb(v);  // the same 64 bits, taken as unsigned
  }

  void Time(std::size_t field, models::NullTime& out) {
    const std::string_view column = names_[field];
    int i = slots_[field].index;
    if (i < 0 || !error_.empty()) return;
    sql::Type type = row_.TypeOf(i);
    if (type == sql::Type::kNull) {
      out.reset();
      return;
    }
    if (slots_[field].time_type) {
      if (type == sql::Type::kText || type == sql::Type::kBlob) {
        out = models::ParseDbTime(row_.Text(i));
        return;
      }
      if (type == sql::Type::kInteger) {
        out = models::TimeFromUnix(row_.Int(i));
        return;
      }
    }
    error_ = Unexpected(column, type, "a time");
  }

  void Time(std::size_t field, models::Time& out) {
    models::NullTime t = out;
    Time(field, t);
    out = t.value_or(models::Time{});
  }

  void Uuid(std::size_t field, models::Uuid& out) {
    const std::string_view column = names_[field];
    int i = slots_[field].index;
    if (i < 0 || !error_.empty()) return;
    sql::Type type = row_.TypeOf(i);
    if (type == sql::Type::kNull) {
      out = models::Uuid{};
      return;
    }
    if (type == sql::Type::kText || type == sql::Type::kBlob) {
      std::string_view text = row_.Text(i);
      if (text.empty()) {
        out = models::Uuid{};
        return;
      }
      if (type == sql::Type::kBlob && text.size() == out.bytes.size()) {
        std::copy(text.begin(), text.end(), out.bytes.begin());
        return;
      }
      if (auto parsed = models::ParseUuid(text)) {
        out = *parsed;
        return;
      }
      error_ = fmt::format("column {}: invalid UUID \"{}\"", column, text);
      return;
    }
    error_ = Unexpected(column, type, "a UUID");
  }

  const std::string& error() const { return error_; }

 private:
  const sql::Row& row_;
  const std::span<const std::string_view> names_;
  const std::span<const ColumnSlot> slots_;
  std::string error_;
};

constexpr std::string_view kUserNames[] = {"id",         "username",   "email",     "password",
                                           "created_at", "updated_at", "deleted_at"};
constexpr std::string_view kSheetNames[] = {"uuid",      "title",      "composer",   "description",
                                            "file_path", "file_size",  "file_hash",  "user_id",
                                            "created_at", "updated_at", "deleted_at"};
static_assert(std::size(kUserNames) == kUserColumns && std::size(kSheetNames) == kSheetColumns);

template <std::size_t N>
void Resolve(const sql::Row& row, const std::string_view (&names)[N], std::array<ColumnSlot, N>& slots) {
  // A table this system created has its columns in field order, so each
  // name is looked for at its own position first.
  const int count = row.Count();
  for (std::size_t k = 0; k < N; ++k) {
    int i = static_cast<int>(k) < count && row.NameIs(static_cast<int>(k), names[k]) ? static_cast<int>(k)
                                                                                     : row.Find(names[k]);
    slots[k] = ColumnSlot{i, i >= 0 && IsTimeType(row.DeclaredType(i))};
  }
}

}  // namespace

sql::Param TimeParam(const models::Time& t) {
  return sql::Param::Shown(sql::Param::Text(models::FormatDbTime(t)),
                           "\"" + models::FormatLogTime(t) + "\"");
}

sql::Param NullTimeParam(const models::NullTime& t) {
  return t ? TimeParam(*t) : sql::Param::Null();
}

sql::Param UuidParam(const models::Uuid& u) { return sql::Param::Text(models::FormatUuid(u)); }

sql::Param ArgParam(const Arg& arg) {
  struct Visitor {
    sql::Param operator()(const std::string& s) const { return sql::Param::Text(s); }
    sql::Param operator()(std::int64_t v) const { return sql::Param::Int(v); }
    sql::Param operator()(std::uint64_t v) const { return sql::Param::Uint(v); }
    sql::Param operator()(const models::Uuid& u) const { return UuidParam(u); }
  };
  return std::visit(Visitor{}, arg);
}

std::expected<models::User, std::string> UserRows::Read(const sql::Row& row) {
  if (!resolved_) {
    Resolve(row, kUserNames, slots_);
    resolved_ = true;
  }
  models::User u;
  Reader r(row, kUserNames, slots_);
  r.Unsigned(0, u.ID);
  r.Text(1, u.Username);
  r.Text(2, u.Email);
  r.Text(3, u.Password);
  r.Time(4, u.CreatedAt);
  r.Time(5, u.UpdatedAt);
  r.Time(6, u.DeletedAt);
  if (!r.error().empty()) return Failure(r.error());
  return u;
}

std::expected<models::Sheet, std::string> SheetRows::Read(const sql::Row& row) {
  if (!resolved_) {
    Resolve(row, kSheetNames, slots_);
    resolved_ = true;
  }
  models::Sheet s;
  Reader r(row, kSheetNames, slots_);
  r.Uuid(0, s.Uuid);
  r.Text(1, s.Title);
  r.Text(2, s.Composer);
  r.Text(3, s.Description);
  r.Text(4, s.FilePath);
  r.Int(5, s.FileSize);
  r.Unsigned(6, s.FileHash);
  r.Unsigned(7, s.UserID);
  r.Time(8, s.CreatedAt);
  r.Time(9, s.UpdatedAt);
  r.Time(10, s.DeletedAt);
  if (!r.error().empty()) return Failure(r.error());
  return s;
}

}  // namespace database::codec
