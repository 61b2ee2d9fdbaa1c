// Writing a score's bytes into its stored file with their content hash.
#include "handlers/handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "utils/utils.hpp"

namespace handlers::store {
namespace {

// The copy asks the kernel for this much at a time.
constexpr std::size_t kStretch = 1u << 20;
// The kernel is asked to start writing stored bytes out after this many.
constexpr off_t kWriteback = 8 << 20;

ssize_t SystemCopyFileRange(int fd_in, off_t* off_in, int fd_out, off_t* off_out, std::size_t len,
                            unsigned flags) {
  return ::copy_file_range(fd_in, off_in, fd_out, off_out, len, flags);
}

ssize_t SystemPwrite(int fd, const void* buf, std::size_t count, off_t offset) {
  return ::pwrite(fd, buf, count, offset);
}

int SystemFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

bool WriteAll(int to, const char* data, std::size_t size, off_t& at) {
  while (size > 0) {
    ssize_t n = StoredCopyCalls().pwrite(to, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

// Has the kernel start writing the stored bytes out as they come, so that
// the fsync at the end finds little left to wait for.
class Written {
 public:
  explicit Written(int to) : to_(to) {}
  void Add(off_t end) {
    if (end - started_ < kWriteback) return;
    // Only a head start: fsync reports what goes wrong.
    (void)::sync_file_range(to_, started_, end - started_, SYNC_FILE_RANGE_WRITE);
    started_ = end;
  }

 private:
  const int to_;
  off_t started_ = 0;
};

// Where the kernel cannot copy between these two files (another file
// system on an older kernel, a file system without support), the bytes go
// through a buffer instead, from wherever the kernel's copy stopped.
bool KernelCannotCopy(int err) { return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL; }

bool CopyFromFile(int from, std::uint64_t offset, std::uint64_t length, int to, Written& written) {
  off_t in = static_cast<off_t>(offset);
  off_t out = 0;
  std::uint64_t left = length;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kStretch));
    ssize_t n = StoredCopyCalls().copy_file_range(from, &in, to, &out, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && KernelCannotCopy(errno)) break;
    // The source holds the whole content, so an early end is a fault.
    if (n <= 0) return false;
    left -= static_cast<std::uint64_t>(n);
    written.Add(out);
  }
  if (left == 0) return true;

  const auto buffer = std::make_unique_for_overwrite<char[]>(kStretch);
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kStretch));
    ssize_t n = ::pread(from, buffer.get(), want, in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!WriteAll(to, buffer.get(), static_cast<std::size_t>(n), out)) return false;
    in += n;
    left -= static_cast<std::uint64_t>(n);
    written.Add(out);
  }
  return true;
}

bool CopyFromMemory(std::span<const std::string> pieces, int to, Written& written) {
  off_t out = 0;
  for (const std::string& piece : pieces) {
    // Pieces are at most a megabyte each: already a stretch apiece.
    if (!WriteAll(to, piece.data(), piece.size(), out)) return false;
    written.Add(out);
  }
  return true;
}

bool Copy(const Source& source, int to) {
  Written written(to);
  if (source.fd >= 0) {
    return CopyFromFile(source.fd, source.offset, static_cast<std::uint64_t>(source.size), to, written);
  }
  return CopyFromMemory(source.pieces, to, written);
}

// The source alone in a disposable file, on the file system of `to`, and
// hashed already: then that file can be the stored file. nullopt where it
// cannot, and the copy runs.
std::optional<std::expected<StoredContent, StoreFailure>> TakeOver(const Source& source, int to) {
  if (source.fd < 0 || !source.disposable || source.offset != 0 || !source.hash) return std::nullopt;
  struct stat temp{};
  struct stat stored{};
  if (::fstat(source.fd, &temp) != 0 || ::fstat(to, &stored) != 0) return std::nullopt;
  if (!S_ISREG(temp.st_mode) || temp.st_dev != stored.st_dev || temp.st_size != source.size) return std::nullopt;
  // `to` was made with 0666 less the creation mask, and with the group that
  // uploads/ gives its files; the stored file keeps both.
  if (temp.st_gid != stored.st_gid && ::fchown(source.fd, static_cast<uid_t>(-1), stored.st_gid) != 0) {
    return std::nullopt;
  }
  if (StoredCopyCalls().fchmod(source.fd, stored.st_mode & 07777) != 0) return std::nullopt;

  if (::fsync(source.fd) != 0) return std::unexpected(StoreFailure::kSave);
  struct stat st{};
  if (::fstat(source.fd, &st) != 0) return std::unexpected(StoreFailure::kFileInfo);
  if (source.size != st.st_size) return std::unexpected(StoreFailure::kHash);
  // The caller keeps its own descriptor.
  const int fd = ::fcntl(source.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(StoreFailure::kSave);
  return StoredContent{static_cast<std::int64_t>(st.st_size), *source.hash, fd};
}

}  // namespace

CopyCalls& StoredCopyCalls() {
  static CopyCalls calls{SystemCopyFileRange, SystemPwrite, SystemFchmod};
  return calls;
}

std::expected<StoredContent, StoreFailure> StoreAndHash(const Source& source, int to, bool unnamed) {
  if (unnamed) {
    if (auto taken = TakeOver(source, to)) return *taken;
  }
  if (!Copy(source, to)) return std::unexpected(StoreFailure::kSave);
  if (::fsync(to) != 0) return std::unexpected(StoreFailure::kSave);

  struct stat st{};
  if (::fstat(to, &st) != 0) return std::unexpected(StoreFailure::kFileInfo);

  std::uint64_t hash = 0;
  std::uint64_t hashed = 0;
  if (source.hash) {
    hash = *source.hash;
    hashed = static_cast<std::uint64_t>(source.size);
  } else {
    // Not seen arriving: the stored bytes themselves, read back.
    if (::lseek(to, 0, SEEK_SET) != 0) return std::unexpected(StoreFailure::kHash);
    auto sum = utils::FileHashFromUpload(to);
    if (!sum) return std::unexpected(StoreFailure::kHash);
    hash = *sum;
    hashed = static_cast<std::uint64_t>(::lseek(to, 0, SEEK_CUR));
  }
  if (hashed != static_cast<std::uint64_t>(st.st_size)) return std::unexpected(StoreFailure::kHash);
  return StoredContent{static_cast<std::int64_t>(st.st_size), hash};
}

}  // namespace handlers::store
