// The content hash of an uploaded part, taken as the part arrives, and the
// part as the source of a stored score (internal to handlers).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "handlers/handlers.hpp"
#include "utils/utils.hpp"

namespace handlers::internal {

// The copy's system calls, which the tests replace, are the store's.
using store::CopyCalls;
using store::StoredCopyCalls;
using store::StoredContent;
using store::StoreFailure;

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

// `part` as the bytes of a score to store: its content where it lies, with
// the hash `arriving` took when it followed this part. The request's
// temporary file is disposable.
store::Source SourceOf(const http::FormFile& part, const ArrivingHash& arriving);

// store::StoreAndHash of SourceOf(part, arriving).
std::expected<StoredContent, StoreFailure> StoreAndHash(const http::FormFile& part, int to, bool unnamed,
                                                         ArrivingHash& arriving);

}  // namespace handlers::internal
