#include "database/codec.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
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

// The text a text field reads from a column's value: the bytes of a TEXT
// or BLOB, empty for NULL, a number in the decimal form `scratch` then holds.
std::string_view TextValue(const sql::Value& v, std::string& scratch) {
  switch (v.type) {
    case sql::Type::kNull:
      return {};
    case sql::Type::kInteger:
      scratch = fmt::format("{}", v.integer);
      return scratch;
    case sql::Type::kFloat:
      scratch = fmt::format("{}", v.real);
      return scratch;
    case sql::Type::kText:
    case sql::Type::kBlob:
      break;
  }
  return v.bytes;
}

// An integer field: NULL reads as 0, a REAL or TEXT only when it holds an
// integer exactly.
std::expected<std::int64_t, std::string> IntValue(const sql::Value& v, std::string_view column) {
  switch (v.type) {
    case sql::Type::kNull:
      return 0;
    case sql::Type::kInteger:
      return v.integer;
    case sql::Type::kFloat:
      if (std::trunc(v.real) == v.real && v.real >= -9.2233720368547758e18 && v.real < 9.2233720368547758e18) {
        return static_cast<std::int64_t>(v.real);
      }
      break;
    case sql::Type::kText: {
      std::int64_t out = 0;
      const char* end = v.bytes.data() + v.bytes.size();
      auto [at, ec] = std::from_chars(v.bytes.data(), end, out);
      if (ec == std::errc() && at == end) return out;
      break;
    }
    case sql::Type::kBlob:
      break;
  }
  return Failure(Unexpected(column, v.type, "an integer"));
}

// How a time field reads its column.
enum class TimeSource { kNull, kText, kUnix, kInvalid };

TimeSource TimeSourceOf(sql::Type type, const ColumnSlot& slot) {
  if (type == sql::Type::kNull) return TimeSource::kNull;
  if (slot.time_type) {
    if (type == sql::Type::kText || type == sql::Type::kBlob) return TimeSource::kText;
    if (type == sql::Type::kInteger) return TimeSource::kUnix;
  }
  return TimeSource::kInvalid;
}

// How a UUID field reads its column: NULL and an empty text are the zero
// UUID, a BLOB of 16 bytes holds the bytes, anything else is its text.
enum class UuidSource { kZero, kBytes, kText, kInvalid };

UuidSource UuidSourceOf(const sql::Value& v) {
  if (v.type == sql::Type::kNull) return UuidSource::kZero;
  if (v.type != sql::Type::kText && v.type != sql::Type::kBlob) return UuidSource::kInvalid;
  if (v.bytes.empty()) return UuidSource::kZero;
  if (v.type == sql::Type::kBlob && v.bytes.size() == models::Uuid{}.bytes.size()) {
    return UuidSource::kBytes;
  }
  return UuidSource::kText;
}

std::string InvalidUuid(std::string_view column, std::string_view text) {
  return fmt::format("column {}: invalid UUID \"{}\"", column, text);
}

// Reads one row's columns into record fields. Field k of the record is
// column names[k], found at slots[k] of the row. The first field that cannot
// be read sets the error, and the fields after it are left alone.
class Reader {
 public:
  Reader(const sql::Row& row, std::span<const std::string_view> names, std::span<const ColumnSlot> slots)
      : row_(row), names_(names), slots_(slots) {}

  void Text(std::size_t field, models::Text& out) {
    int i = slots_[field].index;
    if (i < 0 || !error_.empty()) return;
    std::string scratch;
    out = TextValue(row_.Value(i), scratch);
  }

  void Int(std::size_t field, std::int64_t& out) {
    int i = slots_[field].index;
    if (i < 0 || !error_.empty()) return;
    auto v = IntValue(row_.Value(i), names_[field]);
    if (v) {
      out = *v;
    } else {
      error_ = std::move(v.error());
    }
  }

  void Unsigned(std::size_t field, std::uint64_t& out) {
    std::int64_t v = static_cast<std::int64_t>(out);
    Int(field, v);
    out = models::HashFromDb(v);  // the same 64 bits, taken as unsigned
  }

  void Time(std::size_t field, models::NullTime& out) {
    int i = slots_[field].index;
    if (i < 0 || !error_.empty()) return;
    const sql::Value v = row_.Value(i);
    switch (TimeSourceOf(v.type, slots_[field])) {
      case TimeSource::kNull:
        out.reset();
        return;
      case TimeSource::kText:
        // A record never changed has its second time's text equal to its
        // first: that one is read once.
        if (!parsed_text_.empty() && v.bytes == parsed_text_) {
          out = parsed_;
        } else {
          parsed_ = models::ParseDbTime(v.bytes);
          parsed_text_ = v.bytes;
          out = parsed_;
        }
        return;
      case TimeSource::kUnix:
        out = models::TimeFromUnix(v.integer);
        return;
      case TimeSource::kInvalid:
        break;
    }
    error_ = Unexpected(names_[field], v.type, "a time");
  }

  void Time(std::size_t field, models::Time& out) {
    models::NullTime t = out;
    Time(field, t);
    out = t.value_or(models::Time{});
  }

  void Uuid(std::size_t field, models::Uuid& out) {
    int i = slots_[field].index;
    if (i < 0 || !error_.empty()) return;
    const sql::Value v = row_.Value(i);
    switch (UuidSourceOf(v)) {
      case UuidSource::kZero:
        out = models::Uuid{};
        return;
      case UuidSource::kBytes:
        std::copy(v.bytes.begin(), v.bytes.end(), out.bytes.begin());
        return;
      case UuidSource::kText:
        if (auto parsed = models::ParseUuid(v.bytes)) {
          out = *parsed;
        } else {
          error_ = InvalidUuid(names_[field], v.bytes);
        }
        return;
      case UuidSource::kInvalid:
        break;
    }
    error_ = Unexpected(names_[field], v.type, "a UUID");
  }

  const std::string& error() const { return error_; }

 private:
  const sql::Row& row_;
  const std::span<const std::string_view> names_;
  const std::span<const ColumnSlot> slots_;
  std::string error_;
  // The last time text of this row and its time; the text stays valid
  // while the row is read.
  std::string_view parsed_text_;
  models::Time parsed_;
};

constexpr std::string_view kUserNames[] = {"id",         "username",   "email",     "password",
                                           "created_at", "updated_at", "deleted_at"};
constexpr std::string_view kSheetNames[] = {"uuid",      "title",      "composer",   "description",
                                            "file_path", "file_size",  "file_hash",  "user_id",
                                            "created_at", "updated_at", "deleted_at"};
static_assert(std::size(kUserNames) == kUserColumns && std::size(kSheetNames) == kSheetColumns);

// Finds the columns on a statement's first row; `resolved` keeps them found.
template <std::size_t N>
void Resolve(const sql::Row& row, const std::string_view (&names)[N], std::array<ColumnSlot, N>& slots,
             bool& resolved) {
  if (resolved) return;
  // A table this system created has its columns in field order, so each
  // name is looked for at its own position first.
  const int count = row.Count();
  for (std::size_t k = 0; k < N; ++k) {
    int i = static_cast<int>(k) < count && row.NameIs(static_cast<int>(k), names[k]) ? static_cast<int>(k)
                                                                                     : row.Find(names[k]);
    slots[k] = ColumnSlot{i, i >= 0 && IsTimeType(row.DeclaredType(i))};
  }
  resolved = true;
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
  Resolve(row, kUserNames, slots_, resolved_);
  models::User u(texts_);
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

std::expected<void, std::string> SheetRows::Read(const sql::Row& row, models::Sheet& s) {
  Resolve(row, kSheetNames, slots_, resolved_);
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
  return {};
}

}  // namespace database::codec
