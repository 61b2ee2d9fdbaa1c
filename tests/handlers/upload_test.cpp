// The upload handler end to end on a fake connection: what lands in uploads/
// and in the row is the part's bytes and their FNV-1a hash, whichever way
// the bytes travel, and a copy that fails part way leaves neither file nor
// row behind.
#include "handlers/stored_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "handlers/handlers.hpp"
#include "handlers/library_dir.hpp"
#include "http/fake_exchange.hpp"
#include "sql/sql.hpp"

namespace handlers::internal {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1u << 20;
// The form keeps this much file content in memory; one byte more goes to
// the temporary file.
constexpr std::size_t kMemoryBudget = 32 * kMiB;

// Written out byte by byte, apart from the code under test.
std::uint64_t ReferenceFnv(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Content(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937_64 rng(size);
  for (std::size_t at = 0; at < size; at += 8) {
    const std::uint64_t word = rng();
    std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, size - at));
  }
  return bytes;
}

std::string Body(const std::string& content, const std::string& filename = "prelude.pdf") {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nPrelude\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/pdf\r\n\r\n" + content + "\r\n--XyZ--\r\n";
}

http::Request UploadRequest() {
  http::Request request;
  request.method = "POST";
  request.path = "/api/sheets/upload";
  request.headers.emplace("Content-Type", "multipart/form-data; boundary=XyZ");
  return request;
}

std::string Member(const std::string& json, const std::string& name) {
  auto at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return {};
  at += name.size() + 3;
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  return json.substr(at, json.find_first_of(",}", at) - at);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the temporary file from becoming the stored file, so the copy runs.
int RefuseFchmod(int, mode_t) {
  errno = EPERM;
  return -1;
}

struct Answer {
  int status = 0;
  std::string body;
};

// A working directory with uploads/, a migrated database and a TMPDIR of
// its own; the copy's system calls are the real ones again afterwards.
class Upload : public handlers_test::LibraryDir {
 protected:
  void SetUp() override {
    LibraryDir::SetUp();
    fs::create_directory(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    ASSERT_TRUE(CreateUploadsDirectory());
  }
  void TearDown() override {
    StoredCopyCalls() = saved_calls_;
    ::unsetenv("TMPDIR");
    LibraryDir::TearDown();
  }

  Answer Post(const std::string& content, const std::string& filename = "prelude.pdf") {
    http::testing::FakeExchange exchange;
    exchange.request_body = Body(content, filename);
    http::Context c(UploadRequest(), &exchange);
    c.Set("user_id", std::uint64_t{7});
    UploadSheet(c);
    EXPECT_TRUE(c.Finish().has_value());
    return {exchange.status, exchange.body};
  }

  std::vector<fs::path> Entries(const fs::path& dir) const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_ / dir)) out.push_back(entry.path());
    return out;
  }

  std::size_t Rows() const {
    auto sheets = database::FindSheetsWithOwners(std::nullopt, {});
    EXPECT_TRUE(sheets);
    return sheets ? sheets->size() : 0;
  }

  // The upload is answered 201, and the file it names and its row hold the
  // content, its size and its hash.
  void ExpectStored(const std::string& content, const std::string& what) {
    Answer a = Post(content);
    ASSERT_EQ(a.status, 201) << what << ": " << a.body;
    const std::string path = Member(a.body, "file_path");
    EXPECT_EQ(Member(a.body, "file_size"), std::to_string(content.size())) << what;
    EXPECT_EQ(Member(a.body, "file_hash"), std::to_string(ReferenceFnv(content))) << what;
    EXPECT_TRUE(ReadFile(dir_ / path) == content) << what << ": the stored bytes differ";
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st{};
    ASSERT_EQ(::stat((dir_ / path).c_str(), &st), 0) << what;
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << what;
    EXPECT_EQ(st.st_nlink, 1u) << what;
    EXPECT_TRUE(Entries("tmp").empty()) << what << ": the temporary file outlived the request";
  }

  const CopyCalls saved_calls_ = StoredCopyCalls();
};

TEST_F(Upload, StoredBytesAndRowHoldTheContentAndItsHash) {
  const struct {
    std::size_t size;
    const char* what;
  } cases[] = {
      {0, "empty"},
      {1, "one byte"},
      {256 * 1024, "one read of the hash exactly"},
      {kMiB, "one stretch of the copy and one memory piece exactly"},
      {kMiB + 1, "one byte past a stretch"},
      {kMemoryBudget, "the whole memory budget, still in memory"},
      {kMemoryBudget + 1, "one byte over the budget: the temporary file"},
      {40 * kMiB + 3, "forty MiB and a ragged tail"},
  };
  for (const auto& c : cases) ExpectStored(Content(c.size), c.what);
  EXPECT_EQ(Rows(), std::size(cases));
}

// The part is hashed while it arrives, in memory and on into the temporary
// file.
TEST_F(Upload, ThePartIsHashedWhileItArrives) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kMiB, kMemoryBudget, kMemoryBudget + 1, 40 * kMiB + 3}) {
    const std::string content = Content(size);
    http::testing::FakeExchange exchange;
    exchange.request_body = Body(content);
    http::Context c(UploadRequest(), &exchange);
    ArrivingHash arriving;
    c.ParseFormObserving("file", arriving);
    const http::FormFile* part = c.FormFileNamed("file");
    ASSERT_NE(part, nullptr);
    ASSERT_TRUE(arriving.Followed(*part)) << size;
    EXPECT_EQ(arriving.Hash(), ReferenceFnv(content)) << size;
    EXPECT_EQ(arriving.Hashed(), size);
  }
}

// A part alone in the temporary file becomes the stored file without a
// copy, with the stored file's permissions; anything else is copied.
TEST_F(Upload, TheTemporaryFileBecomesTheStoredFileWhereItHoldsThePartAlone) {
  const std::string content = Content(kMemoryBudget + 3);
  const std::string other = "--XyZ\r\nContent-Disposition: form-data; name=\"other\"; filename=\"o.pdf\"\r\n\r\n" +
                            Content(kMemoryBudget + 5) + "\r\n";
  const struct {
    bool alone;
    bool unnamed;
    bool fchmod_works;
    bool taken;
    const char* what;
  } cases[] = {
      {true, true, true, true, "alone"},
      {false, true, true, false, "after another part in the file"},
      {true, false, true, false, "the stored file has its name already"},
      {true, true, false, false, "its permissions cannot be set"},
  };
  for (const auto& c : cases) {
    StoredCopyCalls().fchmod = c.fchmod_works ? saved_calls_.fchmod : RefuseFchmod;
    http::testing::FakeExchange exchange;
    exchange.request_body = (c.alone ? "" : other) + Body(content);
    http::Context ctx(UploadRequest(), &exchange);
    ArrivingHash arriving;
    ctx.ParseFormObserving("file", arriving);
    const http::FormFile* part = ctx.FormFileNamed("file");
    ASSERT_NE(part, nullptr);
    const int to = ::open("uploads", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    ASSERT_GE(to, 0);
    struct stat made{};
    ASSERT_EQ(::fstat(to, &made), 0);
    auto stored = StoreAndHash(*part, to, c.unnamed, arriving);
    ASSERT_TRUE(stored.has_value()) << c.what;
    EXPECT_EQ(stored->hash, ReferenceFnv(content)) << c.what;
    EXPECT_EQ(stored->taken_over >= 0, c.taken) << c.what;
    const int holder = stored->taken_over >= 0 ? stored->taken_over : to;
    struct stat st{};
    ASSERT_EQ(::fstat(holder, &st), 0);
    struct stat temp{};
    ASSERT_EQ(::fstat(part->Where().fd, &temp), 0);
    EXPECT_EQ(st.st_ino == temp.st_ino, c.taken) << c.what;
    EXPECT_EQ(st.st_mode & 07777, made.st_mode & 07777) << c.what;
    EXPECT_EQ(st.st_size, static_cast<off_t>(content.size())) << c.what;
    std::string back(content.size(), '\0');
    EXPECT_EQ(::pread(holder, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == content) << c.what;
    if (stored->taken_over >= 0) ::close(stored->taken_over);
    ::close(to);
  }
}

// A refusal after the parse leaves
// nothing behind.
TEST_F(Upload, ARefusedLargeUploadLeavesNothing) {
  Answer a = Post(Content(40 * kMiB), "score.txt");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"Only PDF files are allowed"})");
  EXPECT_TRUE(Entries("uploads").empty());
  EXPECT_TRUE(Entries("tmp").empty());
  EXPECT_EQ(Rows(), 0u);
}

// Where the kernel cannot copy between the two files (another file system
// on an older kernel), the bytes take the buffered way, also from a point
// the kernel's copy reached before it gave up.
TEST_F(Upload, WithoutTheKernelsCopyTheBytesGoThroughABuffer) {
  StoredCopyCalls().fchmod = RefuseFchmod;
  static int calls = 0;
  static std::size_t kernel_stretches = 0;
  StoredCopyCalls().copy_file_range = [](int in, off_t* in_off, int out, off_t* out_off, std::size_t len,
                                         unsigned flags) -> ssize_t {
    if (calls++ >= static_cast<int>(kernel_stretches)) {
      errno = EXDEV;
      return -1;
    }
    return ::copy_file_range(in, in_off, out, out_off, len, flags);
  };
  for (std::size_t stretches : {0u, 2u}) {
    calls = 0;
    kernel_stretches = stretches;
    ExpectStored(Content(kMemoryBudget + 5 * kMiB / 2), stretches == 0 ? "no kernel copy" : "kernel copy gives up");
    EXPECT_EQ(calls, static_cast<int>(stretches) + 1);
  }
}

// A disk that fills up part way, in the kernel's copy of a large part, in
// the buffered copy, and in the write of a part held in memory.
TEST_F(Upload, ACopyFailingPartWayLeavesNoFileAndNoRow) {
  StoredCopyCalls().fchmod = RefuseFchmod;
  static std::size_t allowed = 0;
  StoredCopyCalls().copy_file_range = [](int in, off_t* in_off, int out, off_t* out_off, std::size_t len,
                                         unsigned flags) -> ssize_t {
    if (static_cast<std::size_t>(*out_off) >= allowed) {
      errno = ENOSPC;
      return -1;
    }
    return ::copy_file_range(in, in_off, out, out_off, len, flags);
  };
  StoredCopyCalls().pwrite = [](int fd, const void* buf, std::size_t count, off_t offset) -> ssize_t {
    if (static_cast<std::size_t>(offset) >= allowed) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, buf, count, offset);
  };
  const struct {
    std::size_t size;
    std::size_t allowed;
    bool kernel_copy;
    const char* what;
  } cases[] = {
      {kMemoryBudget + kMiB, 3 * kMiB, true, "kernel copy"},
      {kMemoryBudget + kMiB, 3 * kMiB, false, "buffered copy"},
      {5 * kMiB, 2 * kMiB, true, "from memory"},
  };
  for (const auto& c : cases) {
    allowed = c.allowed;
    if (!c.kernel_copy) {
      StoredCopyCalls().copy_file_range = [](int, off_t*, int, off_t*, std::size_t, unsigned) -> ssize_t {
        errno = EXDEV;
        return -1;
      };
    }
    Answer a = Post(Content(c.size));
    EXPECT_EQ(a.status, 500) << c.what;
    EXPECT_EQ(a.body, R"({"error":"Failed to save file"})") << c.what;
    EXPECT_TRUE(Entries("uploads").empty()) << c.what << ": a file was left in uploads/";
    EXPECT_TRUE(Entries("tmp").empty()) << c.what;
  }
  EXPECT_EQ(Rows(), 0u);
}

}  // namespace
}  // namespace handlers::internal
