#include "handlers/stored_copy.hpp"

#include <fcntl.h>

namespace handlers::internal {
namespace {

// A part from the start of the temporary file is asked to start for the
// disk after this many bytes, as the stored copy is.
constexpr std::uint64_t kWriteback = 8 << 20;

}  // namespace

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

store::Source SourceOf(const http::FormFile& part, const ArrivingHash& arriving) {
  const http::FormFile::Content where = part.Where();
  return {.fd = where.fd,
          .offset = where.offset,
          .pieces = where.pieces,
          .size = part.Size(),
          .hash = arriving.Followed(part) ? std::optional(arriving.Hash()) : std::nullopt,
          .disposable = true};
}

std::expected<StoredContent, StoreFailure> StoreAndHash(const http::FormFile& part, int to, bool unnamed,
                                                         ArrivingHash& arriving) {
  return store::StoreAndHash(SourceOf(part, arriving), to, unnamed);
}

}  // namespace handlers::internal
