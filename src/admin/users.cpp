// Listing accounts, setting a password and removing an account.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "admin/admin.hpp"
#include "admin/command.hpp"
#include "json/json.hpp"
#include "utils/utils.hpp"
#include "validate/validate.hpp"

namespace admin::internal {
namespace {

json::Value::Object UserFields(const UserRow& u) { return {{"id", u.id}, {"username", u.username}}; }

// One line from `fd`, without its line end; nullopt at the end of input
// before any byte. Longer lines than any password are read whole and then
// refused by the length rule.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  char c = 0;
  bool any = false;
  for (;;) {
    // Reads single bytes so that nothing after the line end is consumed; the second prompt reads
    // its line from the same descriptor.
    ssize_t n = ::read(fd, &c, 1);
    // A signal that interrupts the read must not pass for the end of input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Tells an empty line, returned as "", from the end of input, returned as nullopt.
    any = true;
    if (c == '\n') break;
    line += c;
    // Bounds the memory used: reading stops at 4097 bytes and the rest of the line stays unread.
    if (line.size() > 4096) break;
  }
  if (!any) return std::nullopt;
  // Input with CRLF line ends would otherwise put an invisible carriage return into the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The terminal a prompt has quieted, for a signal that ends the command
// while it waits: its settings come back before the signal takes effect.
int quiet_tty = -1;
termios loud{};

extern "C" void RestoreEchoAndEnd(int sig) {
  ::tcsetattr(quiet_tty, TCSANOW, &loud);
  [[maybe_unused]] ssize_t shown = ::write(quiet_tty, "\n", 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Reads a line from the terminal with echo off, and turns echo on again
// however the reading ends (a line, the end of input, an error, or a
// signal that ends the command: Ctrl-C, Ctrl-\, a hang-up, a kill).
std::optional<std::string> Prompt(int tty, std::string_view prompt) {
  termios saved{};
  const bool is_terminal = ::tcgetattr(tty, &saved) == 0;
  constexpr int kEnding[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
  struct sigaction before[std::size(kEnding)]{};
  if (is_terminal) {
    quiet_tty = tty;
    loud = saved;
    struct sigaction restore{};
    restore.sa_handler = RestoreEchoAndEnd;
    ::sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < std::size(kEnding); ++i) ::sigaction(kEnding[i], &restore, &before[i]);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  // The prompt comes once echo is off: what is typed on seeing it is
  // neither echoed nor flushed away with the keys typed ahead of it.
  // A prompt that cannot be shown still waits for its answer.
  [[maybe_unused]] ssize_t shown = ::write(tty, prompt.data(), prompt.size());
  auto line = ReadLine(tty);
  if (is_terminal) {
    ::tcsetattr(tty, TCSAFLUSH, &saved);
    for (std::size_t i = 0; i < std::size(kEnding); ++i) ::sigaction(kEnding[i], &before[i], nullptr);
    quiet_tty = -1;
  }
  return line;
}

// Returns the password unchecked, as SetPassword applies the length rules. With --stdin one line
// is taken and not asked for again; on the terminal it is typed twice, since a typing error cannot
// be seen.
std::expected<std::string, int> NewPassword(const Invocation& inv, const UserRow& user) {
  if (inv.Has("--stdin")) {
    auto line = ReadLine(STDIN_FILENO);
    if (!line) return std::unexpected(Fail("no password on standard input; nothing changed", kFailed));
    return *line;
  }
  // Opens the controlling terminal itself, so the prompt works even when standard input or output
  // is redirected.
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) {
    return std::unexpected(
        Fail("no terminal to read the password from; give it on standard input with --stdin", kFailed));
  }
  auto first = Prompt(tty, fmt::format("New password for {}: ", ShowText(user.username)));
  // Not asked if the first prompt met the end of input. Both results are judged only after the
  // descriptor is closed, so no return leaks it.
  auto second = first ? Prompt(tty, "The same again: ") : std::nullopt;
  ::close(tty);
  if (!first || !second) return std::unexpected(Fail("no password read; nothing changed", kFailed));
  if (*first != *second) return std::unexpected(Fail("the two passwords differ; nothing changed", kFailed));
  return *first;
}

}  // namespace

int Users(Library& library, const Invocation& inv) {
  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot read the database", connection.error());
  const bool removed = inv.Has("--removed");
  auto users = ReadUsers(*connection, removed ? "u.deleted_at IS NOT NULL" : "u.deleted_at IS NULL", {});
  if (!users) return DbFail("cannot read the accounts", users.error());
  std::vector<Answer::Column> columns = {{"ID", "id"},           {"USERNAME", "username"}, {"EMAIL", "email"},
                                         {"CREATED", "created_at"}, {"SHEETS", "sheets"},     {"BYTES", "bytes"}};
  if (removed) columns.push_back({"REMOVED", "deleted_at"});
  Answer answer(inv, columns);
  for (const UserRow& u : *users) {
    std::vector<Cell> row = {NumberCell(static_cast<std::int64_t>(u.id)), TextCell(u.username), TextCell(u.email),
                             TimeCell(u.created), NumberCell(u.live_sheets), BytesCell(u.live_bytes)};
    if (removed) row.push_back(NullTimeCell(u.removed));
    answer.Add(std::move(row));
  }
  answer.Print(removed ? "no removed accounts" : "no accounts");
  return kDone;
}

int SetPassword(Library& library, const Invocation& inv) {
  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot open the database", connection.error());
  auto user = FindUser(*connection, inv.operands[0], false);
  if (!user) return user.error();
  auto password = NewPassword(inv, *user);
  if (!password) return password.error();
  // A login sends its password as JSON text, so other bytes could never be
  // given back.
  if (!validate::IsUtf8(*password)) {
    return Fail("the password is not UTF-8 text, so no login could send it; nothing changed", kFailed);
  }
  // The rule registration applies, so a password set here could also have
  // been chosen there.
  const validate::Field rules[] = {{"Password", *password, "required,min=6"}};
  if (!validate::Check("Password", rules)) {
    return Fail("the password must have at least 6 characters; nothing changed", kFailed);
  }
  if (password->size() > utils::kBcryptMaxPassword) {
    return Fail(fmt::format("the password must have at most {} bytes; nothing changed", utils::kBcryptMaxPassword),
                kFailed);
  }
  // Hashed before the write, so the write lock is held only for the update.
  auto hash = utils::HashPassword(*password);
  if (!hash) return Fail("cannot hash the password: " + hash.error() + "; nothing changed", kFailed);
  auto updated = Exec(*connection, "UPDATE users SET password = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                      {sql::Param::Secret(*hash), TimeParam(models::Time::Now()),
                       IdParam(user->id)});
  if (!updated) return DbFail("cannot store the password", updated.error());
  if (*updated == 0) return Fail(fmt::format("user {} was removed meanwhile; nothing changed", UserLine(*user)), kFailed);
  Changed(inv, "set password", fmt::format("set the password of user {} by admin", UserLine(*user)),
          UserFields(*user));
  Summary(inv, fmt::format(
      "password of {} changed. Tokens issued before stay valid until they expire (24 hours after login);"
      " to end every session, rotate the token key and restart the server.",
      ShowText(user->username)));
  return kDone;
}

int RemoveUser(Library& library, const Invocation& inv) {
  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot open the database", connection.error());
  auto user = FindUser(*connection, inv.operands[0], false);
  if (!user) return user.error();
  const bool with_sheets = inv.Has("--with-sheets");
  const models::Time now = models::Time::Now();
  auto tx = sql::Transaction::Begin(*connection);
  if (!tx) return DbFail("cannot begin a transaction", tx.error());
  // Writing first takes the write lock at once (see sheets.cpp); the count
  // below then sees every sheet that the account can still have.
  auto marked = Exec(*connection, "UPDATE users SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL",
                     {TimeParam(now), IdParam(user->id)});
  if (!marked) return DbFail("cannot mark the user removed", marked.error());
  if (*marked == 0) return Fail(fmt::format("user {} was removed meanwhile; nothing changed", UserLine(*user)), kFailed);
  auto sheets = ReadSheets(*connection, "s.user_id = ? AND s.deleted_at IS NULL",
                           {IdParam(user->id)});
  if (!sheets) return DbFail("cannot read the sheets", sheets.error());
  if (!sheets->empty() && !with_sheets) {
    return Fail(fmt::format("user {} has {} live sheet{}: remove them first, or pass --with-sheets; nothing changed",
                            UserLine(*user), sheets->size(), sheets->size() == 1 ? "" : "s"),
                kFailed);
  }
  if (!sheets->empty()) {
    auto removed = Exec(*connection, "UPDATE sheets SET deleted_at = ? WHERE user_id = ? AND deleted_at IS NULL",
                        {TimeParam(now), IdParam(user->id)});
    if (!removed) return DbFail("cannot mark the sheets removed", removed.error());
  }
  if (auto done = tx->Commit(); !done) return DbFail("cannot commit", done.error());
  const std::string reason = fmt::format("its owner {} was removed", user->username);
  for (const SheetRow& s : *sheets) {
    Changed(inv, "removed sheet",
            fmt::format("removed sheet {} ({}) by admin, reason {}", s.uuid, ShowText(s.title), ShowText(reason)),
            {{"uuid", s.uuid}, {"title", s.title}, {"file_path", s.file_path}, {"reason", reason}});
  }
  Changed(inv, "removed user", fmt::format("removed user {} by admin", UserLine(*user)), UserFields(*user));
  Summary(inv, fmt::format("removed user {}{}; tokens issued before stay valid until they expire (24 hours after login)",
                  ShowText(user->username),
                  sheets->empty() ? "" : fmt::format(" and {} sheet{}", sheets->size(), sheets->size() == 1 ? "" : "s")));
  return kDone;
}

}  // namespace admin::internal
