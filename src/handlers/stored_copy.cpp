#include "handlers/stored_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

namespace handlers::internal {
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
    // The temporary file holds the whole part, so an early end is a fault.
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

bool Copy(const http::FormFile& part, int to) {
  Written written(to);
  const http::FormFile::Content where = part.Where();
  if (where.fd >= 0) {
    return CopyFromFile(where.fd, where.offset, static_cast<std::uint64_t>(part.Size()), to, written);
  }
  return CopyFromMemory(where.pieces, to, written);
}

}  // namespace

CopyCalls& StoredCopyCalls() {
  static CopyCalls calls{SystemCopyFileRange, SystemPwrite, SystemFchmod};
  return calls;
}

void ArrivingHash::Held(std::string_view bytes) {
  if (bytes.empty()) return;
  held_.push_back(bytes);
  state_ = utils::Fnv1a64(bytes, state_);
  hashed_ += bytes.size();
}

void ArrivingHash::Began(int fd, std::uint64_t offset) {
  fd_ = fd;
  offset_ = offset;
  in_file_ = offset + hashed_;
}

void ArrivingHash::Wrote(std::string_view bytes) {
  state_ = utils::Fnv1a64(bytes, state_);
  hashed_ += bytes.size();
  in_file_ += bytes.size();
  // A part from the start of the file may become the stored file itself:
  // its bytes start for the disk now, so that its fsync has little to do.
  if (offset_ == 0 && in_file_ - writeback_from_ >= kWriteback) {
    (void)::sync_file_range(fd_, static_cast<off_t>(writeback_from_), static_cast<off_t>(in_file_ - writeback_from_),
                            SYNC_FILE_RANGE_WRITE);
    writeback_from_ = in_file_;
  }
}

void ArrivingHash::Ended() { ended_ = true; }

void ArrivingHash::Failed() { failed_ = true; }

bool ArrivingHash::Followed(const http::FormFile& part) const {
  if (!ended_ || failed_ || hashed_ != static_cast<std::uint64_t>(part.Size())) return false;
  const http::FormFile::Content where = part.Where();
  if (fd_ >= 0) return where.fd == fd_ && where.offset == offset_;
  if (where.fd >= 0 || where.pieces.size() != held_.size()) return false;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (where.pieces[i].data() != held_[i].data() || where.pieces[i].size() != held_[i].size()) return false;
  }
  return true;
}

namespace {

// The part alone in the temporary file, on the file system of `to`, and
// hashed while it arrived: then the temporary file can be the stored file.
// nullopt where it cannot, and the copy runs.
std::optional<std::expected<StoredContent, StoreFailure>> TakeOver(const http::FormFile& part, int to,
                                                                    ArrivingHash& arriving) {
  const http::FormFile::Content where = part.Where();
  if (where.fd < 0 || where.offset != 0 || !arriving.Followed(part)) return std::nullopt;
  struct stat temp{};
  struct stat stored{};
  if (::fstat(where.fd, &temp) != 0 || ::fstat(to, &stored) != 0) return std::nullopt;
  if (!S_ISREG(temp.st_mode) || temp.st_dev != stored.st_dev || temp.st_size != part.Size()) return std::nullopt;
  // `to` was made with 0666 less the creation mask, and with the group that
  // uploads/ gives its files; the stored file keeps both.
  if (temp.st_gid != stored.st_gid && ::fchown(where.fd, static_cast<uid_t>(-1), stored.st_gid) != 0) {
    return std::nullopt;
  }
  if (StoredCopyCalls().fchmod(where.fd, stored.st_mode & 07777) != 0) return std::nullopt;

  if (::fsync(where.fd) != 0) return std::unexpected(StoreFailure::kSave);
  struct stat st{};
  if (::fstat(where.fd, &st) != 0) return std::unexpected(StoreFailure::kFileInfo);
  if (arriving.Hashed() != static_cast<std::uint64_t>(st.st_size)) return std::unexpected(StoreFailure::kHash);
  // The form keeps its own descriptor until the request ends.
  const int fd = ::fcntl(where.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(StoreFailure::kSave);
  return StoredContent{static_cast<std::int64_t>(st.st_size), arriving.Hash(), fd};
}

}  // namespace

std::expected<StoredContent, StoreFailure> StoreAndHash(const http::FormFile& part, int to, bool unnamed,
                                                         ArrivingHash& arriving) {
  if (unnamed) {
    if (auto taken = TakeOver(part, to, arriving)) return *taken;
  }
  if (!Copy(part, to)) return std::unexpected(StoreFailure::kSave);
  if (::fsync(to) != 0) return std::unexpected(StoreFailure::kSave);

  struct stat st{};
  if (::fstat(to, &st) != 0) return std::unexpected(StoreFailure::kFileInfo);

  std::uint64_t hash = arriving.Hash();
  std::uint64_t hashed = arriving.Hashed();
  if (!arriving.Followed(part)) {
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

}  // namespace handlers::internal
