/*
 * Starts the server binary in prepared directories and environments and checks the traces it
 * leaves: exit status, captured output, files and database schema. Constructing a Server already
 * creates its directory, so a test can place files there before the start. Tests that expect a
 * working server use StartAndWait and stop it with Kill before judging its log lines; tests that
 * expect it to give up use Start and Wait and compare the exit status. The port is fixed, so these
 * tests cannot run side by side.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include "blackbox/server.hpp"

namespace blackbox {
namespace {

// A final newline adds no empty entry: "a\nb\n" gives "a" and "b". Empty text gives an empty
// vector, so check the size before using front or back.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Returns an empty list when the database cannot be opened. Read-only mode keeps the check from
// creating a missing file, and so from hiding that the server made none.
std::vector<std::string> SchemaSql(const std::filesystem::path& db) {
  sqlite3* h = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* st = nullptr;
  // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have no SQL text and are left out.
  // Ordering by rowid fixes the sequence that the expected list is compared against.
  sqlite3_prepare_v2(h, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

TEST(Startup, EmptyDirectoryCreatesUploadsAndSchemaAndServes) {
  Server server(Env{{"MIRABEND_MODE", "release"}, {"MIRABEND_JWT_SECRET", "k"}});
  ASSERT_TRUE(server.StartAndWait()) << server.Stderr();
  EXPECT_TRUE(std::filesystem::is_directory(server.dir() / "uploads"));
  auto perms = std::filesystem::status(server.dir() / "uploads").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_write, std::filesystem::perms::none);
  // The comparison is by exact text, so even a change of spacing or column order in a statement
  // fails. The sqlite_sequence entry comes from SQLite, which adds that table for AUTOINCREMENT.
  EXPECT_EQ(SchemaSql(server.dir() / "mirabend.db"),
            (std::vector<std::string>{
                "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`username` text NOT NULL "
                "UNIQUE,`email` text NOT NULL UNIQUE,`password` text NOT NULL,`created_at` "
                "datetime,`updated_at` datetime,`deleted_at` datetime)",
                "CREATE TABLE sqlite_sequence(name,seq)",
                "CREATE INDEX `idx_users_deleted_at` ON `users`(`deleted_at`)",
                "CREATE TABLE `sheets` (`uuid` text,`title` text NOT NULL,`composer` text,`description` "
                "text,`file_path` text NOT NULL,`file_size` integer,`file_hash` integer,`user_id` "
                "integer,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,PRIMARY KEY "
                "(`uuid`),CONSTRAINT `fk_sheets_user` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`))",
                "CREATE INDEX `idx_sheets_deleted_at` ON `sheets`(`deleted_at`)"}));
  Client client;
  // An accepted connection does not yet show that requests are handled; a 404 for a path without a
  // route does.
  EXPECT_EQ(client.Get("/").status, 404);
  server.Kill();

  // Release mode: the database line and the start line only, in this order.
  auto err = Lines(server.Stderr());
  // At least two lines are needed for front and back to be different lines.
  ASSERT_GE(err.size(), 2u) << server.Stderr();
  EXPECT_NE(err.front().find("Database connected and migrated successfully"), std::string::npos);
  EXPECT_NE(err.back().find("Server starting on port 8080..."), std::string::npos);
  EXPECT_EQ(server.Stdout().find("[mirabend-debug]"), std::string::npos);
}

TEST(Startup, DebugModeWritesWarningsRoutesAndListeningLine) {
  // The mode is set but empty here, which is expected to give the debug output.
  Server server(Env{{"MIRABEND_MODE", ""}, {"MIRABEND_JWT_SECRET", "k"}});
  ASSERT_TRUE(server.StartAndWait()) << server.Stderr();
  // Give the listening line a moment; it precedes the listen itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.Kill();
  std::string out = server.Stdout();
  auto warning = out.find("[mirabend-debug] [WARNING] Creating an Engine instance with the Logger and Recovery");
  auto reg = out.find("[mirabend-debug] POST   /auth/register            --> ");
  auto get = out.find("[mirabend-debug] GET    /api/sheets/get/:id       --> ");
  auto listen = out.find("[mirabend-debug] Listening and serving HTTP on :8080");
  // These must be assertions: npos is the largest value of its type, so a missing line would let a
  // "less than" check below pass.
  ASSERT_NE(warning, std::string::npos) << out;
  ASSERT_NE(reg, std::string::npos) << out;
  ASSERT_NE(get, std::string::npos) << out;
  ASSERT_NE(listen, std::string::npos) << out;
  EXPECT_LT(warning, reg);
  EXPECT_LT(reg, get);
  EXPECT_LT(get, listen);
  EXPECT_NE(out.find("(3 handlers)"), std::string::npos);
  EXPECT_NE(out.find("(4 handlers)"), std::string::npos);
}

TEST(Startup, UploadsAsRegularFileIsAFaultWithStatus2BeforeTheDatabase) {
  Server server;
  // The constructor has made the directory but nothing runs yet, so the file is in the way before
  // the server looks for uploads.
  WriteFile(server.dir() / "uploads", "not a directory");
  server.Start();
  EXPECT_EQ(server.Wait(), 2);
  std::string err = server.Stderr();
  // rfind with position 0 tests for a prefix. The message must open the output and be followed by
  // an empty line.
  EXPECT_EQ(err.rfind("panic: Failed to create uploads directory: mkdir ./uploads: not a directory\n\n", 0), 0u)
      << err;
  // No database file means the server gave up on the uploads directory before it opened one.
  EXPECT_FALSE(std::filesystem::exists(server.dir() / "mirabend.db"));
}

TEST(Startup, UnknownModeIsAFaultWithStatus2BeforeAnythingElse) {
  // "Release" and "DEBUG" differ from valid modes only in case, so they pin down that the names
  // are case-sensitive.
  for (std::string mode : {"prod", "Release", "DEBUG"}) {
    Server server(Env{{"MIRABEND_MODE", mode}});
    server.Start();
    EXPECT_EQ(server.Wait(), 2) << mode;
    std::string err = server.Stderr();
    EXPECT_EQ(err.rfind("panic: ", 0), 0u) << err;
    // Without a newline, find gives npos and substr returns the whole text, so a single unfinished
    // line is still checked.
    auto first_line = err.substr(0, err.find('\n'));
    EXPECT_NE(first_line.find(mode), std::string::npos) << err;
    EXPECT_TRUE(first_line.ends_with(" (available mode: debug release test)")) << err;
    EXPECT_FALSE(std::filesystem::exists(server.dir() / "uploads")) << mode;
  }
}

TEST(Startup, PortTakenEndsWithStatus1AfterMigrating) {
  // An IPv6 socket with IPV6_V6ONLY off occupies the port for IPv4 as well, so the server finds it
  // taken for either family. SO_REUSEADDR lets the bind succeed while connections of earlier tests
  // are still in TIME_WAIT.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(8080);
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening matters: on Linux two sockets that both set SO_REUSEADDR may share a port as long as
  // neither listens.
  ASSERT_EQ(::listen(fd, 1), 0);

  Server server(Env{{"MIRABEND_MODE", "debug"}});
  // StartAndWait would be wrong here, as its probe would connect to this test's own socket.
  server.Start();
  EXPECT_EQ(server.Wait(), 1);
  ::close(fd);
  auto err = Lines(server.Stderr());
  ASSERT_FALSE(err.empty());
  // Together the two checks demand that something precedes the message on its line and that no
  // space follows its colon.
  EXPECT_NE(err.back().find(" Failed to start server:"), std::string::npos) << server.Stderr();
  EXPECT_EQ(err.back().find("Failed to start server: "), std::string::npos) << server.Stderr();
  EXPECT_NE(server.Stderr().find("[mirabend-debug] [ERROR] "), std::string::npos) << server.Stderr();
  EXPECT_NE(server.Stdout().find("Listening and serving HTTP on :8080"), std::string::npos);
  // The database exists although the server never served, so opening it comes before listening.
  EXPECT_TRUE(std::filesystem::exists(server.dir() / "mirabend.db"));
}

TEST(Startup, UnsetKeyIsAnnouncedButNeverShown) {
  // Leaving the key out of the map is enough, because Start also removes any value inherited from
  // the test runner.
  Server server(Env{{"MIRABEND_MODE", "release"}});
  ASSERT_TRUE(server.StartAndWait());
  server.Kill();
  EXPECT_NE(server.Stderr().find("MIRABEND_JWT_SECRET is not set"), std::string::npos) << server.Stderr();
}

}  // namespace
}  // namespace blackbox
