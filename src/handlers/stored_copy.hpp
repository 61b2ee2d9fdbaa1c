// Writing an uploaded part into its stored file with the content hash
// following the copy on a second thread (internal to handlers).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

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
};
CopyCalls& StoredCopyCalls();

class HashFollower;

// The content hash of a large part, taken while the part arrives: once the
// parser moves the part into the request's temporary file, a thread of its
// own hashes what the parser has written there, behind it. The copy into
// uploads/ is then a byte-for-byte copy of that same stretch of the
// temporary file, which nothing writes again, and its size is checked
// against the bytes hashed; so the hash is the stored file's.
class ArrivingHash final : public http::SpillObserver {
 public:
  ArrivingHash();
  ~ArrivingHash() override;  // calls off and joins a hash still running
  ArrivingHash(const ArrivingHash&) = delete;
  ArrivingHash& operator=(const ArrivingHash&) = delete;

  void Began(int fd, std::uint64_t offset) override;
  void Wrote(std::uint64_t bytes) override;
  void Ended() override;
  void Failed() override;

  // Whether this hash followed `part` to its end.
  bool Followed(const http::FormFile& part) const;
  // Waits for the hash; `*hashed` receives how many bytes it covers.
  std::expected<std::uint64_t, std::string> Result(std::uint64_t* hashed);

 private:
  utils::WriteProgress progress_;
  std::unique_ptr<HashFollower> follower_;
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t unreported_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

struct StoredContent {
  std::int64_t size = 0;   // from the file's status after the copy
  std::uint64_t hash = 0;  // FNV-1a of the stored file's bytes
};

// Which step failed, each with its own answer.
enum class StoreFailure { kSave, kFileInfo, kHash };

// Copies the whole of `part` into `to`, an empty file open for reading and
// writing, and makes it durable (fsync). The hash is `arriving`'s when it
// followed this part; otherwise a second thread hashes the stored file
// behind the writer, reading what is already in it. Either way the hash
// must cover the file's whole size. Temporary-file content goes over with
// copy_file_range where the file systems allow it, else through a buffer;
// content in memory is written as it lies. On failure the file may hold
// part of the content.
std::expected<StoredContent, StoreFailure> StoreAndHash(const http::FormFile& part, int to,
                                                         ArrivingHash& arriving);

}  // namespace handlers::internal
