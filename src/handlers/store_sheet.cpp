// A score's stored file under its name, its key and its row.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <botan/system_rng.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "database/database.hpp"
#include "handlers/handlers.hpp"

namespace handlers::store {
namespace {

constexpr int kUuidAttempts = 10;
// How many "_N" variants of a taken stored name are tried before giving up.
constexpr int kNameVariants = 1000;

std::string StoredName(std::uint64_t user_id, std::int64_t secs, int variant) {
  return variant == 0 ? fmt::format("uploads/{}_{}.pdf", user_id, secs)
                      : fmt::format("uploads/{}_{}_{}.pdf", user_id, secs, variant);
}

// Makes the directory entries of uploads/ reach the disk.
bool SyncUploadDirectory() {
  int dir = ::open(kUploadDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool ok = ::fsync(dir) == 0;
  ::close(dir);
  return ok;
}

// The stored file of one score: closed on every path, and removed unless
// its row made it into the database, so no file is left without one.
//
// Where the file system allows it, the file is written without a name
// (O_TMPFILE) and gets "uploads/<user>_<secs>.pdf" only once it is complete
// and on disk, right before its row is inserted: a process killed during
// the copy leaves nothing in uploads/, and one killed between the naming
// and the row's commit leaves a complete file. Elsewhere the file is made
// under its name from the start.
class StoredFile {
 public:
  ~StoredFile() {
    ::close(fd_);
    if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
  }
  StoredFile(const StoredFile&) = delete;
  StoredFile& operator=(const StoredFile&) = delete;

  static std::unique_ptr<StoredFile> Create(std::uint64_t user_id, std::int64_t secs) {
    int fd = ::open(kUploadDir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return std::unique_ptr<StoredFile>(new StoredFile(fd, user_id, secs, {}));
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return nullptr;
    // Exclusively, so an earlier score of the same second keeps its file.
    for (int variant = 0; variant < kNameVariants; ++variant) {
      std::string path = StoredName(user_id, secs, variant);
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return std::unique_ptr<StoredFile>(new StoredFile(fd, user_id, secs, std::move(path)));
      if (errno != EEXIST) return nullptr;
    }
    return nullptr;
  }

  int fd() const { return fd_; }
  // Not yet visible in uploads/: its content may still be swapped.
  bool Unnamed() const { return path_.empty(); }
  // From now on the stored file is the file `fd` holds (owned from here on).
  void TakeOver(int fd) {
    ::close(fd_);
    fd_ = fd;
  }

  // Gives an unnamed file its name, "_1", "_2", ... after it when an earlier
  // score of the same second holds the plain one, and makes the name
  // durable. False when no name could be given.
  bool Name() {
    if (path_.empty()) {
      const std::string self = fmt::format("/proc/self/fd/{}", fd_);
      for (int variant = 0; variant < kNameVariants && path_.empty(); ++variant) {
        std::string path = StoredName(user_id_, secs_, variant);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          path_ = std::move(path);
        } else if (errno != EEXIST) {
          return false;
        }
      }
      if (path_.empty()) return false;
    }
    return SyncUploadDirectory();
  }

  // Set once Name() has succeeded.
  const std::string& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  StoredFile(int fd, std::uint64_t user_id, std::int64_t secs, std::string path)
      : fd_(fd), user_id_(user_id), secs_(secs), path_(std::move(path)) {}

  int fd_;
  const std::uint64_t user_id_;
  const std::int64_t secs_;
  std::string path_;
  bool keep_ = false;
};

Failure FailureOf(StoreFailure failure) {
  switch (failure) {
    case StoreFailure::kSave: return Failure::kSave;
    case StoreFailure::kFileInfo: return Failure::kFileInfo;
    case StoreFailure::kHash: return Failure::kHash;
  }
  return Failure::kSave;
}

}  // namespace

std::expected<models::Uuid, std::string> GenerateNonexistentSheetUuid(std::source_location loc) {
  for (int attempt = 0; attempt < kUuidAttempts; ++attempt) {
    models::Uuid uuid;
    // The random source never fails in practice; if it does, the throw is a
    // fault of this request and the recovery answers it.
    Botan::system_rng().randomize(uuid.bytes.data(), uuid.bytes.size());
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    auto exists = database::SheetExists("uuid = ?", {uuid}, loc);
    if (!exists) return std::unexpected(exists.error().text);
    if (!*exists) return uuid;
  }
  return std::unexpected("Somehow unable to generate new uuid for sheet.");
}

std::expected<models::Sheet, Failure> StoreSheet(const Source& source, Fields fields, std::source_location loc) {
  const std::int64_t secs = static_cast<std::int64_t>(std::time(nullptr));
  auto stored = StoredFile::Create(fields.user_id, secs);
  if (!stored) return std::unexpected(Failure::kSave);
  auto written = StoreAndHash(source, stored->fd(), stored->Unnamed());
  if (!written) return std::unexpected(FailureOf(written.error()));
  if (written->taken_over >= 0) stored->TakeOver(written->taken_over);

  auto uuid = GenerateNonexistentSheetUuid(loc);
  if (!uuid) return std::unexpected(Failure::kUuid);

  // Named as late as possible: a kill before this point leaves no file.
  if (!stored->Name()) return std::unexpected(Failure::kSave);

  models::Sheet sheet;
  sheet.Uuid = *uuid;
  sheet.Title = std::move(fields.title);
  sheet.Composer = std::move(fields.composer);
  sheet.Description = std::move(fields.description);
  sheet.FilePath = stored->path();
  sheet.FileSize = written->size;
  sheet.FileHash = written->hash;
  sheet.UserID = fields.user_id;
  sheet.CreatedAt = models::Time::Now();
  sheet.UpdatedAt = models::Time::Now();

  if (!database::CreateSheet(sheet, loc)) return std::unexpected(Failure::kMetadata);
  stored->Keep();
  return sheet;
}

}  // namespace handlers::store
