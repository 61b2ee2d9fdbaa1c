// Request handlers: registration, login and token issuing; sheet upload,
// listing and download; the upload directory; storing a score, which the
// upload and the librarian's import share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>

#include "http/http.hpp"
#include "models/models.hpp"

namespace handlers {

// POST /auth/register and POST /auth/login.
void Register(http::Context& c);
void Login(http::Context& c);

// A bearer token for `user_id`, valid for 24 hours from the current second.
std::expected<std::string, std::string> GenerateToken(std::uint64_t user_id);

// POST /api/sheets/upload, GET /api/sheets/list, GET /api/sheets/get/:id.
void UploadSheet(http::Context& c);
void ListSheets(http::Context& c);
void DownloadSheet(http::Context& c);

// Creates ./uploads (0755, with parents). A directory, or a link to one,
// already there is fine. The error text reads like "mkdir ./uploads: not a
// directory".
std::expected<void, std::string> CreateUploadsDirectory();

}  // namespace handlers

// Storing a score: its file in uploads/ and its row, the one way both the
// server's upload and the librarian's import take. The file is complete and
// on disk (fsync) before it gets its name "uploads/<user>_<secs>.pdf", never
// replacing a file there, and the row is inserted only after that; a failed
// insert leaves no file behind. Relative to the working directory, on DB.
// The upload and mirabend-admin's import both store through StoreSheet.
namespace handlers::store {

// The directory every stored score lives in, relative to the working directory.
inline constexpr const char* kUploadDir = "./uploads";

// The bytes of one score on their way in: `size` bytes of the file `fd` from
// byte `offset` on, or, with `fd` -1, `pieces` in memory, in order. `fd` and
// the pieces must stay unchanged while they are stored.
struct Source {
  int fd = -1;
  std::uint64_t offset = 0;
  std::span<const std::string> pieces;
  std::int64_t size = 0;
  // The FNV-1a hash of the bytes, where the caller took it as they arrived;
  // otherwise the stored file is read back and hashed.
  std::optional<std::uint64_t> hash;
  // `fd` is the caller's temporary file, which nothing else needs: holding
  // only these bytes, from its start, on the file system of uploads/, it may
  // become the stored file itself instead of being copied.
  bool disposable = false;
};

// The system calls that move the bytes. Tests replace them to take the
// kernel's copy away or to make the disk fill up part way; nothing else
// changes them.
struct CopyCalls {
  ssize_t (*copy_file_range)(int fd_in, off_t* off_in, int fd_out, off_t* off_out, std::size_t len,
                             unsigned flags);
  ssize_t (*pwrite)(int fd, const void* buf, std::size_t count, off_t offset);
  // The first step of taking the temporary file over; failing, the copy runs.
  int (*fchmod)(int fd, mode_t mode);
};
CopyCalls& StoredCopyCalls();

struct StoredContent {
  std::int64_t size = 0;   // from the file's status after the copy
  std::uint64_t hash = 0;  // FNV-1a of the stored file's bytes
  // When the source's file itself became the stored content: a descriptor
  // of it, which the caller owns and names in place of `to`. -1 after a copy.
  int taken_over = -1;
};

// Which step failed, each with its own answer.
enum class StoreFailure { kSave, kFileInfo, kHash };

// Copies the whole of `source` into `to`, an empty file open for reading and
// writing, and makes it durable (fsync). Where `to` has no name yet
// (`unnamed`) and the source is disposable, hashed, and alone in its file on
// the same file system, that file takes `to`'s place instead, with `to`'s
// permissions and group. Either way the hash must cover the file's whole
// size. File content goes over with copy_file_range where the file systems
// allow it, else through a buffer; content in memory is written as it lies.
// On failure the file may hold part of the content.
std::expected<StoredContent, StoreFailure> StoreAndHash(const Source& source, int to, bool unnamed);

// What the caller tells about the score; the rest of the row is made here.
struct Fields {
  std::uint64_t user_id = 0;
  std::string title;
  std::string composer;
  std::string description;
};

// Which step of StoreSheet failed; each has its answer in the upload.
enum class Failure { kSave, kFileInfo, kHash, kUuid, kMetadata };

// Stores `source` as a new sheet of `fields.user_id`: reads the Unix
// seconds, writes the file (StoreAndHash), allocates the key, names the file
// and makes the name durable, then inserts the row with CreateSheet. Returns
// the inserted record (its owner not loaded). A failure before the naming
// leaves no file; a failed insert removes the named file again. The store
// log names the caller's location.
std::expected<models::Sheet, Failure> StoreSheet(const Source& source, Fields fields,
                                                 std::source_location loc = std::source_location::current());

// A version-4 UUID that no live sheet carries, in at most ten attempts.
std::expected<models::Uuid, std::string> GenerateNonexistentSheetUuid(
    std::source_location loc = std::source_location::current());

}  // namespace handlers::store
