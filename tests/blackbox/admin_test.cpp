// mirabend-admin against libraries made by the running server: what each
// change does to the server's answers, check's findings, changes under
// load, and refused input that leaves the library as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sched.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "blackbox/process.hpp"
#include "blackbox/server.hpp"

namespace blackbox {
namespace {

namespace fs = std::filesystem;

// "2026/12/21 08:40:00 " as the process log stamps its lines.
const std::regex kStamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Each test gets a server of its own with a fresh library, which it reaches in two ways: through
// client_, as a user's program would, and through Run, which starts the admin command on the same
// directory while the server keeps running. A test usually changes something with one and looks at
// the result with the other.
class Admin : public ::testing::Test {
 protected:
  // The order of registration matters: vera comes first and gets id 1, otto gets id 2. Tests name
  // these ids in expected log lines and JSON, and one removes vera by the operand "1".
  void SetUp() override {
    server_ = std::make_unique<Server>(Env{{"MIRABEND_MODE", "release"}, {"MIRABEND_JWT_SECRET", "admin-key"}});
    ASSERT_TRUE(server_->StartAndWait()) << server_->Stderr();
    Register("vera", "secret1");
    Register("otto", "secret2");
    vera_ = Login("vera", "secret1");
  }

  // The JSON body is joined from plain strings with nothing escaped, so a name or password given
  // here must hold no quote or backslash. The same goes for LoginAnswer.
  void Register(const std::string& name, const std::string& password) {
    auto r = client_.Post("/auth/register",
                          R"({"username":")" + name + R"(","email":")" + name + R"(@example.com","password":")" +
                              password + R"("})");
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // Gives the answer back unjudged, for tests that expect a refusal such as 401 after a password
  // change. Login builds on it where success is required.
  Response LoginAnswer(const std::string& name, const std::string& password) {
    return client_.Post("/auth/login", R"({"username":")" + name + R"(","password":")" + password + R"("})");
  }

  // Returns a complete header line, ready for the header list of a client call. It checks with
  // EXPECT and not ASSERT because an ASSERT can only stand in a function that returns void; Upload
  // and Listed do the same for that reason.
  std::string Login(const std::string& name, const std::string& password) {
    auto r = LoginAnswer(name, password);
    EXPECT_EQ(r.status, 200) << r.body;
    return "Authorization: Bearer " + JsonMember(r.body, "token");
  }

  // The path is the one the server reports, relative to the library directory (such as
  // "uploads/x.pdf"), so tests join it with dir() to reach the file on disk.
  struct Uploaded {
    std::string uuid;
    std::string file_path;
  };
  // Uploads as vera, so sheets made here belong to user id 1. The file part carries the name s.pdf
  // each time, whatever the title; a test finds the stored file by the returned file_path instead.
  Uploaded Upload(const std::string& title, const std::string& content) {
    auto r = client_.PostForm("/api/sheets/upload", {{"title", title, std::nullopt}, {"file", content, "s.pdf"}},
                              {vera_});
    EXPECT_EQ(r.status, 201) << r.body;
    return {JsonMember(r.body, "uuid"), JsonMember(r.body, "file_path")};
  }

  // The program's path and --data go in front, so `args` begins with a global option such as
  // --json or with the command's name. The working directory is the temporary directory and not
  // the library, which leaves --data to say where the library is. `input` becomes the command's
  // standard input.
  Finished Run(std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), {MIRABEND_ADMIN_BINARY, "--data", dir().string()});
    return RunProgram(args, fs::temp_directory_path(), {}, input);
  }

  // A plain search of the list's body for the UUID. The status is checked too, since an error
  // answer would hold no UUID either and would otherwise pass for "not listed".
  bool Listed(const std::string& uuid) {
    auto r = client_.Get("/api/sheets/list", {vera_});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.find(uuid) != std::string::npos;
  }

  const fs::path& dir() const { return server_->dir(); }

  std::unique_ptr<Server> server_;
  Client client_;
  // The header made from vera's login in SetUp. Tests keep using it after her password is changed
  // and even after she is removed: Listed expects status 200 with it in both cases, so it serves
  // to look at the list to the end of a test.
  std::string vera_;
};

// The database's bytes and the names and sizes of uploads/, to show that a
// refused command changed nothing.
std::string Snapshot(const fs::path& dir) {
  // The file is compared byte by byte, so a changed row shows even in a column that no listing
  // prints.
  std::string out = ReadFile(dir / "mirabend.db");
  std::vector<std::string> files;
  // The walk goes into subdirectories as well, so a file moved to uploads/lost+found changes the
  // snapshot by its path. A directory counts with size 0, as file_size is meant for regular files.
  for (const auto& e : fs::recursive_directory_iterator(dir / "uploads")) {
    files.push_back(e.path().string() + ":" + std::to_string(e.is_regular_file() ? e.file_size() : 0));
  }
  // A directory iterator promises no order. Without the sort two snapshots of an unchanged
  // directory could differ.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) out += "\n" + f;
  return out;
}

// Writes to the database behind the server's back, to make rows that its own requests would not
// produce. sqlite3_open creates a missing file, which is how the tests of foreign databases make
// theirs. `statements` may hold several statements separated by semicolons.
void Sqlite(const fs::path& db, const char* statements) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, statements, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);
}

// A lock on the library's database, held from construction to destruction
// like another program's transaction: "IMMEDIATE" keeps other writers
// waiting and lets readers read, "EXCLUSIVE" keeps out readers too.
class HeldLock {
 public:
  // A plain BEGIN would take no lock until its first statement; with IMMEDIATE or EXCLUSIVE the
  // lock is held once the constructor returns. Tests rely on that when they start a command right
  // after it.
  HeldLock(const fs::path& db, const std::string& kind) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &h_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h_, ("BEGIN " + kind).c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h_);
  }
  ~HeldLock() {
    // Nothing was written in the transaction, so the commit only lets go of the lock and leaves
    // the database as it was.
    sqlite3_exec(h_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h_);
  }
  // A copy would share the handle, and the second destructor would commit and close a connection
  // that is already closed. Tests that must release the lock early hold it in a std::optional and
  // call reset().
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  sqlite3* h_ = nullptr;
};

// The steps form one story and depend on their order: Aria is removed and restored, Bolero is
// removed, purged and then past restoring, vera gets a new password, otto goes. Vera still owns
// the live Aria at the end, so removing her is refused until --with-sheets takes the sheet along.
TEST_F(Admin, EachChangeShowsInTheServersAnswers) {
  const Uploaded aria = Upload("Aria", "aria content");
  const Uploaded bolero = Upload("Bolero", "bolero content");
  // `status` is the expected exit status and `then` looks at the library after the command has
  // ended. An empty `logged` means that no log line is looked for, as with a dry run or a refusal.
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string logged;  // a line the change writes to standard error
    std::function<void()> then;
  };
  const std::vector<Step> steps = {
      {{"remove-sheet", aria.uuid, "--reason", "wrong file"},
       0,
       "removed sheet " + aria.uuid + " (Aria) by admin, reason wrong file",
       [&] {
         EXPECT_FALSE(Listed(aria.uuid));
         EXPECT_TRUE(Listed(bolero.uuid));
         auto r = client_.Get("/api/sheets/get/" + aria.uuid, {vera_});
         EXPECT_EQ(r.status, 404);
         EXPECT_EQ(r.body, R"({"error":"Sheet not found"})");
         // Removal hides the sheet from the server's answers but leaves its file in place. The
         // next step needs that: after the restore the same content is served again.
         EXPECT_TRUE(fs::exists(dir() / aria.file_path));
       }},
      {{"restore-sheet", aria.uuid},
       0,
       "restored sheet " + aria.uuid + " (Aria) by admin",
       [&] {
         EXPECT_TRUE(Listed(aria.uuid));
         auto r = client_.Get("/api/sheets/get/" + aria.uuid, {vera_});
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body, "aria content");
       }},
      {{"remove-sheet", bolero.uuid}, 0, "removed sheet " + bolero.uuid + " (Bolero) by admin", [] {}},
      {{"purge", "--dry-run"},
       0,
       "",
       [&] { EXPECT_TRUE(fs::exists(dir() / bolero.file_path)); }},
      {{"purge"},
       0,
       "purged file " + bolero.file_path + " of removed sheet " + bolero.uuid + " (Bolero) by admin",
       [&] {
         EXPECT_FALSE(fs::exists(dir() / bolero.file_path));
         EXPECT_TRUE(fs::exists(dir() / aria.file_path));
         // A purged sheet loses its file but keeps its row, so it is still listed under --removed,
         // now with file_kept false and a purge time. In the statistics it moves from one count to
         // the other: removed_sheets falls back to 0 and purged_sheets becomes 1.
         auto removed = Run({"--json", "sheets", "--removed"});
         EXPECT_NE(removed.out.find(bolero.uuid), std::string::npos) << "listed as purged";
         EXPECT_NE(removed.out.find(R"("file_kept":false,"purged_at":")"), std::string::npos) << removed.out;
         auto stats = Run({"--json", "stats"});
         EXPECT_NE(stats.out.find(R"("removed_sheets":0,"purged_sheets":1,)"), std::string::npos) << stats.out;
       }},
      {{"restore-sheet", bolero.uuid},
       1,
       "",
       [&] {
         EXPECT_FALSE(Listed(bolero.uuid));
         // `then` is not given the output of the step's own run, so the refusal is provoked a
         // second time to read its message. That a refused restore can be repeated with the same
         // result is shown along the way.
         auto again = Run({"restore-sheet", bolero.uuid});
         EXPECT_NE(again.err.find("sheet " + bolero.uuid + " (Bolero) was purged on "), std::string::npos)
             << again.err;
       }},
      {{"set-password", "vera", "--stdin"},
       0,
       "set the password of user vera (id 1) by admin",
       [&] {
         // The old password must stop working as well as the new one start. The new one is "new
         // password" without the newline that ended it on standard input.
         auto old = LoginAnswer("vera", "secret1");
         EXPECT_EQ(old.status, 401);
         EXPECT_EQ(old.body, R"({"error":"Invalid credentials"})");
         EXPECT_EQ(LoginAnswer("vera", "new password").status, 200);
       }},
      {{"remove-user", "otto"},
       0,
       "removed user otto (id 2) by admin",
       [&] {
         auto r = LoginAnswer("otto", "secret2");
         EXPECT_EQ(r.status, 401);
         EXPECT_EQ(r.body, R"({"error":"Invalid credentials"})");
         // The name stays taken by the removed row.
         auto again = client_.Post("/auth/register",
                                   R"({"username":"otto","email":"new@example.com","password":"secret3"})");
         EXPECT_EQ(again.status, 500);
         EXPECT_EQ(again.body, R"({"error":"Failed to create user"})");
       }},
      {{"remove-user", "vera"}, 1, "", [&] { EXPECT_EQ(LoginAnswer("vera", "new password").status, 200); }},
      {{"remove-user", "1", "--with-sheets"},
       0,
       "removed sheet " + aria.uuid + " (Aria) by admin, reason its owner vera was removed",
       [&] {
         EXPECT_EQ(LoginAnswer("vera", "new password").status, 401);
         // Listed also expects status 200 here, so the list request itself must still succeed with
         // the removed user's token while the sheet is gone from it.
         EXPECT_FALSE(Listed(aria.uuid)) << "the old token still lists";
       }},
  };
  for (const Step& step : steps) {
    std::string line;
    for (const auto& a : step.args) line += a + " ";
    SCOPED_TRACE(line);
    // The same input goes to each step, though only the set-password step asks for it with
    // --stdin.
    Finished run = Run(step.args, "new password\n");
    EXPECT_EQ(run.status, step.status) << run.out << run.err;
    if (!step.logged.empty()) {
      auto at = run.err.find(step.logged);
      // ASSERT ends the test here, because the later steps build on this change and would only add
      // misleading failures.
      ASSERT_NE(at, std::string::npos) << run.err;
      // kStamped is anchored at the start, so the text handed to it has to begin where the logged
      // line begins: after the last newline before the message, or at 0 when the message is on the
      // first line and rfind finds none.
      auto start = run.err.rfind('\n', at);
      std::string stamp = run.err.substr(start == std::string::npos ? 0 : start + 1, at);
      EXPECT_TRUE(std::regex_search(stamp, kStamped)) << run.err;
    }
    if (step.status != 0) {
      // rfind with position 0 can only match at the very start, so comparing its result with 0
      // asks whether the text begins with the prefix. The same idiom is used throughout these
      // tests.
      EXPECT_EQ(run.err.rfind("mirabend-admin: ", 0), 0u) << run.err;
    }
    step.then();
  }
}

TEST_F(Admin, ListingsShowTheLibraryAsTablesAndJsonLines) {
  // The title carries a terminal escape sequence that would turn text red. The content is 12 bytes
  // long, the number that the size columns below must show.
  const Uploaded aria = Upload("Aria \x1b[31m", "aria content");
  Finished users = Run({"--json", "users"});
  ASSERT_EQ(users.status, 0) << users.err;
  EXPECT_NE(users.out.find(R"({"id":1,"username":"vera","email":"vera@example.com","created_at":")"),
            std::string::npos)
      << users.out;
  EXPECT_NE(users.out.find(R"("sheets":1,"bytes":12})"), std::string::npos) << users.out;
  EXPECT_NE(users.out.find(R"("sheets":0,"bytes":0})"), std::string::npos) << users.out;
  // One JSON object per line and no enclosing array, so two users give exactly two newlines.
  EXPECT_EQ(std::count(users.out.begin(), users.out.end(), '\n'), 2);

  Finished sheets = Run({"sheets", "--user", "vera"});
  ASSERT_EQ(sheets.status, 0) << sheets.err;
  EXPECT_EQ(sheets.out.rfind("UUID", 0), 0u) << sheets.out;
  EXPECT_NE(sheets.out.find(aria.uuid), std::string::npos);
  EXPECT_NE(sheets.out.find(aria.file_path), std::string::npos);
  EXPECT_EQ(sheets.out.find('\x1b'), std::string::npos) << "a title cannot steer the terminal";
  // The escape byte is printed as the four characters \x1b, so the title remains readable and
  // distinct from one without it.
  EXPECT_NE(sheets.out.find("Aria \\x1b[31m"), std::string::npos) << sheets.out;
  Finished listed = Run({"--json", "sheets"});
  EXPECT_NE(listed.out.find(R"("owner":"vera","user_id":1,"file_size":12,)"), std::string::npos) << listed.out;
  Finished none = Run({"--json", "sheets", "--user", "otto"});
  EXPECT_EQ(none.status, 0);
  // A user without sheets gives empty output and status 0, not an error and not an empty array. An
  // unknown user is different: that is refused with status 1, as RefusedInputChangesNothing shows.
  EXPECT_EQ(none.out, "");

  // Here --json follows the command while the calls above put it first; both places are accepted.
  // The size of the database file and the free space vary, so only their member names are checked.
  Finished stats = Run({"stats", "--json"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_NE(stats.out.find(R"({"users":2,"removed_users":0,"sheets":1,"removed_sheets":0,"purged_sheets":0,)"
                           R"("sheet_bytes":12,"upload_bytes":12,"database_bytes":)"),
            std::string::npos)
      << stats.out;
  EXPECT_NE(stats.out.find(R"("free_bytes":)"), std::string::npos);

  // The empty string stands for the general help. The expected prefix then ends after
  // "mirabend-admin ", which suits both kinds of usage line.
  for (std::string command : {"", "users", "sheets", "remove-sheet", "restore-sheet", "purge", "set-password",
                              "remove-user", "check", "stats"}) {
    SCOPED_TRACE(command);
    Finished help = command.empty() ? Run({"--help"}) : Run({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: mirabend-admin " + command, 0), 0u) << help.out;
  }
}

TEST_F(Admin, ChangeCommandsAnswerInJsonOneObjectPerChangedItem) {
  const Uploaded aria = Upload("Aria", "aria content");
  const Uploaded bolero = Upload("Bolero", "bolero content");
  // Builds the expected line for one sheet. `more` holds the members that only some changes add
  // and has to bring its own leading comma; it is empty for a restore.
  auto sheet = [](const std::string& change, const Uploaded& s, const std::string& title, const std::string& more) {
    return R"({"change":")" + change + R"(","uuid":")" + s.uuid + R"(","title":")" + title +
           R"(","file_path":")" + s.file_path + "\"" + more + "}\n";
  };
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  // Each step starts from what the one before left. Aria is restored before the purge, so the
  // purge finds only Bolero, whose "bolero content" is 14 bytes, and Aria is still live to be
  // removed along with vera. With several items the objects follow the order of the operands, and
  // a removed user's sheets come before the user.
  const std::vector<Step> steps = {
      {{"remove-sheet", aria.uuid, bolero.uuid, "--reason", "scan"},
       sheet("removed sheet", aria, "Aria", R"(,"reason":"scan")") +
           sheet("removed sheet", bolero, "Bolero", R"(,"reason":"scan")")},
      {{"restore-sheet", aria.uuid}, sheet("restored sheet", aria, "Aria", "")},
      {{"purge"}, sheet("purged sheet", bolero, "Bolero", R"(,"file_size":14,"file_deleted":true)")},
      {{"set-password", "vera", "--stdin"}, R"({"change":"set password","id":1,"username":"vera"})" "\n"},
      {{"remove-user", "vera", "--with-sheets"},
       sheet("removed sheet", aria, "Aria", R"(,"reason":"its owner vera was removed")") +
           R"({"change":"removed user","id":1,"username":"vera"})" "\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0]);
    std::vector<std::string> args = step.args;
    args.insert(args.begin(), "--json");
    Finished run = Run(args, "new password\n");
    EXPECT_EQ(run.status, 0) << run.err;
    // Compared whole, so that a stray line on standard output fails the test. A program reading
    // this output can parse each line as JSON.
    EXPECT_EQ(run.out, step.out);
  }
}

TEST_F(Admin, CheckFindsEachFaultAndRepairMovesOnlyUnnamedFiles) {
  const Uploaded sound = Upload("Sound", "sound content");
  // A check of an intact library comes first. Without it the findings counted below could include
  // some that were there from the beginning.
  Finished clean = Run({"check", "--hashes"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find(": 0 findings"), std::string::npos) << clean.out;

  const Uploaded missing = Upload("Missing", "missing content");
  const Uploaded longer = Upload("Longer", "longer content");
  const Uploaded changed = Upload("Changed", "changed content");
  // Three sheets are damaged in three ways. One loses its file, one grows by a single byte, and
  // "changed content" becomes "Changed content", which has the same length and so can be told
  // apart only by its hash.
  fs::remove(dir() / missing.file_path);
  WriteFile(dir() / longer.file_path, "longer content!");
  WriteFile(dir() / changed.file_path, "Changed content");
  const fs::path stray = dir() / "uploads" / "stray.pdf";
  WriteFile(stray, "nobody's");
  // A file written just now would be shown as arriving and not counted. Setting its time back an
  // hour makes it a settled file that no row names.
  fs::last_write_time(stray, fs::file_time_type::clock::now() - std::chrono::hours(1));

  Finished found = Run({"check", "--hashes"});
  EXPECT_EQ(found.status, 1) << found.out << found.err;
  EXPECT_NE(found.out.find(": 4 findings"), std::string::npos) << found.out;
  for (std::string want : {"missing file: " + missing.uuid, "wrong size: " + longer.uuid,
                           "wrong hash: " + changed.uuid, std::string("unnamed file: uploads/stray.pdf")}) {
    EXPECT_NE(found.out.find(want), std::string::npos) << want << "\n" << found.out;
  }
  // Without --hashes the changed file passes, since its size is right, and 3 findings remain. With
  // the summary that makes 4 lines. The summary counts 4 live sheets, and also 4 files: Sound,
  // Longer, Changed and the stray one, as Missing has none.
  Finished sizes_only = Run({"--json", "check"});
  EXPECT_EQ(sizes_only.status, 1);
  EXPECT_EQ(std::count(sizes_only.out.begin(), sizes_only.out.end(), '\n'), 4) << sizes_only.out;
  EXPECT_TRUE(sizes_only.out.ends_with(R"({"live_sheets":4,"hashes":false,"files":4,"findings":3,"arriving":[]})"
                                       "\n"))
      << sizes_only.out;

  // Taken after the damage and before the repair, so the comparison below covers the repair alone.
  const std::string rows = ReadFile(dir() / "mirabend.db");
  Finished repaired = Run({"check", "--repair"});
  // The status stays 1 although the stray file was moved: the missing file and the wrong size are
  // reported and left as they are, for a person to decide on.
  EXPECT_EQ(repaired.status, 1);
  EXPECT_NE(repaired.err.find("moved unnamed file uploads/stray.pdf to uploads/lost+found/stray.pdf by admin"),
            std::string::npos)
      << repaired.err;
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(ReadFile(dir() / "uploads/lost+found/stray.pdf"), "nobody's");
  EXPECT_EQ(ReadFile(dir() / longer.file_path), "longer content!");
  EXPECT_EQ(ReadFile(dir() / changed.file_path), "Changed content");
  EXPECT_EQ(ReadFile(dir() / "mirabend.db"), rows) << "repair never changes a row";

}

TEST_F(Admin, CheckShowsAFileWrittenAMomentAgoAsArrivingNotAsAFinding) {
  Upload("Sound", "sound content");
  // An upload names its file right before its row is committed.
  WriteFile(dir() / "uploads" / "fresh.pdf", "in flight");
  // --repair is given on purpose. It moves a settled unnamed file, so this shows that a young one
  // is left where the upload put it and that the exit status stays 0.
  Finished young = Run({"check", "--repair"});
  EXPECT_EQ(young.status, 0) << young.out << young.err;
  EXPECT_NE(young.out.find(": 0 findings, 1 file arriving\n"), std::string::npos) << young.out;
  EXPECT_NE(young.out.find("arriving: uploads/fresh.pdf: no row names it yet"), std::string::npos) << young.out;
  EXPECT_TRUE(fs::exists(dir() / "uploads" / "fresh.pdf"));
  Finished json = Run({"--json", "check"});
  EXPECT_EQ(json.status, 0);
  // The young file is counted among the 2 files but not among the findings; its path is listed
  // under "arriving" instead.
  EXPECT_EQ(json.out, R"({"live_sheets":1,"hashes":false,"files":2,"findings":0,"arriving":["uploads/fresh.pdf"]})"
                      "\n");
}

TEST_F(Admin, RepairMovesNoFileThatARowNamesInAnySpelling) {
  // The link stands beside the library and leads to it, so a path through the link begins quite
  // differently from dir() and yet reaches the same file.
  fs::create_directory_symlink(dir(), dir().parent_path() / (dir().filename().string() + "-link"));
  const fs::path link = dir().parent_path() / (dir().filename().string() + "-link");
  struct Case {
    std::string name;
    // Gets the path as the server stored it and returns another spelling of the same file. Each
    // result is written into the row, and both the repair and the server then have to find the
    // file by it.
    std::function<std::string(const std::string&)> spell;  // from "uploads/x.pdf"
  };
  // For "uploads/x.pdf" the second case gives "<library>/./uploads/../uploads/x.pdf". The doubled
  // slash drops the 8 characters of "uploads/" and yields "uploads//x.pdf". A comparison of the
  // texts alone would take each of these for a different file.
  const std::vector<Case> cases = {
      {"absolute", [&](const std::string& p) { return (dir() / p).string(); }},
      {"absolute, not normal", [&](const std::string& p) { return dir().string() + "/./uploads/../" + p; }},
      {"relative with ./", [](const std::string& p) { return "./" + p; }},
      {"doubled slash", [](const std::string& p) { return "uploads//" + p.substr(8); }},
      {"through a link to the library", [&](const std::string& p) { return (link / p).string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uploaded sheet = Upload(c.name, "content of " + c.name);
    const std::string spelled = c.spell(sheet.file_path);
    // The paths and the UUID go into the statement between plain quotes, which works as long as
    // none of them holds a quote itself.
    Sqlite(dir() / "mirabend.db",
           ("UPDATE sheets SET file_path = '" + spelled + "' WHERE uuid = '" + sheet.uuid + "'").c_str());
    // The file must be old enough to count as unnamed if its row were not recognised. Left young
    // it would only be shown as arriving, and the test would pass without proving anything.
    fs::last_write_time(dir() / sheet.file_path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    Finished repaired = Run({"check", "--repair"});
    EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    EXPECT_EQ(ReadFile(dir() / sheet.file_path), "content of " + c.name);
    // The server must also still serve the sheet by the altered path, so the row is a usable one
    // and not merely one that check tolerates. Rows of earlier cases stay in the library, so each
    // later repair meets them again.
    auto r = client_.Get("/api/sheets/get/" + sheet.uuid, {vera_});
    EXPECT_EQ(r.body, "content of " + c.name);
  }
  // The link lies outside the library directory, in its parent, and is therefore removed here by
  // name.
  fs::remove(link);
}

TEST_F(Admin, ChangesUnderListingsAndUploadsFailNoRequest) {
  for (int i = 0; i < 20; ++i) Upload("Seed " + std::to_string(i), std::string(1000 + i, 'x'));
  const Uploaded target = Upload("Target", "target content");
  // Shared by the 32 client threads and the test's own thread, hence atomic. `stop` ends the
  // loops, `failures` is judged after the join, and `answered` tells the main thread that the load
  // is really running.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 32; ++t) {
    clients.emplace_back([&, t] {
      Client client;
      // Of 32 threads those with t = 0, 4, 8 and so on up to 28 upload, which makes 8, and the
      // other 24 list. Each has a client of its own and uses vera's token.
      const bool lists = t % 4 != 0;
      for (int i = 0; !stop; ++i) {
        Response r = lists
                         ? client.Get("/api/sheets/list", {vera_})
                         : client.PostForm("/api/sheets/upload",
                                           {{"title", "t" + std::to_string(t), std::nullopt},
                                            {"file", std::string(2000 + i, 'y'), "s.pdf"}},
                                           {vera_});
        if (r.status != (lists ? 200 : 201)) {
          ++failures;
          ADD_FAILURE() << r.status << " " << r.body;
        }
        // Failed answers count as well, so the loops that wait for `answered` to rise come to an
        // end even when requests are refused.
        ++answered;
        // A steady load well below what the server can take: 24 listing
        // and 8 uploading connections. Sixteen writers, even at one upload
        // each 200 ms, alone kept inserts waiting past the busy timeout on a
        // loaded machine (under the sanitizers, beside other tests) whatever
        // the admin did, and that capacity is the bench's to measure.
        std::this_thread::sleep_for(std::chrono::milliseconds(lists ? 20 : 200));
      }
    });
  }
  while (answered < 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The changes start only after 100 answers, when the clients are well under way. Each round ends
  // with the target restored, so the next can remove it again and it is live at the end. The
  // password changed is otto's, whom no client thread uses.
  for (int round = 0; round < 5; ++round) {
    Finished removed = Run({"remove-sheet", target.uuid});
    EXPECT_EQ(removed.status, 0) << removed.err;
    Finished restored = Run({"restore-sheet", target.uuid});
    EXPECT_EQ(restored.status, 0) << restored.err;
    Finished password = Run({"set-password", "otto", "--stdin"}, "another secret\n");
    EXPECT_EQ(password.status, 0) << password.err;
  }
  // Files that uploads have named but whose rows are not committed yet are
  // arriving, no finding: a nightly check beside them raises no alarm.
  for (int round = 0; round < 30; ++round) {
    Finished check = Run({"check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  // Another 100 answers are awaited after the last command, so that harm which shows only later
  // still reaches a request and is counted in `failures`.
  const int before = answered;
  while (answered < before + 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  // All threads must have ended before `failures` is judged and before the locals they refer to go
  // out of scope.
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(Listed(target.uuid));
}

TEST_F(Admin, RefusedInputChangesNothing) {
  const Uploaded aria = Upload("Aria", "aria content");
  // A well-formed UUID that belongs to no sheet. The same text one digit shorter is used below for
  // one that is not well formed.
  const std::string unknown = "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string message;
  };
  // Status 2 means that the command line itself is wrong, status 1 that it was understood but
  // refused. The first case pairs a live sheet with an unknown one: nothing may be removed, and
  // the second case depends on that, as it finds Aria not removed. Passwords are tried just
  // outside the limits: 5 characters where 6 are needed, 73 bytes where 72 are allowed, and bytes
  // that are not UTF-8, including an overlong form of the slash.
  const std::vector<Case> cases = {
      {{"remove-sheet", aria.uuid, unknown}, "", 1, "no live sheet " + unknown + "; nothing changed"},
      {{"restore-sheet", aria.uuid}, "", 1, "sheet " + aria.uuid + " is not removed"},
      {{"remove-sheet", "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5"}, "", 2, "is not a sheet UUID"},
      {{"remove-sheet"}, "", 2, "remove-sheet: missing operand\nUsage: mirabend-admin remove-sheet UUID..."},
      {{"set-password", "nobody", "--stdin"}, "secret9\n", 1, "no live user with the name or id \"nobody\""},
      {{"remove-user", "42"}, "", 1, "no live user with the name or id \"42\""},
      {{"sheets", "--user", "nobody"}, "", 1, "no user with the name or id \"nobody\""},
      {{"set-password", "vera", "--stdin"}, "12345\n", 1, "at least 6 characters"},
      {{"set-password", "vera", "--stdin"}, std::string(73, 'p') + "\n", 1, "at most 72 bytes"},
      {{"set-password", "vera", "--stdin"}, "", 1, "no password on standard input"},
      {{"set-password", "vera", "--stdin"}, "caf\xe9 cr\xe8me\n", 1, "the password is not UTF-8 text"},
      {{"set-password", "vera", "--stdin"}, "slash \xc0\xaf overlong\n", 1, "the password is not UTF-8 text"},
      {{"set-password", "vera"}, "", 1, "no terminal to read the password from"},
      {{"purge", "--older-than", "soon"}, "", 2, "--older-than takes a number of days"},
      {{"check", "--fix"}, "", 2, "check: unknown option --fix"},
      {{"users", "extra"}, "", 2, "users: too many operands"},
      {{"set-password", "vera", "otto"}, "", 2, "set-password: too many operands"},
      {{"sheets", "--user"}, "", 2, "--user needs a value"},
      {{"stats", "--dry-run"}, "", 2, "stats: unknown option --dry-run"},
      {{"frobnicate"}, "", 2, "unknown command \"frobnicate\""},
      {{}, "", 2, "no command given"},
  };
  // Taken once and compared after the last case. All cases run on the same library, so a change
  // made by any of them is found at the end.
  const std::string before = Snapshot(dir());
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // Without a controlling terminal /dev/tty cannot open, as under cron.
    std::vector<std::string> args = {"setsid", MIRABEND_ADMIN_BINARY, "--data", dir().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Finished run = RunProgram(args, fs::temp_directory_path(), {}, c.input);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Usage hints and messages belong on standard error, so a program that reads standard output
    // gets nothing from a refused command.
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(Snapshot(dir()), before);
  // The snapshot speaks for the files; these two ask the running server whether the old password
  // still works and the sheet is still listed.
  EXPECT_EQ(LoginAnswer("vera", "secret1").status, 200);
  EXPECT_TRUE(Listed(aria.uuid));
}

// A directory holding only `db` as mirabend.db.
struct ForeignLibrary {
  // Declared before the constructor uses it: the directory exists by the time `make` is called.
  // `make` may also write nothing, as in the case without a file.
  TempDir dir;
  explicit ForeignLibrary(const std::function<void(const fs::path&)>& make) { make(dir.path() / "mirabend.db"); }
};

TEST(AdminLibrary, RefusesWhatIsNotALibraryOfThisSystem) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  // The cases get further step by step: no file, a file that is no database, a database without
  // the needed tables, and one with both tables where sheets has no user_id column. Each message
  // names what was found wanting at that stage.
  const std::vector<Case> cases = {
      {"no file", [](const fs::path&) {}, "mirabend.db not found: no library here"},
      {"not SQLite", [](const fs::path& p) { WriteFile(p, std::string(4096, 'z')); }, "is not a Mirabend library: "},
      {"another program's database",
       [](const fs::path& p) { Sqlite(p, "CREATE TABLE notes (id integer, body text)"); },
       "is not a Mirabend library: it has no table users"},
      {"an old schema",
       [](const fs::path& p) {
         Sqlite(p,
                "CREATE TABLE users (id integer PRIMARY KEY AUTOINCREMENT, username text NOT NULL UNIQUE, email "
                "text NOT NULL UNIQUE, password text NOT NULL, created_at datetime, updated_at datetime, deleted_at "
                "datetime); CREATE TABLE sheets (uuid text PRIMARY KEY, title text NOT NULL, composer text, "
                "description text, file_path text NOT NULL, file_size integer, file_hash integer, created_at "
                "datetime, updated_at datetime, deleted_at datetime)");
       },
       "table sheets lacks user_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignLibrary library(c.make);
    const fs::path db = library.dir.path() / "mirabend.db";
    // SQLite creates a missing database when it opens one for writing. Remembering whether the
    // file was there lets the test notice an empty database left behind by a mere listing.
    const bool existed = fs::exists(db);
    const std::string bytes = existed ? ReadFile(db) : "";
    Finished run = RunProgram({MIRABEND_ADMIN_BINARY, "--data", library.dir.path().string(), "users"},
                              library.dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The command's own message alone, not the store log's coloured lines.
    EXPECT_EQ(run.err.rfind("mirabend-admin: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    EXPECT_EQ(fs::exists(db), existed);
    if (existed) {
      EXPECT_EQ(ReadFile(db), bytes);
    }
  }
}

TEST_F(Admin, PurgeKeepsAFileThatALiveSheetNamesInAnotherSpelling) {
  // Both sheets are uploaded by the server, then the removed one's row is pointed at the live
  // one's file. Purging by the removed row alone would delete content that the server still has to
  // serve.
  const Uploaded live = Upload("Live", "live content");
  const Uploaded gone = Upload("Gone", "gone content");
  ASSERT_EQ(Run({"remove-sheet", gone.uuid}).status, 0);
  // A row written by hand names the live sheet's file as "./uploads/...".
  Sqlite(dir() / "mirabend.db",
         ("UPDATE sheets SET file_path = './" + live.file_path + "' WHERE uuid = '" + gone.uuid + "'").c_str());
  Finished purge = Run({"purge"});
  // The file's being kept is reported with its reason, so whoever runs the purge learns why one
  // file was left.
  EXPECT_NE(purge.err.find("a live sheet names it too"), std::string::npos) << purge.out << purge.err;
  EXPECT_EQ(ReadFile(dir() / live.file_path), "live content");
  auto r = client_.Get("/api/sheets/get/" + live.uuid, {vera_});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "live content");
}

// Purge frees a file's name, and the server gives it to its owner's next
// upload in the same second. A purge that runs while that upload's row
// waits for the write lock must leave the new file alone.
TEST_F(Admin, AnUploadGivenAPurgedSheetsNameKeepsItsFile) {
  // Whether both uploads fall into the same second depends on the machine's speed, so the setup is
  // tried up to five times. The first attempt that gets the shared name does the checks and
  // returns.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Early in a second, so that the steps up to the second upload share it.
    const auto now = std::chrono::system_clock::now();
    // Waits for the next full second and 10 ms more. At 3.40 s, for example, it sleeps until 4.01
    // s, which leaves almost the whole second for the steps that have to share it.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(10));
    const Uploaded first = Upload("First", "first content");
    ASSERT_EQ(Run({"remove-sheet", first.uuid}).status, 0);
    ASSERT_EQ(Run({"purge"}).status, 0);
    ASSERT_FALSE(fs::exists(dir() / first.file_path));
    // IMMEDIATE keeps writers waiting but lets readers through, so the upload gets as far as
    // writing its file and then stops before its row. The optional lets the lock be released in
    // mid-test; std::in_place builds it there, as a HeldLock cannot be copied.
    std::optional<HeldLock> lock(std::in_place, dir() / "mirabend.db", "IMMEDIATE");
    // Written by the upload thread and read only after the join.
    Response second;
    std::thread upload([&] {
      Client client;
      second = client.PostForm("/api/sheets/upload",
                               {{"title", "Second", std::nullopt}, {"file", "second content", "s.pdf"}}, {vera_});
    });
    // The upload names its complete file, then waits to insert its row.
    for (int i = 0; i < 200 && !fs::exists(dir() / first.file_path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(dir() / first.file_path)) {  // a second began meanwhile
      // The lock has to go before the join. The upload is waiting for it to insert its row, and
      // joining first would leave this thread waiting until that request gives up.
      lock.reset();
      upload.join();
      continue;
    }
    Finished purge;
    std::thread again([&] { purge = Run({"purge"}); });
    // Nothing outside shows when the purge has reached the lock, so half a second is allowed for
    // it. Both the upload and the purge are then waiting when the lock is released, and either may
    // go first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lock.reset();
    upload.join();
    again.join();
    ASSERT_EQ(second.status, 201) << second.body;
    // Confirms that the name was really given out again. Otherwise the checks below would pass
    // without touching the case in question.
    EXPECT_EQ(JsonMember(second.body, "file_path"), first.file_path);
    EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
    auto r = client_.Get("/api/sheets/get/" + JsonMember(second.body, "uuid"), {vera_});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "second content");
    Finished check = Run({"check", "--hashes"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find(": 0 findings"), std::string::npos) << check.out;
    // The first sheet's old path now leads to the second one's content. A restore must be refused,
    // or two live sheets would share one file.
    Finished restore = Run({"restore-sheet", first.uuid});
    EXPECT_EQ(restore.status, 1);
    EXPECT_NE(restore.err.find("sheet " + first.uuid + " (First) was purged on "), std::string::npos) << restore.err;
    EXPECT_EQ(client_.Get("/api/sheets/get/" + JsonMember(second.body, "uuid"), {vera_}).body, "second content");
    return;
  }
  // A test that never met its condition fails instead of passing without having checked anything.
  FAIL() << "in five tries no upload was given the name of a purged sheet's file";
}

// Rows of removed sheets as an earlier purge left them (the file deleted,
// the row kept) or whose file was replaced under their name: purge leaves
// no row that names a name the server may give out, and deletes only a
// file that is still the one its sheet was removed with.
TEST_F(Admin, PurgeLeavesNoRowNamingAFreeNameAndDeletesOnlyTheRemovedFile) {
  // Three removed sheets in three states: Kept still has its file, Gone has lost it, and Replaced
  // has a different one under its name.
  const Uploaded kept = Upload("Kept", "kept content");
  const Uploaded gone = Upload("Gone", "gone content");
  const Uploaded replaced = Upload("Replaced", "replaced content");
  ASSERT_EQ(Run({"remove-sheet", kept.uuid, gone.uuid, replaced.uuid}).status, 0);
  fs::remove(dir() / gone.file_path);
  WriteFile(dir() / replaced.file_path, "another file under the name");
  // The new text is 27 bytes long while "replaced content" was 16, so the size alone shows that
  // this is not the sheet's file. Restoring would put foreign content under the old title.
  Finished refused = Run({"restore-sheet", replaced.uuid});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is not the one it was removed with (27 bytes, the row says 16); nothing changed"),
            std::string::npos)
      << refused.err;

  // Removed moments ago, yet a row without its file goes at once.
  Finished young = Run({"--json", "purge", "--older-than", "30"});
  EXPECT_EQ(young.status, 0) << young.err;
  // The 30 days protect Kept and Replaced, removed moments ago, so the output is a single object.
  // It reports 0 bytes and no deletion, as there was no file left to delete.
  EXPECT_EQ(young.out, R"({"change":"purged sheet","uuid":")" + gone.uuid + R"(","title":"Gone","file_path":")" +
                           gone.file_path + R"(","file_size":0,"file_deleted":false})" "\n");
  EXPECT_NE(young.err.find("purged removed sheet " + gone.uuid + " (Gone) by admin; its file " + gone.file_path +
                           " was gone already"),
            std::string::npos)
      << young.err;

  Finished all = Run({"purge"});
  EXPECT_EQ(all.status, 0) << all.err;
  // Two rows are left for this run, Kept and Replaced, but only one file is deleted: "kept
  // content" with its 12 bytes. The replaced file stays, though its row is marked as purged too.
  EXPECT_NE(all.out.find("purged 2 sheets, deleted 1 file, 12 B"), std::string::npos) << all.out;
  EXPECT_FALSE(fs::exists(dir() / kept.file_path));
  EXPECT_EQ(ReadFile(dir() / replaced.file_path), "another file under the name");
  Finished stats = Run({"--json", "stats"});
  // Gone was purged by the run before and the other two by this one, which makes 3.
  EXPECT_NE(stats.out.find(R"("sheets":0,"removed_sheets":0,"purged_sheets":3,)"), std::string::npos) << stats.out;
  // The replaced file is now named by no row: check reports it once it has
  // settled, and --repair moves it aside.
  fs::last_write_time(dir() / replaced.file_path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  Finished check = Run({"--json", "check", "--repair"});
  // A finding that --repair has dealt with still gives status 1, so a scheduled check makes the
  // move known.
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find(R"({"finding":"unnamed file","sheet":"","file_path":")" + replaced.file_path +
                           R"(","detail":"no row names it; moved to uploads/lost+found/)"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find(R"(","moved_to":"uploads/lost+found/)"), std::string::npos) << check.out;
}

// Starts argv with standard error into `err`; returns its pid.
pid_t Start(const std::vector<std::string>& argv, const fs::path& err) {
  // Built before the fork, so that the child has only its descriptors to arrange before it becomes
  // the program. The caller has to collect the returned pid with waitpid.
  ChildArgs child(argv);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The log goes to a file and not to a pipe, so the test can read it at any time while the
    // program runs, and what was written remains there after a signal ends it.
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(e, 2);
    child.Exec();
  }
  return pid;
}

// Whether process `pid` holds SIGINT back at the moment.
bool HoldsSigint(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigBlk:");
  if (at == std::string::npos) return false;
  // The kernel shows the blocked signals as a hexadecimal mask in which signal n is bit n - 1; 7
  // is the length of "SigBlk:". A mask of 4002 has bits 1 and 14 set: shifted right by 1 for
  // SIGINT, which is 2, its lowest bit is 1, so SIGINT is held back.
  return (std::stoull(status.substr(at + 7, status.find('\n', at) - at - 7), nullptr, 16) >> (SIGINT - 1)) & 1;
}

TEST_F(Admin, ASignalEndsPurgeBetweenSheetsEachOneDoneAndLogged) {
  std::vector<Uploaded> sheets;
  std::vector<std::string> remove = {"remove-sheet"};
  // Enough sheets that a purge is still at work when the signal arrives. They are removed by one
  // command with 300 operands.
  for (int i = 0; i < 300; ++i) {
    sheets.push_back(Upload("S" + std::to_string(i), "content " + std::to_string(i)));
    remove.push_back(sheets.back().uuid);
  }
  ASSERT_EQ(Run(remove).status, 0);
  TempDir capture;
  const fs::path first = capture.path() / "first", second = capture.path() / "second";
  // Each sheet purged is deleted and logged, and so is its row; none else.
  auto consistent = [&](std::size_t& gone) {
    // For each sheet three things have to agree: its file is gone, a log line names it, and its
    // row has a purge time. The logs of both runs are joined, since the second check also covers
    // the sheet purged in the first run. The count goes out through `gone`, to which it is added,
    // because a lambda that uses ASSERT must return void.
    const std::string log = ReadFile(first) + (fs::exists(second) ? ReadFile(second) : "");
    const std::string listed = Run({"--json", "sheets", "--removed"}).out;
    for (const Uploaded& s : sheets) {
      SCOPED_TRACE(s.uuid);
      const bool deleted = !fs::exists(dir() / s.file_path);
      gone += deleted;
      EXPECT_EQ(log.find("of removed sheet " + s.uuid) != std::string::npos, deleted);
      const auto line = listed.find(R"({"uuid":")" + s.uuid);
      ASSERT_NE(line, std::string::npos);
      // Cut at the end of the line, so that a purge time in the next sheet's object is not taken
      // for this one's.
      const std::string row = listed.substr(line, listed.find('\n', line) - line);
      EXPECT_EQ(row.find(R"("purged_at":")") != std::string::npos, deleted) << row;
    }
  };
  {
    // A signal that comes while a sheet's step waits for the write lock
    // takes effect once that sheet is done.
    std::optional<HeldLock> lock(std::in_place, dir() / "mirabend.db", "IMMEDIATE");
    const pid_t pid = Start({MIRABEND_ADMIN_BINARY, "--data", dir().string(), "purge"}, first);
    // Waits up to 2 s, well within the 5 s for which the command itself waits for the lock. The
    // signal must not be sent before the step has begun, or it would end the command with nothing
    // purged.
    for (int i = 0; i < 400 && !HoldsSigint(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(HoldsSigint(pid)) << "a sheet's step holds the signals back";
    ::kill(pid, SIGINT);
    // Gives a command that did not hold the signal back time to die while the lock is still held.
    // That would show below as 0 sheets gone instead of 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock.reset();
    int st = 0;
    ::waitpid(pid, &st, 0);
    // The command ends by the signal itself and not with an exit status of its own, so the shell
    // or script that started it can tell that it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st;
    std::size_t gone = 0;
    consistent(gone);
    EXPECT_EQ(gone, 1u);
  }
  {
    // A signal at any moment: every sheet deleted is a sheet logged.
    const pid_t pid = Start({MIRABEND_ADMIN_BINARY, "--data", dir().string(), "purge"}, second);
    auto logged = [&] {
      const std::string text = ReadFile(second);
      std::size_t n = 0;
      for (auto at = text.find("purged file "); at != std::string::npos; at = text.find("purged file ", at + 1)) ++n;
      return n;
    };
    // Polls every half millisecond for about 10 s at most, until 20 sheets are logged, so that the
    // signal lands in the middle of the work and not before it.
    for (int i = 0; i < 20000 && logged() < 20; ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
    ::kill(pid, SIGINT);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::size_t gone = 0;
    consistent(gone);
    // Ended by the signal, unless the purge was done before it came.
    EXPECT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) || (WIFEXITED(st) && gone == sheets.size())) << st;
    // `gone` counts the sheets of both runs, so the one from the first run is included.
    EXPECT_GE(gone, 20u);
  }
}

TEST_F(Admin, PurgeDeletesNothingThatALinkInUploadsLeadsTo) {
  const Uploaded gone = Upload("Gone", "gone content");
  ASSERT_EQ(Run({"remove-sheet", gone.uuid}).status, 0);
  // uploads/deep leads to outside/deep, so "uploads/deep/../victim.pdf"
  // is outside/victim.pdf to the kernel, though it reads as a file of uploads/.
  fs::create_directories(dir() / "outside" / "deep");
  WriteFile(dir() / "outside" / "victim.pdf", "not the library's");
  fs::create_directory_symlink(dir() / "outside" / "deep", dir() / "uploads" / "deep");
  Sqlite(dir() / "mirabend.db",
         ("UPDATE sheets SET file_path = 'uploads/deep/../victim.pdf' WHERE uuid = '" + gone.uuid + "'").c_str());
  Finished purge = Run({"purge"});
  // Reducing the path as text would give uploads/victim.pdf, inside the library. The kernel
  // follows the link first and applies the ".." to its target, so the place has to be judged as
  // the kernel resolves it. A row like this does not make the purge fail.
  EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
  EXPECT_EQ(ReadFile(dir() / "outside" / "victim.pdf"), "not the library's");
}

// The exit status of a child that could not make its mount namespace.
constexpr int kNoNamespace = 5;

// Gives the calling process mounts of its own: as root directly, as anyone
// else inside a user namespace where the caller is root (scripts/test also
// runs as an ordinary user). Only a process with a single thread can enter
// a user namespace, as a child just forked is.
bool OwnMounts() {
  if (::geteuid() == 0) return ::unshare(CLONE_NEWNS) == 0;
  // Both ids are read before unshare, as afterwards they read as unmapped. For user 1000 the map
  // is "0 1000 1": id 0 inside stands for 1000 outside, for a range of one id.
  const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  auto put = [](const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel takes an id map in a single write, so a short write counts as failure and is not
    // continued.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  };
  // The order is required: without privileges a process may write gid_map only after setgroups has
  // been denied. The && stops at the first write that fails.
  return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", uid_map) &&
         put("/proc/self/gid_map", gid_map);
}

TEST_F(Admin, ChangesGoToSyslogOnAMachineRunBySystemd) {
  // Debian's /dev/log points into /run, so a /run of the test's own shows
  // the command a machine run by systemd with a journal socket it can read.
  std::error_code ec;
  // The socket made below is reached only through this link. Where /dev/log is something else the
  // messages would go elsewhere, so the test is skipped.
  if (fs::read_symlink("/dev/log", ec) != "/run/systemd/journal/dev-log") {
    GTEST_SKIP() << "/dev/log is not systemd's link to /run/systemd/journal/dev-log";
  }
  const Uploaded aria = Upload("Aria", "aria content");
  TempDir capture;
  const fs::path report = capture.path() / "report";
  // The new mounts exist in the child alone; the test process and the server keep the machine's
  // own /run. The child cannot hand its results back through gtest, so it leaves them in the
  // report file or in its exit status.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!OwnMounts()) ::_exit(kNoNamespace);
    // Mounts are made private first. Otherwise the empty file system over /run could spread back
    // to the namespace that the child came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) {
      ::_exit(3);
    }
    // The directory /run/systemd/system is the customary sign that systemd runs the machine; the
    // other one is where the link /dev/log leads.
    fs::create_directories("/run/systemd/system", ec);
    fs::create_directories("/run/systemd/journal", ec);
    // The socket is bound before the command starts, so its messages queue up there until they are
    // read afterwards.
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/run/systemd/journal/dev-log");
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    Finished run = Run({"remove-sheet", aria.uuid, "--reason", "sent to syslog"});
    std::string got = std::to_string(run.status) + "\n";
    char buf[4096];
    // The command has ended by now and whatever it sent is already queued. MSG_DONTWAIT makes recv
    // fail once the queue is empty, which ends the loop instead of blocking.
    for (ssize_t n; (n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, n).append("\n");
    WriteFile(report, got);
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Containers and some systems forbid new namespaces. That has a status of its own, so it leads
  // to a skip, while trouble with the mounts or the socket (3 and 4) fails the test.
  if (WIFEXITED(st) && WEXITSTATUS(st) == kNoNamespace) GTEST_SKIP() << "no mount namespace can be made here";
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  const std::string got = ReadFile(report);
  // The first line is the command's exit status. The number expected in front of the message is
  // the facility user (1) times 8 plus the severity notice (5), which makes 13.
  EXPECT_EQ(got.rfind("0\n", 0), 0u) << got;
  // user.notice, the command's name and pid, and the line it logged.
  EXPECT_TRUE(std::regex_search(got, std::regex("<13>.* mirabend-admin\\[[0-9]+\\]: removed sheet " + aria.uuid +
                                                 " \\(Aria\\) by admin, reason sent to syslog")))
      << got;
  EXPECT_FALSE(Listed(aria.uuid));
}

TEST_F(Admin, RefusesAUserWhoCannotWriteAndNamesTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the command as another user";
  // The temporary directories are private; the other user needs a way in.
  for (fs::path p = dir(); p != fs::temp_directory_path(); p = p.parent_path()) {
    // Goes up from the library to the temporary directory and opens each level. One closed
    // directory on the way would stop the other user before the command could judge the library
    // itself.
    fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  }
  const fs::path db = dir() / "mirabend.db";
  const uid_t nobody = 65534;
  // `message` must appear and `not_said` must not. An owner who merely lacks a permission, for
  // instance, should not be told to switch to another user with runuser.
  struct Case {
    std::string name;
    uid_t db_owner;
    uid_t dir_owner;
    fs::perms db_mode;
    std::string message;
    std::string not_said;
  };
  // First another user's library, then a file its owner has made read-only, then a writable file
  // in a directory the user cannot write to. The last one matters because SQLite creates its
  // journal beside the database, so write access to the file alone is not enough.
  const std::vector<Case> cases = {
      {"another user's library", 0, 0, fs::perms(0644),
       "; run it as root, the owner of " + db.string() + ", for example as root:\n    runuser -u root -- "
       "mirabend-admin --data " +
           dir().string() + " remove-user ...",
       "-u nobody"},
      {"its own file in mode 0444", nobody, nobody, fs::perms(0444),
       "cannot write " + db.string() + " (owner nobody, mode 0444) as nobody, the owner of mirabend.db: the file",
       "runuser"},
      {"its own file in another's directory", nobody, 0, fs::perms(0644),
       "cannot write " + dir().string() + " (owner root, mode 0755) as nobody, the owner of mirabend.db: the "
       "directory",
       "runuser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(db.c_str(), c.db_owner, c.db_owner), 0);
    ASSERT_EQ(::chown(dir().c_str(), c.dir_owner, c.dir_owner), 0);
    // Owners and modes are set anew for each case, so none depends on the one before, and the
    // messages can name 0755 and 0444 exactly.
    fs::permissions(dir(), fs::perms(0755));
    fs::permissions(db, c.db_mode);
    const std::string before = Snapshot(dir());
    // setpriv changes the user, the group and the extra groups before it starts the command. The
    // 65534 here must stay equal to `nobody` above, which owns the files in two of the cases.
    Finished run = RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", MIRABEND_ADMIN_BINARY,
                               "--data", dir().string(), "remove-user", "otto"},
                              fs::temp_directory_path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(c.not_said), std::string::npos) << run.err;
    EXPECT_EQ(Snapshot(dir()), before);
  }
  // The library goes back to root before the server is asked again; otto's login then shows that
  // none of the refused removals took effect.
  ASSERT_EQ(::chown(db.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir().c_str(), 0, 0), 0);
  fs::permissions(db, fs::perms(0644));
  EXPECT_EQ(LoginAnswer("otto", "secret2").status, 200);
}

// Reads what `master` shows until `text` appears, for up to 5 s.
bool Shows(int master, std::string& shown, const std::string& text) {
  // Up to 500 turns of at most 10 ms each. `shown` is kept by the caller and added to, so text
  // that arrived together with an earlier prompt is found at once in a later call, before anything
  // is read.
  for (int i = 0; i < 500 && shown.find(text) == std::string::npos; ++i) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 10) == 1) {
      char buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
    }
  }
  return shown.find(text) != std::string::npos;
}

// The password prompt on a terminal of the test's own: echo is off while
// it waits, and on again however the command ends.
TEST_F(Admin, ThePasswordPromptGivesTheTerminalItsEchoBackOnEveryEnd) {
  struct Case {
    std::string name;
    bool at_second;                       // the first password typed, at the second prompt
    std::function<void(pid_t, int)> end;  // given the command's pid and the terminal's master side
    int status;                           // exit status, or -signal
  };
  // Makes an action that types `keys` at the master side. The inner lambda copies the string,
  // because it runs long after the argument is gone.
  auto type = [](const std::string& keys) {
    return [keys](pid_t, int master) { ASSERT_EQ(::write(master, keys.data(), keys.size()), ssize_t(keys.size())); };
  };
  // The bytes 3 and 4 are what the keys Ctrl-C and Ctrl-D send; the terminal turns the first into
  // SIGINT and the second into an end of input. The last case types a second password that differs
  // from "first one". A signal is expected as its negative number, so -SIGINT is -2.
  const std::vector<Case> cases = {
      {"Ctrl-C", false, type("\x03"), -SIGINT},
      {"Ctrl-C at the second prompt", true, type("\x03"), -SIGINT},
      {"a kill", false, [](pid_t pid, int) { ::kill(pid, SIGTERM); }, -SIGTERM},
      {"a hang-up", true, [](pid_t pid, int) { ::kill(pid, SIGHUP); }, -SIGHUP},
      {"Ctrl-D", false, type("\x04"), 1},
      {"two different passwords", true, type("second one\n"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    // The test keeps its own slave side open during the whole case. It reads the terminal's
    // settings through it, also after the command has ended, when no other process may have the
    // terminal open.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string data = dir().string();
    const pid_t pid = ::fork();
    // A new session has no controlling terminal; TIOCSCTTY makes the slave side that terminal.
    // Only then can the command open /dev/tty, and only then does a typed Ctrl-C reach it as a
    // signal.
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::close(master);
      ::execl(MIRABEND_ADMIN_BINARY, MIRABEND_ADMIN_BINARY, "--data", data.c_str(), "set-password", "vera", nullptr);
      ::_exit(127);
    }
    std::string shown;
    // The prompt has to be there before anything is typed or sent. Earlier the command might not
    // have turned echo off yet, and the case would say nothing about turning it on again.
    EXPECT_TRUE(Shows(master, shown, "New password for vera: ")) << shown;
    if (c.at_second) {
      ASSERT_EQ(::write(master, "first one\n", 10), 10);
      EXPECT_TRUE(Shows(master, shown, "The same again: ")) << shown;
    }
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_lflag & ECHO, 0u) << "the prompt turns echo off";
    c.end(pid, master);
    // A command still waiting after 5 s (a line lost to a flush) fails the
    // case instead of hanging the test.
    int st = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; ++i) {
      // Asks without waiting, 500 times with 10 ms between. The result stays 0 as long as the
      // command runs.
      done = ::waitpid(pid, &st, WNOHANG);
      if (done == 0) ::usleep(10'000);
    }
    if (done == 0) {
      ADD_FAILURE() << "the command still runs 5 s after its end";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    // Puts both kinds of end into one number: the exit status as it is, a signal negated.
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st), c.status);
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_NE(t.c_lflag & ECHO, 0u) << "echo is on again";
    ::close(master);
    ::close(slave);
  }
  // None of the six ends may set a password, so the first one still works.
  EXPECT_EQ(LoginAnswer("vera", "secret1").status, 200);
}

TEST_F(Admin, ALockHeldPastTheBusyTimeoutIsReportedAsBusy) {
  const Uploaded aria = Upload("Aria", "aria content");
  const Uploaded bolero = Upload("Bolero", "bolero content");
  // Bolero is removed beforehand so that restore-sheet and purge have something to change. Without
  // work to do they might never come to need the write lock.
  ASSERT_EQ(Run({"remove-sheet", bolero.uuid}).status, 0);
  struct Case {
    std::string lock;  // readers still read beside IMMEDIATE, not beside EXCLUSIVE
    std::vector<std::string> args;
  };
  // Under EXCLUSIVE even the listings have to report that the library is busy. Under IMMEDIATE the
  // commands can still read and so get further, up to the point where they need to write; the
  // message must be the same there.
  const std::vector<Case> cases = {
      {"EXCLUSIVE", {"users"}},
      {"EXCLUSIVE", {"sheets"}},
      {"EXCLUSIVE", {"remove-sheet", aria.uuid}},
      {"IMMEDIATE", {"remove-sheet", aria.uuid}},
      {"IMMEDIATE", {"restore-sheet", bolero.uuid}},
      {"IMMEDIATE", {"purge"}},
      {"IMMEDIATE", {"set-password", "vera", "--stdin"}},
      {"IMMEDIATE", {"remove-user", "otto"}},
      {"IMMEDIATE", {"rename-user", "otto", "otto2"}},
      {"IMMEDIATE", {"edit-sheet", aria.uuid, "--title", "Arioso"}},
  };
  const std::string before = Snapshot(dir());
  for (std::string kind : {"EXCLUSIVE", "IMMEDIATE"}) {
    // Each waits out the busy timeout (5 s); they wait side by side.
    HeldLock lock(dir() / "mirabend.db", kind);
    std::vector<std::thread> runs;
    for (const Case& c : cases) {
      if (c.lock != kind) continue;
      // The references stay valid because the threads are joined within this round, while `cases`
      // and the lock still exist.
      runs.emplace_back([&] {
        Finished run = Run(c.args, "new password\n");
        EXPECT_EQ(run.status, 1) << c.args[0];
        // Standard error is compared whole, so a log line claiming a change would fail the test as
        // much as a different message.
        EXPECT_EQ(run.err, "mirabend-admin: the library is busy (database is locked); nothing changed\n")
            << c.lock << " " << c.args[0];
        EXPECT_EQ(run.out, "") << c.args[0];
      });
    }
    // Joined before the lock's destructor runs at the end of the round. Released earlier, the lock
    // would let the waiting commands go through and change the library.
    for (auto& r : runs) r.join();
  }
  EXPECT_EQ(Snapshot(dir()), before);
  EXPECT_TRUE(Listed(aria.uuid));
}

}  // namespace
}  // namespace blackbox
