#include "utils/utils.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace utils {
namespace {

struct HashCase {
  std::string bytes;
  std::uint64_t hash;
};

TEST(Fnv1a64, KnownValues) {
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
  ASSERT_EQ(lseek(fd_, 2, SEEK_SET), 2);
  EXPECT_EQ(FileHashFromUpload(fd_), 16654208175385433931ULL);
  EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), 5) << "the position stays where reading ended";
  EXPECT_EQ(FileHashFromUpload(fd_), kFnvOffset) << "nothing left to read";
}

TEST_F(TempFile, ContentLongerThanOneReadHashesAsAWhole) {
  // Several chunks and a ragged tail, with every byte value.
  std::string content(3 * 256 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 256);
  Write(content);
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

  const int gone = open("/dev/null", O_RDONLY);
  ASSERT_GE(gone, 0);
  close(gone);
  const auto closed = FileHashFromUpload(gone);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "Bad file descriptor");
}

// A writer on another thread appends `content` in stretches of `stretch`
// bytes, each reported once written, while the hash follows.
TEST_F(TempFile, FollowingAWriterHashesExactlyWhatItWrote) {
  const std::string head = "skipped";
  std::string content(3 * 256 * 1024 + 77, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 251);
  for (std::size_t stretch : {std::size_t{1000}, std::size_t{256 * 1024}, content.size()}) {
    Write(head);
    WriteProgress progress;
    std::thread writer([&] {
      for (std::size_t at = 0; at < content.size(); at += stretch) {
        const std::size_t n = std::min(stretch, content.size() - at);
        ASSERT_EQ(pwrite(fd_, content.data() + at, n, static_cast<off_t>(head.size() + at)), static_cast<ssize_t>(n));
        progress.Advance(n);
      }
      // Bytes beyond what the writer reports are not its content.
      ASSERT_EQ(pwrite(fd_, "tail", 4, static_cast<off_t>(head.size() + content.size())), 4);
      progress.Finish();
    });
    std::uint64_t hashed = 0;
    const auto hash = FileHashFromUpload(fd_, head.size(), progress, &hashed);
    writer.join();
    ASSERT_TRUE(hash.has_value()) << hash.error();
    EXPECT_EQ(*hash, Fnv1a64(content)) << "stretch " << stretch;
    EXPECT_EQ(hashed, content.size()) << "stretch " << stretch;
    EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), static_cast<off_t>(head.size())) << "the position stays where it was";
    close(fd_);
    fd_ = -1;
  }
}

TEST_F(TempFile, FollowingEndsAtOnceForNothingWrittenAndFailsForAnAbandonedWrite) {
  Write("abc");
  WriteProgress finished;
  finished.Finish();
  EXPECT_EQ(FileHashFromUpload(fd_, 0, finished), kFnvOffset);

  WriteProgress abandoned;
  std::thread writer([&] {
    abandoned.Advance(2);
    abandoned.Abandon();
  });
  const auto hash = FileHashFromUpload(fd_, 0, abandoned);
  writer.join();
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error(), "write abandoned");

  WriteProgress past_the_end;
  past_the_end.Advance(5);
  past_the_end.Finish();
  const auto cut = FileHashFromUpload(fd_, 0, past_the_end);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "file ended before the bytes written");
}

}  // namespace
}  // namespace utils
