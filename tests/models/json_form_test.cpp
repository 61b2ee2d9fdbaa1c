#include "models/models.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

namespace models {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr Uuid kUuid{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                      0x32, 0x10}};

// 2024-03-05 14:07:09.12 one hour east of UTC.
Time Upload() { return Time{Instant{sys_days{2024y / 3 / 5}} + 13h + 7min + 9s + 120ms, 3600}; }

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
  s.FileHash = 9223372036854775808ULL;
  s.User.ID = 7;
  s.User.Username = "anna";
  s.User.Email = "anna@example.com";
  s.User.Password = "$2a$10$hashtext";
  s.User.CreatedAt = Time{Instant{sys_days{2024y / 1 / 2}} + 3h, 0};
  s.User.UpdatedAt = Time{Instant{sys_days{2024y / 1 / 2}} + 3h + 1ns, -5 * 3600};
  s.User.DeletedAt = s.User.CreatedAt;
  const std::string text = json::Serialize(ToJson(s));
  EXPECT_NE(text.find(R"("file_hash":9223372036854775808,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("user":{"id":7,"username":"anna","email":"anna@example.com",)"
                      R"("created_at":"2024-01-02T03:00:00Z",)"
                      R"("updated_at":"2024-01-01T22:00:00.000000001-05:00"},)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("hashtext"), std::string::npos) << text;
  EXPECT_EQ(text.find("user_id"), std::string::npos) << text;
  EXPECT_EQ(text.find("deleted"), std::string::npos) << text;
}

TEST(JsonForm, UserAlone) {
  User u;
  u.ID = 18446744073709551615ULL;
  u.Username = "anna";
  u.Email = "a@b.c";
  u.Password = "secret";
  EXPECT_EQ(json::Serialize(ToJson(u)),
            R"({"id":18446744073709551615,"username":"anna","email":"a@b.c",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace models
