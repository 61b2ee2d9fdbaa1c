// Listing sheets, removing and restoring them, and purging removed files.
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

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string Owner(const SheetRow& s) {
  if (!s.owner) return fmt::format("#{} (missing)", s.user_id);
  return s.owner_removed ? *s.owner + " (removed)" : *s.owner;
}

std::string TitleLine(const SheetRow& s) { return fmt::format("{} ({})", s.uuid, ShowText(s.title)); }

// A sheet a statement marked or unmarked, as its RETURNING gave it.
struct Marked {
  std::string uuid;
  std::string title;
  std::string file_path;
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

int Sheets(Library& library, const Invocation& inv) {
  auto connection = library.pool->Acquire();
  if (!connection) return Fail("cannot read the database: " + connection.error().text, kFailed);
  const bool removed = inv.Has("--removed");
  std::string condition = removed ? "s.deleted_at IS NOT NULL" : "s.deleted_at IS NULL";
  sql::Params params;
  if (inv.Has("--user")) {
    auto user = FindUser(*connection, inv.Value("--user"), true);
    if (!user) return user.error();
    condition += " AND s.user_id = ?";
    params.push_back(sql::Param::Int(static_cast<std::int64_t>(user->id)));
  }
  auto sheets = ReadSheets(*connection, condition, params);
  if (!sheets) return Fail("cannot read the sheets: " + sheets.error().text, kFailed);

  std::vector<Answer::Column> columns = {{"UUID", "uuid"},          {"TITLE", "title"},
                                         {"COMPOSER", "composer"},  {"OWNER", "owner"},
                                         {"", "user_id"},
                                         {"SIZE", "file_size"},     {"CREATED", "created_at"},
                                         {"FILE", "file_path"}};
  if (removed) {
    columns.push_back({"REMOVED", "deleted_at"});
    columns.push_back({"FILE KEPT", "file_kept"});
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
      const bool kept = FileExists(s.file_path);
      row.push_back(NullTimeCell(s.removed));
      row.push_back({kept ? "yes" : "no", json::Value(kept)});
    }
    answer.Add(std::move(row));
  }
  answer.Print(removed ? "no removed sheets" : "no sheets");
  return kDone;
}

int RemoveSheet(Library& library, const Invocation& inv) {
  auto uuids = UuidOperands(inv);
  if (!uuids) return uuids.error();
  auto connection = library.pool->Acquire();
  if (!connection) return Fail("cannot open the database: " + connection.error().text, kFailed);
  auto tx = sql::Transaction::Begin(*connection);
  if (!tx) return Fail("cannot begin a transaction: " + tx.error().text, kFailed);
  const models::Time now = models::Time::Now();
  std::vector<Marked> removed;
  for (const std::string& uuid : *uuids) {
    auto marked = Mark(*connection, "UPDATE sheets SET deleted_at = ? WHERE lower(uuid) = ? AND deleted_at IS NULL",
                       {TimeParam(now), sql::Param::Text(uuid)});
    if (!marked) return Fail("cannot mark the sheet removed: " + marked.error().text + "; nothing changed", kFailed);
    if (marked->empty()) return Fail(fmt::format("no live sheet {}; nothing changed", uuid), kFailed);
    removed.insert(removed.end(), marked->begin(), marked->end());
  }
  if (auto done = tx->Commit(); !done) return Fail("cannot commit: " + done.error().text + "; nothing changed", kFailed);
  const std::string reason = inv.Has("--reason") ? ", reason " + ShowText(inv.Value("--reason")) : "";
  for (const Marked& s : removed) {
    json::Value::Object fields = s.Fields();
    if (inv.Has("--reason")) fields.emplace_back("reason", inv.Value("--reason"));
    Changed(inv, "removed sheet", fmt::format("removed sheet {} by admin{}", s.Line(), reason), std::move(fields));
  }
  Summary(inv,
          fmt::format("removed {} sheet{}; the files stay until purge", removed.size(), removed.size() == 1 ? "" : "s"));
  return kDone;
}

int RestoreSheet(Library& library, const Invocation& inv) {
  auto uuids = UuidOperands(inv);
  if (!uuids) return uuids.error();
  auto connection = library.pool->Acquire();
  if (!connection) return Fail("cannot open the database: " + connection.error().text, kFailed);
  auto tx = sql::Transaction::Begin(*connection);
  if (!tx) return Fail("cannot begin a transaction: " + tx.error().text, kFailed);
  std::vector<Marked> restored;
  for (const std::string& uuid : *uuids) {
    // A live row with the same UUID in another letter case would make two.
    auto marked = Mark(*connection,
                       "UPDATE sheets SET deleted_at = NULL WHERE lower(uuid) = ? AND deleted_at IS NOT NULL "
                       "AND NOT EXISTS (SELECT 1 FROM sheets AS s WHERE lower(s.uuid) = ? AND s.deleted_at IS NULL)",
                       {sql::Param::Text(uuid), sql::Param::Text(uuid)});
    if (!marked) return Fail("cannot restore the sheet: " + marked.error().text + "; nothing changed", kFailed);
    if (marked->empty()) {
      // Holding the write lock now, the reason cannot change under us.
      auto live = ReadSheets(*connection, std::string(kUuidIs) + " AND s.deleted_at IS NULL", {sql::Param::Text(uuid)});
      if (!live) return Fail("cannot read the sheets: " + live.error().text, kFailed);
      auto any = ReadSheets(*connection, std::string(kUuidIs), {sql::Param::Text(uuid)});
      if (!any) return Fail("cannot read the sheets: " + any.error().text, kFailed);
      if (any->empty()) return Fail(fmt::format("no sheet {}; nothing changed", uuid), kFailed);
      if (any->size() == live->size()) {
        return Fail(fmt::format("sheet {} is not removed; nothing changed", uuid), kFailed);
      }
      return Fail(fmt::format("a live sheet has taken the UUID {} meanwhile; nothing changed", uuid), kFailed);
    }
    for (const Marked& m : *marked) {
      if (!FileExists(m.file_path)) {
        return Fail(fmt::format("the file {} of sheet {} was purged; it cannot come back; nothing changed",
                                ShowText(m.file_path), m.Line()),
                    kFailed);
      }
    }
    restored.insert(restored.end(), marked->begin(), marked->end());
  }
  if (auto done = tx->Commit(); !done) return Fail("cannot commit: " + done.error().text + "; nothing changed", kFailed);
  for (const Marked& s : restored) {
    Changed(inv, "restored sheet", fmt::format("restored sheet {} by admin", s.Line()), s.Fields());
  }
  Summary(inv, fmt::format("restored {} sheet{}", restored.size(), restored.size() == 1 ? "" : "s"));
  return kDone;
}

int Purge(Library& library, const Invocation& inv) {
  std::optional<int> days;
  if (inv.Has("--older-than")) {
    const std::string& text = inv.Value("--older-than");
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) {
      return Fail(fmt::format("--older-than takes a number of days, not \"{}\"", ShowText(text)), kUsage);
    }
    days = n;
  }
  const bool dry_run = inv.Has("--dry-run");
  auto connection = library.pool->Acquire();
  if (!connection) return Fail("cannot open the database: " + connection.error().text, kFailed);
  auto removed = ReadSheets(*connection, "s.deleted_at IS NOT NULL", {});
  if (!removed) return Fail("cannot read the sheets: " + removed.error().text, kFailed);
  auto live = ReadSheets(*connection, "s.deleted_at IS NULL", {});
  if (!live) return Fail("cannot read the sheets: " + live.error().text, kFailed);
  // By the normal form of their paths, so that "./uploads/x.pdf" and
  // "uploads/x.pdf" count as the one file they are.
  auto normal = [](const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); };
  std::set<std::string> live_files;
  for (const SheetRow& s : *live) live_files.insert(normal(s.file_path));

  const models::Instant cutoff = models::Time::Now().instant - std::chrono::days(days.value_or(0));
  Answer answer(inv, {{"UUID", "uuid"}, {"TITLE", "title"}, {"REMOVED", "deleted_at"}, {"FILE", "file_path"},
                      {"SIZE", "file_size"}});
  std::int64_t freed = 0;
  std::size_t count = 0;
  int status = kDone;
  for (const SheetRow& s : *removed) {
    if (days && s.removed->instant > cutoff) continue;
    // What InUploads approves is the normal form, so that is the path
    // touched: "uploads/link/../x.pdf" through a link would lead elsewhere.
    const std::string file = normal(s.file_path);
    if (!FileExists(file)) continue;  // purged before
    if (!InUploads(s.file_path) || live_files.contains(file)) {
      Fail(fmt::format("kept {} of sheet {}: {}", ShowText(s.file_path), TitleLine(s),
                       InUploads(s.file_path) ? "a live sheet names it too" : "it lies outside uploads/"),
           kFailed);
      continue;
    }
    struct stat st{};
    const std::int64_t size = ::stat(file.c_str(), &st) == 0 ? st.st_size : 0;
    if (!dry_run) {
      // The file goes while this holds the write lock on a row that is still
      // removed, so a restore-sheet meanwhile either comes first (and the
      // file stays) or waits and then finds the file gone. The update writes
      // the row as it is.
      auto tx = sql::Transaction::Begin(*connection);
      if (!tx) return Fail("cannot begin a transaction: " + tx.error().text, kFailed);
      auto held = Exec(*connection,
                       "UPDATE sheets SET deleted_at = deleted_at WHERE lower(uuid) = ? AND deleted_at IS NOT NULL",
                       {sql::Param::Text(s.uuid)});
      if (!held) return Fail("cannot lock the sheet's row: " + held.error().text, kFailed);
      if (*held == 0) continue;  // restored meanwhile
      if (::unlink(file.c_str()) != 0) {
        status = Fail(fmt::format("cannot delete {}: {}", ShowText(s.file_path), std::strerror(errno)), kFailed);
        continue;
      }
      if (auto done = tx->Commit(); !done) return Fail("cannot commit: " + done.error().text, kFailed);
      Changed(inv, "purged sheet",
              fmt::format("purged file {} of removed sheet {} by admin", ShowText(s.file_path), TitleLine(s)),
              {{"uuid", s.uuid}, {"title", s.title}, {"file_path", s.file_path}, {"file_size", size}});
    }
    freed += size;
    ++count;
    answer.Add({TextCell(s.uuid), TextCell(s.title), NullTimeCell(s.removed), TextCell(s.file_path), BytesCell(size)});
  }
  if (dry_run) answer.Print("no files to purge");
  Summary(inv, fmt::format("{} {} file{}, {}", dry_run ? "would delete" : "deleted", count, count == 1 ? "" : "s",
                           ShowBytes(freed)));
  return status;
}

}  // namespace admin::internal
