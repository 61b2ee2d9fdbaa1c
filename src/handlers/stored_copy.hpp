// Writing an uploaded part into its stored file with its content hash,
// taken as the part arrives (internal to handlers).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "utils/utils.hpp"

namespace handlers::internal {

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

// The content hash of the file part, taken while the part arrives, on the
// parser's own thread: each piece is hashed as the parser hands it over,
// while it is still in the cache, whether it stays in memory or has just
// gone into the request's temporary file. The copy into uploads/ then
// writes exactly those bytes again (the memory pieces as they lie, or the
// same stretch of the temporary file, which nothing writes again), and the
// bytes hashed must equal the stored file's size; so the hash is the
// stored file's.
class ArrivingHash final : public http::FormFileObserver {
 public:
  void Held(std::string_view bytes) override;
  void Began(int fd, std::uint64_t offset) override;
  void Wrote(std::string_view bytes) override;
  void Ended() override;
  void Failed() override;

  // Whether this hash followed `part`, the whole of it. Call after the parse.
  bool Followed(const http::FormFile& part) const;
  // The hash of what it followed, and how many bytes that was.
  std::uint64_t Hash() const { return state_; }
  std::uint64_t Hashed() const { return hashed_; }

 private:
  std::uint64_t state_ = utils::kFnvOffset;
  std::uint64_t hashed_ = 0;
  // The pieces held in memory, to tell them from another part's.
  std::vector<std::string_view> held_;
  int fd_ = -1;
  std::uint64_t offset_ = 0;  // the part's first byte in the file
  std::uint64_t in_file_ = 0;  // the file's size when the part's last byte went in
  std::uint64_t writeback_from_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

struct StoredContent {
  std::int64_t size = 0;   // from the file's status after the copy
  std::uint64_t hash = 0;  // FNV-1a of the stored file's bytes
  // When the temporary file itself became the stored content: a descriptor
  // of it, which the caller owns and names in place of `to`. -1 after a copy.
  int taken_over = -1;
};

// Which step failed, each with its own answer.
enum class StoreFailure { kSave, kFileInfo, kHash };

// Copies the whole of `part` into `to`, an empty file open for reading and
// writing, and makes it durable (fsync). Where `to` has no name yet
// (`unnamed`) and the part is alone in a temporary file on the same file
// system, that file takes `to`'s place instead, with `to`'s permissions:
// named in uploads/ later, it needs no copy at all. The hash is `arriving`'s when it
// followed this part; otherwise the stored file is read back once written
// and hashed. Either way the hash must cover the file's whole size. Temporary-file content goes over with
// copy_file_range where the file systems allow it, else through a buffer;
// content in memory is written as it lies. On failure the file may hold
// part of the content.
std::expected<StoredContent, StoreFailure> StoreAndHash(const http::FormFile& part, int to, bool unnamed,
                                                         ArrivingHash& arriving);

}  // namespace handlers::internal
