// The text of one listing while its sheets wait for their owners. Internal
// to this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/codec.hpp"

namespace database {

// The sheets are written in the listing's order straight into the caller's
// text, each with a gap after "user": for its owner. The distinct owners get
// numbers in order of first occurrence, and each gap remembers its owner's
// number. The owners go into a text of their own, and Finish moves the
// sheets apart in place to put each owner into its gaps, so a listing lives
// in one buffer that is reserved once.
//
// `out` must outlive the ListingText; unless Finish was called, the
// destructor cuts `out` back to what it held before.
class ListingText {
 public:
  explicit ListingText(std::string& out);
  ~ListingText();
  ListingText(const ListingText&) = delete;
  ListingText& operator=(const ListingText&) = delete;

  // Where the next sheet goes, after the separator it needs.
  std::string& NextSheet();
  void SheetWritten(const codec::WrittenSheet& sheet);

  // The distinct non-zero owners of the sheets, in order of first occurrence.
  std::span<const std::uint64_t> owner_ids() const { return ids_; }
  // Where the owners' objects go, one after the other.
  std::string& owners_text() { return owners_; }
  // The object of owner `id` was appended to owners_text() from `from` on.
  void OwnerWritten(std::uint64_t id, std::size_t from);

  // Puts the owners into their gaps (the zero User where none was written)
  // and closes the array.
  void Finish();

 private:
  static constexpr std::uint32_t kNoOwner = UINT32_MAX;
  struct Gap {
    std::size_t at;       // offset in out_
    std::uint32_t owner;  // number of the owner, or kNoOwner
  };
  struct Span {
    std::size_t from = 0;
    std::size_t size = 0;  // 0: no live owner was found
  };

  std::string_view OwnerOf(const Gap& gap) const;

  std::string& out_;
  const std::size_t start_;  // out_'s size before the listing
  bool finished_ = false;
  bool first_ = true;
  std::vector<Gap> gaps_;
  std::string owners_;
  std::vector<std::uint64_t> ids_;  // by number
  std::unordered_map<std::uint64_t, std::uint32_t> numbers_;
  std::vector<Span> owner_spans_;  // by number
  std::uint64_t last_id_ = 0;
  std::uint32_t last_owner_ = kNoOwner;
};

}  // namespace database
