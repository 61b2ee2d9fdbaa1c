// Upload, listing and download of scores, and the upload directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "database/database.hpp"
#include "handlers/body.hpp"
#include "handlers/handlers.hpp"
#include "handlers/stored_copy.hpp"

namespace handlers {
namespace {

using internal::Fail;

// The first block of a listing's arena; later ones grow by half each.
constexpr std::size_t kListingArenaStart = 16 * 1024;
// How much of a listing's text is written before it is sent.
constexpr std::size_t kListingPiece = 128 * 1024;

// System error text in the lower-case form the process log uses elsewhere.
std::string ErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// `name` is already a base name (the form keeps only the last path element).
std::string Extension(std::string_view name) {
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
  if (::stat(store::kUploadDir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(fmt::format("mkdir {}: {}", store::kUploadDir, ErrorText(ENOTDIR)));
  }
  if (::mkdir(store::kUploadDir, 0755) != 0) {
    int err = errno;
    // Made meanwhile by someone else: what matters is that it is a directory.
    if (::stat(store::kUploadDir, &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(fmt::format("mkdir {}: {}", store::kUploadDir, ErrorText(err)));
  }
  return {};
}

void UploadSheet(http::Context& c) {
  const std::any* id_value = c.Get("user_id");
  const std::uint64_t* user_id = id_value ? std::any_cast<std::uint64_t>(id_value) : nullptr;
  if (user_id == nullptr) return Fail(c, 401, "User not authenticated");

  // A large file part is hashed while it arrives.
  internal::ArrivingHash arriving;
  c.ParseFormObserving("file", arriving);
  auto title = c.FormValue("title");
  if (!title || title->empty()) return Fail(c, 400, "Title is required");
  std::string composer = c.FormValue("composer").value_or("");
  std::string description = c.FormValue("description").value_or("");

  const http::FormFile* part = c.FormFileNamed("file");
  if (part == nullptr) return Fail(c, 400, "File upload failed");
  auto content = part->Open();
  if (!content) return Fail(c, 400, "File upload failed");

  if (Extension(part->Filename()) != ".pdf") return Fail(c, 400, "Only PDF files are allowed");

  auto sheet = store::StoreSheet(
      internal::SourceOf(*part, arriving),
      {.user_id = *user_id, .title = std::move(*title), .composer = std::move(composer),
       .description = std::move(description)});
  if (!sheet) {
    switch (sheet.error()) {
      case store::Failure::kSave: return Fail(c, 500, "Failed to save file");
      case store::Failure::kFileInfo: return Fail(c, 500, "Failed to get file info");
      case store::Failure::kHash: return Fail(c, 500, "Failed calculating hash");
      case store::Failure::kUuid: return Fail(c, 500, "Failed generating sheet uuid");
      case store::Failure::kMetadata: return Fail(c, 500, "Failed to save sheet metadata");
    }
  }

  c.JSON(201, json::SortedObject({{"message", "Sheet uploaded successfully"},
                                  {"sheet", models::ToJson(*sheet)}}));
}

namespace {

// {"sheets":[...]} of `sheets`, written to `c` in pieces of about
// kListingPiece bytes: the first ones travel to the client while the rest
// are written, and a listing of any size needs one buffer of that size
// (less for a smaller listing: its own rows' bound). Each owner's form is
// written once for the listing and copied into each of its sheets. A piece
// that cannot be sent ends it, with the failure attached.
void WriteListing(http::Context& c, const std::vector<models::Sheet>& sheets) {
  constexpr std::string_view kOpen = "{\"sheets\":[";
  constexpr std::string_view kClose = "]}";
  std::size_t bound = kOpen.size() + kClose.size();
  for (auto it = sheets.begin(); it != sheets.end() && bound < kListingPiece; ++it) {
    bound += 1 + models::MostJsonBytes(*it);
  }
  std::string text;
  text.reserve(std::min(bound, kListingPiece));
  text += kOpen;
  auto send = [&c, &text]() {
    if (auto r = c.Write(text); !r) {
      c.AttachError(r.error());
      c.Abort();
      return false;
    }
    text.clear();
    return true;
  };
  // Owners come in runs more often than not; the others are looked up.
  std::unordered_map<std::uint64_t, std::string> owners;
  const models::Sheet* last = nullptr;
  std::string_view owner;
  for (const models::Sheet& sheet : sheets) {
    if (last == nullptr || sheet.User.ID != last->User.ID || sheet.User.ID == 0) {
      std::string& written = owners[sheet.User.ID];
      if (written.empty() || sheet.User.ID == 0) {
        written.resize(models::MostJsonBytes(sheet.User));
        written.resize(static_cast<std::size_t>(models::PutJson(written.data(), sheet.User) - written.data()));
      }
      owner = written;
    }
    const std::size_t most = 1 + models::MostJsonBytes(sheet);
    if (text.size() + most + kClose.size() > text.capacity()) {
      if (!send()) return;
      // A sheet larger than a piece gets a buffer of its own size.
      text.reserve(most + kClose.size());
    }
    const std::size_t from = text.size();
    // The size libstdc++ 12 passes to the operation is its grown capacity,
    // not the size asked for, so the operation works from `from` and `most`.
    text.resize_and_overwrite(from + most, [&](char* base, std::size_t) {
      char* p = base + from;
      if (last != nullptr) *p++ = ',';
      return static_cast<std::size_t>(models::PutJson(p, sheet, owner) - base);
    });
    last = &sheet;
  }
  text += kClose;
  send();
}

}  // namespace

void ListSheets(http::Context& c) {
  std::optional<std::string_view> condition;
  std::vector<database::Arg> args;
  if (auto raw = c.Query("user_id")) {
    if (auto owner = ParseOwnerId(*raw)) {
      condition = "user_id = ?";
      args.emplace_back(static_cast<std::uint64_t>(*owner));
    }
  }
  // The records' texts, one arena for the listing: reading thousands of rows
  // allocates a few growing blocks instead of several texts a row. Declared
  // first, it outlives the records.
  std::pmr::monotonic_buffer_resource texts(kListingArenaStart);
  auto sheets = database::FindSheetsWithOwners(condition, std::move(args), &texts);
  if (!sheets) return Fail(c, 500, "Failed to fetch sheets");
  // The envelope {"sheets": [...]} written straight from the records: a
  // listing of thousands never becomes a tree of values beside its text.
  // Like every JSON answer it declares no length: a long one goes out
  // chunked.
  c.Status(200);
  c.SetHeader("Content-Type", "application/json; charset=utf-8");
  WriteListing(c, *sheets);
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
  http::ServeFile(c, std::string(sheet->FilePath));
}

}  // namespace handlers
