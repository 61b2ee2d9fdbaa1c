// The command line: subcommands, their options and help, and entering the
// library before any of them runs.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "admin/admin.hpp"
#include "admin/command.hpp"
#include "database/database.hpp"
#include "log/log.hpp"

namespace admin {
namespace {

using internal::Fail;
using internal::Invocation;

// A relative name: Writable and OpenLibrary resolve it against the working directory, so Run must
// have changed into the library's directory before either uses it.
constexpr std::string_view kDatabaseFile = "mirabend.db";

// Must end in a newline, since PrintHelp cuts the last character. The exit statuses listed at its
// end are kDone, kFailed and kUsage, and have to change together with them.
constexpr std::string_view kGeneralHelp = R"(Usage: mirabend-admin [--data DIR] [--json] COMMAND [ARGUMENTS]

Looks after a Mirabend library, the database mirabend.db and the stored
files in uploads/ of the server's working directory, while the server runs
or not. Run it as the user the server runs as, or as root; from root, as
the server's user:
    runuser -u mirabend -- mirabend-admin --data /var/lib/mirabend users

Commands:
  users                  accounts with the number and bytes of their sheets
  sheets                 sheets with owner, size and stored file
  remove-sheet UUID...   take sheets out of the library (files stay until purge)
  restore-sheet UUID...  bring removed sheets back
  purge                  delete removed sheets for good, rows and files
  set-password USER      give an account a new password
  remove-user USER       close an account
  restore-user USER      open a removed account again
  rename-user USER NEW   give an account another user name
  set-email USER EMAIL   give an account another e-mail address
  edit-sheet UUID        change a sheet's title, composer or description
  give-sheets FROM TO    give an account's sheets to another account
  import PATH...         store PDF files as sheets of one account (--user),
                         as the upload stores them
  export DIR             copy the live sheets' files out, with a manifest
  check                  compare the database with the files in uploads/
  stats                  counts, bytes stored, database size, free space

Options of every command:
  --data DIR   the library's directory (default: the current directory)
  --json       one JSON object a line instead of a table; a change command
               writes one for each item it changed ("change": what it did)
  --help       this text; mirabend-admin COMMAND --help for one command

A change is one short transaction: it waits for the database like any
writer (up to 5 seconds while the server writes), and the server's requests
wait for it the same way. A lock held longer by another program is
reported as "the library is busy (database is locked); nothing changed". Each change is written to standard error in the
server's process-log format, and to syslog on a machine run by systemd.

Exit status: 0 done, 1 a failure explained on standard error, 2 a usage error.
)";

// One row of the command table. Run checks a command line against it completely before it calls
// `run`, so a new command needs only a row here and its function.
struct Subcommand {
  std::string_view name;
  // Called with the working directory already set to the library's and the database open; what it
  // returns becomes the exit status.
  int (*run)(internal::Library&, const Invocation&);
  // Both bounds are inclusive: 0 and 0 refuse every operand, 1 and kMany ask for at least one.
  std::size_t min_operands;
  std::size_t max_operands;
  // Options beyond --data, --json and --help; a trailing "=" takes a value.
  std::vector<std::string_view> options;
  // The first line has to be the whole usage line, because Run prints the text up to the first
  // newline when the number of operands is wrong. The last character has to be a newline, which
  // PrintHelp cuts.
  std::string_view help;
};

// The largest std::size_t, so that the test `operands.size() > max_operands` in Run can never
// hold.
constexpr std::size_t kMany = static_cast<std::size_t>(-1);

// The table is built on the first call and is const from then on, so the reference returned here
// and the pointers from FindSubcommand stay valid while a command runs. An option name must take a
// value in all the commands that have it or in none, because Run's first pass asks TakesValue
// before it knows the command.
const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> subcommands = {
      {"users", internal::Users, 0, 0, {"--removed"},
       R"(Usage: mirabend-admin users [--removed]

Lists the accounts: id, user name, e-mail, when it was made, and the number
and bytes of its live sheets. --removed lists the removed accounts instead,
with when they were removed.
)"},
      {"sheets", internal::Sheets, 0, 0, {"--user=", "--removed"},
       R"(Usage: mirabend-admin sheets [--user NAME|ID] [--removed]

Lists the live sheets: uuid, title, composer, owner, size, when it was
uploaded, and the stored file. --user keeps one account's sheets (by user
name, or by id when no account has that name). --removed lists the removed
sheets instead, with when they were removed, whether their file is still
there, and for those purged, when. With --json each sheet also carries its
owner's user_id.
)"},
      {"remove-sheet", internal::RemoveSheet, 1, kMany, {"--reason="},
       R"(Usage: mirabend-admin remove-sheet UUID... [--reason TEXT]

Marks the sheets as removed: from that moment the listing no longer shows
them and their download answers 404. Their rows stay, and so do their
stored files until purge deletes them; restore-sheet brings them back. All
of them in one transaction: when one UUID names no live sheet, nothing
changes. The reason goes into the log line of each removal.
)"},
      {"restore-sheet", internal::RestoreSheet, 1, kMany, {},
       R"(Usage: mirabend-admin restore-sheet UUID...

Clears the removal mark of the sheets, so that they are listed and served
again. Refuses, changing nothing, when a UUID names no removed sheet, when
the sheet was purged, when its stored file is gone or is not the one it was
removed with, or when a live sheet has taken its UUID meanwhile.
)"},
      {"purge", internal::Purge, 0, 0, {"--older-than=", "--dry-run"},
       R"(Usage: mirabend-admin purge [--older-than DAYS] [--dry-run]

Deletes removed sheets for good, their rows and their stored files: such a
sheet cannot be restored afterwards. Each sheet is one step: its row is
deleted and committed, then its file; what each row held stays in the
table purged_sheets, so that sheets --removed, stats and restore-sheet
still know it. A signal (Ctrl-C) ends the command between two sheets, each
one done and logged. --older-than keeps sheets removed less than DAYS days
ago, except those whose file is gone already. --dry-run lists what would be
purged and changes nothing. A file that a live sheet names too, or that
lies outside uploads/, is never deleted, and its row stays; a file that is
not the one the sheet was removed with (another size, or written after the
removal) stays while the row goes.
)"},
      {"set-password", internal::SetPassword, 1, 1, {"--stdin"},
       R"(Usage: mirabend-admin set-password USER [--stdin]

Gives the account USER (user name, or id) a new password. It is read twice
from the terminal, without echo, or once from standard input with --stdin
(one line). The rules are those of registration: UTF-8 text of at least 6
characters and at most 72 bytes. The password is stored as a bcrypt hash of the server's cost.

Tokens issued before stay valid until they expire (24 hours after login);
to end every session at once, rotate the token key (MIRABEND_JWT_SECRET)
and restart the server.
)"},
      {"remove-user", internal::RemoveUser, 1, 1, {"--with-sheets"},
       R"(Usage: mirabend-admin remove-user USER [--with-sheets]

Marks the account USER (user name, or id) as removed, so that it can no
longer log in. Its user name and e-mail stay taken. Refuses while the
account has live sheets, unless --with-sheets removes them too, in the same
transaction. Tokens issued before stay valid until they expire (24 hours
after login).
)"},
      {"restore-user", internal::RestoreUser, 1, 1, {"--with-sheets"},
       R"(Usage: mirabend-admin restore-user USER [--with-sheets]

Undoes remove-user: the account USER (user name, or id) is live again and
logs in with the password it had. --with-sheets also brings back the sheets
that remove-user --with-sheets removed with it, in the same transaction;
one whose file is gone, or whose UUID a live sheet has taken, stays removed
with a line saying so. Refuses, changing nothing, when the account is not
removed.
)"},
      {"rename-user", internal::RenameUser, 2, 2, {},
       R"(Usage: mirabend-admin rename-user USER NEW

Gives the account USER (user name, or id; removed accounts too) the user
name NEW, by the rules of registration: not empty, valid UTF-8, and held
by no other account, live or removed (names are compared byte for byte, so
Anna and anna are two). The account logs in under NEW from then on; its
tokens stay valid.
)"},
      {"set-email", internal::SetEmail, 2, 2, {},
       R"(Usage: mirabend-admin set-email USER EMAIL

Gives the account USER (user name, or id; removed accounts too) the e-mail
address EMAIL, by the rules of registration: an address of the form
registration takes, and held by no other account, live or removed. The log
line names the account, not the addresses.
)"},
      {"edit-sheet", internal::EditSheet, 1, 1, {"--title=", "--composer=", "--description="},
       R"(Usage: mirabend-admin edit-sheet UUID [--title T] [--composer C] [--description D]

Changes the title, composer or description of the live sheet UUID, by the
rules of the upload: the title must not be empty; composer and description
may be. Sets the sheet's updated_at. The log line shows each old and new
value.
)"},
      {"give-sheets", internal::GiveSheets, 2, kMany, {},
       R"(Usage: mirabend-admin give-sheets FROM TO [UUID...]

Gives all live sheets of the account FROM (a removed account too), or only
the sheets UUID..., to the live account TO, in one transaction: when one
UUID is no live sheet of FROM, nothing changes. The stored files keep their
names. Sets each sheet's updated_at.
)"},
      {"import", internal::Import, 1, kMany, {"--user=", "--composer=", "--dry-run"},
       R"(Usage: mirabend-admin import --user USER [--composer C] [--dry-run] PATH...

Stores each PDF file among PATH... (folders are walked through, in name
order) as a live sheet of USER, exactly as an upload would store it: the
stored file is written, made durable and named uploads/<id>_<seconds>.pdf
(never over another file) before its row is inserted, with its size and
FNV-1a 64 hash. The title is the file name without its .pdf (in any letter
case), underscores read as spaces; the composer is C, or empty; the
description empty. Other files are skipped with a line each. On a terminal
a line shows the progress ("12 of 400"). --dry-run lists what would be
stored and stores nothing. Exits 1 when any file failed, naming each.
)"},
      {"export", internal::Export, 1, 1, {"--user="},
       R"(Usage: mirabend-admin export [--user USER] DIR

Copies every live sheet's stored file (with --user, one account's) into
DIR, which must be empty or not yet exist, as "Composer - Title (1a2b3c4d).pdf"
(the first 8 characters of its UUID; without a composer "Title (1a2b3c4d).pdf"),
characters that are not safe in a file name replaced by "_". Each file holds
the bytes its download serves. DIR/manifest.json lists every sheet with all
its fields, its owner and the name of its file. Exits 1 when a sheet's
stored file cannot be read, naming it.
)"},
      {"check", internal::Check, 0, 0, {"--hashes", "--repair"},
       R"(Usage: mirabend-admin check [--hashes] [--repair]

Checks that every live sheet's stored file exists with the size its row
states, and with --hashes that its FNV-1a 64 content hash equals the row's
file_hash (this reads every file); lists files in uploads/ that no row
names, and live sheets whose owner is missing or removed. Prints a
summary, then each finding; exits 1 when there is any. With --json each
finding is an object, and the last line is a summary object.

A file that no row names and that is younger than a minute is shown as
arriving, and is no finding: an upload may be about to name it. A file
counts as named when a row names it by any spelling of its path (absolute,
with "./", through a link).

--repair moves the files that no row names, arriving ones aside, into
uploads/lost+found/. It never deletes a file and never changes a row. With
--json each finding then also has moved_to, the file's new place or null.
)"},
      {"stats", internal::Stats, 0, 0, {},
       R"(Usage: mirabend-admin stats

Shows the accounts (live and removed), the sheets (live, removed with their rows
kept, and purged), the bytes of the live sheets' files, the
bytes of all files in uploads/, the database file's size and the free space
on the library's file system.
)"},
  };
  return subcommands;
}

// Compares names exactly, letter case included, and gives nullptr when none matches; Run turns
// that into a usage error.
const Subcommand* FindSubcommand(std::string_view name) {
  for (const Subcommand& s : Subcommands()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Whether any command's option of this name takes a value.
bool TakesValue(std::string_view name) {
  // --data belongs to every command and so stands in no row of the table; both this function and
  // Run's second pass name it themselves.
  if (name == "--data") return true;
  for (const Subcommand& s : Subcommands()) {
    for (std::string_view o : s.options) {
      // The "=" is cut before comparing: "--user=" matches the name "--user", while a flag such as
      // "--removed" has no "=" and can't match.
      if (o.ends_with('=') && o.substr(0, o.size() - 1) == name) return true;
    }
  }
  // An unknown option ends here too, so Run's first pass leaves the argument after it alone, and
  // the second pass refuses the option by name.
  return false;
}

int UsageError(std::string_view message) {
  return Fail(fmt::format("{}\nTry 'mirabend-admin --help'.", message), kUsage);
}

// Leaves out the text's last character, the newline that closes each help text in this file. A
// text without it would lose a visible character.
void PrintHelp(std::string_view text) {
  internal::Say(text.substr(0, text.size() - 1));
}

// Refuses a library this user cannot write. SQLite writes mirabend.db and,
// beside it in the directory, its journal. Run by another user than the
// owner of mirabend.db, the answer names that owner; run by the owner, it
// names what stops the owner itself (a mode, the directory's owner).
int Writable(const std::filesystem::path& dir, const Invocation& inv) {
  // The checks below use paths relative to the working directory, so Run has to call chdir first;
  // `dir` only serves to show full paths in the messages.
  const std::string db(kDatabaseFile);
  struct stat file{};
  if (::stat(db.c_str(), &file) != 0) return kDone;  // OpenLibrary explains
  auto name_of = [](uid_t uid) {
    // A uid without an account gives a null pointer, and the bare number is shown instead.
    // getpwuid may reuse its storage on the next call, so the name is copied at once: one message
    // below asks for several names.
    const passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? std::string(pw->pw_name) : fmt::format("{}", uid);
  };
  const uid_t me = ::geteuid();
  // Each pair holds the path to test and the path to show. The database comes first, so when
  // neither can be written the message is about the file.
  const std::pair<std::string, std::filesystem::path> needed[] = {{db, dir / db}, {".", dir}};
  for (const auto& [path, shown] : needed) {
    if (::access(path.c_str(), W_OK) == 0) continue;
    // Tested before ownership, since on a read-only file system neither another user nor another
    // mode would help, and the advice given further down would mislead.
    if (errno == EROFS) {
      return Fail(fmt::format("cannot write {}: the file system is read-only; nothing changed", shown.string()),
                  kFailed);
    }
    // Another user than the database's owner gets a command to run instead. `dir` is absolute by
    // now, so the suggested --data works from whatever directory it is typed in.
    if (me != file.st_uid) {
      return Fail(fmt::format("cannot write {} as user {}; run it as {}, the owner of {}, for example as root:\n"
                              "    runuser -u {} -- mirabend-admin --data {} {} ...",
                              shown.string(), name_of(me), name_of(file.st_uid), (dir / db).string(),
                              name_of(file.st_uid), dir.string(), inv.command),
                  kFailed);
    }
    // From here on the caller owns mirabend.db, but the directory may belong to somebody else.
    // `file` describes only the database, so the path that failed is looked up itself.
    struct stat st{};
    ::stat(path.c_str(), &st);
    const std::string what = path == db ? "the file" : "the directory, where SQLite keeps the file's journal,";
    // The mask keeps the permission bits and drops the file type: a regular file's mode 0100444
    // becomes 0444.
    return Fail(fmt::format("cannot write {} (owner {}, mode {:04o}) as {}, the owner of mirabend.db: {} must be "
                            "writable by {} (chmod or chown it); nothing changed",
                            shown.string(), name_of(st.st_uid), st.st_mode & 07777, name_of(me), what,
                            name_of(me)),
                kFailed);
  }
  // Tells Run to go on, as it does above when there is no database file; Run returns any other
  // status as the exit status.
  return kDone;
}

}  // namespace

// Works in stages, each of which can end the run. A first pass over the arguments finds the
// command, a second reads the options by that command's row, and then the operands are counted.
// Only after that does it enter the library's directory, test that it can be written, open the
// database and call the command. Help and usage errors therefore need no library. The change of
// directory lasts for the whole process.
int Run(std::span<const std::string_view> args) {
  // The store log (failed and slow statements, in colour) is the server's:
  // here each failure is the command's own message, with the error's text.
  // Standard output holds only the answer.
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // If /dev/null can't be opened, standard error takes its place, which still keeps standard
  // output free for the answer.
  logging::SetFdsForTesting(nowhere >= 0 ? nowhere : STDERR_FILENO, -1);

  Invocation inv;
  std::string data = ".";
  bool help = false;
  bool operands_only = false;
  // The options other than --help and --json, in the order given. A value that came as an argument
  // of its own directly follows its option.
  std::vector<std::string_view> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Only words that begin with "--" are options. A single "-", "-x" and an empty argument all
    // count as the command or an operand, as does everything after a bare "--".
    if (operands_only || a.size() < 2 || !a.starts_with("--")) {
      // The first plain word is the command, so options may stand before it. After a bare "--"
      // words are operands only: "-- users" names no command and ends in a usage error.
      if (inv.command.empty() && !operands_only) {
        inv.command = a;
      } else {
        inv.operands.emplace_back(a);
      }
      continue;
    }
    // Lets an operand itself begin with "--". Only the first one acts this way; a second is caught
    // by the test above and becomes an operand.
    if (a == "--") {
      operands_only = true;
      continue;
    }
    // Splits at the first "=": "--title=a=b" gives the name "--title" and the value "a=b".
    // "--title=" gives an empty value, which is not the same as no value, so the next argument is
    // not taken for it.
    std::string name(a.substr(0, a.find('=')));
    std::optional<std::string> value;
    if (a.find('=') != std::string_view::npos) value = std::string(a.substr(a.find('=') + 1));
    // Only noted here, because the command it asks about may follow later in the line.
    if (name == "--help") {
      help = true;
      continue;
    }
    // With a value, as in "--json=x", it goes on to `rest`, where the second pass refuses it as an
    // unknown option.
    if (name == "--json" && !value) {
      inv.json = true;
      continue;
    }
    // Whether an option takes a value depends on the command, which may
    // come later: it is read once the command is known.
    rest.push_back(a);
    if (TakesValue(name)) {
      if (!value) {
        if (i + 1 >= args.size()) return UsageError(fmt::format("{} needs a value", name));
        // Takes the next argument unexamined and steps over it, so that in "--data /srv/lib users"
        // the path isn't read as the command. A value may therefore begin with "--", and a
        // "--help" in this place is a value too.
        rest.push_back(args[++i]);
      }
    }
  }

  if (inv.command.empty()) {
    if (help) {
      PrintHelp(kGeneralHelp);
      return kDone;
    }
    return UsageError("no command given");
  }
  const Subcommand* subcommand = FindSubcommand(inv.command);
  if (subcommand == nullptr) return UsageError(fmt::format("unknown command \"{}\"", internal::ShowText(inv.command)));
  // Answered before options and operands are checked, so "remove-sheet --help" works without a
  // UUID.
  if (help) {
    PrintHelp(subcommand->help);
    return kDone;
  }

  // Second pass: the command is known, so each option can be held against its row. A value in an
  // element of its own is consumed together with its option, and is never looked at as an option
  // itself.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    std::string_view a = rest[i];
    std::string name(a.substr(0, a.find('=')));
    std::optional<std::string> value;
    if (a.find('=') != std::string_view::npos) value = std::string(a.substr(a.find('=') + 1));
    bool takes_value = name == "--data";
    bool known = takes_value;
    for (std::string_view o : subcommand->options) {
      // The row's form of the name tells the kind: "--user" given on the command line matches
      // "--user=" in the table and so takes a value.
      if (o == name || o == name + "=") {
        known = true;
        takes_value = o.ends_with('=');
      }
    }
    if (!known) return UsageError(fmt::format("{}: unknown option {}", inv.command, internal::ShowText(name)));
    // The step forward stays inside `rest`: for each option that takes a value and came without
    // "=", the first pass either added the next argument or returned a usage error.
    if (takes_value && !value) value = std::string(rest[++i]);
    // Refuses a flag with a value, such as "--removed=yes", rather than ignoring what follows the
    // "=".
    if (!takes_value && value) return UsageError(fmt::format("{} takes no value", name));
    if (name == "--data") {
      data = *value;
    } else {
      // A flag is stored with an empty text, so it is the presence of the key that tells it was
      // given. An option given twice keeps its last value, as --data does.
      inv.options[name] = value.value_or("");
    }
  }
  if (inv.operands.size() < subcommand->min_operands || inv.operands.size() > subcommand->max_operands) {
    // The first line of the help is the command's usage line, without its newline.
    const std::string_view usage = subcommand->help.substr(0, subcommand->help.find('\n'));
    return Fail(fmt::format("{}: {} operand{}\n{}", inv.command,
                            inv.operands.size() < subcommand->min_operands ? "missing" : "too many",
                            inv.operands.size() < subcommand->min_operands ? "" : "s", usage),
                kUsage);
  }

  std::error_code ec;
  // Has to be read before chdir below: relative paths that the user typed as operands start from
  // this directory, which can't be asked for afterwards.
  inv.cwd = std::filesystem::current_path(ec);
  // Also has to come before chdir, since a relative --data is resolved against the caller's
  // directory. From /srv, "a/../lib" becomes /srv/lib.
  const std::filesystem::path dir = std::filesystem::absolute(data, ec).lexically_normal();
  if (ec || ::chdir(dir.c_str()) != 0) {
    return Fail(fmt::format("cannot enter the library's directory {}: {}", data, std::strerror(errno)), kFailed);
  }
  // Runs for every command, those that only list included, and before the database is opened, so
  // that a wrong user gets the advice above and not just a database error.
  if (int refused = Writable(dir, inv); refused != kDone) return refused;
  auto pool = database::OpenLibrary(std::string(kDatabaseFile));
  // A busy library gets a message without the directory. No command has run yet, so "nothing
  // changed" holds. Other errors name the directory, which shows at once when --data pointed to
  // the wrong place.
  if (!pool && pool.error() == database::kLibraryBusy) return Fail(pool.error() + "; nothing changed", kFailed);
  if (!pool) return Fail(fmt::format("{} (in {})", pool.error(), dir.string()), kFailed);
  // Takes over the pool and holds it until the command has returned its status.
  internal::Library library{std::move(*pool)};
  return subcommand->run(library, inv);
}

}  // namespace admin
