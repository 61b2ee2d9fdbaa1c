/*
 * Brings the tables of a database file up to the schema's definitions. For each table a Migrator
 * reads the present state from SQLite's catalogue, then settles the columns, the named constraint
 * and the index in that order, reading the state again after each column or constraint change. A
 * missing column is added in place, while a changed column or a missing constraint rebuilds the
 * table: its stored CREATE TABLE text is split into elements, edited, and the rows are copied
 * across. The text functions at the end do the splitting and comparing by scanning, without a full
 * SQL parser. An error stops the migration and is returned; only a rebuild opens a transaction, so
 * steps finished before it stay done.
 */
#include "database/migrate.hpp"

#include <cctype>

namespace database::migration {
namespace {

using Rows = std::expected<void, std::string>;

// Given to the errors raised by this code itself, so that they travel as sql::Error like SQLite's
// own.
constexpr int kSqliteError = 1;  // SQLite's generic error code

// The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7F can be.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string UpperCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

using sql::EqualFold;

// Bytes from 0x80 up count, so a name in UTF-8 stays in one piece.
bool IsIdentChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

char CloserOf(char opener) { return opener == '[' ? ']' : opener; }

bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`' || c == '['; }

// Reads one identifier at `at` (quoted in any of SQLite's ways, or bare) and
// moves `at` past it.
std::string ReadName(std::string_view s, std::size_t& at) {
  std::string name;
  // A single quote opens a string, not a name: the result is then empty and `at` stays put.
  if (at < s.size() && IsQuote(s[at]) && s[at] != '\'') {
    const char closer = CloserOf(s[at]);
    ++at;
    while (at < s.size()) {
      if (s[at] == closer) {
        // A doubled closer stands for one character, so "a""b" reads as a"b. Brackets have no such
        // escape, and the first ] ends the name.
        if (closer != ']' && at + 1 < s.size() && s[at + 1] == closer) {
          name += closer;
          at += 2;
          continue;
        }
        ++at;
        break;
      }
      name += s[at++];
    }
    return name;
  }
  while (at < s.size() && IsIdentChar(s[at])) name += s[at++];
  return name;
}

sql::Error Failure(std::string text) { return sql::Error{kSqliteError, std::move(text)}; }

// What the migration needs to know of an existing table.
struct TableState {
  // The stored CREATE TABLE text, which Rebuild edits.
  std::string definition;
  std::vector<ColumnState> columns;
  std::vector<std::string> indexes;
};

class Migrator {
 public:
  Migrator(sql::Connection& connection, const schema::Table& table, std::source_location location)
      : c_(connection), table_(table), location_(location) {}

  sql::Result<void> Run() {
    auto exists = TableExists();
    if (!exists) return std::unexpected(exists.error());
    // A new table gets its columns and constraint from CREATE TABLE, so only the index is left to
    // create.
    if (!*exists) {
      if (auto r = Exec(schema::CreateTable(table_)); !r) return r;
      return Exec(schema::CreateIndex(table_));
    }
    TableState state;
    if (auto r = Inspect(state); !r) return r;

    // Only wanted columns are visited; further columns in the file are left alone and survive a
    // rebuild.
    for (const schema::Column& wanted : table_.columns) {
      const ColumnState* column = FindColumn(state, wanted.name);
      if (column == nullptr) {
        // ADD puts the column last, whatever its place in the schema, so readers cannot rely on
        // the column order.
        if (auto r = Exec("ALTER TABLE " + schema::Quote(table_.name) + " ADD " +
                          schema::Quote(wanted.name) + " " + std::string(wanted.declaration));
            !r) {
          return r;
        }
      } else if (!column->primary_key && ColumnDiffers(*column, wanted.declaration)) {
        // Swaps the whole element of the column for the wanted declaration, keeping only its
        // leading white space. Table constraints give an empty ElementColumn and so never match.
        auto replace = [&](Definition& d) -> sql::Result<void> {
          for (std::string& element : d.elements) {
            if (!EqualFold(ElementColumn(element), wanted.name)) continue;
            std::size_t lead = 0;
            while (lead < element.size() && IsSpace(element[lead])) ++lead;
            element = element.substr(0, lead) + schema::Quote(wanted.name) + " " +
                      std::string(wanted.declaration);
            return {};
          }
          return std::unexpected(Failure("no definition of column " + std::string(wanted.name) +
                                         " in table " + std::string(table_.name)));
        };
        if (auto r = Rebuild(state, replace, /*column_change=*/true); !r) return r;
      } else {
        continue;
      }
      // `column` points into the old state and is dead after this. A later rebuild from a stale
      // state would use the old definition and leave an added column out of the copy.
      if (auto r = Inspect(state); !r) return r;
    }

    if (!table_.constraint_name.empty() &&
        !HasNamedConstraint(state.definition, table_.constraint_name)) {
      // Goes at the end because SQLite wants table constraints after the column definitions.
      auto append = [&](Definition& d) -> sql::Result<void> {
        d.elements.emplace_back(table_.constraint);
        return {};
      };
      if (auto r = Rebuild(state, append, /*column_change=*/false); !r) return r;
      // The rebuild dropped the old table and its indexes with it. The fresh list no longer holds
      // them, so the last step creates the wanted index again.
      if (auto r = Inspect(state); !r) return r;
    }

    // An index counts as present by its name alone; its columns are not compared.
    for (const std::string& index : state.indexes) {
      if (EqualFold(index, table_.index_name)) return {};
    }
    return Exec(schema::CreateIndex(table_));
  }

 private:
  sql::Result<bool> TableExists() {
    bool exists = false;
    auto r = Inspection("SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?",
                        {sql::Param::Text("table"), sql::Param::Text(std::string(table_.name))},
                        [&](const sql::Row& row) -> Rows {
                          exists = row.Int(0) > 0;
                          return {};
                        });
    if (!r) return std::unexpected(r.error());
    return exists;
  }

  sql::Result<void> Inspect(TableState& state) {
    // The callbacks below append, so a state used before must be emptied first. After a failure it
    // is only partly filled.
    state = TableState{};
    const sql::Params name = {sql::Param::Text(std::string(table_.name))};
    auto r = Inspection("SELECT sql FROM sqlite_master WHERE type = ? AND name = ?",
                        {sql::Param::Text("table"), name[0]}, [&](const sql::Row& row) -> Rows {
                          state.definition = row.Text(0);
                          return {};
                        });
    if (!r) return r;
    r = Inspection(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
        name, [&](const sql::Row& row) -> Rows {
          ColumnState column;
          column.name = row.Text(0);
          column.type = row.Text(1);
          column.not_null = row.Int(2) != 0;
          // An explicit DEFAULT NULL is reported as the text NULL and counts as no default.
          column.has_default = row.TypeOf(3) != sql::Type::kNull && !EqualFold(row.Text(3), "NULL");
          // pk is the column's place in the key, counted from 1, so each column of a composite key
          // is marked.
          column.primary_key = row.Int(4) != 0;
          state.columns.push_back(std::move(column));
          return {};
        });
    if (!r) return r;
    // A column is unique when a unique, non-partial index covers it alone;
    // a UNIQUE in its definition gives it such an index too.
    return Inspection(
        "SELECT il.name, il.\"unique\", il.partial, count(*), min(ii.name) "
        "FROM pragma_index_list(?) AS il LEFT JOIN pragma_index_info(il.name) AS ii "
        "GROUP BY il.name",
        name, [&](const sql::Row& row) -> Rows {
          state.indexes.emplace_back(row.Text(0));
          // Each row is one index and count(*) its number of columns. A unique index over two
          // columns counts 2 and marks neither of them.
          const bool unique = row.Int(1) != 0 && row.Int(2) == 0 && row.Int(3) == 1;
          // The name is NULL when the index covers an expression instead of a column.
          if (unique && row.TypeOf(4) != sql::Type::kNull) {
            // Needs the columns read by the query before this one.
            for (ColumnState& column : state.columns) {
              if (EqualFold(column.name, row.Text(4))) column.unique = true;
            }
          }
          return {};
        });
  }

  // The pointer is into `state` and holds until the next Inspect.
  static const ColumnState* FindColumn(const TableState& state, std::string_view name) {
    for (const ColumnState& column : state.columns) {
      if (EqualFold(column.name, name)) return &column;
    }
    return nullptr;
  }

  // Re-creates the table from its stored definition as `edit` changes it,
  // copying every row, in one transaction.
  template <class Edit>
  sql::Result<void> Rebuild(const TableState& state, Edit edit, bool column_change) {
    auto definition = SplitDefinition(state.definition);
    if (!definition) {
      return std::unexpected(
          Failure("cannot read the definition of table " + std::string(table_.name)));
    }
    // Changes only the split copy, so a failure here leaves the file untouched.
    if (auto r = edit(*definition); !r) return r;

    const std::string name = schema::Quote(table_.name);
    const std::string temp = schema::Quote(std::string(table_.name) + "__temp");
    // The old head is dropped because it names the old table; the tail keeps options such as
    // STRICT. Elements come without their commas, which are put back here.
    std::string create = "CREATE TABLE " + temp + " (";
    for (std::size_t i = 0; i < definition->elements.size(); ++i) {
      if (i > 0) create += ',';
      create += definition->elements[i];
    }
    create += ')';
    create += definition->tail;
    // Both sides of the copy list the old columns by name, so `edit` may change or add elements
    // but must not remove or rename a column.
    std::string columns;
    for (const ColumnState& column : state.columns) {
      if (!columns.empty()) columns += ',';
      columns += schema::Quote(column.name);
    }

    // Dropping a table that others reference would check their keys.
    bool keys_enforced = false;
    if (column_change) {
      auto r = Inspection("PRAGMA foreign_keys", {}, [&](const sql::Row& row) -> Rows {
        keys_enforced = row.Int(0) != 0;
        return {};
      });
      if (!r) return r;
      if (keys_enforced) {
        if (auto off = Exec("PRAGMA foreign_keys = OFF"); !off) return off;
      }
    }
    // A lambda, so that a failure at any step still reaches the line that turns the keys on again.
    auto rebuilt = [&]() -> sql::Result<void> {
      auto tx = sql::Transaction::Begin(c_);
      if (!tx) return std::unexpected(tx.error());
      // The order matters: the rows must be copied before the old table goes, and its name must be
      // free before the rename.
      for (const std::string& statement :
           {create,
            "INSERT INTO " + temp + " (" + columns + ") SELECT " + columns + " FROM " + name,
            "DROP TABLE " + name, "ALTER TABLE " + temp + " RENAME TO " + name}) {
        if (auto r = Exec(statement); !r) return r;
      }
      return tx->Commit();
    }();
    if (keys_enforced) {
      auto on = Exec("PRAGMA foreign_keys = ON");
      if (rebuilt && !on) return on;
    }
    return rebuilt;
  }

  sql::Result<void> Exec(const std::string& statement) {
    auto r = c_.Run(statement, {}, location_);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // Catalogue reads report no row count.
  sql::Result<void> Inspection(std::string_view statement, const sql::Params& params,
                               const sql::RowFn& on_row) {
    auto r = c_.Run(statement, params, location_, on_row, {.count_rows = false});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // Both references must outlive the Migrator, which MigrateTable makes for a single Run.
  sql::Connection& c_;
  const schema::Table& table_;
  const std::source_location location_;
};

}  // namespace

sql::Result<void> Migrate(sql::Connection& connection, std::source_location location) {
  if (auto r = MigrateTable(connection, schema::kUsers, location); !r) return r;
  return MigrateTable(connection, schema::kSheets, location);
}

sql::Result<void> MigrateTable(sql::Connection& connection, const schema::Table& table,
                               std::source_location location) {
  return Migrator(connection, table, location).Run();
}

// Splits in one pass by counting open parentheses. "CREATE TABLE t (a int, b decimal(10,2))
// STRICT" gives the head "CREATE TABLE t (", the elements "a int" and " b decimal(10,2)", and the
// tail " STRICT"; the comma in (10,2) is at depth 2 and does not split.
std::optional<Definition> SplitDefinition(std::string_view create) {
  Definition d;
  int depth = 0;
  std::size_t element_start = 0;
  std::size_t i = 0;
  while (i < create.size()) {
    const char c = create[i];
    // Commas and parentheses within quotes or comments are no structure. The skipped text still
    // stays in its element.
    if (IsQuote(c)) {
      const char closer = CloserOf(c);
      ++i;
      while (i < create.size() && create[i] != closer) ++i;
      ++i;  // a doubled quote simply opens the next quoted run
      continue;
    }
    if (c == '-' && i + 1 < create.size() && create[i + 1] == '-') {
      while (i < create.size() && create[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < create.size() && create[i + 1] == '*') {
      std::size_t end = create.find("*/", i + 2);
      // A comment left open runs to the end, and the result is then nullopt.
      i = end == std::string_view::npos ? create.size() : end + 2;
      continue;
    }
    if (c == '(') {
      if (depth == 0) {
        d.head = create.substr(0, i + 1);
        element_start = i + 1;
      }
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) {
        // The last element has no comma after it, so the closing parenthesis ends it.
        d.elements.emplace_back(create.substr(element_start, i - element_start));
        d.tail = create.substr(i + 1);
        return d;
      }
    } else if (c == ',' && depth == 1) {
      d.elements.emplace_back(create.substr(element_start, i - element_start));
      element_start = i + 1;
    }
    ++i;
  }
  return std::nullopt;
}

std::string ElementColumn(std::string_view element) {
  std::size_t at = 0;
  while (at < element.size() && IsSpace(element[at])) ++at;
  // A quoted first word is a column name even when it spells a keyword such as "check".
  if (at < element.size() && IsQuote(element[at])) return ReadName(element, at);
  std::string word = ReadName(element, at);
  const std::string upper = UpperCopy(word);
  for (std::string_view keyword : {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"}) {
    // The element is a table constraint: "UNIQUE (a, b)" gives an empty name, " email text" gives
    // "email".
    if (upper == keyword) return {};
  }
  return word;
}

bool HasNamedConstraint(std::string_view create, std::string_view name) {
  constexpr std::string_view kWord = "constraint";
  // Written as a sum because create.size() - kWord.size() would wrap around for a shorter text.
  for (std::size_t at = 0; at + kWord.size() <= create.size(); ++at) {
    if (!EqualFold(create.substr(at, kWord.size()), kWord)) continue;
    // The word must stand alone: neither "my_constraint" nor "constraints" counts.
    if (at > 0 && IsIdentChar(create[at - 1])) continue;
    std::size_t next = at + kWord.size();
    if (next < create.size() && IsIdentChar(create[next])) continue;
    while (next < create.size() && IsSpace(create[next])) ++next;
    if (next < create.size() && create[next] == '\'') continue;
    if (EqualFold(ReadName(create, next), name)) return true;
  }
  return false;
}

bool ColumnDiffers(const ColumnState& column, std::string_view wanted) {
  std::string type = LowerCopy(column.type);
  // Lengths are not compared: "varchar(100)" becomes "varchar" and matches a wanted
  // "varchar(255)".
  if (!type.empty() && type.back() == ')') {
    if (std::size_t open = type.rfind('('); open != std::string::npos) type.resize(open);
  }
  while (!type.empty() && IsSpace(type.back())) type.pop_back();
  const std::string lower_wanted = LowerCopy(wanted);
  const std::string upper_wanted = UpperCopy(wanted);
  // The declaration begins with its type, so a prefix is enough: "text" fits "text NOT NULL". A
  // column without a type fits any declaration.
  if (!lower_wanted.starts_with(type)) return true;
  // Checked one way only: a NOT NULL the schema does not ask for is left in place. UNIQUE below
  // must agree both ways.
  if (!column.not_null && upper_wanted.find("NOT NULL") != std::string::npos) return true;
  if (column.unique != (upper_wanted.find("UNIQUE") != std::string::npos)) return true;
  // Any default but NULL is a difference, whatever `wanted` says. Declarations must therefore
  // carry none, or the table would be rebuilt on each run.
  return column.has_default;
}

}  // namespace database::migration
