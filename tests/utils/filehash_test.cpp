/*
 * Checks the 64-bit FNV-1a hash over strings and over what a file descriptor still has to read.
 * Known values pin the string function, and the descriptor tests compare against those values or
 * against the string function on the same bytes.
 */
#include "utils/utils.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace utils {
namespace {

struct HashCase {
  std::string bytes;
  std::uint64_t hash;
};

TEST(Fnv1a64, KnownValues) {
  // Empty input gives the starting value unchanged. The explicit length keeps the zero byte, which
  // a plain literal would lose, and "\xff" fails if bytes are sign-extended before mixing.
  const HashCase cases[] = {
      {"", 14695981039346656037ULL},
      {"a", 12638187200555641996ULL},
      {"abc", 16654208175385433931ULL},
      {std::string("\0", 1), 12638153115695167455ULL},
      {"\xff", 12638352127299873646ULL},
  };
  for (const HashCase& c : cases) {
    EXPECT_EQ(Fnv1a64(c.bytes), c.hash) << "bytes: \"" << c.bytes << "\" (" << c.bytes.size() << ")";
  }
}

TEST(Fnv1a64, PiecesGiveTheHashOfTheWhole) {
  // The second argument is the state to continue from, here the hash of "ab".
  EXPECT_EQ(Fnv1a64("c", Fnv1a64("ab")), Fnv1a64("abc"));
  EXPECT_EQ(Fnv1a64("", Fnv1a64("abc")), Fnv1a64("abc"));
}

// A temporary file holding `content`, removed with the fixture.
class TempFile : public ::testing::Test {
 protected:
  void Write(const std::string& content) {
    char path[] = "/tmp/filehash-test-XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    // The open descriptor keeps the file alive without its name, so nothing stays behind even if a
    // later assertion fails.
    unlink(path);
    ASSERT_EQ(write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  int fd_ = -1;
};

TEST_F(TempFile, HashesFromTheCurrentPositionToTheEnd) {
  Write("xyabc");
  // Skips "xy", so the expected number is the one for "abc".
  ASSERT_EQ(lseek(fd_, 2, SEEK_SET), 2);
  EXPECT_EQ(FileHashFromUpload(fd_), 16654208175385433931ULL);
  EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), 5) << "the position stays where reading ended";
  EXPECT_EQ(FileHashFromUpload(fd_), kFnvOffset) << "nothing left to read";
}

TEST_F(TempFile, ContentLongerThanOneReadHashesAsAWhole) {
  // Several chunks and a ragged tail, with every byte value.
  std::string content(3 * 256 * 1024 + 123, '\0');
  // As 7 is odd, each 256-byte block holds every value once; i / 256 shifts the next block by one.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 256);
  Write(content);
  // Writing left the position at the end, where nothing would be hashed.
  ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
  EXPECT_EQ(FileHashFromUpload(fd_), Fnv1a64(content));
}

TEST(FileHashFromUpload, ReadFailureGivesTheErrorText) {
  const int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  const auto from_dir = FileHashFromUpload(dir);
  close(dir);
  ASSERT_FALSE(from_dir.has_value());
  EXPECT_EQ(from_dir.error(), "Is a directory");

  // Only supplies a descriptor number. Open nothing between the close and the call, or the number
  // may be in use again.
  const int gone = open("/dev/null", O_RDONLY);
  ASSERT_GE(gone, 0);
  close(gone);
  const auto closed = FileHashFromUpload(gone);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "Bad file descriptor");
}

}  // namespace
}  // namespace utils
