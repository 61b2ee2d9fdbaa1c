// The JSON forms of User and Sheet written straight as text, without a tree
// of values in between.
#include <charconv>
#include <cstring>

#include "models/models.hpp"

namespace models {
namespace {

// The member names with the punctuation around them; a text's value brings
// its own quotes.
constexpr std::string_view kUserOpen = "{\"id\":";
constexpr std::string_view kUserUsername = ",\"username\":";
constexpr std::string_view kUserEmail = ",\"email\":";
constexpr std::string_view kCreatedAt = ",\"created_at\":";
constexpr std::string_view kUpdatedAt = ",\"updated_at\":";

constexpr std::string_view kSheetOpen = "{\"uuid\":\"";
constexpr std::string_view kSheetTitle = "\",\"title\":";
constexpr std::string_view kSheetComposer = ",\"composer\":";
constexpr std::string_view kSheetDescription = ",\"description\":";
constexpr std::string_view kSheetFilePath = ",\"file_path\":";
constexpr std::string_view kSheetFileSize = ",\"file_size\":";
constexpr std::string_view kSheetFileHash = ",\"file_hash\":";
constexpr std::string_view kSheetUser = ",\"user\":";

// The longest decimal form of a 64-bit integer, signed or not.
constexpr std::size_t kMaxNumberBytes = 20;
constexpr std::size_t kMaxTimeBytes = kMaxRfc3339Bytes + 2;

// Everything of a form but its texts' contents.
constexpr std::size_t kUserFrame = kUserOpen.size() + kMaxNumberBytes + kUserUsername.size() + kUserEmail.size() +
                                   kCreatedAt.size() + kUpdatedAt.size() + 2 * kMaxTimeBytes + 1 + 2 * 2;
constexpr std::size_t kSheetFrame = kSheetOpen.size() + kUuidTextBytes + kSheetTitle.size() +
                                    kSheetComposer.size() + kSheetDescription.size() + kSheetFilePath.size() +
                                    kSheetFileSize.size() + kSheetFileHash.size() + 2 * kMaxNumberBytes +
                                    kSheetUser.size() + kCreatedAt.size() + kUpdatedAt.size() +
                                    2 * kMaxTimeBytes + 1 + 4 * 2;

char* PutRaw(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

template <class Int>
char* PutNumber(char* p, Int v) {
  return std::to_chars(p, p + kMaxNumberBytes, v).ptr;
}

char* PutTime(char* p, const Time& t) {
  // A time's form needs no escape: digits, signs, ":", "." and "T".
  *p++ = '"';
  p = PutRfc3339(p, t);
  *p++ = '"';
  return p;
}

// A record's two times; the second is copied from the first where they are
// equal, as they are in every record that was never changed.
char* PutTimes(char* p, const Time& created, const Time& updated) {
  char* const first = PutRaw(p, kCreatedAt);
  char* const first_end = PutTime(first, created);
  p = PutRaw(first_end, kUpdatedAt);
  if (updated != created) return PutTime(p, updated);
  const auto size = static_cast<std::size_t>(first_end - first);
  std::memcpy(p, first, size);
  return p + size;
}

// A text's escaped form beyond its plain one: its quotes are in the frame.
constexpr std::size_t Escapes(std::size_t size) { return json::MaxStringBytes(size) - 2; }

}  // namespace

std::size_t MostJsonBytes(const User& u) {
  return kUserFrame + Escapes(u.Username.size()) + Escapes(u.Email.size());
}

std::size_t MostJsonBytes(const Sheet& s) {
  return kSheetFrame + Escapes(s.Title.size()) + Escapes(s.Composer.size()) + Escapes(s.Description.size()) +
         Escapes(s.FilePath.size()) + MostJsonBytes(s.User);
}

char* PutJson(char* p, const User& u) {
  p = PutNumber(PutRaw(p, kUserOpen), u.ID);
  p = json::PutString(PutRaw(p, kUserUsername), u.Username);
  p = json::PutString(PutRaw(p, kUserEmail), u.Email);
  p = PutTimes(p, u.CreatedAt, u.UpdatedAt);
  *p++ = '}';
  return p;
}

char* PutJson(char* p, const Sheet& s) { return PutJson(p, s, {}); }

char* PutJson(char* p, const Sheet& s, std::string_view user) {
  p = PutUuid(PutRaw(p, kSheetOpen), s.Uuid);
  p = json::PutString(PutRaw(p, kSheetTitle), s.Title);
  p = json::PutString(PutRaw(p, kSheetComposer), s.Composer);
  p = json::PutString(PutRaw(p, kSheetDescription), s.Description);
  p = json::PutString(PutRaw(p, kSheetFilePath), s.FilePath);
  p = PutNumber(PutRaw(p, kSheetFileSize), s.FileSize);
  p = PutNumber(PutRaw(p, kSheetFileHash), s.FileHash);
  p = PutRaw(p, kSheetUser);
  p = user.empty() ? PutJson(p, s.User) : PutRaw(p, user);
  p = PutTimes(p, s.CreatedAt, s.UpdatedAt);
  *p++ = '}';
  return p;
}

}  // namespace models
