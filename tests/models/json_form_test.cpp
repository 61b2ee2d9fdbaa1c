/*
 * Checks the JSON text of sheets and users, which can be made in two ways. The first tests compare
 * the serialized ToJson tree with literal text, fixing field order, time format and which fields
 * stay hidden. The last one takes the tree's text as the standard for PutJson, which writes
 * straight into a buffer sized by MostJsonBytes, so a mistake common to both ways can show up just
 * in the literal tests.
 */
#include "models/models.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

namespace models {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr Uuid kUuid{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                      0x32, 0x10}};

// 2024-03-05 14:07:09.12 one hour east of UTC.
Time Upload() { return Time{Instant{sys_days{2024y / 3 / 5}} + 13h + 7min + 9s + 120ms, 3600}; }

// UserID and DeletedAt are filled in although the JSON leaves them out, so that a leak would show.
// User stays at its defaults, as for a sheet whose owner was not loaded.
Sheet SampleSheet() {
  Sheet s;
  s.Uuid = kUuid;
  s.Title = "Nocturne";
  s.Composer = "";
  s.Description = "Op. 9 No. 2";
  s.FilePath = "uploads/7_1700000000.pdf";
  s.FileSize = 1234;
  s.FileHash = 18446744073709551615ULL;
  s.UserID = 7;
  s.CreatedAt = Upload();
  s.UpdatedAt = Upload();
  s.DeletedAt = Upload();
  return s;
}

TEST(JsonForm, SheetWithoutOwnerCarriesTheZeroUser) {
  // The owner is written as a zero user, not as null, and the sheet's UserID of 7 does not appear
  // in it.
  EXPECT_EQ(json::Serialize(ToJson(SampleSheet())),
            R"({"uuid":"01234567-89ab-cdef-fedc-ba9876543210","title":"Nocturne","composer":"",)"
            R"("description":"Op. 9 No. 2","file_path":"uploads/7_1700000000.pdf","file_size":1234,)"
            R"("file_hash":18446744073709551615,)"
            R"("user":{"id":0,"username":"","email":"","created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"},)"
            R"("created_at":"2024-03-05T14:07:09.12+01:00","updated_at":"2024-03-05T14:07:09.12+01:00"})");
}

TEST(JsonForm, LoadedOwnerKeepsFieldOrderAndHidesPassword) {
  Sheet s = SampleSheet();
  // 2^63 is one past INT64_MAX, so printing it as signed would give a minus sign.
  s.FileHash = 9223372036854775808ULL;
  s.User.ID = 7;
  s.User.Username = "anna";
  s.User.Email = "anna@example.com";
  s.User.Password = "$2a$10$hashtext";
  s.User.CreatedAt = Time{Instant{sys_days{2024y / 1 / 2}} + 3h, 0};
  // Five hours west, 03:00 UTC falls on the day before: the JSON shows 2024-01-01T22:00 with the
  // single nanosecond kept.
  s.User.UpdatedAt = Time{Instant{sys_days{2024y / 1 / 2}} + 3h + 1ns, -5 * 3600};
  s.User.DeletedAt = s.User.CreatedAt;
  const std::string text = json::Serialize(ToJson(s));
  EXPECT_NE(text.find(R"("file_hash":9223372036854775808,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("user":{"id":7,"username":"anna","email":"anna@example.com",)"
                      R"("created_at":"2024-01-02T03:00:00Z",)"
                      R"("updated_at":"2024-01-01T22:00:00.000000001-05:00"},)"),
            std::string::npos)
      << text;
  // Password and both DeletedAt fields hold values here, so their absence is not due to being
  // empty.
  EXPECT_EQ(text.find("hashtext"), std::string::npos) << text;
  EXPECT_EQ(text.find("user_id"), std::string::npos) << text;
  EXPECT_EQ(text.find("deleted"), std::string::npos) << text;
}

TEST(JsonForm, UserAlone) {
  User u;
  // The largest uint64 must keep all its digits; passing through a double would round it up to
  // 2^64.
  u.ID = 18446744073709551615ULL;
  u.Username = "anna";
  u.Email = "a@b.c";
  u.Password = "secret";
  EXPECT_EQ(json::Serialize(ToJson(u)),
            R"({"id":18446744073709551615,"username":"anna","email":"a@b.c",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

// Texts that need every kind of escape, invalid UTF-8 among them, and runs
// longer than a word around them.
const std::string kTricky[] = {
    "plain",
    "",
    "quote \" backslash \\ slash / and <tag> & more",
    "controls \b\f\n\r\t \x01\x1f \x7f and a NUL \0 in the middle"s,
    "separators \u2028 and \u2029 but not \u2027",
    "Dvo\u0159\u00e1k, \u00c9tude, \U0001F3B5, \u4e2d",
    "broken \xff \xc3( \xe2\x82 \xed\xa0\x80 \xf4\x90\x80\x80 \xf0\x9f\x8e",
    "eightbyt<eightbyt\"eightbyt\\eightbyt&",
    std::string(300, '\x01'),
};

std::string Put(const Sheet& s) {
  // PutJson is given no size, so the room from MostJsonBytes has to be enough. It returns the end
  // of what it wrote, and the rest is cut off.
  std::string text(MostJsonBytes(s), '\0');
  text.resize(static_cast<std::size_t>(PutJson(text.data(), s) - text.data()));
  return text;
}

// The text written straight from a record is the tree's text, byte for
// byte, and stays within the room it asks for.
TEST(JsonForm, TextWrittenStraightIsTheTreesText) {
  // Offsets move some of these across a day: 2024-02-29 23:59:59.999999999 at +14:00 is shown as
  // 13:59:59.999999999 on 1 March.
  const Time times[] = {
      Upload(),
      Time{},
      {Instant{sys_days{1969y / 12 / 31}} + 1ns, -(5 * 3600 + 30 * 60)},
      {Instant{sys_days{2024y / 2 / 29}} + 23h + 59min + 59s + 999999999ns, 14 * 3600},
      {Instant{sys_days{9999y / 12 / 31}} + 23h + 59min + 59s + 999999999ns, -(23 * 3600 + 59 * 60)},
  };
  // Counts from 1 and drives the choices below, so texts, times and number limits meet in
  // different mixes. For n = 1 the title is text 0, the composer text 2 and the description text
  // 3.
  std::size_t n = 0;
  for (const std::string& text : kTricky) {
    ++n;
    Sheet s = SampleSheet();
    s.Uuid.bytes[15] = static_cast<std::uint8_t>(n * 37);
    s.Title = text;
    s.Composer = kTricky[(n + 1) % std::size(kTricky)];
    s.Description = kTricky[(n + 2) % std::size(kTricky)];
    s.FilePath = "uploads/" + text + ".pdf";
    // INT64_MIN is written as a subtraction because 9223372036854775808 does not fit a signed
    // literal.
    s.FileSize = n % 2 == 0 ? -9223372036854775807LL - 1 : static_cast<std::int64_t>(n * 1000);
    s.FileHash = n % 3 == 0 ? 0 : 18446744073709551615ULL - n;
    s.CreatedAt = times[n % std::size(times)];
    s.UpdatedAt = times[(n + 1) % std::size(times)];
    // Odd rounds keep the zero user, so both kinds of owner are compared.
    if (n % 2 == 0) {
      s.User.ID = 18446744073709551615ULL / n;
      s.User.Username = kTricky[(n + 3) % std::size(kTricky)];
      s.User.Email = kTricky[(n + 4) % std::size(kTricky)];
      s.User.Password = "$2a$10$never shown";
      s.User.CreatedAt = times[(n + 2) % std::size(times)];
      s.User.UpdatedAt = times[(n + 3) % std::size(times)];
    }
    SCOPED_TRACE("sheet " + std::to_string(n));
    const std::string want = json::Serialize(ToJson(s));
    EXPECT_EQ(Put(s), want);
    EXPECT_LE(want.size(), MostJsonBytes(s));
    std::string user(MostJsonBytes(s.User), '\0');
    user.resize(static_cast<std::size_t>(PutJson(user.data(), s.User) - user.data()));
    EXPECT_EQ(user, json::Serialize(ToJson(s.User)));
  }
  // A default Sheet covers the case where all the texts are empty.
  EXPECT_EQ(Put(Sheet{}), json::Serialize(ToJson(Sheet{})));
}

}  // namespace
}  // namespace models
