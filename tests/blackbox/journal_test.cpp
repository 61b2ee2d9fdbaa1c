// With JOURNAL_STREAM naming standard output or standard error, as systemd
// sets it for a service whose output goes to the journal, every line of that
// stream carries its syslog level; the other stream, and every stream of a
// server started without the variable or with one naming another file, stay
// as they are.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/process.hpp"
#include "blackbox/server.hpp"

namespace blackbox {
namespace {

struct Line {
  int level = -1;  // -1: no "<n>" prefix
  std::string text;
};

// The stream's lines, as journald splits them, each with its prefix taken off.
std::vector<Line> Lines(const std::string& stream) {
  static const std::regex kPrefix("^<([0-7])>");
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t end = stream.find('\n', at);
    if (end == std::string::npos) end = stream.size();
    Line line{-1, stream.substr(at, end - at)};
    std::smatch m;
    if (std::regex_search(line.text, m, kPrefix)) {
      line.level = m[1].str()[0] - '0';
      line.text.erase(0, 3);
    }
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

std::string Device(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Requests that leave every kind of entry: ordinary access-log lines, a
// lookup that finds nothing, a slow statement, a failed one and a 500.
void Exercise(Server& server) {
  Client client;
  ASSERT_EQ(client.Post("/auth/register", R"({"username":"anna","email":"anna@example.com","password":"secret1"})")
                .status,
            201);
  const std::string auth =
      "Authorization: Bearer " +
      JsonMember(client.Post("/auth/login", R"({"username":"anna","password":"secret1"})").body, "token");
  EXPECT_EQ(client.Get("/").status, 404);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2((server.dir() / "mirabend.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  // A lock held for 300 ms makes the listing's statement slow.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  long slow_status = 0;
  std::thread slow([&] { slow_status = Client().Get("/api/sheets/list", {auth}).status; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  slow.join();
  EXPECT_EQ(slow_status, 200);

  // A row whose key is no UUID fails the listing's read.
  ASSERT_EQ(sqlite3_exec(other,
                         "INSERT INTO sheets (uuid, title, file_path) VALUES ('not-a-uuid', 'x', 'uploads/x.pdf')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(client.Get("/api/sheets/list", {auth}).status, 500);
}

// Each line of `out`, the journal's stream, carries the level of its entry.
void ExpectLevelsOnStdout(const std::string& out) {
  const auto lines = Lines(out);
  static const std::regex kStatus(R"(^\[mirabend\] [^|]*\| (\d{3}) \|)");
  int store_entries = 0;
  int access_lines = 0;
  std::vector<int> levels_seen;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].text);
    ASSERT_NE(lines[i].level, -1) << "every line has a prefix";
    EXPECT_FALSE(lines[i].text.starts_with("<")) << "only one";
    std::smatch m;
    if (lines[i].text == "\r") {
      // A store-log entry: "\r\n", then the body's two lines.
      ASSERT_LT(i + 2, lines.size());
      const std::string body = lines[i + 1].text + "\n" + lines[i + 2].text;
      const int want = body.find("SLOW SQL >= 200ms") != std::string::npos  ? 4
                       : body.find("record not found") != std::string::npos ? 6
                                                                             : 3;
      for (std::size_t j = i; j <= i + 2; ++j) EXPECT_EQ(lines[j].level, want) << body;
      levels_seen.push_back(want);
      ++store_entries;
      i += 2;
    } else if (std::regex_search(lines[i].text, m, kStatus)) {
      const int status = std::stoi(m[1]);
      EXPECT_EQ(lines[i].level, status >= 500 ? 3 : 6);
      ++access_lines;
    } else {
      ADD_FAILURE() << "a line of no known entry";
    }
  }
  std::sort(levels_seen.begin(), levels_seen.end());
  EXPECT_EQ(levels_seen, (std::vector<int>{3, 4, 6})) << "a failed, a slow and a not-found statement";
  EXPECT_EQ(access_lines, 5);
  EXPECT_EQ(store_entries, 3);
}

void ExpectNoPrefix(const std::string& stream) {
  for (const auto& line : Lines(stream)) EXPECT_EQ(line.level, -1) << line.text;
}

enum class Named { kStdout, kStderr, kAnotherFile, kNothing };

TEST(Journal, LinesOfTheStreamItNamesCarryTheirLevel) {
  struct Case {
    const char* name;
    Named named;
  };
  for (const Case& c : {Case{"stdout", Named::kStdout}, Case{"stderr", Named::kStderr},
                        Case{"another file", Named::kAnotherFile}, Case{"unset", Named::kNothing}}) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const auto dir = root.path() / "work";
    // The harness opens these without replacing them, so they keep their inodes.
    WriteFile(root.path() / "work.out", "");
    WriteFile(root.path() / "work.err", "");
    WriteFile(root.path() / "elsewhere", "");
    Env env{{"MIRABEND_MODE", "release"}, {"MIRABEND_JWT_SECRET", "journal-key"}};
    if (c.named == Named::kStdout) env["JOURNAL_STREAM"] = Device(root.path() / "work.out");
    if (c.named == Named::kStderr) env["JOURNAL_STREAM"] = Device(root.path() / "work.err");
    if (c.named == Named::kAnotherFile) env["JOURNAL_STREAM"] = Device(root.path() / "elsewhere");
    Server server(env, dir);
    ASSERT_TRUE(server.StartAndWait()) << server.Stderr();
    Exercise(server);
    server.Kill();

    const std::string out = server.Stdout();
    const std::string err = server.Stderr();
    if (c.named == Named::kStdout) {
      ExpectLevelsOnStdout(out);
    } else {
      ExpectNoPrefix(out);
    }
    if (c.named == Named::kStderr) {
      const auto lines = Lines(err);
      ASSERT_EQ(lines.size(), 2u) << err;
      for (const auto& line : lines) EXPECT_EQ(line.level, 6) << line.text;
      EXPECT_TRUE(lines[0].text.ends_with(" Database connected and migrated successfully")) << lines[0].text;
      EXPECT_TRUE(lines[1].text.ends_with(" Server starting on port 8080...")) << lines[1].text;
    } else {
      ExpectNoPrefix(err);
    }
  }
}

TEST(Journal, AFaultReportIsAnErrorOnEveryLine) {
  TempDir root;
  WriteFile(root.path() / "work.err", "");
  Server server(Env{{"MIRABEND_MODE", "prod"}, {"JOURNAL_STREAM", Device(root.path() / "work.err")}},
                root.path() / "work");
  server.Start();
  EXPECT_EQ(server.Wait(), 2);
  const auto lines = Lines(server.Stderr());
  ASSERT_GE(lines.size(), 3u) << server.Stderr();
  EXPECT_EQ(lines[0].text, "panic: mirabend mode unknown: prod (available mode: debug release test)");
  EXPECT_EQ(lines[1].text, "");
  for (const auto& line : lines) EXPECT_EQ(line.level, 3) << line.text;
}

}  // namespace
}  // namespace blackbox
