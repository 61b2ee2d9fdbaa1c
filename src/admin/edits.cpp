// Changing a sheet's title, composer or description, and giving sheets to
// another account.
#include <fmt/format.h>

#include "admin/admin.hpp"
#include "admin/command.hpp"

namespace admin::internal {
namespace {

// A write that changes nothing takes the write lock at once (see
// sheets.cpp), so the rows read next stay as read until the commit.
sql::Result<std::int64_t> HoldLiveSheets(sql::Connection& connection, std::string_view condition,
                                         const sql::Params& params) {
  // Both callers' conditions are pasted in front of "AND deleted_at IS NULL", so a condition
  // holding an OR needs its own parentheses. Its columns stand bare, since this UPDATE has no
  // alias, where ReadSheets wants them with "s.". The count returned is the number of live rows
  // matched, which EditSheet uses as its test that the sheet exists.
  return Exec(connection,
              fmt::format("UPDATE sheets SET deleted_at = deleted_at WHERE {} AND deleted_at IS NULL", condition),
              params);
}

}  // namespace

// The options are checked before the database is opened. Then one transaction locks the row, reads
// its old values for the messages, writes the new ones and commits. Only the first operand is
// used.
int EditSheet(Library& library, const Invocation& inv) {
  auto uuids = UuidOperands(inv);
  if (!uuids) return uuids.error();
  const std::string& uuid = uuids->front();
  struct Edit {
    std::string_view option;
    std::string_view column;
  };
  // The column texts go into the SQL as they stand, so they must stay fixed names from this table;
  // what the user typed is bound as parameters. The array is static, which keeps the pointers
  // gathered in `edits` valid.
  static constexpr Edit kEdits[] = {{"--title", "title"}, {"--composer", "composer"}, {"--description", "description"}};
  std::vector<const Edit*> edits;
  for (const Edit& e : kEdits) {
    if (inv.Has(e.option)) edits.push_back(&e);
  }
  if (edits.empty()) {
    return Fail("edit-sheet: nothing to change: give --title, --composer or --description\n"
                "Usage: mirabend-admin edit-sheet UUID [--title T] [--composer C] [--description D]",
                kUsage);
  }
  // The upload's one rule on its fields.
  if (inv.Has("--title") && inv.Value("--title").empty()) {
    return Fail("the title must not be empty, as an upload's must not; nothing changed", kFailed);
  }

  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot open the database", connection.error());
  auto tx = sql::Transaction::Begin(*connection);
  if (!tx) return DbFail("cannot begin a transaction", tx.error());
  // UuidOperands gives lower-case text while a row keeps its UUID as it was stored, hence lower()
  // on the column side.
  auto held = HoldLiveSheets(*connection, "lower(uuid) = ?", {sql::Param::Text(uuid)});
  if (!held) return DbFail("cannot lock the sheet's row", held.error());
  // From here to Commit, each refusal returns with the transaction uncommitted, which is what its
  // "nothing changed" rests on.
  if (*held == 0) return Fail(fmt::format("no live sheet {}; nothing changed", uuid), kFailed);
  auto before = ReadSheets(*connection, "lower(s.uuid) = ? AND s.deleted_at IS NULL", {sql::Param::Text(uuid)});
  if (!before || before->empty()) {
    return Fail("cannot read the sheet: " + (before ? std::string("gone") : before.error().text) + "; nothing changed",
                kFailed);
  }
  // Read before the UPDATE, so it still holds the old values when the messages are built after the
  // commit. It refers into `before`, which must stay as it is until then.
  const SheetRow& sheet = before->front();

  std::string assignments;
  sql::Params params;
  std::string changes;
  json::Value::Object fields = {{"uuid", sheet.uuid}};
  // Assignments and parameters grow in step, because the placeholders are matched by position.
  // With --title A --description B the text becomes "title = ?, description = ?, " and the
  // parameters A, B; the time and the UUID follow after the loop. The trailing comma is meant for
  // updated_at, which comes next in the statement.
  for (const Edit* e : edits) {
    const std::string& value = inv.Value(e->option);
    assignments += fmt::format("{} = ?, ", e->column);
    params.push_back(sql::Param::Text(value));
    // The last arm takes whatever is neither title nor composer, so a new entry in kEdits needs an
    // arm of its own here, or the message would quote the old description.
    const std::string& old = e->column == "title" ? sheet.title
                             : e->column == "composer" ? sheet.composer
                                                       : sheet.description;
    changes += fmt::format("{}{} \"{}\" to \"{}\"", changes.empty() ? "" : ", ", e->column, ShowText(old),
                           ShowText(value));
    // JSON gets the value as typed; only the readable line above goes through ShowText.
    fields.emplace_back(std::string(e->column), value);
  }
  params.push_back(TimeParam(models::Time::Now()));
  params.push_back(sql::Param::Text(uuid));
  auto updated = Exec(*connection,
                      fmt::format("UPDATE sheets SET {}updated_at = ? WHERE lower(uuid) = ? AND deleted_at IS NULL",
                                  assignments),
                      params);
  if (!updated) return DbFail("cannot change the sheet", updated.error());
  if (auto done = tx->Commit(); !done) return DbFail("cannot commit", done.error());
  // Reported only after the commit, so the audit trail never names an edit that was not kept.
  // TitleLine shows the title from before the edit.
  Changed(inv, "edited sheet",
          fmt::format("edited sheet {} by admin: {}", TitleLine(sheet), changes),
          std::move(fields));
  Summary(inv, fmt::format("edited sheet {}: {}", sheet.uuid, changes));
  return kDone;
}

// The first two operands are the giver and the receiver; any further ones are UUIDs that narrow
// the gift. All sheets move in one transaction, so either the whole gift is made or none of it.
int GiveSheets(Library& library, const Invocation& inv) {
  std::vector<std::string> named;
  if (inv.operands.size() > 2) {
    // UuidOperands reads every operand of the invocation it is given, so it gets a copy without
    // the two account names.
    Invocation uuids_only = inv;
    uuids_only.operands.erase(uuids_only.operands.begin(), uuids_only.operands.begin() + 2);
    auto uuids = UuidOperands(uuids_only);
    if (!uuids) return uuids.error();
    named = std::move(*uuids);
  }
  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot open the database", connection.error());
  // A removed account may still hand on what it holds; only a live one
  // takes sheets.
  auto from = FindUser(*connection, inv.operands[0], true);
  if (!from) return from.error();
  auto to = FindUser(*connection, inv.operands[1], false);
  if (!to) return to.error();
  // Ids are compared, not the operands, since "anna" and "3" may name the same account.
  if (from->id == to->id) return Fail(fmt::format("user {} owns them already; nothing changed", UserLine(*to)), kFailed);

  auto tx = sql::Transaction::Begin(*connection);
  if (!tx) return DbFail("cannot begin a transaction", tx.error());
  // The count is not looked at: a giver without live sheets is caught below, with a message of its
  // own. The lock matters even so, as both accounts were looked up before the transaction began.
  auto held = HoldLiveSheets(*connection, "user_id = ?", {IdParam(from->id)});
  if (!held) return DbFail("cannot lock the sheets", held.error());
  // The receiver may have been removed since it was looked up.
  auto still = ReadUsers(*connection, "u.id = ? AND u.deleted_at IS NULL", {IdParam(to->id)});
  if (!still) return DbFail("cannot read the accounts", still.error());
  if (still->empty()) return Fail(fmt::format("user {} was removed meanwhile; nothing changed", UserLine(*to)), kFailed);
  auto owned = ReadSheets(*connection, "s.user_id = ? AND s.deleted_at IS NULL", {IdParam(from->id)});
  if (!owned) return DbFail("cannot read the sheets", owned.error());

  std::vector<SheetRow> given;
  // No UUIDs on the command line means every live sheet of the giver.
  if (named.empty()) {
    given = std::move(*owned);
    if (given.empty()) return Fail(fmt::format("user {} has no live sheets; nothing changed", UserLine(*from)), kFailed);
  } else {
    // Each named sheet is looked up among the giver's before the first UPDATE runs, so one wrong
    // UUID refuses the whole gift.
    for (const std::string& uuid : named) {
      auto it = std::find_if(owned->begin(), owned->end(), [&](const SheetRow& s) { return s.uuid == uuid; });
      if (it == owned->end()) {
        return Fail(fmt::format("{} is no live sheet of user {}; nothing changed", uuid, UserLine(*from)), kFailed);
      }
      // Copied rather than moved, because later UUIDs are still searched for in `owned`.
      given.push_back(*it);
    }
  }
  // Taken once, so all sheets of one gift carry the same updated_at.
  const models::Time now = models::Time::Now();
  for (const SheetRow& s : given) {
    auto moved = Exec(*connection,
                      "UPDATE sheets SET user_id = ?, updated_at = ? WHERE lower(uuid) = ? AND deleted_at IS NULL",
                      {IdParam(to->id), TimeParam(now), sql::Param::Text(s.uuid)});
    if (!moved) return DbFail("cannot give the sheet", moved.error());
  }
  if (auto done = tx->Commit(); !done) return DbFail("cannot commit", done.error());
  for (const SheetRow& s : given) {
    Changed(inv, "gave sheet",
            fmt::format("gave sheet {} of user {} to user {} by admin", TitleLine(s),
                        UserLine(*from), UserLine(*to)),
            {{"uuid", s.uuid}, {"title", s.title}, {"from_user_id", from->id}, {"to_user_id", to->id}});
  }
  Summary(inv, fmt::format("gave {} sheet{} of {} to {}", given.size(), given.size() == 1 ? "" : "s",
                           UserLine(*from), UserLine(*to)));
  return kDone;
}

}  // namespace admin::internal
