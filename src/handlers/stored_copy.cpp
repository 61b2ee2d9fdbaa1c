#include "handlers/stored_copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "utils/utils.hpp"

namespace handlers::internal {
namespace {

// The hash learns of the copy's progress per stretch: small enough that it
// starts almost at once and never waits long, large enough that the
// bookkeeping is lost among the bytes.
constexpr std::size_t kStretch = 1u << 20;

ssize_t SystemCopyFileRange(int fd_in, off_t* off_in, int fd_out, off_t* off_out, std::size_t len,
                            unsigned flags) {
  return ::copy_file_range(fd_in, off_in, fd_out, off_out, len, flags);
}

ssize_t SystemPwrite(int fd, const void* buf, std::size_t count, off_t offset) {
  return ::pwrite(fd, buf, count, offset);
}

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

// Where the kernel cannot copy between these two files (another file
// system on an older kernel, a file system without support), the bytes go
// through a buffer instead, from wherever the kernel's copy stopped.
bool KernelCannotCopy(int err) { return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL; }

bool CopyFromFile(int from, std::uint64_t offset, std::uint64_t length, int to, utils::WriteProgress& progress) {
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
    progress.Advance(static_cast<std::uint64_t>(n));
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
    progress.Advance(static_cast<std::uint64_t>(n));
  }
  return true;
}

bool CopyFromMemory(std::span<const std::string> pieces, int to, utils::WriteProgress& progress) {
  off_t out = 0;
  for (const std::string& piece : pieces) {
    // Pieces are at most a megabyte each: already a stretch apiece.
    if (!WriteAll(to, piece.data(), piece.size(), out)) return false;
    progress.Advance(piece.size());
  }
  return true;
}

bool Copy(const http::FormFile& part, int to, utils::WriteProgress& progress) {
  const http::FormFile::Content where = part.Where();
  if (where.fd >= 0) {
    return CopyFromFile(where.fd, where.offset, static_cast<std::uint64_t>(part.Size()), to, progress);
  }
  return CopyFromMemory(where.pieces, to, progress);
}

// The hash of the stored file on a thread of its own, following `progress`.
// Where no thread can be had, the hash runs on the caller's thread once the
// copy is done, as it did before there was a second one.
class HashFollower {
 public:
  HashFollower(int fd, utils::WriteProgress& progress) : fd_(fd), progress_(progress) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
    }
  }
  // An unfinished copy is called off first, so the thread never waits for
  // bytes that will not come.
  ~HashFollower() {
    if (!thread_.joinable()) return;
    progress_.Abandon();
    thread_.join();
  }
  HashFollower(const HashFollower&) = delete;
  HashFollower& operator=(const HashFollower&) = delete;

  // Call once the copy has finished.
  std::expected<std::uint64_t, std::string> Result(std::uint64_t* hashed) {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      Run();
    }
    *hashed = hashed_;
    return result_;
  }

 private:
  void Run() { result_ = utils::FileHashFromUpload(fd_, 0, progress_, &hashed_); }

  const int fd_;
  utils::WriteProgress& progress_;
  std::expected<std::uint64_t, std::string> result_ = std::unexpected(std::string());
  std::uint64_t hashed_ = 0;
  std::thread thread_;
};

}  // namespace

CopyCalls& StoredCopyCalls() {
  static CopyCalls calls{SystemCopyFileRange, SystemPwrite};
  return calls;
}

std::expected<StoredContent, StoreFailure> StoreAndHash(const http::FormFile& part, int to) {
  utils::WriteProgress progress;
  HashFollower hash(to, progress);
  if (!Copy(part, to, progress)) return std::unexpected(StoreFailure::kSave);
  progress.Finish();
  // The hash catches up while the content reaches the disk, which it must
  // before the row that names it is written.
  if (::fsync(to) != 0) return std::unexpected(StoreFailure::kSave);

  struct stat st{};
  if (::fstat(to, &st) != 0) return std::unexpected(StoreFailure::kFileInfo);

  std::uint64_t hashed = 0;
  auto sum = hash.Result(&hashed);
  if (!sum || hashed != static_cast<std::uint64_t>(st.st_size)) return std::unexpected(StoreFailure::kHash);
  return StoredContent{static_cast<std::int64_t>(st.st_size), *sum};
}

}  // namespace handlers::internal
