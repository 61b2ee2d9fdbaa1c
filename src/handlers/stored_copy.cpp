#include "handlers/stored_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace handlers::internal {
namespace {

// The hash of the content that `progress` counts, from byte `offset` of `fd`
// on, on a thread of its own. Where no thread can be had, the hash runs on
// the caller's thread once the writing is done, as it did before there was
// a second one.
class HashFollower {
 public:
  HashFollower(int fd, std::uint64_t offset, utils::WriteProgress& progress)
      : fd_(fd), offset_(offset), progress_(progress) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
    }
  }
  // An unfinished writing is called off first, so the thread never waits
  // for bytes that will not come.
  ~HashFollower() {
    if (!thread_.joinable()) return;
    progress_.Abandon();
    thread_.join();
  }
  HashFollower(const HashFollower&) = delete;
  HashFollower& operator=(const HashFollower&) = delete;

  // Call once the writing has finished.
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
  void Run() { result_ = utils::FileHashFromUpload(fd_, offset_, progress_, &hashed_); }

  const int fd_;
  const std::uint64_t offset_;
  utils::WriteProgress& progress_;
  std::expected<std::uint64_t, std::string> result_ = std::unexpected(std::string());
  std::uint64_t hashed_ = 0;
  std::thread thread_;
};

// The hash learns of the copy's progress per stretch: small enough that it
// starts almost at once and never waits long, large enough that the
// bookkeeping is lost among the bytes.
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

// Tells the hash of each finished stretch, and has the kernel start writing
// the stored bytes out as they come, so that the fsync at the end finds
// little left to wait for.
class Written {
 public:
  Written(int to, utils::WriteProgress& progress) : to_(to), progress_(progress) {}
  void Add(off_t end, std::uint64_t bytes) {
    progress_.Advance(bytes);
    if (end - started_ < kWriteback) return;
    // Only a head start: fsync reports what goes wrong.
    (void)::sync_file_range(to_, started_, end - started_, SYNC_FILE_RANGE_WRITE);
    started_ = end;
  }

 private:
  const int to_;
  utils::WriteProgress& progress_;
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
    written.Add(out, static_cast<std::uint64_t>(n));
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
    written.Add(out, static_cast<std::uint64_t>(n));
  }
  return true;
}

bool CopyFromMemory(std::span<const std::string> pieces, int to, Written& written) {
  off_t out = 0;
  for (const std::string& piece : pieces) {
    // Pieces are at most a megabyte each: already a stretch apiece.
    if (!WriteAll(to, piece.data(), piece.size(), out)) return false;
    written.Add(out, piece.size());
  }
  return true;
}

bool Copy(const http::FormFile& part, int to, utils::WriteProgress& progress) {
  Written written(to, progress);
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

ArrivingHash::ArrivingHash() = default;

ArrivingHash::~ArrivingHash() { Stop(); }

void ArrivingHash::Start() {
  if (running_) return;
  try {
    thread_ = std::thread([this] { Run(); });
    running_ = true;
  } catch (const std::system_error&) {
    // No second thread: the hash behind the copy takes over.
  }
}

void ArrivingHash::Run() {
  std::uint64_t state = utils::kFnvOffset;
  std::uint64_t hashed = 0;
  for (;;) {
    std::string_view next;
    std::vector<std::string> done_with;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !unhashed_.empty() || in_file_ || ended_ || failed_; });
      if (failed_) {
        result_ = std::unexpected(std::string("write abandoned"));
        return;
      }
      if (unhashed_.empty()) {
        if (!in_file_) {
          result_ = state;
          hashed_ = hashed;
          return;
        }
        done_with.swap(memory_);
      } else {
        next = unhashed_.front();
        unhashed_.pop_front();
      }
    }
    if (next.empty()) {
      // What was held in memory is hashed; the rest comes from the file.
      done_with.clear();
      std::uint64_t in_file = 0;
      result_ = utils::FileHashFromUpload(fd_, file_from_, progress_, &in_file, state);
      hashed_ = hashed + in_file;
      return;
    }
    state = utils::Fnv1a64(next, state);
    hashed += next.size();
  }
}

void ArrivingHash::Stop() {
  {
    std::lock_guard lock(mutex_);
    failed_ = true;
  }
  if (!thread_.joinable()) return;
  changed_.notify_all();
  progress_.Abandon();
  thread_.join();
}

void ArrivingHash::Held(std::string_view bytes) {
  if (bytes.empty()) return;
  Start();
  held_.push_back(bytes);
  {
    std::lock_guard lock(mutex_);
    unhashed_.push_back(bytes);
  }
  changed_.notify_all();
}

void ArrivingHash::Began(int fd, std::uint64_t offset, std::vector<std::string> memory) {
  Start();
  std::uint64_t held = 0;
  for (std::string_view stretch : held_) held += stretch.size();
  {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    offset_ = offset;
    file_from_ = offset + held;
    memory_ = std::move(memory);
    in_file_ = true;
  }
  changed_.notify_all();
}

void ArrivingHash::Wrote(std::uint64_t bytes) {
  // The parser writes in small pieces; the hash hears of them a stretch at a time.
  unreported_ += bytes;
  in_file_bytes_ += bytes;
  if (unreported_ < kStretch) return;
  progress_.Advance(unreported_);
  unreported_ = 0;
  // A part from the start of the file may become the stored file itself:
  // its bytes start for the disk now, so that its fsync has little to do.
  const std::uint64_t end = file_from_ + in_file_bytes_;
  if (offset_ == 0 && end - writeback_from_ >= kWriteback) {
    (void)::sync_file_range(fd_, static_cast<off_t>(writeback_from_), static_cast<off_t>(end - writeback_from_),
                            SYNC_FILE_RANGE_WRITE);
    writeback_from_ = end;
  }
}

void ArrivingHash::Ended() {
  progress_.Advance(unreported_);
  unreported_ = 0;
  progress_.Finish();
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

void ArrivingHash::Failed() { Stop(); }

bool ArrivingHash::Followed(const http::FormFile& part) const {
  // The thread writes none of these; only this thread, in the parse, did.
  if (!running_ || !ended_ || failed_) return false;
  const http::FormFile::Content where = part.Where();
  if (in_file_) return where.fd == fd_ && where.offset == offset_;
  if (where.fd >= 0 || where.pieces.size() != held_.size()) return false;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (where.pieces[i].data() != held_[i].data() || where.pieces[i].size() != held_[i].size()) return false;
  }
  return true;
}

std::expected<std::uint64_t, std::string> ArrivingHash::Result(std::uint64_t* hashed) {
  if (thread_.joinable()) thread_.join();
  *hashed = hashed_;
  return result_;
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
  std::uint64_t hashed = 0;
  auto sum = arriving.Result(&hashed);
  if (!sum || hashed != static_cast<std::uint64_t>(st.st_size)) return std::unexpected(StoreFailure::kHash);
  // The form keeps its own descriptor until the request ends.
  const int fd = ::fcntl(where.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(StoreFailure::kSave);
  return StoredContent{static_cast<std::int64_t>(st.st_size), *sum, fd};
}

}  // namespace

std::expected<StoredContent, StoreFailure> StoreAndHash(const http::FormFile& part, int to, bool unnamed,
                                                         ArrivingHash& arriving) {
  if (unnamed) {
    if (auto taken = TakeOver(part, to, arriving)) return *taken;
  }
  const bool arrived = arriving.Followed(part);
  utils::WriteProgress progress;
  std::optional<HashFollower> behind;
  if (!arrived) behind.emplace(to, 0, progress);
  if (!Copy(part, to, progress)) return std::unexpected(StoreFailure::kSave);
  progress.Finish();
  // The hash catches up while the content reaches the disk, which it must
  // before the row that names it is written.
  if (::fsync(to) != 0) return std::unexpected(StoreFailure::kSave);

  struct stat st{};
  if (::fstat(to, &st) != 0) return std::unexpected(StoreFailure::kFileInfo);

  std::uint64_t hashed = 0;
  auto sum = arrived ? arriving.Result(&hashed) : behind->Result(&hashed);
  if (!sum || hashed != static_cast<std::uint64_t>(st.st_size)) return std::unexpected(StoreFailure::kHash);
  return StoredContent{static_cast<std::int64_t>(st.st_size), *sum};
}

}  // namespace handlers::internal
