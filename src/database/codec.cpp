#include "database/codec.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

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
  std::string lower(declared);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "date" || lower == "datetime" || lower == "timestamp";
}

// Reads one row's columns into record fields.
class Reader {
 public:
  explicit Reader(const sql::Row& row) : row_(row) {}

  void Text(std::string_view column, std::string& out) {
    int i = row_.Find(column);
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

  void Int(std::string_view column, std::int64_t& out) {
    int i = row_.Find(column);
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

  void Unsigned(std::string_view column, std::uint64_t& out) {
    std::int64_t v = static_cast<std::int64_t>(out);
    Int(column, v);
    out = models::HashFromDb(v);  // the same 64 bits, taken as unsigned
  }

  void Time(std::string_view column, models::NullTime& out) {
    int i = row_.Find(column);
    if (i < 0 || !error_.empty()) return;
    sql::Type type = row_.TypeOf(i);
    if (type == sql::Type::kNull) {
      out.reset();
      return;
    }
    if (IsTimeType(row_.DeclaredType(i))) {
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

  void Time(std::string_view column, models::Time& out) {
    models::NullTime t = out;
    Time(column, t);
    out = t.value_or(models::Time{});
  }

  void Uuid(std::string_view column, models::Uuid& out) {
    int i = row_.Find(column);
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
  std::string error_;
};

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

std::expected<models::User, std::string> ReadUser(const sql::Row& row) {
  models::User u;
  Reader r(row);
  r.Unsigned("id", u.ID);
  r.Text("username", u.Username);
  r.Text("email", u.Email);
  r.Text("password", u.Password);
  r.Time("created_at", u.CreatedAt);
  r.Time("updated_at", u.UpdatedAt);
  r.Time("deleted_at", u.DeletedAt);
  if (!r.error().empty()) return Failure(r.error());
  return u;
}

std::expected<models::Sheet, std::string> ReadSheet(const sql::Row& row) {
  models::Sheet s;
  Reader r(row);
  r.Uuid("uuid", s.Uuid);
  r.Text("title", s.Title);
  r.Text("composer", s.Composer);
  r.Text("description", s.Description);
  r.Text("file_path", s.FilePath);
  r.Int("file_size", s.FileSize);
  r.Unsigned("file_hash", s.FileHash);
  r.Unsigned("user_id", s.UserID);
  r.Time("created_at", s.CreatedAt);
  r.Time("updated_at", s.UpdatedAt);
  r.Time("deleted_at", s.DeletedAt);
  if (!r.error().empty()) return Failure(r.error());
  return s;
}

}  // namespace database::codec
