// scripts/backup against a server that keeps taking uploads: every sheet in
// each copy has its file, with the size and FNV-1a hash its row states.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "blackbox/process.hpp"
#include "blackbox/server.hpp"

namespace blackbox {
namespace {

namespace fs = std::filesystem;

// The tests run the backup script on the data directory of a live server and compare each copy
// with the database inside it. SheetsIn reads the rows of a copied database, and CheckCopy matches
// them with the copied files in both directions. In the first test, uploader threads record the
// hash of what they sent, so a copy is held against the original bytes and not just against its
// own rows. The other test covers a missing file, a destination already in use and a data
// directory without a database.
struct CopiedSheet {
  std::string uuid;
  std::string file_path;
  std::int64_t file_size = 0;
  std::uint64_t file_hash = 0;
};

std::vector<CopiedSheet> SheetsIn(const fs::path& db) {
  std::vector<CopiedSheet> out;
  sqlite3* h = nullptr;
  // Opened read-only, so a missing database is reported as a failure instead of being created
  // empty.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    // A failed open can still hand back a handle, which has to be closed; closing a null one does
    // nothing.
    sqlite3_close(h);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT uuid, file_path, file_size, file_hash FROM sheets", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // SQLite's text pointers hold only until the next step, so they are copied into strings here.
    // Its integers are signed 64-bit, so a hash with the top bit set reads as negative and the
    // cast restores it: -1 becomes 18446744073709551615.
    out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                   reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), sqlite3_column_int64(st, 2),
                   static_cast<std::uint64_t>(sqlite3_column_int64(st, 3))});
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// Every row of the copy names a file of the copy with the row's size and hash,
// and the copy holds no other file. Returns the copy's sheets.
std::vector<CopiedSheet> CheckCopy(const fs::path& dest) {
  auto sheets = SheetsIn(dest / "mirabend.db");
  std::set<std::string> named;
  for (const CopiedSheet& s : sheets) {
    SCOPED_TRACE(s.uuid + " " + s.file_path);
    // A set, so that rows sharing a path would count as one file in the comparison at the end.
    named.insert(s.file_path);
    fs::path file = dest / s.file_path;
    EXPECT_TRUE(fs::is_regular_file(file));
    std::string content = ReadFile(file);
    EXPECT_EQ(static_cast<std::int64_t>(content.size()), s.file_size);
    EXPECT_EQ(Fnv1a64(content), s.file_hash);
  }
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dest / "uploads")) {
    ++files;
    EXPECT_TRUE(named.contains("uploads/" + entry.path().filename().string())) << entry.path();
  }
  // With every file already known to be named by a row, equal counts mean that no named file is
  // absent either.
  EXPECT_EQ(files, named.size());
  return sheets;
}

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own server, so counts of sheets and files start from zero.
    server_ = std::make_unique<Server>(
        std::map<std::string, std::string>{{"MIRABEND_MODE", "release"}, {"MIRABEND_JWT_SECRET", "backup-key"}});
    ASSERT_TRUE(server_->StartAndWait()) << server_->Stderr();
    ASSERT_EQ(client_.Post("/auth/register", R"({"username":"vera","email":"vera@example.com","password":"secret1"})")
                  .status,
              201);
    auto login = client_.Post("/auth/login", R"({"username":"vera","password":"secret1"})");
    ASSERT_EQ(login.status, 200);
    auth_ = "Authorization: Bearer " + JsonMember(login.body, "token");
  }

  Finished RunBackup(const fs::path& dest) {
    return RunProgram({SourcePath("scripts/backup").string(), "--data", server_->dir().string(), dest.string()},
                      backups_.path());
  }

  std::unique_ptr<Server> server_;
  Client client_;
  std::string auth_;
  TempDir backups_;
};

TEST_F(Backup, CopiesTakenDuringUploadsHoldEveryFileOfTheirRows) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 20;
  std::atomic<int> done{0};
  std::mutex mu;
  std::map<std::string, std::uint64_t> sent;  // uuid -> hash of the bytes sent
  std::vector<std::thread> uploaders;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the shared counters and the map
    // are captured by reference and outlive the threads, which are joined below.
    uploaders.emplace_back([&, t] {
      Client client;
      // A fixed seed per thread makes sizes and contents repeat from run to run, although the
      // interleaving varies.
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      for (int i = 0; i < kPerThread; ++i) {
        // Sizes from empty to beyond a single read, with one large file per thread.
        std::size_t size = i == 7 ? (3u << 20) : rng() % 200000;
        std::string content(size, '\0');
        for (char& ch : content) ch = static_cast<char>(rng());
        auto r = client.PostForm("/api/sheets/upload",
                                 {{"title", "t" + std::to_string(t) + "-" + std::to_string(i), std::nullopt},
                                  {"file", content, "score.pdf"}},
                                 {auth_});
        EXPECT_EQ(r.status, 201) << r.body;
        {
          // The lock covers only the map. The entry is written before `done` goes up, so an upload
          // that has been counted is also on record.
          std::lock_guard lock(mu);
          sent[JsonMember(r.body, "uuid")] = Fnv1a64(content);
        }
        // Counts answers whatever their status, so the waiting loop below ends even if uploads
        // fail.
        ++done;
      }
    });
  }

  // Two copies while uploads run, then one of the finished library.
  std::vector<std::pair<fs::path, int>> copies;  // copy, uploads answered before it began
  // Out of 60 uploads, waiting for 10 and then 35 starts both copies while the threads are still
  // likely to be at work.
  for (int want : {10, 35}) {
    while (done < want) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    fs::path dest = backups_.path() / ("during-" + std::to_string(want));
    // Read before the script starts, which makes it a lower bound: with 12 answered now, the copy
    // may hold 15 sheets but not 11.
    int before = done;
    Finished run = RunBackup(dest);
    // EXPECT and not ASSERT, because returning here with unjoined threads would terminate the
    // whole program.
    EXPECT_EQ(run.status, 0) << run.err;
    copies.emplace_back(dest, before);
  }
  // From here on no thread writes to `sent`, so it is read without the lock, and the last copy
  // must hold everything.
  for (auto& u : uploaders) u.join();
  fs::path final_dest = backups_.path() / "after";
  Finished run = RunBackup(final_dest);
  ASSERT_EQ(run.status, 0) << run.err;
  copies.emplace_back(final_dest, done.load());

  for (auto& [dest, before] : copies) {
    SCOPED_TRACE(dest.string());
    auto sheets = CheckCopy(dest);
    // Everything answered before the copy began is in it.
    EXPECT_GE(static_cast<int>(sheets.size()), before);
    for (const CopiedSheet& s : sheets) {
      // Checked before indexing, since operator[] would add a zero hash for an unknown uuid. A
      // copy may hold sheets answered after it began, but by now these are all in the map.
      ASSERT_TRUE(sent.contains(s.uuid)) << s.uuid;
      EXPECT_EQ(s.file_hash, sent[s.uuid]) << s.uuid;
    }
  }
  EXPECT_EQ(SheetsIn(final_dest / "mirabend.db").size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Nothing half-made is left beside the copies.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(backups_.path())) ++entries;
  // Three copies, so exactly three entries: a leftover working directory or file would raise the
  // count.
  EXPECT_EQ(entries, copies.size());
}

TEST_F(Backup, ReportsAMissingFileAndRefusesAFilledDestination) {
  auto r = client_.PostForm("/api/sheets/upload", {{"title", "gone", std::nullopt}, {"file", "%PDF", "g.pdf"}},
                            {auth_});
  ASSERT_EQ(r.status, 201) << r.body;
  std::string path = JsonMember(r.body, "file_path");
  // The row stays while its file goes, a state the script has to report by path.
  fs::remove(server_->dir() / path);

  Finished missing = RunBackup(backups_.path() / "one");
  // Status 1 means that a copy was made but is incomplete; status 2, in the two runs below, means
  // that the script refused to make one.
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(path + " is missing"), std::string::npos) << missing.err;
  // The database copy is still there, with the sheet's row.
  EXPECT_EQ(SheetsIn(backups_.path() / "one" / "mirabend.db").size(), 1u);

  // The same destination again, now filled by the run above.
  Finished filled = RunBackup(backups_.path() / "one");
  EXPECT_EQ(filled.status, 2);
  EXPECT_NE(filled.err.find("not an empty directory"), std::string::npos) << filled.err;

  // The data directory given here holds only the earlier copy "one" and no mirabend.db of its own,
  // so the script must stop before it creates the destination.
  Finished nodb = RunProgram({SourcePath("scripts/backup").string(), "--data", backups_.path().string(),
                              (backups_.path() / "two").string()},
                             backups_.path());
  EXPECT_EQ(nodb.status, 2);
  EXPECT_FALSE(fs::exists(backups_.path() / "two"));
}

}  // namespace
}  // namespace blackbox
