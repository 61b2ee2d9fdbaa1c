/*
 * Holds the wanted shape of `users` and `sheets` as constant data and renders it as SQL text. The
 * two Table objects hold spans and views into the arrays above them, which have static storage and
 * so outlive every use. CreateTable and CreateIndex pass names through Quote, while declarations
 * and table elements are pasted as written and must already be valid SQL.
 */
#include "database/schema.hpp"

namespace database::schema {
namespace {

constexpr Column kUserColumns[] = {
    {"id", "integer PRIMARY KEY AUTOINCREMENT"},
    {"username", "text NOT NULL UNIQUE"},
    {"email", "text NOT NULL UNIQUE"},
    {"password", "text NOT NULL"},
    {"created_at", "datetime"},
    {"updated_at", "datetime"},
    {"deleted_at", "datetime"},
};

constexpr Column kSheetColumns[] = {
    {"uuid", "text"},           {"title", "text NOT NULL"},     {"composer", "text"},
    {"description", "text"},    {"file_path", "text NOT NULL"}, {"file_size", "integer"},
    {"file_hash", "integer"},   {"user_id", "integer"},         {"created_at", "datetime"},
    {"updated_at", "datetime"}, {"deleted_at", "datetime"},
};

constexpr std::string_view kOwnerConstraint =
    "CONSTRAINT `fk_sheets_user` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`)";

// The owner constraint serves twice, as an element here and alone in kSheets.constraint, so both
// uses carry the same text. Its name must also agree with kSheets.constraint_name.
constexpr std::string_view kSheetElements[] = {"PRIMARY KEY (`uuid`)", kOwnerConstraint};

}  // namespace

const Table kUsers{
    .name = "users",
    .columns = kUserColumns,
    .elements = {},
    .constraint_name = {},
    .constraint = {},
    .index_name = "idx_users_deleted_at",
    .index_column = "deleted_at",
};

const Table kSheets{
    .name = "sheets",
    .columns = kSheetColumns,
    .elements = kSheetElements,
    .constraint_name = "fk_sheets_user",
    .constraint = kOwnerConstraint,
    .index_name = "idx_sheets_deleted_at",
    .index_column = "deleted_at",
};

// The name a`b becomes `a``b`, which SQL reads back as the one name a`b.
std::string Quote(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string CreateTable(const Table& table) {
  std::string out = "CREATE TABLE " + Quote(table.name) + " (";
  bool first = true;
  for (const Column& column : table.columns) {
    if (!first) out += ',';
    first = false;
    out += Quote(column.name);
    out += ' ';
    out += column.declaration;
  }
  for (std::string_view element : table.elements) {
    // The comma needs no test for a first item, because a table has at least one column before its
    // elements.
    out += ',';
    out += element;
  }
  out += ')';
  return out;
}

std::string CreateIndex(const Table& table) {
  return "CREATE INDEX " + Quote(table.index_name) + " ON " + Quote(table.name) + "(" +
         Quote(table.index_column) + ")";
}

}  // namespace database::schema
