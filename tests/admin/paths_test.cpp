// The rows' file paths that purge may delete and check may move: only a file
// directly inside uploads/, whatever a row written by another tool says.
#include "admin/command.hpp"

#include <gtest/gtest.h>

namespace admin::internal {
namespace {

// Depth is judged after dots and doubled slashes are resolved: "uploads/sub/../7.pdf" counts as
// inside, "uploads/sub/7.pdf" does not. Absolute paths are refused even when they pass through a
// directory called uploads.
TEST(InUploads, OnlyAFileDirectlyInsideUploads) {
  struct Case {
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {"uploads/7_1700000000.pdf", true},
      {"./uploads/7_1700000000.pdf", true},
      {"uploads//7.pdf", true},
      {"uploads/sub/../7.pdf", true},
      {"uploads", false},
      {"uploads/", false},
      {"uploads/..", false},
      {"uploads/../mirabend.db", false},
      {"uploads/../../etc/passwd", false},
      {"/etc/passwd", false},
      {"/work/uploads/7.pdf", false},
      {"../uploads/7.pdf", false},
      {"mirabend.db", false},
      {"uploads/sub/7.pdf", false},
      {"uploads/lost+found", false},
      {"Uploads/7.pdf", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(InUploads(c.path), c.inside) << c.path;
}

TEST(ShowText, EscapesWhatWouldSteerATerminalOrBreakALine) {
  EXPECT_EQ(ShowText("Ave Maria"), "Ave Maria");
  EXPECT_EQ(ShowText("Schübert"), "Schübert");
  // The escape has exactly two hex digits, so the "b" after "\x0a" is the text's own letter.
  EXPECT_EQ(ShowText("a\nb"), "a\\x0ab");
  EXPECT_EQ(ShowText("\x1b[2J\r\x7f"), "\\x1b[2J\\x0d\\x7f");
  // The length 3 is given because a plain literal would end at its NUL.
  EXPECT_EQ(ShowText(std::string_view("a\0b", 3)), "a\\x00b");
}

TEST(ShowBytes, ReadableUnits) {
  EXPECT_EQ(ShowBytes(0), "0 B");
  EXPECT_EQ(ShowBytes(1023), "1023 B");
  EXPECT_EQ(ShowBytes(1024), "1.0 KiB");
  // 1536 * 1024 bytes are 1536 KiB, and 1536 / 1024 = 1.5 MiB.
  EXPECT_EQ(ShowBytes(1536 * 1024), "1.5 MiB");
  // The LL suffix is needed, as 5 shifted by 40 does not fit an int.
  EXPECT_EQ(ShowBytes(5LL << 40), "5.0 TiB");
}

}  // namespace
}  // namespace admin::internal
