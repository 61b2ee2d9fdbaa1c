/*
 * Builds the values bound to a statement, each paired with the text that stands for it in the log.
 * The factories settle both halves together, so the log text is never derived from the payload
 * later, and ShowStatement merely joins those texts into the statement. Its result is for reading,
 * not for running.
 */
#include "sql/sql.hpp"

#include <fmt/format.h>

#include <limits>

namespace sql {
namespace {

// A text in double quotes, each double quote inside preceded by a backslash.
std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool AllPrintable(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

Param Param::Null() {
  Param p;
  p.shown_ = "NULL";
  return p;
}

Param Param::Int(std::int64_t value) {
  Param p;
  p.kind_ = Kind::kInt;
  p.int_ = value;
  p.shown_ = fmt::format("{}", value);
  return p;
}

Param Param::Uint(std::uint64_t value) {
  Param p;
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    p.kind_ = Kind::kInt;
    p.int_ = static_cast<std::int64_t>(value);
  } else {
    // 9223372036854775808, one above the signed maximum, lands here; a double may round such a
    // value, while the shown form below keeps its exact digits.
    p.kind_ = Kind::kReal;
    p.real_ = static_cast<double>(value);
  }
  p.shown_ = fmt::format("{}", value);
  return p;
}

Param Param::Bool(bool value) {
  Param p;
  p.kind_ = Kind::kInt;
  p.int_ = value ? 1 : 0;
  p.shown_ = value ? "true" : "false";
  return p;
}

Param Param::Text(std::string value) {
  Param p;
  p.kind_ = Kind::kText;
  // Quoted before the move below, which leaves `value` with unspecified content.
  p.shown_ = Quote(value);
  p.bytes_ = std::move(value);
  return p;
}

Param Param::Blob(std::string bytes) {
  Param p;
  p.kind_ = Kind::kBlob;
  p.shown_ = AllPrintable(bytes) ? Quote(bytes) : "<binary>";
  p.bytes_ = std::move(bytes);
  return p;
}

Param Param::Secret(std::string value) {
  Param p;
  p.kind_ = Kind::kText;
  p.bytes_ = std::move(value);
  p.shown_ = kSecretMask;
  return p;
}

Param Param::Shown(Param bound, std::string shown) {
  bound.shown_ = std::move(shown);
  return bound;
}

std::string ShowStatement(std::string_view statement, std::span<const Param> params) {
  std::string out;
  out.reserve(statement.size());
  std::size_t next = 0;
  for (char c : statement) {
    // Only the statement is scanned, so a "?" inside a shown value is never replaced; a "?" beyond
    // the last parameter stays as written.
    if (c == '?' && next < params.size()) {
      out += params[next++].shown();
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace sql
