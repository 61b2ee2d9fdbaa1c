/*
 * Runs InitDatabase in death-test children and judges it by exit status and the whole of stderr.
 * Each child first changes into the fixture's temporary directory, because the database is looked
 * up in the working directory, and leaves through _Exit with codes of its own: 3 for a failed
 * chdir, 4 for a DB left null.
 */
#include "database/database.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "sql/sql_support.hpp"

namespace {

// The children fork from this process, so they share its temporary directory.
class InitDatabaseTest : public ::testing::Test {
 protected:
  sql_test::TempDir dir_;
};

// The process log's stamp, in the regular expressions death tests take.
#define STAMP "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "

TEST_F(InitDatabaseTest, OpensMirabendDbInTheWorkingDirectory) {
  EXPECT_EXIT(
      {
        if (::chdir(dir_.File("").c_str()) != 0) std::_Exit(3);
        database::InitDatabase();
        std::_Exit(database::DB != nullptr ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), STAMP "Database connected and migrated successfully\n$");
  EXPECT_TRUE(std::filesystem::exists(dir_.File("mirabend.db")));
}

TEST_F(InitDatabaseTest, FileThatIsNoDatabaseEndsWithStatusOne) {
  std::ofstream(dir_.File("mirabend.db")) << "this is not a database, just some text\n"
                                          << std::string(4096, '#');
  // The closing _Exit(0) is reached only if InitDatabase returns, and that status fails the
  // expectation of 1.
  EXPECT_EXIT(
      {
        if (::chdir(dir_.File("").c_str()) != 0) std::_Exit(3);
        database::InitDatabase();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), STAMP "Failed to migrate database:file is not a database\n$");
}

TEST_F(InitDatabaseTest, UnopenableFileEndsWithStatusOne) {
  // A directory under the database's name makes the open itself fail, hence the connect message
  // instead of the migrate one.
  std::filesystem::create_directory(dir_.File("mirabend.db"));
  EXPECT_EXIT(
      {
        if (::chdir(dir_.File("").c_str()) != 0) std::_Exit(3);
        database::InitDatabase();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      STAMP "Failed to connect to database:unable to open database file\n$");
}

}  // namespace
