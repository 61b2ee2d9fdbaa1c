// mirabend-admin's everyday tasks (accounts brought back, renamed and given
// new addresses, sheets edited and given away, PDF files imported, the
// library exported) on libraries made by the running server, each checked
// through the server's own answers: login, listing and download.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <regex>

#include "blackbox/process.hpp"
#include "blackbox/server.hpp"

namespace blackbox {
namespace {

namespace fs = std::filesystem;

// A sheet as the listing shows it.
struct Listed {
  std::string uuid, title, composer, description, file_path, file_size, file_hash, owner, created_at, updated_at;
};

// Each test gets a fresh server and library with two accounts, vera and otto. The admin command
// works on the same folder while the server runs, so a change made by Run can be read back at once
// through client_.
class AdminTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.StartAndWait()) << server_.Stderr();
    // The order of registration matters: vera becomes id 1 and otto id 2, and the expected
    // messages, stored file names and manifest entries in the tests spell these ids out.
    for (const char* name : {"vera", "otto"}) ASSERT_EQ(Register(name, std::string(name) + "@example.com").status, 201);
    // This one token serves the whole test. Listing and Download go on using it after vera has
    // been renamed, and even while her account is removed.
    vera_ = Token("vera", "secret-vera");
  }

  Response Register(const std::string& name, const std::string& email) {
    // The JSON is put together without escaping, so names and addresses must hold no quote or
    // backslash. The password always follows from the name: "otto" gets "secret-otto".
    return client_.Post("/auth/register", R"({"username":")" + name + R"(","email":")" + email +
                                              R"(","password":"secret-)" + name + R"("})");
  }
  long Login(const std::string& name, const std::string& password) {
    // Only the status is returned, so a caller can expect 401 as well as 200. Token is for logins
    // that must succeed.
    return client_.Post("/auth/login", R"({"username":")" + name + R"(","password":")" + password + R"("})").status;
  }
  std::string Token(const std::string& name, const std::string& password) {
    auto r = client_.Post("/auth/login", R"({"username":")" + name + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return "Authorization: Bearer " + JsonMember(r.body, "token");
  }

  // Uploads as vera; the new sheet's uuid.
  std::string Upload(const std::string& title, const std::string& composer, const std::string& content) {
    // The third member of a part is the file name, and nullopt makes it a plain form field. Titles
    // and composers travel as form text and need no JSON escaping, so the export test can upload
    // quotes and stray bytes.
    auto r = client_.PostForm(
        "/api/sheets/upload",
        {{"title", title, std::nullopt}, {"composer", composer, std::nullopt}, {"file", content, "s.pdf"}}, {vera_});
    EXPECT_EQ(r.status, 201) << r.body;
    return JsonMember(r.body, "uuid");
  }

  // The listing's sheets, as the server answers it.
  std::vector<Listed> Listing() {
    auto r = client_.Get("/api/sheets/list", {vera_});
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<Listed> out;
    for (std::size_t at = r.body.find("{\"uuid\":"); at != std::string::npos;
         at = r.body.find("{\"uuid\":", at + 1)) {
      // A sheet's text runs from its own {"uuid": to the next one. For the last sheet the second
      // find gives npos, and substr cuts the oversized length down to the end of the body.
      const std::string one = r.body.substr(at, r.body.find("{\"uuid\":", at + 1) - at);
      const std::string user = one.substr(one.find("\"user\":"));
      // The sheet's dates are read behind the closing brace of the user object, so that dates
      // belonging to the owner are not taken for the sheet's. For the same reason the owner's name
      // is looked up only from "user": on.
      const std::string after_user = one.substr(one.find("}", one.find("\"user\":")));
      out.push_back({JsonMember(one, "uuid"), JsonMember(one, "title"), JsonMember(one, "composer"),
                     JsonMember(one, "description"), JsonMember(one, "file_path"), JsonMember(one, "file_size"),
                     JsonMember(one, "file_hash"), JsonMember(user, "username"),
                     JsonMember(after_user, "created_at"), JsonMember(after_user, "updated_at")});
    }
    return out;
  }
  std::optional<Listed> Find(const std::string& uuid) {
    // The listing is fetched anew on each call, so the answer is the server's present state. A
    // removed sheet gives nullopt; a caller that dereferences the result at once relies on the
    // sheet being live.
    for (const Listed& s : Listing()) {
      if (s.uuid == uuid) return s;
    }
    return std::nullopt;
  }
  Response Download(const std::string& uuid) { return client_.Get("/api/sheets/get/" + uuid, {vera_}); }

  // The command, started in `cwd` (the library's parent by default).
  Finished Run(std::vector<std::string> args, const fs::path& cwd = {}) {
    // The global part goes in front of whatever the caller passes, so a leading "--json" from a
    // test lands between the data folder and the command name.
    args.insert(args.begin(), {MIRABEND_ADMIN_BINARY, "--data", dir().string()});
    // Starting beside the library lets tests use short relative names such as "scans" or
    // "archive", and keeps the files they make there out of Snapshot(dir()).
    return RunProgram(args, cwd.empty() ? dir().parent_path() : cwd);
  }

  const fs::path& dir() const { return server_.dir(); }

  Server server_{Env{{"MIRABEND_MODE", "release"}, {"MIRABEND_JWT_SECRET", "tasks-key"}}};
  Client client_;
  std::string vera_;
};

// The line `logged` is on standard error, stamped as the process log stamps.
void ExpectLogged(const Finished& run, const std::string& logged) {
  const auto at = run.err.find(logged);
  // ASSERT leaves only this function, not the calling test; it keeps the lines below from working
  // with npos.
  ASSERT_NE(at, std::string::npos) << run.err;
  // Steps back to the start of the line that holds the text; with no line break before it, that is
  // the start of the output. The rest of the output stays attached, which does no harm as the
  // pattern looks only at the stamp in front.
  const auto start = run.err.rfind('\n', at);
  const std::string line = run.err.substr(start == std::string::npos ? 0 : start + 1);
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << line;
}

// The database's bytes and every file under the library, to show that a
// refused command changed nothing.
std::string Snapshot(const fs::path& dir) {
  std::string out = ReadFile(dir / "mirabend.db");
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // A folder is recorded by its path with no content, so even a new empty folder changes the
    // snapshot.
    files.push_back(e.path().string() + ":" + (e.is_regular_file() ? ReadFile(e.path()) : ""));
  }
  // Directory iteration has no fixed order; without sorting, two snapshots of the same files could
  // differ.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) out += "\n" + f;
  return out;
}

// The steps form one story and cannot be reordered: user 1 is vera only until the first step and
// viola from then on, and bolero passes to otto and back before it is removed. Each step checks
// the command's log line, its JSON where given, and then the server's answers.
TEST_F(AdminTasks, AccountAndSheetChangesShowInTheServersAnswers) {
  const std::string aria = Upload("Aria", "", "aria content");
  const std::string bolero = Upload("Bolero", "Ravel", "bolero content");
  const Listed aria_before = *Find(aria);
  // An empty `logged` or `json` leaves that check out. A `json` that is not empty also makes the
  // step run with --json, so both forms of output are covered across the table.
  struct Step {
    std::vector<std::string> args;
    std::string logged;
    std::string json;  // the object --json writes for the step's (first) change
    std::function<void()> then;
  };
  const std::vector<Step> steps = {
      {{"rename-user", "vera", "viola"},
       "renamed user vera (id 1) to viola by admin",
       R"({"change":"renamed user","id":1,"username":"viola","previous_username":"vera"})",
       [&] {
         EXPECT_EQ(Login("viola", "secret-vera"), 200);
         // The old name must stop working at once; the password is unchanged, so only the name
         // decides between the two logins.
         EXPECT_EQ(Login("vera", "secret-vera"), 401);
         EXPECT_EQ(Find(aria)->owner, "viola");
       }},
      {{"set-email", "viola", "viola@example.org"},
       "set the e-mail address of user viola (id 1) by admin",
       R"({"change":"set e-mail","id":1,"username":"viola","email":"viola@example.org"})",
       [&] {
         // The address is taken now; the old one is free, and so is the old name.
         EXPECT_EQ(Register("vera2", "viola@example.org").status, 409);
         EXPECT_EQ(Register("vera", "vera@example.com").status, 201);
       }},
      {{"edit-sheet", aria, "--title", "Aria da capo", "--composer", "Bach"},
       "edited sheet " + aria + R"( (Aria) by admin: title "Aria" to "Aria da capo", composer "" to "Bach")",
       R"({"change":"edited sheet","uuid":")" + aria + R"(","title":"Aria da capo","composer":"Bach"})",
       [&] {
         const Listed now = *Find(aria);
         EXPECT_EQ(now.title, "Aria da capo");
         EXPECT_EQ(now.composer, "Bach");
         EXPECT_EQ(now.description, "") << "what was not named stays";
         // Of the two dates only updated_at may move. The copy taken before the first step gives
         // the values to compare with.
         EXPECT_EQ(now.created_at, aria_before.created_at);
         EXPECT_NE(now.updated_at, aria_before.updated_at);
         EXPECT_EQ(Download(aria).body, "aria content");
       }},
      {{"edit-sheet", aria, "--description", "second verse", "--composer", ""},
       "edited sheet " + aria + R"( (Aria da capo) by admin: composer "Bach" to "", description "" to "second verse")",
       "",
       [&] {
         // An empty composer is a real value that clears the field, unlike an empty title, which
         // the refusals test expects to be turned down.
         EXPECT_EQ(Find(aria)->composer, "");
         EXPECT_EQ(Find(aria)->description, "second verse");
       }},
      {{"give-sheets", "viola", "otto", bolero},
       "gave sheet " + bolero + " (Bolero) of user viola (id 1) to user otto (id 2) by admin",
       R"({"change":"gave sheet","uuid":")" + bolero + R"(","title":"Bolero","from_user_id":1,"to_user_id":2})",
       [&] {
         EXPECT_EQ(Find(bolero)->owner, "otto");
         // Only the sheet named on the command line changes hands. The next step names none and
         // gives the receiver by id, and bolero, the one sheet otto owns, goes back.
         EXPECT_EQ(Find(aria)->owner, "viola");
         EXPECT_EQ(Download(bolero).body, "bolero content");
       }},
      {{"give-sheets", "otto", "1"},
       "gave sheet " + bolero + " (Bolero) of user otto (id 2) to user viola (id 1) by admin",
       "",
       [&] { EXPECT_EQ(Find(bolero)->owner, "viola"); }},
      {{"remove-user", "otto"}, "removed user otto (id 2) by admin", "",
       [&] { EXPECT_EQ(Login("otto", "secret-otto"), 401); }},
      {{"restore-user", "otto"},
       "restored user otto (id 2) by admin",
       R"({"change":"restored user","id":2,"username":"otto"})",
       [&] { EXPECT_EQ(Login("otto", "secret-otto"), 200) << "with its old password"; }},
      {{"remove-user", "otto"}, "", "", [] {}},
      {{"rename-user", "otto", "otto-left"},
       "renamed user otto (id 2) to otto-left by admin",
       "",
       [&] {
         // A removed account renamed frees its name for a newcomer.
         EXPECT_EQ(Register("otto", "new-otto@example.com").status, 201);
         // Register gives the newcomer the password "secret-otto" as well, so this login proves
         // the new account works; the old one is still removed, now under the name otto-left.
         EXPECT_EQ(Login("otto", "secret-otto"), 200);
       }},
      {{"remove-sheet", bolero}, "", "", [] {}},
      {{"remove-user", "viola", "--with-sheets"},
       "removed user viola (id 1) by admin",
       "",
       [&] {
         EXPECT_EQ(Login("viola", "secret-vera"), 401);
         // The sheet goes with its owner. Bolero was removed by a step of its own just before,
         // which sets up the difference the restoring step checks.
         EXPECT_FALSE(Find(aria));
       }},
      {{"restore-user", "viola", "--with-sheets"},
       "restored sheet " + aria + " (Aria da capo) by admin, removed with its owner viola",
       R"({"change":"restored user","id":1,"username":"viola"})",
       [&] {
         EXPECT_EQ(Login("viola", "secret-vera"), 200);
         ASSERT_TRUE(Find(aria));
         EXPECT_EQ(Download(aria).body, "aria content");
         EXPECT_FALSE(Find(bolero)) << "removed before its owner, it stays removed";
       }},
  };
  for (const Step& step : steps) {
    std::vector<std::string> args = step.args;
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    if (!step.json.empty()) args.insert(args.begin(), "--json");
    Finished run = Run(args);
    // A failed step ends the test, because the later ones depend on the names and owners it should
    // have left behind.
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    if (!step.logged.empty()) ExpectLogged(run, step.logged);
    if (!step.json.empty()) {
      // Only the first line is compared: a command may report several changes, as restoring viola
      // with her sheets does, with one object on each line.
      EXPECT_EQ(run.out.substr(0, run.out.find('\n')), step.json);
    }
    step.then();
  }
}

// Runs a table of commands that must leave the library byte for byte as it was. Since none may
// change anything, the cases do not depend on each other and can be added in any order.
TEST_F(AdminTasks, RefusalsSayWhyAndChangeNothing) {
  const std::string aria = Upload("Aria", "", "aria content");
  ASSERT_EQ(Register("gone", "gone@example.com").status, 201);
  // Registered third, "gone" is id 3. Its removed account lets the table show that a removed user
  // still holds its name and address but can neither receive sheets nor be imported for.
  ASSERT_EQ(Run({"remove-user", "gone"}).status, 0);
  const fs::path full = dir().parent_path() / "full";
  fs::create_directory(full);
  WriteFile(full / "keep.txt", "mine");
  // This file plays two parts: something to import, and an export target that exists but is not a
  // folder. Its content is no real PDF; the dry run is expected to accept it all the same.
  WriteFile(dir().parent_path() / "score.pdf", "a score");
  // A well-formed UUID that belongs to no sheet gives status 1, whereas the word "aria" in its
  // place is no UUID at all and gives status 2.
  const std::string unknown = "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  // Status 1 stands for a request that the library's state or a value forbids, 2 for a command
  // line that is wrong in itself, 0 for the dry run. `message` is any part of standard error; an
  // empty one always matches.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"restore-user", "vera"}, 1, "user vera (id 1) is not removed; nothing changed"},
      {{"restore-user", "nobody"}, 1, "no user with the name or id \"nobody\""},
      {{"rename-user", "vera", "otto"}, 1, "the user name \"otto\" is taken by user otto (id 2); nothing changed"},
      {{"rename-user", "vera", "gone"}, 1, "is taken by user gone (id 3), a removed account; nothing changed"},
      {{"rename-user", "vera", "vera"}, 1, "user vera (id 1) has that user name already"},
      {{"rename-user", "vera", ""}, 1, "the user name must not be empty; nothing changed"},
      {{"rename-user", "vera", "caf\xe9"}, 1, "is not valid UTF-8; nothing changed"},
      {{"rename-user", "nobody", "new"}, 1, "no user with the name or id \"nobody\""},
      {{"rename-user", "vera"}, 2, "rename-user: missing operand"},
      {{"set-email", "vera", "vera@localhost"}, 1, "\"vera@localhost\" is not an e-mail address registration takes"},
      {{"set-email", "vera", ""}, 1, "the e-mail address must not be empty"},
      {{"set-email", "vera", "otto@example.com"}, 1, "is taken by user otto (id 2); nothing changed"},
      {{"set-email", "vera", "gone@example.com"}, 1, "is taken by user gone (id 3), a removed account; nothing changed"},
      {{"edit-sheet", aria, "--title", ""}, 1, "the title must not be empty"},
      {{"edit-sheet", unknown, "--title", "x"}, 1, "no live sheet " + unknown + "; nothing changed"},
      {{"edit-sheet", aria}, 2, "edit-sheet: nothing to change"},
      {{"edit-sheet", "aria", "--title", "x"}, 2, "\"aria\" is not a sheet UUID"},
      {{"edit-sheet", aria, "--owner", "otto"}, 2, "edit-sheet: unknown option --owner"},
      {{"give-sheets", "vera", "vera"}, 1, "user vera (id 1) owns them already"},
      {{"give-sheets", "vera", "gone"}, 1, "no live user with the name or id \"gone\""},
      {{"give-sheets", "otto", "vera"}, 1, "user otto (id 2) has no live sheets; nothing changed"},
      {{"give-sheets", "vera", "otto", aria, unknown}, 1, unknown + " is no live sheet of user vera (id 1)"},
      {{"import", "score.pdf"}, 2, "import: --user USER is required"},
      {{"import", "--user", "vera"}, 2, "import: missing operand"},
      {{"import", "--user", "gone", "score.pdf"}, 1, "no live user with the name or id \"gone\""},
      {{"import", "--user", "vera", "no-such.pdf"}, 1, "cannot import no-such.pdf: "},
      {{"import", "--user", "vera", "--dry-run", "score.pdf"}, 0, ""},
      {{"export", "full"}, 1, "full is not empty; export writes only into an empty folder; nothing written"},
      {{"export", "score.pdf"}, 1, "score.pdf is not a folder; nothing written"},
      {{"export", "--user", "nobody", "new-folder"}, 1, "no user with the name or id \"nobody\""},
      {{"export"}, 2, "export: missing operand"},
  };
  // Taken once all preparations are done. No request is sent to the server until the loop is over,
  // so a difference can come only from the commands under test.
  const std::string before = Snapshot(dir());
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Finished run = Run(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // An import that stored nothing still says so; other refusals answer nothing.
    if (c.status != 0 && c.args[0] != "import") {
      EXPECT_EQ(run.out, "");
    }
    // Compared after every case and not once at the end, so that the trace names the command that
    // made the change.
    EXPECT_EQ(Snapshot(dir()), before);
  }
  EXPECT_EQ(ReadFile(full / "keep.txt"), "mine");
  // Exactly one entry means the refused export added neither a manifest nor a sheet next to
  // keep.txt.
  EXPECT_EQ(std::distance(fs::directory_iterator(full), fs::directory_iterator()), 1);
  // The unknown user must be noticed before the target folder is made.
  EXPECT_FALSE(fs::exists(dir().parent_path() / "new-folder"));
  EXPECT_EQ(Login("vera", "secret-vera"), 200);
  EXPECT_EQ(Login("otto", "secret-otto"), 200);
  EXPECT_EQ(Find(aria)->title, "Aria");

  for (std::string command :
       {"restore-user", "rename-user", "set-email", "edit-sheet", "give-sheets", "import", "export"}) {
    SCOPED_TRACE(command);
    Finished help = Run({command, "--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the very start, so this tests a prefix: nothing may
    // come before the usage line.
    EXPECT_EQ(help.out.rfind("Usage: mirabend-admin " + command, 0), 0u) << help.out;
    Finished general = Run({"--help"});
    // The blank after the name makes the entry match the whole command and not merely the
    // beginning of a longer one.
    EXPECT_NE(general.out.find("\n  " + command + " "), std::string::npos) << general.out;
  }
}

// Bytes no text editor wrote: every byte value, and more than one copy's
// stretch of a megabyte.
std::string Content(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // With seed 1 the first bytes are 7 and 138. The product alone would repeat every 256 bytes; the
  // i / 977 term stretches this to 62528, which does not divide a megabyte (1048576). A stretch
  // written twice or at the wrong place therefore shows up in the comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
  return bytes;
}

TEST_F(AdminTasks, ImportStoresEachFileAsAnUploadWould) {
  const std::string uploaded = Upload("Uploaded", "", "uploaded content");
  const fs::path work = dir().parent_path();
  // The set covers a file of more than three megabytes, an extension in capitals in a subfolder,
  // an empty file, and one that is named on the command line itself rather than found in a folder.
  const std::map<std::string, std::string> files = {
      {"scans/Sonata_in_C.pdf", Content(3 * 1024 * 1024 + 5, 1)},
      {"scans/sub/Etude.PDF", Content(1000, 2)},
      {"scans/sub/Empty.pdf", ""},
      {"loose.pdf", Content(10, 3)},
  };
  for (const auto& [name, bytes] : files) {
    fs::create_directories((work / name).parent_path());
    WriteFile(work / name, bytes);
  }
  WriteFile(work / "scans/sub/notes.txt", "not a score");
  // Names the server could give vera's stored files in the next seconds,
  // taken by files of their own: no stored file may replace them.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<fs::path> taken;
  for (auto s = now; s < now + 10; ++s) {
    taken.push_back(dir() / "uploads" / ("1_" + std::to_string(s) + ".pdf"));
    // The upload above may already have been stored under the name for this second; writing here
    // would destroy its content.
    if (!fs::exists(taken.back())) WriteFile(taken.back(), "taken");
  }
  const std::size_t listed = Listing().size();

  Finished dry = Run({"import", "--user", "vera", "--dry-run", "scans", "loose.pdf"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("scans/sub/Etude.PDF"), std::string::npos) << dry.out;
  // Three PDF files under scans and the loose one; notes.txt is not counted.
  EXPECT_NE(dry.out.find("would import 4 files"), std::string::npos) << dry.out;
  EXPECT_EQ(Listing().size(), listed);

  // The missing file stands between two good operands on purpose: the command must report it and
  // end with status 1, yet still import loose.pdf behind it.
  Finished run = Run({"--json", "import", "--user", "vera", "--composer", "Anon", "scans", "missing.pdf", "loose.pdf"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("skipped scans/sub/notes.txt: not a PDF file"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("1 file failed:\n  missing.pdf"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress line without a terminal";
  ExpectLogged(run, "(Sonata in C) for user vera (id 1) from " + (work / "scans/Sonata_in_C.pdf").string());
  // One JSON line for each file stored, none for the skipped or the missing one.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4) << run.out;

  // Leads from the expected title back to the source file. Titles come from the file name without
  // its folder and extension, with underscores turned into blanks: scans/Sonata_in_C.pdf becomes
  // "Sonata in C".
  const std::map<std::string, std::string> titles = {{"Sonata in C", "scans/Sonata_in_C.pdf"},
                                                     {"Etude", "scans/sub/Etude.PDF"},
                                                     {"Empty", "scans/sub/Empty.pdf"},
                                                     {"loose", "loose.pdf"}};
  std::size_t found = 0;
  std::set<std::string> paths;
  for (const Listed& s : Listing()) {
    if (s.uuid == uploaded) {
      EXPECT_EQ(Download(s.uuid).body, "uploaded content");
      continue;
    }
    SCOPED_TRACE(s.title);
    ASSERT_TRUE(titles.contains(s.title));
    const std::string& bytes = files.at(titles.at(s.title));
    ++found;
    EXPECT_EQ(s.composer, "Anon");
    EXPECT_EQ(s.owner, "vera");
    EXPECT_EQ(s.file_size, std::to_string(bytes.size()));
    EXPECT_EQ(s.file_hash, std::to_string(Fnv1a64(bytes)));
    // An imported file carries a second number after the owner's id and the first one, so its name
    // cannot equal any of the names of the form 1_<seconds>.pdf taken above.
    EXPECT_TRUE(std::regex_match(s.file_path, std::regex(R"(uploads/1_[0-9]+_[0-9]+\.pdf)"))) << s.file_path;
    paths.insert(s.file_path);
    // Written as a plain truth test so that a failure does not print megabytes of binary data; the
    // trace already names the sheet.
    EXPECT_TRUE(Download(s.uuid).body == bytes);
    EXPECT_NE(run.out.find(R"({"change":"imported sheet","uuid":")" + s.uuid + R"(","title":")" + s.title), std::string::npos)
        << run.out;
  }
  EXPECT_EQ(found, 4u);
  // The set drops duplicates, so a count of four proves that no two sheets share a stored file.
  EXPECT_EQ(paths.size(), 4u);
  for (const fs::path& p : taken) {
    // The uploaded sheet's own file may be among these names and then holds its upload, not
    // "taken".
    if (p.filename() != fs::path(Find(uploaded)->file_path).filename()) {
      EXPECT_EQ(ReadFile(p), "taken") << p;
    }
  }
  for (const fs::path& p : taken) {
    // The planted files belong to no sheet and go before the library is checked. The upload's file
    // has other content and stays.
    if (ReadFile(p) == "taken") fs::remove(p);
  }
  Finished check = Run({"check", "--hashes"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // On a terminal a line counts the files; script gives the command one.
  std::string command;
  for (const std::string& a : {std::string(MIRABEND_ADMIN_BINARY), std::string("--data"), dir().string(),
                               std::string("import"), std::string("--user"), std::string("otto"),
                               std::string("scans/sub")}) {
    // script hands the command to a shell, so each argument is put in single quotes; the paths
    // must not contain one themselves.
    command += "'" + a + "' ";
  }
  // -e passes on the command's exit status, -c gives the command, -q drops script's own messages,
  // and /dev/null discards the recording. On the terminal both output streams arrive together,
  // hence the search in `out`.
  Finished tty = RunProgram({"script", "-qec", command, "/dev/null"}, work);
  EXPECT_EQ(tty.status, 0) << tty.out << tty.err;
  EXPECT_NE(tty.out.find("1 of 2"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("2 of 2"), std::string::npos) << tty.out;
}

// Ctrl-C during an import ends it between two files: every file stored has
// its row and its line in the audit trail, and nothing lies in uploads/
// without a row.
TEST_F(AdminTasks, AnInterruptedImportLogsEveryFileItStored) {
  const fs::path work = dir().parent_path();
  for (int i = 0; i < 400; ++i) {
    fs::create_directories(work / "scans");
    // The byte pattern depends on the seed modulo 256, so seeds 0 and 256 would give the same
    // bytes; the growing size still makes all 400 files differ.
    WriteFile(work / "scans" / ("Part_" + std::to_string(1000 + i) + ".pdf"), Content(20000 + i, i));
  }
  const fs::path err = work / "import.err";
  // The test needs the process id while the command is running in order to signal it, so it forks
  // here and does not go through Run, which returns a finished command.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    // The operand "scans" is relative to this folder. A child that cannot go on leaves by _exit,
    // so it neither continues the test nor runs the parent's exit handlers.
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    ::execl(MIRABEND_ADMIN_BINARY, MIRABEND_ADMIN_BINARY, "--data", dir().c_str(), "import", "--user", "otto",
            "scans", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Interrupted once some files are in.
  auto logged_lines = [&] {
    const std::string text = ReadFile(err);
    return std::count(text.begin(), text.end(), '\n');
  };
  // Waits for 20 log lines, with at most 2000 pauses of 2 ms, about four seconds. The signal is
  // sent even if the lines never come, so the test cannot hang here.
  for (int i = 0; i < 2000 && logged_lines() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(pid, SIGINT);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Ending by the signal is expected, not an exit with a status. A normal exit means that the
  // import got through before it was interrupted, which says nothing about the rule tested here.
  if (!WIFSIGNALED(st)) GTEST_SKIP() << "the import ended before the signal came";
  EXPECT_EQ(WTERMSIG(st), SIGINT);
  const std::string logged = ReadFile(err);
  std::size_t lines = 0;
  for (auto at = logged.find("imported sheet "); at != std::string::npos; at = logged.find("imported sheet ", at + 1)) {
    ++lines;
  }
  std::size_t rows = 0;
  for (const Listed& s : Listing()) {
    if (s.owner != "otto") continue;
    ++rows;
    // Finds a log line for each row; the equal counts below cover the other direction, a line
    // without a row.
    EXPECT_NE(logged.find("imported sheet " + s.uuid + " (" + s.title + ")"), std::string::npos) << s.title;
  }
  EXPECT_GT(rows, 0u);
  // Fewer rows than files, and more than none, shows that the import was really cut off in the
  // middle.
  EXPECT_LT(rows, 400u);
  EXPECT_EQ(lines, rows) << logged;
  Finished check = Run({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // This test uploads nothing else, so the folder must hold exactly one file per row, with no
  // partly copied one left over.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir() / "uploads"), fs::directory_iterator())), rows);
}

TEST_F(AdminTasks, ExportWritesWhatEachDownloadServesAndAManifest) {
  struct Sheet {
    std::string title, composer, content, file;  // `file` without " (uuid8).pdf"
  };
  // The last column traces the naming. In the first title the slash, the colon and both quotes
  // each become "_", giving "Air_Suite_ _No. 3_". Without a composer the " - " goes too, and a
  // leading dot is replaced. The accented literals are split because the "d" after \xa9 would be
  // read as another hex digit.
  std::vector<Sheet> sheets = {
      {"Air/Suite: \"No. 3\"", "J. S. Bach", Content(2 * 1024 * 1024 + 1, 4), "J. S. Bach - Air_Suite_ _No. 3_"},
      {"Gymnop\xc3\xa9" "die", "", "gymnopedie", "Gymnop\xc3\xa9" "die"},
      {".Intro", "", "intro", "_Intro"},
      {"caf\xe9 <live>|*?", "a\\b", "cafe", "a_b - caf_ _live____"},
      // A stray continuation byte is one "_"; the character before it stays.
      {"Ave\x80 Maria", "", "ave", "Ave_ Maria"},
  };
  // A name of at most 255 bytes, cut between two characters.
  std::string long_title, cut;
  // Each character takes two bytes. The ending " (uuid8).pdf" needs 15, which leaves 240 of the
  // 255 bytes, so 120 of the 300 characters remain.
  for (int i = 0; i < 300; ++i) long_title += "\xc3\xa9";
  for (int i = 0; i < 120; ++i) cut += "\xc3\xa9";
  sheets.push_back({long_title, "", "long", cut});
  std::vector<std::string> uuids;
  // uuids[i] belongs to sheets[i] throughout the test, so the uploads must keep this order.
  for (const Sheet& s : sheets) uuids.push_back(Upload(s.title, s.composer, s.content));
  const std::string gone = Upload("Gone", "", "gone content");
  ASSERT_EQ(Run({"remove-sheet", gone}).status, 0);
  // A twin of the second sheet, written by hand: same composer, title and
  // first 8 characters of the UUID, so its file goes by its whole UUID.
  const std::string twin = uuids[1].substr(0, 9) + "0000-4000-8000-000000000000";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir() / "mirabend.db").c_str(), &db), SQLITE_OK);
  // Copies the whole row and changes only the UUID, so the twin shares the stored file of the
  // second sheet and both downloads serve the same bytes.
  ASSERT_EQ(sqlite3_exec(db,
                         ("INSERT INTO sheets SELECT '" + twin + "', title, composer, description, file_path, "
                          "file_size, file_hash, user_id, created_at, updated_at, deleted_at FROM sheets "
                          "WHERE uuid = '" + uuids[1] + "'").c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  const fs::path out = dir().parent_path() / "archive";

  Finished run = Run({"export", "archive"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Six uploaded sheets and the twin make seven; the removed one does not count.
  ExpectLogged(run, "exported " + std::to_string(sheets.size() + 1) + " sheets to " + out.string() + " by admin");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
  std::set<std::string> want = {"manifest.json", sheets[1].file + " (" + twin + ").pdf"};
  for (std::size_t i = 0; i < sheets.size(); ++i) want.insert(sheets[i].file + " (" + uuids[i].substr(0, 8) + ").pdf");
  // Comparing whole sets catches a missing file as well as an extra one, such as the removed sheet
  // or a leftover temporary file.
  EXPECT_EQ(names, want);
  EXPECT_EQ(ReadFile(out / (sheets[1].file + " (" + twin + ").pdf")), Download(twin).body);
  const std::string manifest = ReadFile(out / "manifest.json");
  EXPECT_EQ(manifest.find(gone), std::string::npos) << "only live sheets";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    SCOPED_TRACE(sheets[i].file);
    // The cleaned name holds no quote or backslash, so it stands in the manifest's JSON unescaped
    // and can be searched for as it is.
    const std::string name = sheets[i].file + " (" + uuids[i].substr(0, 8) + ").pdf";
    const Response download = Download(uuids[i]);
    EXPECT_EQ(download.status, 200);
    EXPECT_TRUE(ReadFile(out / name) == download.body) << "the file differs from its download";
    const Listed listed = *Find(uuids[i]);
    // Each entry: the file's name, then every field of the sheet in the
    // listing's order with its owner's fields.
    const auto at = manifest.find(R"({"file":")" + name + R"(","uuid":")" + uuids[i] + "\"");
    ASSERT_NE(at, std::string::npos) << manifest;
    const std::string entry = manifest.substr(at, manifest.find(R"({"file":)", at + 1) - at);
    // Size and hash are matched without quotes, as JSON numbers, although Listed keeps them as
    // text.
    EXPECT_NE(entry.find(R"(","description":"","file_path":")" + listed.file_path + R"(","file_size":)" +
                         listed.file_size + R"(,"file_hash":)" + listed.file_hash + R"(,"user_id":1,)"
                         R"("user":{"id":1,"username":"vera","email":"vera@example.com","created_at":")"),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find(R"("created_at":")" + listed.created_at + R"(","updated_at":")" + listed.updated_at),
              std::string::npos)
        << entry;
  }

  // One account's sheets; a file that is gone is named, the rest exported.
  const std::string otto = Token("otto", "secret-otto");
  // Posted directly because Upload always acts as vera, and this sheet must belong to otto.
  auto r = client_.PostForm("/api/sheets/upload",
                            {{"title", "Otto's", std::nullopt}, {"file", "otto content", "s.pdf"}}, {otto});
  ASSERT_EQ(r.status, 201);
  // Only the stored file is deleted; the sheet's row stays live, so the export still meets it and
  // has to report it.
  fs::remove(dir() / Find(uuids[0])->file_path);
  Finished mine = Run({"--json", "export", "--user", "vera", out.string() + "-vera"});
  EXPECT_EQ(mine.status, 1);
  EXPECT_NE(mine.err.find("1 sheet not exported:\n  " + uuids[0] + " (Air/Suite: \"No. 3\")"), std::string::npos)
      << mine.err;
  // Each sheet but the one whose file is gone, and the twin.
  EXPECT_EQ(std::count(mine.out.begin(), mine.out.end(), '\n'), std::ssize(sheets)) << mine.out;
  // Six sheet files, the twin's among them, and the manifest.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.string() + "-vera"), fs::directory_iterator()),
            std::ssize(sheets) + 1);
  const std::string partial = ReadFile(out.string() + "-vera/manifest.json");
  // The sheet that could not be copied keeps its manifest entry, with null in place of a file
  // name.
  EXPECT_NE(partial.find(R"({"file":null,"uuid":")" + uuids[0]), std::string::npos) << partial;
  EXPECT_EQ(partial.find("Otto's"), std::string::npos);
}

}  // namespace
}  // namespace blackbox
