// Bringing a removed account back, renaming an account and changing its
// e-mail address.

#include <functional>

#include <fmt/format.h>

#include "admin/admin.hpp"
#include "admin/command.hpp"
#include "validate/validate.hpp"

namespace admin::internal {
namespace {

std::string Taken(const UserRow& u) {
  return fmt::format("user {}{}", UserLine(u), u.removed ? ", a removed account" : "");
}

// The text a registration could have given the column: its rules, and valid
// UTF-8 as every JSON body decodes to. The refusal, or nullopt.
std::optional<std::string> Refused(std::string_view what, std::string_view field, std::string_view rules,
                                   std::string_view value) {
  const validate::Field checked[] = {{field, value, rules}};
  if (value.empty()) return fmt::format("the {} must not be empty", what);
  if (!validate::IsUtf8(value)) return fmt::format("the {} \"{}\" is not valid UTF-8", what, ShowText(value));
  if (!validate::Check("RegisterRequest", checked)) {
    return fmt::format("\"{}\" is not an e-mail address registration takes", ShowText(value));
  }
  return std::nullopt;
}

// Sets `column` of the account to `value`, unless another row, live or
// removed, holds it. A write that changes nothing takes the write lock first
// (see sheets.cpp), so no registration can take the value between the test
// and the update.
int SetUnique(Library& library, const Invocation& inv, std::string_view column, std::string_view what,
              const std::string& value, std::string_view change,
              const std::function<std::string(const UserRow&)>& log_line) {
  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot open the database", connection.error());
  auto user = FindUser(*connection, inv.operands[0], true);
  if (!user) return user.error();
  const sql::Params id = {IdParam(user->id)};
  auto tx = sql::Transaction::Begin(*connection);
  if (!tx) return DbFail("cannot begin a transaction", tx.error());
  auto held = Exec(*connection, "UPDATE users SET id = id WHERE id = ?", id);
  if (!held) return DbFail("cannot lock the account's row", held.error());
  auto holders = ReadUsers(*connection, fmt::format("u.{} = ?", column), {sql::Param::Text(value)});
  if (!holders) return DbFail("cannot read the accounts", holders.error());
  if (!holders->empty()) {
    const UserRow& holder = holders->front();
    if (holder.id == user->id) {
      return Fail(fmt::format("user {} has that {} already; nothing changed", UserLine(*user), what), kFailed);
    }
    return Fail(fmt::format("the {} \"{}\" is taken by {}; nothing changed", what, ShowText(value), Taken(holder)),
                kFailed);
  }
  auto updated = Exec(*connection, fmt::format("UPDATE users SET {} = ?, updated_at = ? WHERE id = ?", column),
                      {sql::Param::Text(value), TimeParam(models::Time::Now()), id[0]});
  if (!updated) return DbFail(fmt::format("cannot set the {}", what), updated.error());
  if (auto done = tx->Commit(); !done) return DbFail("cannot commit", done.error());
  json::Value::Object fields = {{"id", user->id}};
  if (column == "username") {
    fields.emplace_back("username", value);
    fields.emplace_back("previous_username", user->username);
  } else {
    fields.emplace_back("username", user->username);
    fields.emplace_back(std::string(column), value);
  }
  Changed(inv, change, log_line(*user), std::move(fields));
  Summary(inv, fmt::format("the {} of user {} is now \"{}\"", what, UserLine(*user), ShowText(value)));
  return kDone;
}

}  // namespace

int RestoreUser(Library& library, const Invocation& inv) {
  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot open the database", connection.error());
  auto user = FindUser(*connection, inv.operands[0], true);
  if (!user) return user.error();
  if (!user->removed) return Fail(fmt::format("user {} is not removed; nothing changed", UserLine(*user)), kFailed);
  const sql::Params id = {IdParam(user->id)};
  auto tx = sql::Transaction::Begin(*connection);
  if (!tx) return DbFail("cannot begin a transaction", tx.error());
  // Writing first takes the write lock at once (see sheets.cpp), and finds
  // out whether the account is still removed.
  auto held = Exec(*connection, "UPDATE users SET deleted_at = deleted_at WHERE id = ? AND deleted_at IS NOT NULL", id);
  if (!held) return DbFail("cannot lock the account's row", held.error());
  if (*held == 0) return Fail(fmt::format("user {} was restored meanwhile; nothing changed", UserLine(*user)), kFailed);

  // remove-user --with-sheets marks the account and its sheets with the
  // one same time: those are the sheets that were removed with it.
  auto with_it = ReadSheets(*connection,
                            "s.user_id = ? AND s.deleted_at IS NOT NULL AND s.deleted_at = "
                            "(SELECT deleted_at FROM users WHERE id = ?)",
                            {id[0], id[0]});
  if (!with_it) return DbFail("cannot read the sheets", with_it.error());
  std::vector<SheetRow> restored;
  std::vector<std::string> kept;
  if (inv.Has("--with-sheets")) {
    for (const SheetRow& s : *with_it) {
      auto taken = ReadSheets(*connection, "lower(s.uuid) = ? AND s.deleted_at IS NULL", {sql::Param::Text(s.uuid)});
      if (!taken) return DbFail("cannot read the sheets", taken.error());
      // As restore-sheet: a file gone, or replaced under its name, is no
      // longer this sheet's.
      if (!taken->empty() || StateOfRemovedFile(s) != RemovedFile::kKept) {
        kept.push_back(fmt::format("{}: {}", TitleLine(s),
                                   taken->empty() ? "its file is gone or is not the one it was removed with"
                                                  : "a live sheet has its UUID"));
        continue;
      }
      auto back = Exec(*connection, "UPDATE sheets SET deleted_at = NULL WHERE lower(uuid) = ? AND deleted_at IS NOT NULL",
                       {sql::Param::Text(s.uuid)});
      if (!back) return DbFail("cannot restore the sheet", back.error());
      restored.push_back(s);
    }
  }
  // Its name and e-mail stayed taken by this very row, so no live account
  // can hold them now: the row comes back as it was, password and all.
  auto back = Exec(*connection, "UPDATE users SET deleted_at = NULL WHERE id = ?", id);
  if (!back) return DbFail("cannot restore the user", back.error());
  if (auto done = tx->Commit(); !done) return DbFail("cannot commit", done.error());

  Changed(inv, "restored user", fmt::format("restored user {} by admin", UserLine(*user)),
          {{"id", user->id}, {"username", user->username}});
  for (const SheetRow& s : restored) {
    Changed(inv, "restored sheet",
            fmt::format("restored sheet {} by admin, removed with its owner {}", TitleLine(s),
                        ShowText(user->username)),
            {{"uuid", s.uuid}, {"title", s.title}, {"file_path", s.file_path}});
  }
  for (const std::string& k : kept) Fail("kept removed: sheet " + k, kDone);
  std::string sheets;
  if (!restored.empty()) sheets = fmt::format(" and {} sheet{}", restored.size(), restored.size() == 1 ? "" : "s");
  std::string left;
  const std::size_t stay = inv.Has("--with-sheets") ? kept.size() : with_it->size();
  if (stay > 0) {
    left = fmt::format(". {} sheet{} removed with it stay{} removed{}", stay, stay == 1 ? "" : "s",
                       stay == 1 ? "s" : "", inv.Has("--with-sheets") ? "" : "; --with-sheets brings them back");
  }
  Summary(inv, fmt::format("restored user {}{}; it logs in with its old password{}", UserLine(*user), sheets, left));
  return kDone;
}

int RenameUser(Library& library, const Invocation& inv) {
  const std::string& name = inv.operands[1];
  if (auto refused = Refused("user name", "Username", "required", name)) {
    return Fail(*refused + "; nothing changed", kFailed);
  }
  return SetUnique(library, inv, "username", "user name", name, "renamed user", [&](const UserRow& u) {
    return fmt::format("renamed user {} to {} by admin", UserLine(u), ShowText(name));
  });
}

int SetEmail(Library& library, const Invocation& inv) {
  const std::string& email = inv.operands[1];
  if (auto refused = Refused("e-mail address", "Email", "required,email", email)) {
    return Fail(*refused + "; nothing changed", kFailed);
  }
  // The addresses stay out of the log: the journal keeps it for long.
  return SetUnique(library, inv, "email", "e-mail address", email, "set e-mail", [](const UserRow& u) {
    return fmt::format("set the e-mail address of user {} by admin", UserLine(u));
  });
}

}  // namespace admin::internal
