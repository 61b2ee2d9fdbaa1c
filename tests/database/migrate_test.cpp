/*
 * Checks what opening and migrating does to database files in different states: absent, up to
 * date, older, hand-made or unreadable. The migration tests prepare a file through a separate raw
 * pool, close it, run the migration through the fixture, then compare the catalogue, the rows, the
 * statements run and the text on stdout. Several migrate a second time to show that a finished
 * schema causes no further writes. The remaining tests call the helpers that take CREATE TABLE
 * text apart and decide whether a column must change; they need no database.
 */
#include "database/migrate.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "database/database.hpp"
#include "db_support.hpp"

namespace {

using db_test::Exec;
using db_test::Schema;
using db_test::Select;
using db_test::StatementLog;
using db_test::StdoutCapture;
using db_test::TempDir;

// These four texts are compared byte for byte, both with the statements run and with the sql
// column of sqlite_master, where SQLite keeps a definition as it was written. Backticks, missing
// spaces after commas and column order therefore all count.
const std::string kUsersTable =
    "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`username` text NOT NULL "
    "UNIQUE,`email` text NOT NULL UNIQUE,`password` text NOT NULL,`created_at` "
    "datetime,`updated_at` datetime,`deleted_at` datetime)";
const std::string kUsersIndex = "CREATE INDEX `idx_users_deleted_at` ON `users`(`deleted_at`)";
const std::string kSheetsTable =
    "CREATE TABLE `sheets` (`uuid` text,`title` text NOT NULL,`composer` text,`description` "
    "text,`file_path` text NOT NULL,`file_size` integer,`file_hash` integer,`user_id` "
    "integer,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,PRIMARY KEY "
    "(`uuid`),CONSTRAINT `fk_sheets_user` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`))";
const std::string kSheetsIndex = "CREATE INDEX `idx_sheets_deleted_at` ON `sheets`(`deleted_at`)";

// A statement that changes the schema or the rows, as opposed to reading
// the catalogue.
bool Writes(const std::string& statement) {
  return !statement.starts_with("SELECT") && statement != "PRAGMA foreign_keys";
}

std::vector<std::string> Writing(const StatementLog& log) {
  std::vector<std::string> out;
  for (const std::string& s : log.shown()) {
    if (Writes(s)) out.push_back(s);
  }
  return out;
}

// Opens `path` with a pool of its own, for setting up a file by hand.
std::unique_ptr<sql::Pool> Raw(const std::string& path) {
  // This opens the file without migrating it, so the schema stays just as the test lays it down. A
  // failed open is reported and gives null, which the callers dereference unchecked.
  auto pool = sql::Pool::Open(path);
  EXPECT_TRUE(pool) << pool.error().text;
  return pool ? std::move(*pool) : nullptr;
}

// The fixture owns one database path and the pool last opened on it. A test may put a file there
// first and may call Migrate repeatedly; each call stands for a new start of the program on the
// same file.
class MigrateTest : public ::testing::Test {
 protected:
  // DB points at the pool that pool_ owns, and pool_ is destroyed with the fixture after this
  // runs, so the global is cleared first and never dangles.
  void TearDown() override { database::DB = nullptr; }

  // Migrates the file and keeps the pool; returns the failure text if any.
  std::string Migrate() {
    // The previous pool is closed before the file is opened again, and DB is cleared before that
    // pool goes. On failure pool_ stays empty, so tests must assert the result is "" before using
    // *pool_.
    database::DB = nullptr;
    pool_.reset();
    auto pool = database::OpenAndMigrate(path_);
    if (!pool) return pool.error();
    // OpenAndMigrate hands back a plain pointer, and pool_ takes over its ownership here.
    pool_.reset(*pool);
    return "";
  }

  // The order of these members matters: path_ is built from dir_, and pool_, declared last, is
  // destroyed first, so the database closes before its directory object goes.
  TempDir dir_;
  const std::string path_ = dir_.File("mirabend.db");
  std::unique_ptr<sql::Pool> pool_;
};

TEST_F(MigrateTest, EmptyFileGetsTheFourObjectsInOrderOutsideTransactions) {
  StdoutCapture out;
  // Both recorders must exist before Migrate runs, since they catch only what happens while they
  // are alive.
  StatementLog log;
  ASSERT_EQ(Migrate(), "");
  EXPECT_EQ(Schema(*pool_), (db_test::Table{
                                {"table", "users", kUsersTable},
                                {"index", "idx_users_deleted_at", kUsersIndex},
                                {"table", "sheets", kSheetsTable},
                                {"index", "idx_sheets_deleted_at", kSheetsIndex},
                            }));
  // Equality with exactly four statements also rules out a BEGIN or COMMIT around them, because
  // Writing would list those too.
  EXPECT_EQ(Writing(log),
            (std::vector<std::string>{kUsersTable, kUsersIndex, kSheetsTable, kSheetsIndex}));
  EXPECT_EQ(out.Text(), "");
}

TEST_F(MigrateTest, SecondOpenChangesNothing) {
  ASSERT_EQ(Migrate(), "");
  // Selecting every column takes in the root pages and SQLite's own entries, which Schema leaves
  // out, so this comparison is stricter than one of names and definitions.
  auto before = Select(*pool_, "SELECT * FROM sqlite_master ORDER BY rowid");
  StatementLog log;
  ASSERT_EQ(Migrate(), "");
  EXPECT_EQ(Writing(log), std::vector<std::string>{});
  EXPECT_EQ(Select(*pool_, "SELECT * FROM sqlite_master ORDER BY rowid"), before);
}

// Starts from a sheets table that lacks user_id. SQLite can add a column in place but has no ALTER
// TABLE form for adding a foreign key constraint to a table, so the expected path is an ALTER,
// then a rebuild of the table, then its index again.
TEST_F(MigrateTest, SheetsWithoutOwnerGainColumnConstraintAndIndexKeepingRows) {
  {
    auto raw = Raw(path_);
    Exec(*raw, kUsersTable);
    Exec(*raw, kUsersIndex);
    Exec(*raw,
         "CREATE TABLE `sheets` (`uuid` text,`title` text NOT NULL,`composer` text,`description` "
         "text,`file_path` text NOT NULL,`file_size` integer,`file_hash` integer,`created_at` "
         "datetime,`updated_at` datetime,`deleted_at` datetime,PRIMARY KEY (`uuid`))");
    Exec(*raw, kSheetsIndex);
    Exec(*raw,
         "INSERT INTO sheets VALUES "
         "('00000000-0000-4000-8000-000000000001','One','Bach','', 'uploads/1_1.pdf',10,-1,"
         "'2024-03-05 14:07:09.12+01:00','2024-03-05 14:07:09.12+01:00',NULL),"
         "('00000000-0000-4000-8000-000000000002','Two','','d','uploads/1_2.pdf',20,7,"
         "'2024-03-06 10:00:00+00:00','2024-03-06 10:00:00+00:00',NULL)");
  }
  // The temporary pool lives until the end of this statement, so it is closed before the migration
  // opens the file. SELECT * gives the ten old columns here; after the migration the same ten are
  // named one by one to leave user_id out.
  auto rows_before = Select(*Raw(path_), "SELECT * FROM sheets ORDER BY rowid");
  StdoutCapture out;
  StatementLog log;
  ASSERT_EQ(Migrate(), "");

  auto writing = Writing(log);
  ASSERT_FALSE(writing.empty());
  // The column has to come first, as the constraint added by the rebuild refers to it.
  EXPECT_EQ(writing.front(), "ALTER TABLE `sheets` ADD `user_id` integer");
  EXPECT_EQ(writing.back(), kSheetsIndex) << "the index vanished with the old table";

  auto columns = Select(*pool_, "SELECT name, type, \"notnull\" FROM pragma_table_info('sheets')");
  // Ten original columns plus user_id make eleven, with the added one last. SQLite reports its
  // type as INTEGER although the ALTER wrote it in lower case.
  ASSERT_EQ(columns.size(), 11u);
  EXPECT_EQ(columns.back(), (std::vector<std::string>{"user_id", "INTEGER", "0"}));
  auto keys =
      Select(*pool_, "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('sheets')");
  EXPECT_EQ(keys, (db_test::Table{{"users", "user_id", "id"}}));
  auto definition = Select(*pool_, "SELECT sql FROM sqlite_master WHERE name = 'sheets'");
  ASSERT_EQ(definition.size(), 1u);
  EXPECT_NE(definition[0][0].find(",CONSTRAINT `fk_sheets_user` FOREIGN KEY (`user_id`) "
                                  "REFERENCES `users`(`id`))"),
            std::string::npos)
      << definition[0][0];
  // The rebuild must not leave its intermediate table behind.
  EXPECT_EQ(Select(*pool_, "SELECT name FROM sqlite_master WHERE name = 'sheets__temp'").size(),
            0u);
  EXPECT_EQ(Select(*pool_,
                   "SELECT count(*) FROM pragma_index_list('sheets') "
                   "WHERE name = 'idx_sheets_deleted_at'"),
            (db_test::Table{{"1"}}));

  // Every row kept, the new column empty.
  auto rows_after = Select(*pool_,
                           "SELECT uuid,title,composer,description,file_path,file_size,file_hash,"
                           "created_at,updated_at,deleted_at FROM sheets ORDER BY rowid");
  EXPECT_EQ(rows_after, rows_before);
  EXPECT_EQ(Select(*pool_, "SELECT count(*) FROM sheets WHERE user_id IS NULL"),
            (db_test::Table{{"2"}}));
  EXPECT_EQ(out.Text(), "");

  // The next start finds nothing to do.
  StatementLog again;
  ASSERT_EQ(Migrate(), "");
  EXPECT_EQ(Writing(again), std::vector<std::string>{});

  // The old sheets list with the zero owner.
  auto sheets = database::FindSheetsWithOwners(std::nullopt, {});
  ASSERT_TRUE(sheets) << sheets.error().text;
  ASSERT_EQ(sheets->size(), 2u);
  EXPECT_EQ((*sheets)[0].Title, "One");
  // The row was stored with file_hash -1; read back as an unsigned 64-bit number that is 2^64 - 1,
  // or 18446744073709551615.
  EXPECT_EQ((*sheets)[0].FileHash, 18446744073709551615u);
  EXPECT_EQ((*sheets)[0].User.ID, 0u);
  EXPECT_EQ((*sheets)[1].Title, "Two");
}

// Gives users several departures from the wanted definition at once, plus a column and an index
// the program does not know. Both rows have distinct, non-null names and emails, so they can be
// copied under the stricter constraints.
TEST_F(MigrateTest, DifferingColumnsAreRebuiltKeepingRows) {
  {
    auto raw = Raw(path_);
    // username: wrong type and nullable; email: not unique; password: a default.
    Exec(*raw,
         "CREATE TABLE users (id integer PRIMARY KEY AUTOINCREMENT, username varchar(64), "
         "email text NOT NULL, password text NOT NULL DEFAULT 'x', created_at datetime, "
         "updated_at datetime, deleted_at datetime, nickname text)");
    Exec(*raw, "CREATE INDEX extra_nick ON users(nickname)");
    Exec(*raw,
         "INSERT INTO users (username, email, password, created_at, nickname) VALUES "
         "('anna','a@x','h1','2024-01-01 00:00:00+00:00','an'),('bob','b@x','h2',NULL,'bo')");
  }
  StdoutCapture out;
  ASSERT_EQ(Migrate(), "");
  auto definition = Select(*pool_, "SELECT sql FROM sqlite_master WHERE name = 'users'");
  ASSERT_EQ(definition.size(), 1u);
  const std::string& sql = definition[0][0];
  EXPECT_NE(sql.find("`username` text NOT NULL UNIQUE"), std::string::npos) << sql;
  EXPECT_NE(sql.find("`email` text NOT NULL UNIQUE"), std::string::npos) << sql;
  EXPECT_NE(sql.find("`password` text NOT NULL"), std::string::npos) << sql;
  // The whole definition is searched, so the default on password must be gone and no other column
  // may have gained one.
  EXPECT_EQ(sql.find("DEFAULT"), std::string::npos) << sql;
  EXPECT_NE(sql.find("nickname text"), std::string::npos) << "extra columns stay: " << sql;
  EXPECT_EQ(Select(*pool_,
                   "SELECT id, username, email, password, created_at, nickname "
                   "FROM users ORDER BY id"),
            (db_test::Table{{"1", "anna", "a@x", "h1", "2024-01-01 00:00:00+00:00", "an"},
                            {"2", "bob", "b@x", "h2", "NULL", "bo"}}));
  // SQLite backs each UNIQUE column with an automatic index, so username and email account for
  // two. The primary key adds none, being an integer key that is the rowid itself.
  auto unique = Select(*pool_, "SELECT count(*) FROM pragma_index_list('users') WHERE \"unique\"");
  EXPECT_EQ(unique, (db_test::Table{{"2"}}));
  EXPECT_EQ(out.Text(), "");
  // Nothing left to change.
  StatementLog again;
  ASSERT_EQ(Migrate(), "");
  EXPECT_EQ(Writing(again), std::vector<std::string>{});
  // The counter of the AUTOINCREMENT key went along with the rows.
  auto user = database::CreateUser(db_test::NewUser("cid", "c@x", "h3"));
  ASSERT_TRUE(user) << user.error().text;
  // The kept rows hold ids 1 and 2, so the next user gets 3.
  EXPECT_EQ(user->ID, 3u);
}

TEST_F(MigrateTest, MissingNotNullColumnFailsTheMigration) {
  {
    auto raw = Raw(path_);
    Exec(*raw,
         "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`username` text NOT NULL "
         "UNIQUE,`email` text NOT NULL UNIQUE,`created_at` datetime,`updated_at` "
         "datetime,`deleted_at` datetime)");
    // SQLite refuses the column only when rows would lack it.
    Exec(*raw, "INSERT INTO users (username, email) VALUES ('anna', 'a@x')");
  }
  StdoutCapture out;
  // The text after the colon is SQLite's own message, passed on unchanged to the caller.
  EXPECT_EQ(Migrate(),
            "Failed to migrate database:Cannot add a NOT NULL column with default "
            "value NULL");
  auto bodies = out.Bodies();
  // The failing statement is logged once and not again by the callers above it. The size is
  // asserted before bodies[0] is read.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("[rows:0]\x1b[0m ALTER TABLE `users` ADD `password` text NOT NULL"),
            std::string::npos)
      << bodies[0];
}

TEST_F(MigrateTest, FileThatIsNoDatabaseFailsTheMigration) {
  // SQLite does not read the header when it opens a file, so the connection succeeds and the first
  // SELECT fails. That is why the error speaks of migrating and not of connecting.
  std::ofstream(path_) << std::string(8192, 'z');
  StdoutCapture out;
  // The location is taken once and passed in, so the log entry can be compared with a known file
  // and line wherever the call itself stands.
  auto loc = std::source_location::current();
  auto pool = database::OpenAndMigrate(path_, loc);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), "Failed to migrate database:file is not a database");
  EXPECT_EQ(database::DB, nullptr);
  auto bodies = out.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The group captures the source position at the head of the entry. A statement that failed
  // before giving rows shows "-" as its count, and only the elapsed time and the SELECT's text are
  // left open.
  static const std::regex kEntry(
      "\x1b\\[31;1m(.*) \x1b\\[35;1mfile is not a database\n\x1b\\[0m\x1b\\[33m\\[[0-9.]+ms\\] "
      "\x1b\\[34;1m\\[rows:-\\]\x1b\\[0m SELECT .*");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(bodies[0], m, kEntry)) << bodies[0];
  EXPECT_EQ(m[1], std::string(loc.file_name()) + ":" + std::to_string(loc.line()));
}

TEST_F(MigrateTest, UnopenableFileFailsToConnect) {
  StdoutCapture out;
  auto loc = std::source_location::current();
  // The parent directory does not exist, so SQLite cannot create the file and the open fails
  // before any statement runs. The log entry therefore has neither timing nor SQL, unlike the one
  // for a file with foreign content.
  auto pool = database::OpenAndMigrate(dir_.File("missing/mirabend.db"), loc);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), "Failed to connect to database:unable to open database file");
  EXPECT_EQ(out.Bodies(),
            std::vector<std::string>{"\x1b[35m" + std::string(loc.file_name()) + ":" +
                                     std::to_string(loc.line()) +
                                     "\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize "
                                     "database, got error unable to open database file"});
}

TEST_F(MigrateTest, PartialSchemaIsCompletedAndExtrasAreLeftAlone) {
  {
    auto raw = Raw(path_);
    Exec(*raw, kUsersTable);  // its index is missing
    Exec(*raw, "CREATE TABLE keep_me (x)");
    Exec(*raw, "CREATE INDEX idx_users_email ON users(email)");
  }
  ASSERT_EQ(Migrate(), "");
  auto names = Select(*pool_,
                      "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                      "ORDER BY rowid");
  // Rowid order shows what was added when: the three objects made by hand keep their places, and
  // the three missing ones follow. The extra index on email survives though the program does not
  // define it.
  EXPECT_EQ(names, (db_test::Table{{"users"},
                                   {"keep_me"},
                                   {"idx_users_email"},
                                   {"idx_users_deleted_at"},
                                   {"sheets"},
                                   {"idx_sheets_deleted_at"}}));
}

// Commas split only at the top level: those in string literals, in nested parentheses, in
// bracketed names and in comments stay inside their element. The parenthesis in the quoted table
// name likewise does not open the list.
TEST(DefinitionTest, SplitsTopLevelElements) {
  auto d = database::migration::SplitDefinition(
      "CREATE TABLE \"a(b\" (x text DEFAULT 'a,b', y decimal(10,2), [z,]  int, "
      "CHECK (x <> ')'), -- a, comment\n w)");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->head, "CREATE TABLE \"a(b\" (");
  // Elements keep their leading blanks, and a comment stays with the element it precedes, so head,
  // elements and tail lose nothing but the separating commas and the closing parenthesis.
  EXPECT_EQ(d->elements,
            (std::vector<std::string>{"x text DEFAULT 'a,b'", " y decimal(10,2)", " [z,]  int",
                                      " CHECK (x <> ')')", " -- a, comment\n w"}));
  EXPECT_EQ(d->tail, "");
  auto strict = database::migration::SplitDefinition("CREATE TABLE t (a) STRICT");
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->tail, " STRICT");
  // No list at all, a list left open, and a closing parenthesis before the opening one each give
  // no result.
  for (std::string_view bad : {"CREATE TABLE t", "CREATE TABLE t (a", "CREATE TABLE t )("}) {
    EXPECT_FALSE(database::migration::SplitDefinition(bad)) << bad;
  }
}

// A column's name comes back without its quotes, with doubled quotes reduced to one. Table
// constraints give an empty text, whatever the case of their keyword.
TEST(DefinitionTest, ElementColumn) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"`user_id` integer", "user_id"},
      {" \"we\"\"ird\" text", "we\"ird"},
      {"[br acket] text", "br acket"},
      {"\n  plain text NOT NULL", "plain"},
      {"PRIMARY KEY (`uuid`)", ""},
      {"CONSTRAINT `fk` FOREIGN KEY (a) REFERENCES b(c)", ""},
      {"unique (a, b)", ""},
      {"check (a > 0)", ""},
      {"foreign key (a) references b", ""},
  };
  for (auto [element, column] : cases) {
    EXPECT_EQ(database::migration::ElementColumn(element), column) << element;
  }
}

// The name counts only as a whole identifier after the word CONSTRAINT, in any quoting and letter
// case. A longer name that starts alike, a column of that name, a string literal or a word merely
// ending in "constraint" does not match.
TEST(DefinitionTest, NamedConstraint) {
  const std::pair<std::string_view, bool> cases[] = {
      {"CREATE TABLE s (a,CONSTRAINT `fk_sheets_user` FOREIGN KEY (a) REFERENCES users(id))", true},
      {"CREATE TABLE s (a, constraint fk_sheets_user foreign key (a) references users(id))", true},
      {"CREATE TABLE s (a, CONSTRAINT \"fk_sheets_user\" FOREIGN KEY (a) REFERENCES u(id))", true},
      {"CREATE TABLE s (a, CONSTRAINT  [fk_sheets_user] FOREIGN KEY (a) REFERENCES u(id))", true},
      {"CREATE TABLE s (a, CONSTRAINT\n`FK_SHEETS_USER` FOREIGN KEY (a) REFERENCES u(id))", true},
      {"CREATE TABLE s (a, FOREIGN KEY (a) REFERENCES users(id))", false},
      {"CREATE TABLE s (a, CONSTRAINT fk_sheets_user_old FOREIGN KEY (a) REFERENCES u(id))", false},
      {"CREATE TABLE s (fk_sheets_user integer)", false},
      {"CREATE TABLE s (a, CONSTRAINT other CHECK (a <> 'fk_sheets_user'))", false},
      {"CREATE TABLE s (myconstraint fk_sheets_user)", false},
  };
  for (auto [create, has] : cases) {
    EXPECT_EQ(database::migration::HasNamedConstraint(create, "fk_sheets_user"), has) << create;
  }
}

// The comparison is not symmetric. A missing NOT NULL calls for a change, while an extra one is
// tolerated; UNIQUE must agree both ways, and a default nobody asked for counts as a difference.
TEST(DefinitionTest, ColumnDiffers) {
  using database::migration::ColumnState;
  struct Case {
    ColumnState column;
    std::string_view wanted;
    bool differs;
  };
  // For types, the cases agree with a prefix test that ignores case and size: "date" begins
  // "datetime", "int" begins "integer" and TEXT(20) counts as text, so these pass, whereas
  // "bigint" does not begin "integer" and differs. An empty type passes too.
  const Case cases[] = {
      {{.name = "a", .type = "TEXT", .not_null = true, .unique = true},
       "text NOT NULL UNIQUE",
       false},
      {{.name = "a", .type = "text"}, "text", false},
      {{.name = "a", .type = ""}, "datetime", false},
      {{.name = "a", .type = "date"}, "datetime", false},
      {{.name = "a", .type = "varchar(255)"}, "text", true},
      {{.name = "a", .type = "TEXT(20)"}, "text", false},
      {{.name = "a", .type = "int"}, "integer", false},
      {{.name = "a", .type = "bigint"}, "integer", true},
      {{.name = "a", .type = "text"}, "text NOT NULL", true},
      {{.name = "a", .type = "text", .not_null = true}, "text", false},
      {{.name = "a", .type = "text", .not_null = true}, "text NOT NULL UNIQUE", true},
      {{.name = "a", .type = "text", .unique = true}, "text", true},
      {{.name = "a", .type = "text", .has_default = true}, "text", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(database::migration::ColumnDiffers(c.column, c.wanted), c.differs)
        << "type '" << c.column.type << "' not_null " << c.column.not_null << " unique "
        << c.column.unique << " default " << c.column.has_default << " vs " << c.wanted;
  }
}

}  // namespace
