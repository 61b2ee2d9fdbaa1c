// Another process holds mirabend.db exclusively locked for longer than the
// busy timeout: every store operation of every route waits the timeout once
// and fails with its route's answer, on connections the server kept idle
// and on ones it opens for the request alike, and the server serves as
// before once the lock is gone. A lock that only keeps writes out (another
// writer, or a reader the commit must wait for) fails the writes alone, each
// after one timeout.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/server.hpp"

namespace blackbox {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr Seconds kLockHeld{12};
// One busy timeout of 5000 ms, with room for the work around it.
constexpr double kOneWaitMin = 4.5;
constexpr double kOneWaitMax = 6.5;
// Past the memory budget of a form, so the upload also has a "multipart-"
// temporary file to clean up.
constexpr std::size_t kLargeUpload = 33u << 20;

std::string JsonText(const std::string& json, const std::string& name) {
  auto at = json.find("\"" + name + "\":\"");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

// How many descriptors the process has open on `file`: one per open SQLite
// connection.
int OpenDescriptors(pid_t pid, const std::filesystem::path& file) {
  int n = 0;
  std::error_code ec;
  const auto target = std::filesystem::canonical(file, ec);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) == target) ++n;
  }
  return n;
}

std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The elapsed times of the store log's "database is locked" entries, in ms.
std::vector<double> LockedWaits(const std::string& out) {
  static const std::regex kLocked("database is locked\n\x1b\\[0m\x1b\\[33m\\[([0-9.]+)ms\\]");
  std::vector<double> waits;
  for (std::sregex_iterator it(out.begin(), out.end(), kLocked), end; it != end; ++it) {
    waits.push_back(std::stod((*it)[1]));
  }
  return waits;
}

struct Call {
  std::string name;
  std::function<Response(Client&)> send;
  long status;
  std::string body;
  int store_operations;  // each waits the busy timeout once
};

TEST(BusyWait, ALockHeldElsewhereFailsEachStoreOperationAfterOneBusyTimeout) {
  TempDir tmp;  // the server's TMPDIR, for the form's temporary files
  Server server(Env{{"MIRABEND_MODE", "release"},
                    {"MIRABEND_JWT_SECRET", "busy-key"},
                    {"TMPDIR", tmp.path().string()}});
  ASSERT_TRUE(server.StartAndWait()) << server.Stderr();
  Client client;
  ASSERT_EQ(client.Post("/auth/register", R"({"username":"anna","email":"anna@example.com","password":"secret1"})")
                .status,
            201);
  const std::string auth =
      "Authorization: Bearer " +
      JsonText(client.Post("/auth/login", R"({"username":"anna","password":"secret1"})").body, "token");
  auto stored = client.PostForm("/api/sheets/upload",
                                {{"title", "Before", std::nullopt}, {"file", "%PDF-1.4 before", "before.pdf"}},
                                {auth});
  ASSERT_EQ(stored.status, 201) << stored.body;
  const std::string uuid = JsonText(stored.body, "uuid");
  const auto uploads_before = Entries(server.dir() / "uploads");
  ASSERT_EQ(uploads_before.size(), 1u);

  // Requests at once, so the pool opens connections beyond the two it keeps.
  {
    std::vector<std::thread> warm;
    for (int i = 0; i < 8; ++i) {
      warm.emplace_back([&] { EXPECT_EQ(Client().Get("/api/sheets/list", {auth}).status, 200); });
    }
    for (auto& t : warm) t.join();
  }
  const std::filesystem::path db_file = server.dir() / "mirabend.db";
  const int idle = OpenDescriptors(server.pid(), db_file);
  EXPECT_GE(idle, 1) << "connections kept idle meet the lock too";
  EXPECT_LE(idle, 2);

  auto upload = [&](std::string content) {
    return [&auth, content = std::move(content)](Client& c) {
      return c.PostForm("/api/sheets/upload",
                        {{"title", "During", std::nullopt}, {"file", content, "during.pdf"}}, {auth});
    };
  };
  auto registration = [](std::string name) {
    return [name = std::move(name)](Client& c) {
      return c.Post("/auth/register", R"({"username":")" + name + R"(","email":")" + name +
                                          R"(@example.com","password":"secret1"})");
    };
  };
  auto login = [](Client& c) { return c.Post("/auth/login", R"({"username":"anna","password":"secret1"})"); };
  auto list = [&auth](Client& c) { return c.Get("/api/sheets/list", {auth}); };
  auto download = [&auth, &uuid](Client& c) { return c.Get("/api/sheets/get/" + uuid, {auth}); };
  // Two of each, more than the pool keeps idle: most open a connection.
  const std::vector<Call> calls = {
      {"register", registration("ben"), 500, R"({"error":"Failed to create user"})", 2},
      {"register", registration("cleo"), 500, R"({"error":"Failed to create user"})", 2},
      {"login", login, 401, R"({"error":"Invalid credentials"})", 1},
      {"login", login, 401, R"({"error":"Invalid credentials"})", 1},
      {"upload", upload("%PDF-1.4 during"), 500, R"({"error":"Failed generating sheet uuid"})", 1},
      {"upload, large", upload(std::string(kLargeUpload, 'p')), 500,
       R"({"error":"Failed generating sheet uuid"})", 1},
      {"list", list, 500, R"({"error":"Failed to fetch sheets"})", 1},
      {"list", list, 500, R"({"error":"Failed to fetch sheets"})", 1},
      {"download", download, 404, R"({"error":"Sheet not found"})", 1},
      {"download", download, 404, R"({"error":"Sheet not found"})", 1},
  };

  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_file.c_str(), &locker, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(locker);
  const auto locked_at = Clock::now();

  std::vector<Response> answers(calls.size());
  std::vector<Seconds> took(calls.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    threads.emplace_back([&, i] {
      Client c;
      const auto start = Clock::now();
      answers[i] = calls[i].send(c);
      took[i] = Clock::now() - start;
    });
  }
  // Every request holds a connection while it waits, and the large upload
  // its temporary file.
  int most_open = 0;
  bool saw_temporary = false;
  while (Clock::now() - locked_at < Seconds(4) &&
         (most_open < static_cast<int>(calls.size()) || !saw_temporary)) {
    most_open = std::max(most_open, OpenDescriptors(server.pid(), db_file));
    saw_temporary = saw_temporary || !Entries(tmp.path()).empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(most_open, static_cast<int>(calls.size())) << "new connections opened under the lock";
  EXPECT_TRUE(saw_temporary);
  for (auto& t : threads) t.join();
  EXPECT_LT(Seconds(Clock::now() - locked_at).count(), kLockHeld.count())
      << "every answer came while the lock was held";
  std::this_thread::sleep_until(locked_at + kLockHeld);
  ASSERT_EQ(sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(locker);

  int waits = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].name);
    EXPECT_EQ(answers[i].status, calls[i].status);
    EXPECT_EQ(answers[i].body, calls[i].body);
    EXPECT_GE(took[i].count(), calls[i].store_operations * kOneWaitMin);
    EXPECT_LE(took[i].count(), calls[i].store_operations * kOneWaitMax)
        << "one busy timeout per store operation";
    waits += calls[i].store_operations;
  }

  // The store log shows each failed statement with its own wait.
  const auto logged = LockedWaits(server.Stdout());
  for (double ms : logged) {
    EXPECT_GE(ms, kOneWaitMin * 1000);
    EXPECT_LE(ms, kOneWaitMax * 1000);
  }
  EXPECT_EQ(static_cast<int>(logged.size()), waits);

  EXPECT_EQ(Entries(server.dir() / "uploads"), uploads_before) << "no upload left a file";
  EXPECT_TRUE(Entries(tmp.path()).empty()) << "nor a temporary file";

  // Connections that failed under the lock serve again, and the failed
  // registrations left nothing behind.
  EXPECT_EQ(client.Post("/auth/register", R"({"username":"ben","email":"ben@example.com","password":"secret1"})")
                .status,
            201);
  auto listed = client.Get("/api/sheets/list", {auth});
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(uuid), std::string::npos) << listed.body;
  EXPECT_EQ(client.Get("/api/sheets/get/" + uuid, {auth}).status, 200);
}

TEST(BusyWait, AWriteKeptOutPastTheTimeoutFailsAfterOneWait) {
  Server server(Env{{"MIRABEND_MODE", "release"}, {"MIRABEND_JWT_SECRET", "busy-key"}});
  ASSERT_TRUE(server.StartAndWait()) << server.Stderr();
  Client client;
  ASSERT_EQ(client.Post("/auth/register", R"({"username":"anna","email":"anna@example.com","password":"secret1"})")
                .status,
            201);
  const std::string auth =
      "Authorization: Bearer " +
      JsonText(client.Post("/auth/login", R"({"username":"anna","password":"secret1"})").body, "token");
  const std::filesystem::path db_file = server.dir() / "mirabend.db";

  struct Case {
    const char* name;
    std::vector<const char*> lock;  // statements of the other connection
    bool registration;  // a registration waits beside the upload (its read passes)
    std::size_t logged;  // "database is locked" entries: a failed COMMIT, as transaction control, has none
  };
  const Case cases[] = {
      // Reads go on; the insert waits for the other writer's lock.
      {"another writer", {"BEGIN IMMEDIATE"}, true, 2},
      // The insert is made, and its commit waits for the reader to finish.
      {"a reader the commit waits for", {"BEGIN", "SELECT count(*) FROM sheets"}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logged_before = LockedWaits(server.Stdout()).size();
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_file.c_str(), &locker, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    for (const char* statement : c.lock) {
      ASSERT_EQ(sqlite3_exec(locker, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(locker);
    }
    const auto locked_at = Clock::now();

    Response uploaded, registered;
    Seconds upload_took{}, register_took{};
    std::thread registration;
    if (c.registration) {
      registration = std::thread([&] {
        const auto start = Clock::now();
        registered =
            Client().Post("/auth/register", R"({"username":"ben","email":"ben@example.com","password":"secret1"})");
        register_took = Clock::now() - start;
      });
    }
    {
      const auto start = Clock::now();
      uploaded = Client().PostForm(
          "/api/sheets/upload", {{"title", "Kept out", std::nullopt}, {"file", "%PDF-1.4 kept out", "out.pdf"}},
          {auth});
      upload_took = Clock::now() - start;
    }
    if (registration.joinable()) registration.join();
    EXPECT_LT(Seconds(Clock::now() - locked_at).count(), 10.0) << "no answer waited for the lock to go";
    ASSERT_EQ(sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);

    EXPECT_EQ(uploaded.status, 500);
    EXPECT_EQ(uploaded.body, R"({"error":"Failed to save sheet metadata"})");
    EXPECT_GE(upload_took.count(), kOneWaitMin);
    EXPECT_LE(upload_took.count(), kOneWaitMax);
    if (c.registration) {
      EXPECT_EQ(registered.status, 500);
      EXPECT_EQ(registered.body, R"({"error":"Failed to create user"})");
      EXPECT_GE(register_took.count(), kOneWaitMin);
      EXPECT_LE(register_took.count(), kOneWaitMax);
    }
    const auto logged = LockedWaits(server.Stdout());
    ASSERT_EQ(logged.size(), logged_before + c.logged) << "each failed insert logged once";
    for (std::size_t i = logged_before; i < logged.size(); ++i) {
      EXPECT_GE(logged[i], kOneWaitMin * 1000);
      EXPECT_LE(logged[i], kOneWaitMax * 1000);
    }
    EXPECT_TRUE(Entries(server.dir() / "uploads").empty()) << "the failed upload left no file";
  }

  // With the lock gone, writes go through again.
  auto stored = client.PostForm("/api/sheets/upload",
                                {{"title", "After", std::nullopt}, {"file", "%PDF-1.4 after", "after.pdf"}}, {auth});
  EXPECT_EQ(stored.status, 201) << stored.body;
  EXPECT_EQ(client.Post("/auth/register", R"({"username":"ben","email":"ben@example.com","password":"secret1"})")
                .status,
            201);
}

}  // namespace
}  // namespace blackbox
