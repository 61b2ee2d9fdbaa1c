// Writing an uploaded part into its stored file with the content hash
// following the copy on a second thread (internal to handlers).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

#include "http/http.hpp"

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

struct StoredContent {
  std::int64_t size = 0;   // from the file's status after the copy
  std::uint64_t hash = 0;  // FNV-1a of the stored file's bytes
};

// Which step failed, each with its own answer.
enum class StoreFailure { kSave, kFileInfo, kHash };

// Copies the whole of `part` into `to`, an empty file open for reading and
// writing, and makes it durable (fsync). Meanwhile a second thread hashes
// the stored file behind the writer, reading what is already in it; the
// hash ends where the copy ends and must cover the file's whole size.
// Temporary-file content goes over with copy_file_range where the file
// systems allow it, else through a buffer; content in memory is written as
// it lies. On failure the file may hold part of the content.
std::expected<StoredContent, StoreFailure> StoreAndHash(const http::FormFile& part, int to);

}  // namespace handlers::internal
