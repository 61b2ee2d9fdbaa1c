/*
 * Checks that the sixteen bytes of a Uuid are written as lower-case hex in groups of 8-4-4-4-12
 * digits and read back from either letter case. Text in any other tested layout gives an empty
 * optional.
 */
#include "models/models.hpp"

#include <gtest/gtest.h>

#include <string>

namespace models {
namespace {

// The digits rise and then fall, so swapping the two digits of a byte changes the text.
constexpr Uuid kSample{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76,
                        0x54, 0x32, 0x10}};

TEST(Uuid, FormatsLowerCaseGroups) {
  EXPECT_EQ(FormatUuid(kSample), "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(FormatUuid(Uuid{}), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, ParsesEitherCaseAndFormatsLowerCase) {
  const std::string_view cases[] = {
      "01234567-89ab-cdef-fedc-ba9876543210",
      "01234567-89AB-CDEF-FEDC-BA9876543210",
      "01234567-89aB-cDeF-FeDc-bA9876543210",
  };
  for (std::string_view text : cases) {
    const auto parsed = ParseUuid(text);
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(parsed.has_value()) << "text: " << text;
    EXPECT_EQ(*parsed, kSample) << "text: " << text;
    EXPECT_EQ(FormatUuid(*parsed), "01234567-89ab-cdef-fedc-ba9876543210") << "text: " << text;
  }
}

TEST(Uuid, EveryByteValueRoundTrips) {
  // Sixteen ids of consecutive bytes cover all 256 values; the last one starts at 240 and holds
  // 0xf0 to 0xff.
  for (int start = 0; start < 256; start += 16) {
    Uuid u;
    for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(start + i);
    const std::string text = FormatUuid(u);
    EXPECT_EQ(ParseUuid(text), u) << "text: " << text;
  }
}

TEST(Uuid, NearMissesAreRefused) {
  // Several rows keep the right length of 36 and only move a hyphen or change one character, so a
  // length check is not enough. The leading space, plus sign and 0x are there because number
  // parsers such as strtol accept them.
  const std::string_view cases[] = {
      "",
      "{01234567-89ab-cdef-fedc-ba9876543210}",
      "urn:uuid:01234567-89ab-cdef-fedc-ba9876543210",
      "0123456789abcdeffedcba9876543210",
      "01234567-89ab-cdef-fedc-ba987654321",
      "01234567-89ab-cdef-fedc-ba98765432100",
      "01234567-89ab-cdef-fedc-ba987654321g",
      "x1234567-89ab-cdef-fedc-ba9876543210",
      "01234567-89ab-cdef-fedc ba9876543210",
      "01234567_89ab-cdef-fedc-ba9876543210",
      "012345678-9ab-cdef-fedc-ba9876543210",
      "01234567-89ab-cdef-fedcb-a9876543210",
      "01234567-89ab-cdef--edc-ba9876543210",
      " 1234567-89ab-cdef-fedc-ba9876543210",
      "01234567-89ab-cdef-fedc-ba987654321 ",
      "+1234567-89ab-cdef-fedc-ba9876543210",
      "0x234567-89ab-cdef-fedc-ba9876543210",
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(ParseUuid(text).has_value()) << "text: \"" << text << "\"";
  }
}

}  // namespace
}  // namespace models
