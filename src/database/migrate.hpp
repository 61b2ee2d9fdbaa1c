// Migration of the two tables to the wanted schema, and the pure helpers it
// reads stored table definitions with. Internal to this folder.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "database/schema.hpp"
#include "sql/sql.hpp"

namespace database::migration {

// Migrates `users`, then `sheets`; the statements are logged under `location`.
sql::Result<void> Migrate(sql::Connection& connection, std::source_location location);
sql::Result<void> MigrateTable(sql::Connection& connection, const schema::Table& table,
                               std::source_location location);

// A stored CREATE TABLE text cut at its top-level parentheses: `head` up to
// and including "(", the elements between the top-level commas as written,
// and `tail` after the closing ")".
struct Definition {
  std::string head;
  std::vector<std::string> elements;
  std::string tail;
};
std::optional<Definition> SplitDefinition(std::string_view create);

// The column an element defines, unquoted; empty for a table constraint.
std::string ElementColumn(std::string_view element);

// Whether `create` names the constraint `name` (bare, `quoted`, "quoted" or
// [bracketed]) after the word CONSTRAINT.
bool HasNamedConstraint(std::string_view create, std::string_view name);

// An existing column as the catalogue describes it.
struct ColumnState {
  std::string name;
  std::string type;
  bool not_null = false;
  bool has_default = false;  // a DEFAULT other than NULL
  bool primary_key = false;
  bool unique = false;  // by its definition or a unique index on it alone
};

// Whether `column` must be given the declaration `wanted`.
bool ColumnDiffers(const ColumnState& column, std::string_view wanted);

}  // namespace database::migration
