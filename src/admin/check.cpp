// Comparing the database with the files in uploads/, and the library's
// figures.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "admin/admin.hpp"
#include "admin/command.hpp"
#include "utils/utils.hpp"

namespace admin::internal {
namespace {

namespace fs = std::filesystem;

// Relative like the other paths here, so it holds once Run has entered the library's directory.
// UploadedFiles takes regular files directly in uploads/, so what lies in this folder is neither
// reported nor counted again.
constexpr std::string_view kLostFound = "uploads/lost+found";
// An unnamed file this young may be an upload about to insert its row.
constexpr auto kSettled = std::chrono::minutes(1);

// One line of the answer. A live sheet can yield two findings, one for its owner and one for its
// file; an unnamed file has an empty sheet.
struct Finding {
  std::string kind;  // "missing file", "wrong size", "wrong hash", "unnamed file", "missing owner"
  std::string sheet;
  std::string file;
  std::string detail;
};

// The descriptor is closed before the result is returned, so a failed hash leaks nothing. An error
// text from open or from hashing reaches Check as a finding of its own, and the run goes on.
std::expected<std::uint64_t, std::string> HashOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto hash = utils::FileHashFromUpload(fd);
  ::close(fd);
  return hash;
}

// The files directly inside uploads/ (lost+found/ aside), as rows name them.
std::expected<std::vector<std::string>, std::string> UploadedFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  // The error_code forms keep a failure from throwing. An error from is_regular_file on one entry
  // is cleared by the next increment, so that entry is passed over, while an error from opening or
  // advancing ends the loop and is returned below.
  for (fs::directory_iterator it("uploads", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // Built with the literal prefix, since Check looks this text up among the normalised paths of
    // the rows; another spelling of the directory would make each file look unnamed.
    files.push_back("uploads/" + it->path().filename().string());
  }
  if (ec) return std::unexpected(ec.message());
  return files;
}

// Moves `file` into lost+found/ under a name not taken there.
std::expected<std::string, std::string> MoveToLostFound(const std::string& file) {
  // Tries the plain name first, then numbered ones: a.pdf, a.pdf.1, a.pdf.2 and so on up to
  // a.pdf.999. The new link is made before the old name is removed, so an interruption in between
  // leaves the file under both names and its content is kept.
  struct stat uploads{};
  if (::mkdir(std::string(kLostFound).c_str(), 0750) == 0 && ::stat("uploads", &uploads) == 0) {
    // Made by root, it still belongs to the library's owner.
    // (A failure leaves it root's; the move goes on.)
    [[maybe_unused]] int owned = ::chown(std::string(kLostFound).c_str(), uploads.st_uid, uploads.st_gid);
  } else if (errno != EEXIST) {
    return std::unexpected(fmt::format("cannot make {}: {}", kLostFound, std::strerror(errno)));
  }
  const std::string name = fs::path(file).filename().string();
  for (int n = 0; n < 1000; ++n) {
    std::string target = fmt::format("{}/{}{}", kLostFound, name, n == 0 ? "" : fmt::format(".{}", n));
    // A hard link never replaces a file that is there already.
    if (::link(file.c_str(), target.c_str()) == 0) {
      ::unlink(file.c_str());
      return target;
    }
    // EEXIST means that the name is taken and the next number is worth trying. Another error would
    // come back for each further name, so it ends the search.
    if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  return std::unexpected("no free name in " + std::string(kLostFound));
}

}  // namespace

int Check(Library& library, const Invocation& inv) {
  const bool hashes = inv.Has("--hashes");
  const bool repair = inv.Has("--repair");
  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot read the database", connection.error());
  // Files are listed before the rows are read: a file that an upload names
  // in between is then found among the rows, never reported unnamed.
  auto files = UploadedFiles();
  if (!files) return Fail("cannot read uploads/: " + files.error(), kFailed);
  auto sheets = ReadSheets(*connection, "1", {});
  if (!sheets) return DbFail("cannot read the sheets", sheets.error());

  std::vector<Finding> findings;
  // The files rows name, by the normal form of their paths and by the
  // files themselves, so that no spelling of a path (absolute, "./",
  // through a link) makes a named file look unnamed.
  std::set<std::string> named_paths;
  std::set<FileId> named_files;
  std::size_t live = 0;
  for (const SheetRow& s : *sheets) {
    named_paths.insert(NormalPath(s.file_path));
    if (auto id = IdOf(s.file_path)) named_files.insert(*id);
    if (s.removed) continue;
    ++live;
    const std::string title = fmt::format("{} ({})", s.uuid, s.title);
    if (!s.owner || s.owner_removed) {
      findings.push_back({"missing owner", title, s.file_path,
                          !s.owner ? fmt::format("no user {}", s.user_id)
                                   : fmt::format("user {} (id {}) is removed", *s.owner, s.user_id)});
    }
    struct stat st{};
    if (::stat(s.file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      findings.push_back({"missing file", title, s.file_path, "no such file"});
      continue;
    }
    if (st.st_size != s.file_size) {
      findings.push_back(
          {"wrong size", title, s.file_path, fmt::format("{} bytes, the row says {}", st.st_size, s.file_size)});
      continue;
    }
    if (hashes) {
      auto hash = HashOf(s.file_path);
      if (!hash) {
        findings.push_back({"unreadable file", title, s.file_path, hash.error()});
      } else if (*hash != s.file_hash) {
        findings.push_back({"wrong hash", title, s.file_path,
                            fmt::format("content hashes to {}, the row says {}", *hash, s.file_hash)});
      }
    }
  }
  // Unnamed files younger than a minute: uploads whose rows are about to be
  // committed, most likely. They are shown, but are no finding.
  std::vector<std::pair<std::string, std::int64_t>> arriving;
  std::map<std::string, std::string> moved;  // by --repair, to lost+found/
  const auto now = fs::file_time_type::clock::now();
  for (const std::string& file : *files) {
    if (named_paths.contains(file)) continue;
    if (auto id = IdOf(file); id && named_files.contains(*id)) continue;
    std::error_code ec;
    const auto age = now - fs::last_write_time(file, ec);
    if (!ec && age < kSettled && age > -kSettled) {
      arriving.emplace_back(file, std::chrono::duration_cast<std::chrono::seconds>(age).count());
      continue;
    }
    std::string detail = "no row names it";
    if (repair) {
      if (auto target = MoveToLostFound(file)) {
        LogChange(fmt::format("moved unnamed file {} to {} by admin", ShowText(file), ShowText(*target)));
        detail += "; moved to " + *target;
        moved.emplace(file, *target);
      } else {
        detail += "; cannot move it: " + target.error();
      }
    }
    findings.push_back({"unnamed file", "", file, detail});
  }

  if (inv.json) {
    std::vector<Answer::Column> columns = {
        {"KIND", "finding"}, {"SHEET", "sheet"}, {"FILE", "file_path"}, {"DETAIL", "detail"}};
    // What --repair changed: each moved file's new place.
    if (repair) columns.push_back({"", "moved_to"});
    Answer answer(inv, columns);
    for (const Finding& f : findings) {
      std::vector<Cell> row = {TextCell(f.kind), TextCell(f.sheet), TextCell(f.file), TextCell(f.detail)};
      if (repair) {
        auto to = moved.find(f.file);
        row.push_back({"", to != moved.end() ? json::Value(to->second) : json::Value(nullptr)});
      }
      answer.Add(std::move(row));
    }
    answer.Print("");
    // The last line sums up, so a script need not count the lines above.
    json::Value::Array young;
    for (const auto& [file, age] : arriving) young.emplace_back(file);
    Say(json::Serialize(json::Value(json::Value::Object{{"live_sheets", live},
                                                        {"hashes", hashes},
                                                        {"files", files->size()},
                                                        {"findings", findings.size()},
                                                        {"arriving", std::move(young)}})));
  } else {
    Say(fmt::format("checked {} live sheet{}{} and {} file{} in uploads/: {} finding{}{}", live, live == 1 ? "" : "s",
                    hashes ? " with their content hashes" : "", files->size(), files->size() == 1 ? "" : "s",
                    findings.size(), findings.size() == 1 ? "" : "s",
                    arriving.empty() ? ""
                                     : fmt::format(", {} file{} arriving", arriving.size(),
                                                   arriving.size() == 1 ? "" : "s")));
    for (const Finding& f : findings) {
      Say(fmt::format("{}: {}{}{}", f.kind, f.sheet.empty() ? "" : ShowText(f.sheet) + " ", ShowText(f.file),
                      f.detail.empty() ? "" : ": " + ShowText(f.detail)));
    }
    for (const auto& [file, age] : arriving) {
      Say(fmt::format("arriving: {}: no row names it yet, written {} s ago; an upload may be about to name it",
                      ShowText(file), std::max<std::int64_t>(age, 0)));
    }
  }
  return findings.empty() ? kDone : kFailed;
}

int Stats(Library& library, const Invocation& inv) {
  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot read the database", connection.error());
  std::int64_t users = 0, removed_users = 0, sheets = 0, removed_sheets = 0, live_bytes = 0;
  auto counted = Exec(*connection,
                      "SELECT (SELECT count(*) FROM users WHERE deleted_at IS NULL), "
                      "(SELECT count(*) FROM users WHERE deleted_at IS NOT NULL), "
                      "(SELECT count(*) FROM sheets WHERE deleted_at IS NULL), "
                      "(SELECT count(*) FROM sheets WHERE deleted_at IS NOT NULL), "
                      "(SELECT coalesce(sum(file_size), 0) FROM sheets WHERE deleted_at IS NULL)",
                      {}, [&](const sql::Row& row) -> std::expected<void, std::string> {
                        users = row.Int(0);
                        removed_users = row.Int(1);
                        sheets = row.Int(2);
                        removed_sheets = row.Int(3);
                        live_bytes = row.Int(4);
                        return {};
                      });
  if (!counted) return DbFail("cannot read the database", counted.error());
  auto removed = ReadSheets(*connection, "s.deleted_at IS NOT NULL", {});
  if (!removed) return DbFail("cannot read the sheets", removed.error());
  // A removed sheet whose file is gone counts as purged (a purge of an
  // earlier version deleted only the file), as do those purge recorded.
  auto recorded = ReadPurged(*connection, "1", {});
  if (!recorded) return DbFail("cannot read the purged sheets", recorded.error());
  std::int64_t purged = static_cast<std::int64_t>(recorded->size());
  for (const SheetRow& s : *removed) {
    if (StateOfRemovedFile(s) == RemovedFile::kGone) {
      ++purged;
      --removed_sheets;
    }
  }
  std::int64_t upload_bytes = 0;
  if (auto files = UploadedFiles()) {
    for (const std::string& f : *files) {
      struct stat st{};
      if (::stat(f.c_str(), &st) == 0) upload_bytes += st.st_size;
    }
  }
  struct stat db{};
  const std::int64_t db_bytes = ::stat("mirabend.db", &db) == 0 ? db.st_size : 0;
  struct statvfs vfs{};
  const std::int64_t free_bytes =
      ::statvfs(".", &vfs) == 0 ? static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize) : 0;

  struct Figure {
    const char* name;
    std::int64_t value;
    bool bytes;
  };
  const Figure figures[] = {{"users", users, false},
                            {"removed_users", removed_users, false},
                            {"sheets", sheets, false},
                            {"removed_sheets", removed_sheets, false},
                            {"purged_sheets", purged, false},
                            {"sheet_bytes", live_bytes, true},
                            {"upload_bytes", upload_bytes, true},
                            {"database_bytes", db_bytes, true},
                            {"free_bytes", free_bytes, true}};
  if (inv.json) {
    // One object, the figures as its members.
    json::Value::Object object;
    for (const Figure& f : figures) object.emplace_back(f.name, f.value);
    Say(json::Serialize(json::Value(std::move(object))));
    return kDone;
  }
  Answer answer(inv, {{"FIGURE", "figure"}, {"VALUE", "value"}});
  for (const Figure& f : figures) answer.Add({TextCell(f.name), f.bytes ? BytesCell(f.value) : NumberCell(f.value)});
  answer.Print("");
  return kDone;
}

}  // namespace admin::internal
