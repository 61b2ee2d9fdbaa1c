// Storing PDF files as sheets, the way the server's upload stores them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "admin/admin.hpp"
#include "admin/command.hpp"
#include "database/database.hpp"
#include "handlers/handlers.hpp"

namespace admin::internal {
namespace {

namespace fs = std::filesystem;

// `path` is the operand as typed, or joined with a path below it, so Import must set a relative
// one against inv.cwd before opening it.
struct Candidate {
  fs::path path;   // as found, for the messages
  std::string title;
};

// Case is ignored, so "A.PDF" counts. The lambda takes unsigned char because tolower is undefined
// for negative values other than EOF.
bool IsPdfName(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".pdf";
}

// "Sonata_in_C.pdf" is "Sonata in C".
std::string TitleOf(const fs::path& path) {
  std::string title = path.stem().string();
  std::replace(title.begin(), title.end(), '_', ' ');
  return title;
}

// The files PATH... name, folders walked through in name order. Each path
// that is not there, and each file that is not a PDF, gets its line.
std::vector<Candidate> Collect(const Invocation& inv, std::vector<std::string>& failed) {
  // An operand that cannot be read goes into `failed` and so makes the command exit with kFailed;
  // a file skipped for its name only gets a line and leaves the status alone.
  std::vector<Candidate> out;
  auto take = [&](const fs::path& file) {
    if (!IsPdfName(file)) {
      Fail(fmt::format("skipped {}: not a PDF file", ShowText(file.string())), kDone);
      return;
    }
    out.push_back({file, TitleOf(file)});
  };
  for (const std::string& operand : inv.operands) {
    const fs::path path = fs::path(operand).is_absolute() ? fs::path(operand) : inv.cwd / operand;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
      Fail(fmt::format("cannot import {}: {}", ShowText(operand), ec ? ec.message() : "no such file or folder"),
           kFailed);
      failed.push_back(operand);
      continue;
    }
    // Anything that is not a folder is taken by name here, even a pipe; Import checks what it is
    // once it is open.
    if (!fs::is_directory(st)) {
      take(fs::path(operand));
      continue;
    }
    std::vector<fs::path> files;
    // Each increment sets `ec` anew, so only a failed step of the walk ends the loop; an entry
    // whose type cannot be read is just left out. Links to folders are not followed, which is the
    // iterator's default.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(fs::path(operand) / fs::relative(it->path(), path));
    }
    // The files found before the walk broke off are still taken below, though the folder counts as
    // failed.
    if (ec) {
      Fail(fmt::format("cannot read the folder {}: {}", ShowText(operand), ec.message()), kFailed);
      failed.push_back(operand);
    }
    // The iterator gives entries in no set order.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) take(file);
  }
  return out;
}

std::string_view FailureText(handlers::store::Failure failure) {
  switch (failure) {
    case handlers::store::Failure::kSave: return "cannot write its stored file in uploads/";
    case handlers::store::Failure::kFileInfo: return "cannot read the stored file's status";
    case handlers::store::Failure::kHash: return "cannot hash the stored file";
    case handlers::store::Failure::kUuid: return "cannot allocate a sheet UUID";
    case handlers::store::Failure::kMetadata: return "cannot insert its row";
  }
  return "failed";
}

// "12 of 400" on a terminal, on standard error beside the log lines.
class Progress {
 public:
  // Shown only when standard error is a terminal, so a redirected log gets no escape sequences.
  explicit Progress(std::size_t total) : total_(total), shown_(::isatty(STDERR_FILENO) == 1) {}
  ~Progress() { Clear(); }
  void Show(std::size_t done) {
    if (!shown_) return;
    // "\r" goes back to the start of the line and "\x1b[K" erases to its end, so each call
    // overwrites the last. No newline follows, which is why Clear must come before other output to
    // standard error.
    Write(fmt::format("\r\x1b[K{} of {}", done, total_));
  }
  void Clear() {
    if (shown_) Write("\r\x1b[K");
  }

 private:
  static void Write(std::string_view text) { [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size()); }
  const std::size_t total_;
  const bool shown_;
};

}  // namespace

// Settles the account, gathers the whole list of files, then takes them one by one. Each file is
// stored and logged by itself, so one that fails neither stops nor undoes the others. A dry run
// goes through the same checks but stores nothing.
int Import(Library& library, const Invocation& inv) {
  if (!inv.Has("--user")) {
    return Fail("import: --user USER is required\n"
                "Usage: mirabend-admin import --user USER [--composer C] [--dry-run] PATH...",
                kUsage);
  }
  const bool dry_run = inv.Has("--dry-run");
  const std::string composer = inv.Has("--composer") ? inv.Value("--composer") : "";
  // The error is only a starting value, replaced in the block below. The block ends the
  // connection's life before StoreSheet starts working on the same pool.
  std::expected<UserRow, int> user = std::unexpected(kFailed);
  {
    auto connection = library.pool->Acquire();
    if (!connection) return DbFail("cannot open the database", connection.error());
    user = FindUser(*connection, inv.Value("--user"), false);
    if (!user) return user.error();
  }
  // Run by root, the stored files still belong to the library's owner, as
  // the server's do.
  struct stat uploads{};
  // `uploads` is filled in only when this is true, so the chown further down must stay behind it.
  const bool as_root = ::geteuid() == 0 && ::stat(handlers::store::kUploadDir, &uploads) == 0;

  std::vector<std::string> failed;
  const std::vector<Candidate> files = Collect(inv, failed);
  // The server's own store operations run on this library.
  database::DB = library.pool.get();

  Answer planned(inv, {{"FILE", "source"}, {"TITLE", "title"}, {"SIZE", "file_size"}});
  Progress progress(files.size());
  std::size_t stored = 0;
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Candidate& file = files[i];
    progress.Show(i + 1);
    const fs::path path = file.path.is_absolute() ? file.path : inv.cwd / file.path;
    // Reports and records the failure but does not leave the iteration: the caller still has to
    // close `fd`, if it is open, and continue.
    auto refuse = [&](std::string_view why) {
      progress.Clear();
      Fail(fmt::format("cannot import {}: {}", ShowText(file.path.string()), why), kFailed);
      failed.push_back(file.path.string());
    };
    if (file.title.empty()) {
      refuse("its name gives an empty title, which an upload refuses");
      continue;
    }
    // Without waiting for a writer, should the name be a pipe's.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      refuse(std::strerror(errno));
      continue;
    }
    struct stat st{};
    // Asked of the open descriptor and not of the path, so the file checked and measured is the
    // one that gets read, even if the name is given to another meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      refuse("not a regular file");
      ::close(fd);
      continue;
    }
    // Ends before signals are held and before StoreSheet is called; `stored` and `bytes` then
    // count what would be imported.
    if (dry_run) {
      planned.Add({TextCell(file.path.string()), TextCell(file.title), BytesCell(st.st_size)});
      ::close(fd);
      ++stored;
      bytes += st.st_size;
      continue;
    }
    // Lives to the end of this iteration, covering the store, the change of owner and the audit
    // line, and is let go on `continue` as well. A waiting signal so takes effect between two
    // files.
    HeldSignals held;
    handlers::store::Source source;
    // The descriptor stays this loop's to close, which it does before looking at the result, so
    // success and failure share one close.
    source.fd = fd;
    source.size = st.st_size;
    auto sheet = handlers::store::StoreSheet(source, {.user_id = user->id, .title = file.title, .composer = composer,
                                              .description = ""});
    ::close(fd);
    if (!sheet) {
      refuse(FailureText(sheet.error()));
      continue;
    }
    if (as_root) {
      // A failure leaves the file root's, readable all the same.
      [[maybe_unused]] int owned = ::chown(std::string(sheet->FilePath).c_str(), uploads.st_uid, uploads.st_gid);
    }
    ++stored;
    // The size the store recorded, not the one measured before the copy.
    bytes += sheet->FileSize;
    const std::string uuid = models::FormatUuid(sheet->Uuid);
    progress.Clear();
    Changed(inv, "imported sheet",
            fmt::format("imported sheet {} ({}) for user {} (id {}) from {} as {} by admin", uuid,
                        ShowText(file.title), ShowText(user->username), user->id, ShowText(path.string()),
                        std::string(sheet->FilePath)),
            {{"uuid", uuid},
             {"title", file.title},
             {"composer", composer},
             {"file_path", std::string(sheet->FilePath)},
             {"file_size", sheet->FileSize},
             {"file_hash", sheet->FileHash},
             {"source", path.string()}});
  }
  progress.Clear();
  if (dry_run) planned.Print("no PDF files to import");
  // For example "would import 1 file (1.5 MiB) for anna".
  std::string summary = fmt::format("{} {} file{} ({}) for {}", dry_run ? "would import" : "imported", stored,
                                    stored == 1 ? "" : "s", ShowBytes(bytes), ShowText(user->username));
  // Holds operands that could not be read as well as files refused in the loop.
  if (!failed.empty()) {
    std::string names;
    for (const std::string& f : failed) names += fmt::format("\n  {}", ShowText(f));
    Fail(fmt::format("{} failed:{}", failed.size() == 1 ? "1 file" : fmt::format("{} files", failed.size()), names),
         kFailed);
  }
  Summary(inv, summary);
  return failed.empty() ? kDone : kFailed;
}

}  // namespace admin::internal
