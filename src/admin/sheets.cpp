// Listing sheets, removing and restoring them, and purging removed files.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "admin/admin.hpp"
#include "admin/command.hpp"

namespace admin::internal {
namespace {

// Carries out the sheet subcommands: listing, removal, restoring and purging. Removal only sets
// deleted_at and leaves the file, restoring clears it again, and a purge moves the row to
// purged_sheets and then deletes the file. RemoveSheet and RestoreSheet handle all their UUIDs in
// one transaction and log after its commit, while Purge commits sheet by sheet so that finished
// work stands when a later one fails. StateOfRemovedFile is the shared judgement on whether the
// file on disk is still the one that was removed; the listing shows it, restoring insists on it,
// and a purge deletes only on it.
std::string Owner(const SheetRow& s) {
  if (!s.owner) return fmt::format("#{} (missing)", s.user_id);
  return s.owner_removed ? *s.owner + " (removed)" : *s.owner;
}

// A sheet a statement marked or unmarked, as its RETURNING gave it.
struct Marked {
  std::string uuid;
  std::string title;
  std::string file_path;
  // For log lines and messages, so the title is escaped; Fields gives the same data raw, as JSON
  // does its own quoting.
  std::string Line() const { return fmt::format("{} ({})", uuid, ShowText(title)); }
  json::Value::Object Fields() const { return {{"uuid", uuid}, {"title", title}, {"file_path", file_path}}; }
};

// Runs an UPDATE of sheets and returns the rows it changed. As the first
// statement of a transaction it takes the write lock at once, waiting for
// it like any writer; a transaction that read first would have to turn its
// read lock into a write lock, which SQLite refuses at once while a server
// is committing.
sql::Result<std::vector<Marked>> Mark(sql::Connection& connection, std::string update, const sql::Params& params,
                                      std::source_location loc = std::source_location::current()) {
  std::vector<Marked> out;
  // RETURNING yields the changed rows themselves, so an empty result means the UPDATE matched
  // nothing; callers rely on that to detect a sheet in the wrong state.
  update += " RETURNING uuid, title, file_path";
  auto run = Exec(
      connection, update, params,
      [&](const sql::Row& row) -> std::expected<void, std::string> {
        std::string uuid(row.Text(0));
        if (auto parsed = models::ParseUuid(uuid)) uuid = models::FormatUuid(*parsed);
        out.push_back({std::move(uuid), std::string(row.Text(1)), std::string(row.Text(2))});
        return {};
      },
      loc);
  if (!run) return std::unexpected(run.error());
  return out;
}

// "uuid = ?" for each UUID, whatever letter case the file holds it in.
constexpr std::string_view kUuidIs = "lower(s.uuid) = ?";

}  // namespace

// Lists live sheets, or with --removed those marked removed followed by those already purged. It
// only reads, so no transaction is begun.
int Sheets(Library& library, const Invocation& inv) {
  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot read the database", connection.error());
  const bool removed = inv.Has("--removed");
  std::string condition = removed ? "s.deleted_at IS NOT NULL" : "s.deleted_at IS NULL";
  // A condition that is true for every row, for when no user is given.
  std::string purged_condition = "1";
  sql::Params params;
  if (inv.Has("--user")) {
    // Removed accounts are accepted too, since their sheets can still be listed.
    auto user = FindUser(*connection, inv.Value("--user"), true);
    if (!user) return user.error();
    condition += " AND s.user_id = ?";
    purged_condition = "p.user_id = ?";
    // Both queries share this one parameter, so each condition must hold exactly one placeholder
    // when --user is given and none otherwise.
    params.push_back(IdParam(user->id));
  }
  auto sheets = ReadSheets(*connection, condition, params);
  if (!sheets) return DbFail("cannot read the sheets", sheets.error());
  std::vector<PurgedRow> purged;
  if (removed) {
    auto read = ReadPurged(*connection, purged_condition, params);
    if (!read) return DbFail("cannot read the purged sheets", read.error());
    purged = std::move(*read);
  }

  // The empty header hides user_id from the table while JSON still has it. Each row added below
  // must have its cells in this order and number, 8 or with --removed 11, because Print finds
  // cells by column index.
  std::vector<Answer::Column> columns = {{"UUID", "uuid"},          {"TITLE", "title"},
                                         {"COMPOSER", "composer"},  {"OWNER", "owner"},
                                         {"", "user_id"},
                                         {"SIZE", "file_size"},     {"CREATED", "created_at"},
                                         {"FILE", "file_path"}};
  if (removed) {
    columns.push_back({"REMOVED", "deleted_at"});
    columns.push_back({"FILE KEPT", "file_kept"});
    columns.push_back({"PURGED", "purged_at"});
  }
  Answer answer(inv, columns);
  for (const SheetRow& s : *sheets) {
    std::vector<Cell> row = {TextCell(s.uuid),
                             TextCell(s.title),
                             TextCell(s.composer),
                             {ShowText(Owner(s)), s.owner ? json::Value(*s.owner) : json::Value(nullptr)},
                             NumberCell(static_cast<std::int64_t>(s.user_id)),
                             BytesCell(s.file_size),
                             TimeCell(s.created),
                             TextCell(s.file_path)};
    if (removed) {
      const RemovedFile state = StateOfRemovedFile(s);
      row.push_back(NullTimeCell(s.removed));
      // The table tells a missing file from a replaced one; the JSON value is true only for a kept
      // file.
      row.push_back({state == RemovedFile::kKept ? "yes" : state == RemovedFile::kGone ? "no" : "no (replaced)",
                     json::Value(state == RemovedFile::kKept)});
      // These rows are still in sheets, so they have no purge time; the cell keeps the row as long
      // as the columns.
      row.push_back(NullTimeCell(std::nullopt));
    }
    answer.Add(std::move(row));
  }
  for (const PurgedRow& p : purged) {
    answer.Add({TextCell(p.uuid),
                TextCell(p.title),
                TextCell(p.composer),
                {p.owner ? ShowText(*p.owner) : fmt::format("#{} (missing)", p.user_id),
                 p.owner ? json::Value(*p.owner) : json::Value(nullptr)},
                NumberCell(static_cast<std::int64_t>(p.user_id)),
                BytesCell(p.file_size),
                TimeCell(p.created),
                TextCell(p.file_path),
                TimeCell(p.removed),
                {"no", json::Value(false)},
                TimeCell(p.purged)});
  }
  answer.Print(removed ? "no removed sheets" : "no sheets");
  return kDone;
}

// All or nothing: the first UUID without a live sheet returns before Commit, so the marks already
// set for earlier ones are not committed.
int RemoveSheet(Library& library, const Invocation& inv) {
  auto uuids = UuidOperands(inv);
  if (!uuids) return uuids.error();
  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot open the database", connection.error());
  auto tx = sql::Transaction::Begin(*connection);
  if (!tx) return DbFail("cannot begin a transaction", tx.error());
  // Taken once, so every sheet of one command gets the same removal time.
  const models::Time now = models::Time::Now();
  std::vector<Marked> removed;
  for (const std::string& uuid : *uuids) {
    auto marked = Mark(*connection, "UPDATE sheets SET deleted_at = ? WHERE lower(uuid) = ? AND deleted_at IS NULL",
                       {TimeParam(now), sql::Param::Text(uuid)});
    if (!marked) return DbFail("cannot mark the sheet removed", marked.error());
    if (marked->empty()) return Fail(fmt::format("no live sheet {}; nothing changed", uuid), kFailed);
    // One UUID can match several rows that store it in different letter cases, so all returned
    // rows are taken over and the summary counts rows, not operands.
    removed.insert(removed.end(), marked->begin(), marked->end());
  }
  // Change lines are written only after this succeeds; otherwise the log could name removals that
  // never took effect.
  if (auto done = tx->Commit(); !done) return DbFail("cannot commit", done.error());
  const std::string reason = inv.Has("--reason") ? ", reason " + ShowText(inv.Value("--reason")) : "";
  for (const Marked& s : removed) {
    json::Value::Object fields = s.Fields();
    // The JSON field carries the reason as typed, while the log line above uses its escaped form.
    if (inv.Has("--reason")) fields.emplace_back("reason", inv.Value("--reason"));
    Changed(inv, "removed sheet", fmt::format("removed sheet {} by admin{}", s.Line(), reason), std::move(fields));
  }
  Summary(inv,
          fmt::format("removed {} sheet{}; the files stay until purge", removed.size(), removed.size() == 1 ? "" : "s"));
  return kDone;
}

// For each UUID it takes the write lock, reads the removed rows, checks their files and only then
// clears the mark. Any refusal returns before Commit, so one bad sheet keeps all of them removed.
int RestoreSheet(Library& library, const Invocation& inv) {
  auto uuids = UuidOperands(inv);
  if (!uuids) return uuids.error();
  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot open the database", connection.error());
  auto tx = sql::Transaction::Begin(*connection);
  if (!tx) return DbFail("cannot begin a transaction", tx.error());
  std::vector<Marked> restored;
  for (const std::string& uuid : *uuids) {
    // Writing the rows as they are takes the write lock (see Mark), so what
    // is read next cannot change before the restore.
    auto held = Exec(*connection,
                     "UPDATE sheets SET deleted_at = deleted_at WHERE lower(uuid) = ? AND deleted_at IS NOT NULL",
                     {sql::Param::Text(uuid)});
    if (!held) return DbFail("cannot restore the sheet", held.error());
    auto removed = ReadSheets(*connection, std::string(kUuidIs) + " AND s.deleted_at IS NOT NULL",
                              {sql::Param::Text(uuid)});
    if (!removed) return DbFail("cannot read the sheets", removed.error());
    // Nothing removed was found, so the next lookups only choose the message: the sheet is live,
    // was purged, or is unknown.
    if (removed->empty()) {
      auto live = ReadSheets(*connection, std::string(kUuidIs) + " AND s.deleted_at IS NULL", {sql::Param::Text(uuid)});
      if (!live) return DbFail("cannot read the sheets", live.error());
      if (!live->empty()) return Fail(fmt::format("sheet {} is not removed; nothing changed", uuid), kFailed);
      auto purged = ReadPurged(*connection, "lower(p.uuid) = ?", {sql::Param::Text(uuid)});
      if (!purged) return DbFail("cannot read the purged sheets", purged.error());
      if (!purged->empty()) {
        return Fail(fmt::format("sheet {} ({}) was purged on {}: its row and its file are gone, it cannot come "
                                "back; nothing changed",
                                uuid, ShowText(purged->back().title), ShowTime(purged->back().purged)),
                    kFailed);
      }
      return Fail(fmt::format("no sheet {}; nothing changed", uuid), kFailed);
    }
    for (const SheetRow& s : *removed) {
      std::string why;
      // Each removed row must still have its own file; otherwise a live sheet would point at
      // nothing or at other content.
      switch (StateOfRemovedFile(s, &why)) {
        case RemovedFile::kKept:
          break;
        case RemovedFile::kGone:
          return Fail(fmt::format("the file {} of sheet {} was purged; it cannot come back; nothing changed",
                                  ShowText(s.file_path), TitleLine(s)),
                      kFailed);
        case RemovedFile::kReplaced:
          return Fail(fmt::format("the file {} of sheet {} is not the one it was removed with ({}); nothing changed",
                                  ShowText(s.file_path), TitleLine(s), why),
                      kFailed);
      }
    }
    // A live row with the same UUID in another letter case would make two.
    auto marked = Mark(*connection,
                       "UPDATE sheets SET deleted_at = NULL WHERE lower(uuid) = ? AND deleted_at IS NOT NULL "
                       "AND NOT EXISTS (SELECT 1 FROM sheets AS s WHERE lower(s.uuid) = ? AND s.deleted_at IS NULL)",
                       {sql::Param::Text(uuid), sql::Param::Text(uuid)});
    if (!marked) return DbFail("cannot restore the sheet", marked.error());
    // The removed rows were just read under the write lock, so only the NOT EXISTS part can have
    // kept the UPDATE from matching.
    if (marked->empty()) {
      return Fail(fmt::format("a live sheet has taken the UUID {} meanwhile; nothing changed", uuid), kFailed);
    }
    restored.insert(restored.end(), marked->begin(), marked->end());
  }
  if (auto done = tx->Commit(); !done) return DbFail("cannot commit", done.error());
  for (const Marked& s : restored) {
    Changed(inv, "restored sheet", fmt::format("restored sheet {} by admin", s.Line()), s.Fields());
  }
  Summary(inv, fmt::format("restored {} sheet{}", restored.size(), restored.size() == 1 ? "" : "s"));
  return kDone;
}

namespace {

// What a failure in the middle of a purge leaves.
constexpr std::string_view kPurgeUnchanged = "this sheet stays as it was; those logged before it are purged";

// The UUID as primary key is what INSERT OR REPLACE in Purge acts on: a UUID purged a second time
// replaces its earlier record.
constexpr std::string_view kPurgedTable =
    "CREATE TABLE IF NOT EXISTS `purged_sheets` (`uuid` text PRIMARY KEY,`title` text,`composer` text,"
    "`file_path` text,`file_size` integer,`file_hash` integer,`user_id` integer,`created_at` datetime,"
    "`deleted_at` datetime,`purged_at` datetime)";

}  // namespace

// Reads all removed and live rows first, then decides on each removed sheet by itself. A dry run
// makes the same decisions but fills a table instead of touching rows or files.
int Purge(Library& library, const Invocation& inv) {
  std::optional<int> days;
  if (inv.Has("--older-than")) {
    const std::string& text = inv.Value("--older-than");
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be a number: "30d" stops at the d and is refused, as are an empty text,
    // a value too large for int and "-1".
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) {
      return Fail(fmt::format("--older-than takes a number of days, not \"{}\"", ShowText(text)), kUsage);
    }
    days = n;
  }
  const bool dry_run = inv.Has("--dry-run");
  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot open the database", connection.error());
  auto removed = ReadSheets(*connection, "s.deleted_at IS NOT NULL", {});
  if (!removed) return DbFail("cannot read the sheets", removed.error());
  auto live = ReadSheets(*connection, "s.deleted_at IS NULL", {});
  if (!live) return DbFail("cannot read the sheets", live.error());
  // A file a live row names, by any spelling of its path or through a link.
  std::set<std::string> live_paths;
  std::set<FileId> live_files;
  for (const SheetRow& s : *live) {
    // The path set also covers live rows whose file is missing now, where no FileId exists; the id
    // set catches files reached through links under another name.
    live_paths.insert(NormalPath(s.file_path));
    if (auto id = IdOf(s.file_path)) live_files.insert(*id);
  }

  const models::Time now = models::Time::Now();
  const models::Instant cutoff = now.instant - std::chrono::days(days.value_or(0));
  Answer answer(inv, {{"UUID", "uuid"}, {"TITLE", "title"}, {"REMOVED", "deleted_at"}, {"FILE", "file_path"},
                      {"SIZE", "file_size"}, {"FILE GOES", "file_deleted"}});
  std::int64_t freed = 0;
  std::size_t sheets = 0, files = 0;
  bool table_made = false;
  // The counter grows only after a sheet's commit, so zero means a failure came before any purge,
  // and otherwise the message says that earlier sheets are done.
  auto left = [&] { return sheets == 0 ? std::string_view("nothing changed") : kPurgeUnchanged; };
  int status = kDone;
  for (const SheetRow& s : *removed) {
    // What InUploads approves is the normal form, so that is the path
    // touched: "uploads/link/../x.pdf" through a link would lead elsewhere.
    const std::string file = NormalPath(s.file_path);
    const auto id = IdOf(file);
    // Deleting needs all three: a file directly in uploads/, no live row with the same path, and
    // no live row that reaches the same inode. A sheet kept here is reported on standard error,
    // but the status of the run does not change.
    if (!InUploads(file) || live_paths.contains(file) || (id && live_files.contains(*id))) {
      Fail(fmt::format("kept sheet {} with its file {}: {}", TitleLine(s), ShowText(s.file_path),
                       InUploads(file) ? "a live sheet names it too" : "it lies outside uploads/"),
           kFailed);
      continue;
    }
    std::string why;
    const RemovedFile state = StateOfRemovedFile(s, &why);
    // A row whose file is gone names a file that an upload may be given
    // next: it goes however recently it was removed.
    if (state != RemovedFile::kGone && days && s.removed->instant > cutoff) continue;
    struct stat st{};
    const bool deletes = state == RemovedFile::kKept;
    // Taken before the unlink, as the size cannot be read from the path afterwards; a file that
    // will not be deleted counts as 0 bytes.
    const std::int64_t size = deletes && ::stat(file.c_str(), &st) == 0 ? st.st_size : 0;
    if (dry_run) {
      answer.Add({TextCell(s.uuid), TextCell(s.title), NullTimeCell(s.removed), TextCell(s.file_path),
                  BytesCell(size), {deletes ? "yes" : "no", json::Value(deletes)}});
      ++sheets;
      if (deletes) ++files;
      freed += size;
      continue;
    }
    // The row goes first, in a transaction of its own, and the file after
    // its commit: while the file is there its name is taken, so no upload
    // can be given it in between. A crash between the two leaves a file no
    // row names, which check reports and --repair moves aside.
    HeldSignals held;
    // Made at most once per run, and only when a sheet is really about to be purged, so a dry run
    // or an empty one leaves the schema alone.
    if (!table_made) {
      auto made = Exec(*connection, kPurgedTable, {});
      if (!made) return DbFail("cannot make the table of purged sheets", made.error(), left());
      table_made = true;
    }
    auto tx = sql::Transaction::Begin(*connection);
    if (!tx) return DbFail("cannot begin a transaction", tx.error(), left());
    // The list was read outside this transaction, so the statement tests again that the row is
    // still removed and still names the same file.
    auto deleted = Exec(*connection,
                        "DELETE FROM sheets WHERE lower(uuid) = ? AND deleted_at IS NOT NULL AND file_path = ?",
                        {sql::Param::Text(s.uuid), sql::Param::Text(s.file_path)});
    if (!deleted) return DbFail("cannot delete the row of sheet " + TitleLine(s), deleted.error(), left());
    if (*deleted == 0) continue;  // restored meanwhile
    // In the same transaction as the DELETE, so a row cannot leave sheets without its record in
    // purged_sheets; ReadPurged later serves the listing and the refusal in RestoreSheet from it.
    auto kept = Exec(*connection,
                     "INSERT OR REPLACE INTO purged_sheets (uuid, title, composer, file_path, file_size, file_hash, "
                     "user_id, created_at, deleted_at, purged_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {sql::Param::Text(s.uuid), sql::Param::Text(s.title), sql::Param::Text(s.composer),
                      sql::Param::Text(s.file_path), sql::Param::Int(s.file_size),
                      sql::Param::Int(models::HashToDb(s.file_hash)),
                      IdParam(s.user_id), TimeParam(s.created),
                      TimeParam(*s.removed), TimeParam(now)});
    if (!kept) return DbFail("cannot record the purge of sheet " + TitleLine(s), kept.error(), left());
    if (auto done = tx->Commit(); !done) {
      return DbFail("cannot commit the purge of sheet " + TitleLine(s), done.error(), left());
    }
    bool unlinked = false;
    if (deletes) {
      // The row is already gone for good at this point, so a failure sets the exit status and the
      // loop carries on with the next sheet.
      unlinked = ::unlink(file.c_str()) == 0;
      if (!unlinked) {
        status = Fail(fmt::format("cannot delete {}: {}; no row names it now, check --repair moves it aside",
                                  ShowText(s.file_path), std::strerror(errno)),
                      kFailed);
      }
    }
    // The wording follows what happened and not what was planned: a kept file whose unlink failed
    // is told apart from one that was gone and from one left alone because it was replaced.
    std::string line =
        unlinked ? fmt::format("purged file {} of removed sheet {} by admin", ShowText(s.file_path), TitleLine(s))
                 : fmt::format("purged removed sheet {} by admin; its file {} {}", TitleLine(s),
                               ShowText(s.file_path),
                               state == RemovedFile::kGone     ? "was gone already"
                               : state == RemovedFile::kKept ? "stays, it could not be deleted"
                                                             : "stays, it is not the one the sheet was removed with (" +
                                                                   why + ")");
    Changed(inv, "purged sheet", line,
            {{"uuid", s.uuid}, {"title", s.title}, {"file_path", s.file_path},
             {"file_size", unlinked ? size : 0}, {"file_deleted", unlinked}});
    ++sheets;
    if (unlinked) {
      ++files;
      freed += size;
    }
  }
  // A real run has already printed its changes one by one; only a dry run has rows to show.
  if (dry_run) answer.Print("nothing to purge");
  Summary(inv, fmt::format("{} {} sheet{}, {} {} file{}, {}", dry_run ? "would purge" : "purged", sheets,
                           sheets == 1 ? "" : "s", dry_run ? "would delete" : "deleted", files, files == 1 ? "" : "s",
                           ShowBytes(freed)));
  return status;
}

// Compares the file on disk with what the row recorded. A path that stat cannot reach counts as
// gone; a file that differs in type, size or time counts as replaced, and why, if given, receives
// the first difference found.
RemovedFile StateOfRemovedFile(const SheetRow& s, std::string* why) {
  // The file purge would delete: the normal form of the path (see Purge).
  struct stat st{};
  if (::stat(NormalPath(s.file_path).c_str(), &st) != 0) return RemovedFile::kGone;
  // Seconds and nanoseconds are joined so that a write within the same second as the removal is
  // still placed before or after it.
  const models::Instant written{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  std::string differs;
  if (!S_ISREG(st.st_mode)) {
    differs = "not a regular file";
  } else if (st.st_size != s.file_size) {
    differs = fmt::format("{} bytes, the row says {}", st.st_size, s.file_size);
  } else if (s.removed && written > s.removed->instant) {
    differs = "written after the removal";
  }
  if (differs.empty()) return RemovedFile::kKept;
  // Callers that need only the state may pass null; for a kept or gone file why is left untouched.
  if (why != nullptr) *why = differs;
  return RemovedFile::kReplaced;
}

}  // namespace admin::internal
