// Upload, listing and download of scores, key allocation and the upload
// directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <botan/system_rng.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "database/database.hpp"
#include "handlers/handlers.hpp"
#include "utils/utils.hpp"

namespace handlers {
namespace {

constexpr int kUuidAttempts = 10;
// How many "_N" variants of a taken stored name are tried before giving up.
constexpr int kNameVariants = 1000;
constexpr std::size_t kCopyChunk = 1u << 20;

// System error text in the lower-case form the process log uses elsewhere.
std::string ErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

void Fail(http::Context& c, int status, std::string_view message) {
  c.JSON(status, json::ErrorEnvelope(message));
}

// The stored file of one upload: closed on every path, and removed unless
// its row made it into the database, so no file is ever left without one.
class StoredFile {
 public:
  StoredFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~StoredFile() {
    ::close(fd_);
    if (!keep_) ::unlink(path_.c_str());
  }
  StoredFile(const StoredFile&) = delete;
  StoredFile& operator=(const StoredFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  const int fd_;
  const std::string path_;
  bool keep_ = false;
};

// Creates "uploads/<user>_<secs>.pdf" exclusively. When an earlier upload of
// the same second holds that name, "_1", "_2", ... give this one its own.
std::unique_ptr<StoredFile> CreateStoredFile(std::uint64_t user_id, std::int64_t secs) {
  for (int variant = 0; variant < kNameVariants; ++variant) {
    std::string name = variant == 0 ? fmt::format("{}_{}.pdf", user_id, secs)
                                    : fmt::format("{}_{}_{}.pdf", user_id, secs, variant);
    std::string path = "uploads/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_unique<StoredFile>(fd, std::move(path));
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool CopyPart(http::Reader& from, int to) {
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto n = from.Read(buf);
    if (!n) return false;
    if (*n == 0) return true;
    if (!WriteAll(to, buf.data(), *n)) return false;
  }
}

// The content and the directory entry reach the disk before the row that
// names them is written.
bool MakeDurable(int fd) {
  if (::fsync(fd) != 0) return false;
  int dir = ::open("uploads", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool ok = ::fsync(dir) == 0;
  ::close(dir);
  return ok;
}

std::string Extension(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// Decimal digits only, 0 to 4294967295, leading zeros allowed.
std::optional<std::uint32_t> ParseOwnerId(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::expected<void, std::string> CreateUploadsDirectory() {
  struct stat st{};
  if (::stat(kUploadDir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(fmt::format("mkdir {}: {}", kUploadDir, ErrorText(ENOTDIR)));
  }
  if (::mkdir(kUploadDir, 0755) != 0) {
    int err = errno;
    // Made meanwhile by someone else: what matters is that it is a directory.
    if (::stat(kUploadDir, &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(fmt::format("mkdir {}: {}", kUploadDir, ErrorText(err)));
  }
  return {};
}

std::expected<models::Uuid, std::string> GenerateNonexistentSheetUuid() {
  for (int attempt = 0; attempt < kUuidAttempts; ++attempt) {
    models::Uuid uuid;
    // The random source never fails in practice; if it does, the throw is a
    // fault of this request and the recovery answers it.
    Botan::system_rng().randomize(uuid.bytes.data(), uuid.bytes.size());
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    auto exists = database::SheetExists("uuid = ?", {uuid});
    if (!exists) return std::unexpected(exists.error().text);
    if (!*exists) return uuid;
  }
  return std::unexpected("Somehow unable to generate new uuid for sheet.");
}

void UploadSheet(http::Context& c) {
  const std::any* id_value = c.Get("user_id");
  const std::uint64_t* user_id = id_value ? std::any_cast<std::uint64_t>(id_value) : nullptr;
  if (user_id == nullptr) return Fail(c, 401, "User not authenticated");

  auto title = c.FormValue("title");
  if (!title || title->empty()) return Fail(c, 400, "Title is required");
  std::string composer = c.FormValue("composer").value_or("");
  std::string description = c.FormValue("description").value_or("");

  const http::FormFile* part = c.FormFileNamed("file");
  if (part == nullptr) return Fail(c, 400, "File upload failed");
  auto content = part->Open();
  if (!content) return Fail(c, 400, "File upload failed");

  if (Extension(part->Filename()) != ".pdf") return Fail(c, 400, "Only PDF files are allowed");

  std::int64_t secs = static_cast<std::int64_t>(std::time(nullptr));
  auto stored = CreateStoredFile(*user_id, secs);
  if (!stored) return Fail(c, 500, "Failed to save file");
  if (!CopyPart(**content, stored->fd()) || !MakeDurable(stored->fd())) {
    return Fail(c, 500, "Failed to save file");
  }

  struct stat st{};
  if (::fstat(stored->fd(), &st) != 0) return Fail(c, 500, "Failed to get file info");

  if (::lseek(stored->fd(), 0, SEEK_SET) != 0) return Fail(c, 500, "Failed calculating hash");
  auto hash = utils::FileHashFromUpload(stored->fd());
  if (!hash) return Fail(c, 500, "Failed calculating hash");

  auto uuid = GenerateNonexistentSheetUuid();
  if (!uuid) return Fail(c, 500, "Failed generating sheet uuid");

  models::Sheet sheet;
  sheet.Uuid = *uuid;
  sheet.Title = std::move(*title);
  sheet.Composer = std::move(composer);
  sheet.Description = std::move(description);
  sheet.FilePath = stored->path();
  sheet.FileSize = static_cast<std::int64_t>(st.st_size);
  sheet.FileHash = *hash;
  sheet.UserID = *user_id;
  sheet.CreatedAt = models::Time::Now();
  sheet.UpdatedAt = models::Time::Now();

  if (!database::CreateSheet(sheet)) return Fail(c, 500, "Failed to save sheet metadata");
  stored->Keep();

  c.JSON(201, json::SortedObject({{"message", "Sheet uploaded successfully"},
                                  {"sheet", models::ToJson(sheet)}}));
}

void ListSheets(http::Context& c) {
  std::optional<std::string_view> condition;
  std::vector<database::Arg> args;
  if (auto raw = c.Query("user_id")) {
    if (auto owner = ParseOwnerId(*raw)) {
      condition = "user_id = ?";
      args.emplace_back(static_cast<std::uint64_t>(*owner));
    }
  }
  auto sheets = database::FindSheetsWithOwners(condition, std::move(args));
  if (!sheets) return Fail(c, 500, "Failed to fetch sheets");

  json::Value::Array list;
  list.reserve(sheets->size());
  for (const models::Sheet& sheet : *sheets) list.push_back(models::ToJson(sheet));
  c.JSON(200, json::SortedObject({{"sheets", std::move(list)}}));
}

void DownloadSheet(http::Context& c) {
  auto uuid = models::ParseUuid(c.Param("id"));
  if (!uuid) return Fail(c, 400, "Invalid sheet ID");

  auto sheet = database::FirstSheetByUuid(*uuid);
  if (!sheet) return Fail(c, 404, "Sheet not found");

  struct stat st{};
  if (::stat(sheet->FilePath.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(c, 404, "File not found");
  }
  // Any other status failure is the file responder's to answer.

  std::string_view base = sheet->FilePath;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  c.SetHeader("Content-Disposition", fmt::format("attachment; filename=\"{}\"", base));
  c.SetHeader("Content-Type", "application/pdf");
  http::ServeFile(c, sheet->FilePath);
}

}  // namespace handlers
