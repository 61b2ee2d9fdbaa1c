// The wanted schema: the two tables, their columns in record field order,
// their soft-delete indexes and the owner constraint of `sheets`.
// Internal to this folder.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace database::schema {

struct Column {
  std::string_view name;
  std::string_view declaration;
};

struct Table {
  std::string_view name;
  std::span<const Column> columns;
  // Table elements after the columns, in order, constraint last.
  std::span<const std::string_view> elements;
  // The named constraint the table must carry; empty when none.
  std::string_view constraint_name;
  std::string_view constraint;
  std::string_view index_name;
  std::string_view index_column;
};

extern const Table kUsers;
extern const Table kSheets;

// A name in backticks, inner backticks doubled.
std::string Quote(std::string_view name);
// "CREATE TABLE `t` (`a` decl,...,element)".
std::string CreateTable(const Table& table);
// "CREATE INDEX `idx` ON `t`(`col`)".
std::string CreateIndex(const Table& table);

}  // namespace database::schema
