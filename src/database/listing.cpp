#include "database/listing.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "json/json.hpp"
#include "models/models.hpp"

namespace database {
namespace {

// The size of the latest listing: the next one, likely of the same library,
// reserves it at once instead of growing into it copy by copy. The room on
// top takes what the caller adds after the listing (the envelope's closing
// brace) and a library that grew a little since.
std::atomic<std::size_t> latest_size{0};
constexpr std::size_t kLeastReserve = 256;

std::size_t ReserveFor(std::size_t latest) { return std::max(latest + latest / 64, kLeastReserve); }

// The JSON form of the zero User, which stands where no owner was loaded.
const std::string& ZeroUserJson() {
  static const std::string text = json::Serialize(models::ToJson(models::User{}));
  return text;
}

}  // namespace

ListingText::ListingText(std::string& out) : out_(out), start_(out.size()) {
  out_.reserve(start_ + ReserveFor(latest_size.load(std::memory_order_relaxed)));
  out_.push_back('[');
}

ListingText::~ListingText() {
  if (!finished_) out_.resize(start_);
}

std::string& ListingText::NextSheet() {
  if (!first_) out_.push_back(',');
  first_ = false;
  return out_;
}

void ListingText::SheetWritten(const codec::WrittenSheet& sheet) {
  std::uint32_t owner = kNoOwner;
  if (sheet.user_id != 0) {
    // Owners come in runs more often than not.
    if (sheet.user_id == last_id_) {
      owner = last_owner_;
    } else {
      auto [it, added] = numbers_.try_emplace(sheet.user_id, static_cast<std::uint32_t>(ids_.size()));
      if (added) ids_.push_back(sheet.user_id);
      owner = it->second;
      last_id_ = sheet.user_id;
      last_owner_ = owner;
    }
  }
  gaps_.push_back({sheet.user_at, owner});
}

void ListingText::OwnerWritten(std::uint64_t id, std::size_t from) {
  auto it = numbers_.find(id);
  if (it == numbers_.end()) return;
  if (owner_spans_.empty()) owner_spans_.resize(ids_.size());
  owner_spans_[it->second] = {from, owners_.size() - from};
}

std::string_view ListingText::OwnerOf(const Gap& gap) const {
  if (gap.owner != kNoOwner && !owner_spans_.empty()) {
    const Span& span = owner_spans_[gap.owner];
    if (span.size != 0) return std::string_view(owners_).substr(span.from, span.size);
  }
  return ZeroUserJson();
}

void ListingText::Finish() {
  std::size_t added = 1;  // the closing "]"
  for (const Gap& gap : gaps_) added += OwnerOf(gap).size();
  const std::size_t written = out_.size();
  const std::size_t size = written + added;
  // The size passed to the operation is not used: libstdc++ 12 passes the
  // grown capacity there instead of the size asked for.
  out_.resize_and_overwrite(size, [&](char* p, std::size_t) {
    // From the back: each stretch of sheet text moves up by the owners that
    // go before it, then its owner fills the room below it.
    std::size_t to = size - 1;
    p[to] = ']';
    std::size_t end = written;
    for (auto gap = gaps_.rbegin(); gap != gaps_.rend(); ++gap) {
      const std::size_t stretch = end - gap->at;
      to -= stretch;
      std::memmove(p + to, p + gap->at, stretch);
      const std::string_view owner = OwnerOf(*gap);
      to -= owner.size();
      std::memcpy(p + to, owner.data(), owner.size());
      end = gap->at;
    }
    return size;
  });
  latest_size.store(out_.size() - start_, std::memory_order_relaxed);
  finished_ = true;
}

}  // namespace database
