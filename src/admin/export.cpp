// Copying the live sheets' files out of the library, with a manifest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "admin/admin.hpp"
#include "admin/command.hpp"
#include "json/json.hpp"

namespace admin::internal {
namespace {

namespace fs = std::filesystem;

// A file name has at most 255 bytes: the suffix and this much before it.
constexpr std::size_t kMostName = 255;

// What names a file on any system an archive may go to: no path
// separators, no characters Windows or FAT refuse, no control characters,
// no bytes that are not UTF-8, no leading dot; each becomes "_".
std::string SafeName(std::string_view text) {
  // Each refused character becomes as many "_" as it had bytes, so the length in bytes never
  // changes. For example, AC/DC: "Live" becomes AC_DC_ _Live_.
  std::string out;
  while (!text.empty()) {
    const json::utf8::Unit decoded = json::utf8::Decode(text);
    const std::string_view unit = text.substr(0, decoded.width);
    text.remove_prefix(decoded.width);
    // The first byte is enough to judge by: the refused characters are all ASCII, and a valid
    // longer UTF-8 character starts with a byte above that range.
    const unsigned char c = static_cast<unsigned char>(unit[0]);
    const bool unsafe = !decoded.valid || c < 0x20 || c == 0x7f ||
                        std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos;
    if (unsafe) {
      out.append(unit.size(), '_');
    } else {
      out += unit;
    }
  }
  // Done last and on the first byte only: "..a" becomes "_.a".
  if (!out.empty() && out[0] == '.') out[0] = '_';
  return out;
}

// "Composer - Title (id).pdf", its first part cut between two characters
// so that the whole name fits.
std::string ExportName(const SheetRow& s, std::string_view id) {
  // With an eight-character id the suffix takes 15 bytes and leaves 240 for the stem; with a whole
  // UUID of 36 it takes 43 and leaves 212.
  const std::string suffix = fmt::format(" ({}).pdf", id);
  std::string stem = SafeName(s.composer.empty() ? s.title : s.composer + " - " + s.title);
  if (stem.size() + suffix.size() > kMostName) {
    // The byte at `cut` is the first one dropped. If it is a UTF-8 continuation byte (10xxxxxx),
    // the cut would split a character, so it moves back to that character's first byte. With a
    // two-byte "é" at 239 and 240, a cut at 240 becomes 239 and the whole letter goes.
    std::size_t cut = kMostName - suffix.size();
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + suffix;
}

// Closes its descriptor when it goes out of scope; -1, or a failed open, is left alone. It must
// not be copied, since each copy would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A write may take fewer bytes than asked, so this goes on from where it stopped, and repeats one
// interrupted by a signal. A write that takes nothing counts as a failure, or the loop might never
// end.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Export needs the two cases apart: a taken name is tried again under a longer one, while other
// failures are final for that sheet.
struct CopyFailure {
  bool name_taken = false;  // `to` was there already, and stays as it was
  std::string text;
};

// Copies the stored file `from` to the new file `to`, made durable. A copy
// that fails part way removes what it wrote.
std::expected<std::int64_t, CopyFailure> CopyOut(const std::string& from, const fs::path& to) {
  // The source is opened first, so a missing stored file leaves no empty file in the export
  // folder.
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(CopyFailure{false, fmt::format("cannot open {}: {}", ShowText(from), std::strerror(errno))});
  // O_EXCL makes an existing name fail with EEXIST instead of being overwritten. No unlink happens
  // on this path, because the file there is not this call's.
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (out.fd < 0) {
    return std::unexpected(
        CopyFailure{errno == EEXIST, fmt::format("cannot make {}: {}", ShowText(to.string()), std::strerror(errno))});
  }
  // Only for use once `to` has been made by this call, as it deletes it. The message is built
  // before the unlink, which could change errno.
  auto failed = [&](std::string_view what, std::string_view file) {
    CopyFailure failure{false, fmt::format("cannot {} {}: {}", what, ShowText(file), std::strerror(errno))};
    ::unlink(to.c_str());
    return std::unexpected(std::move(failure));
  };
  const auto buffer = std::make_unique_for_overwrite<char[]>(1 << 20);
  std::int64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.get(), 1 << 20);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read", from);
    if (n == 0) break;
    if (!WriteAll(out.fd, buffer.get(), static_cast<std::size_t>(n))) return failed("write", to.string());
    copied += n;
  }
  // Some write errors show only when the data is flushed, so the copy counts as done after this
  // and not before.
  if (::fsync(out.fd) != 0) return failed("write", to.string());
  return copied;
}

json::Value OwnerJson(const UserRow* u) {
  if (u == nullptr) return nullptr;
  return json::Value::Object{{"id", u->id},
                             {"username", u->username},
                             {"email", u->email},
                             {"created_at", models::FormatRfc3339(u->created)},
                             {"updated_at", models::FormatRfc3339(u->updated)},
                             {"deleted_at", u->removed ? json::Value(models::FormatRfc3339(*u->removed)) : nullptr}};
}

// `file` is the name inside the export and is null when the copy failed; file_path is the name in
// the library. deleted_at is a plain null because Export reads live sheets only.
json::Value SheetJson(const SheetRow& s, const UserRow* owner, const std::optional<std::string>& file) {
  return json::Value::Object{{"file", file ? json::Value(*file) : nullptr},
                             {"uuid", s.uuid},
                             {"title", s.title},
                             {"composer", s.composer},
                             {"description", s.description},
                             {"file_path", s.file_path},
                             {"file_size", s.file_size},
                             {"file_hash", s.file_hash},
                             {"user_id", s.user_id},
                             {"user", OwnerJson(owner)},
                             {"created_at", models::FormatRfc3339(s.created)},
                             {"updated_at", models::FormatRfc3339(s.updated)},
                             {"deleted_at", nullptr}};
}

// DIR made, or found empty; the refusal's exit status otherwise.
std::expected<void, int> EmptyDirectory(const fs::path& dir, std::string_view shown) {
  // A status that cannot be read counts as not existing here, so create_directories below is what
  // reports the error.
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (fs::exists(st)) {
    if (!fs::is_directory(st)) return std::unexpected(Fail(fmt::format("{} is not a folder; nothing written", shown), kFailed));
    // A folder whose contents cannot be listed is refused too.
    if (!fs::is_empty(dir, ec) || ec) {
      return std::unexpected(Fail(fmt::format("{} is not empty; export writes only into an empty folder; nothing "
                                              "written",
                                              shown),
                                  kFailed));
    }
    return {};
  }
  if (!fs::create_directories(dir, ec)) {
    return std::unexpected(Fail(fmt::format("cannot make {}: {}", shown, ec.message()), kFailed));
  }
  return {};
}

}  // namespace

// Everything is read from the database before the folder is made, so an unknown user or a failed
// query leaves nothing on disk. A sheet that cannot be copied does not stop the rest: it stays in
// the manifest without a file and makes the exit status kFailed.
int Export(Library& library, const Invocation& inv) {
  const std::string& operand = inv.operands[0];
  const fs::path dir = fs::path(operand).is_absolute() ? fs::path(operand) : inv.cwd / operand;
  auto connection = library.pool->Acquire();
  if (!connection) return DbFail("cannot open the database", connection.error());
  std::string condition = "s.deleted_at IS NULL";
  sql::Params params;
  if (inv.Has("--user")) {
    // Removed accounts are accepted, since they may still own live sheets.
    auto user = FindUser(*connection, inv.Value("--user"), true);
    if (!user) return user.error();
    condition += " AND s.user_id = ?";
    params.push_back(IdParam(user->id));
  }
  auto sheets = ReadSheets(*connection, condition, params);
  if (!sheets) return DbFail("cannot read the sheets", sheets.error());
  // The condition "1" holds for every row, removed accounts included, so the manifest can describe
  // those owners as well.
  auto users = ReadUsers(*connection, "1", {});
  if (!users) return DbFail("cannot read the accounts", users.error());
  // Points into `users`, which must not change while this map is in use.
  std::map<std::uint64_t, const UserRow*> owners;
  for (const UserRow& u : *users) owners[u.id] = &u;
  if (auto made = EmptyDirectory(dir, ShowText(operand)); !made) return made.error();

  Answer answer(inv, {{"UUID", "uuid"}, {"FILE", "file"}, {"SIZE", "file_size"}});
  json::Value::Array manifest;
  std::vector<std::string> failed;
  std::int64_t bytes = 0;
  for (const SheetRow& s : *sheets) {
    // For example "Bach - Air (1b2c3d4e).pdf".
    std::optional<std::string> name = ExportName(s, s.uuid.substr(0, 8));
    auto copied = CopyOut(s.file_path, dir / *name);
    if (!copied && copied.error().name_taken) {
      // Two sheets alike in composer, title and the UUID's start: this one
      // goes by its whole UUID.
      name = ExportName(s, s.uuid);
      copied = CopyOut(s.file_path, dir / *name);
    }
    if (!copied) {
      // Only the message is wanted here; the status Fail returns is dropped and worked out again
      // at the end.
      Fail(fmt::format("cannot export sheet {}: {}", TitleLine(s), copied.error().text), kFailed);
      failed.push_back(TitleLine(s));
      // An empty name is what gives this sheet a null "file" in the manifest.
      name.reset();
    } else {
      bytes += *copied;
      answer.Add({TextCell(s.uuid), TextCell(*name), BytesCell(*copied)});
    }
    auto owner = owners.find(s.user_id);
    manifest.push_back(SheetJson(s, owner == owners.end() ? nullptr : owner->second, name));
  }

  std::string text;
  json::Write(text, json::Value(json::Value::Object{{"sheets", std::move(manifest)}}));
  text += '\n';
  // Written after the copies, because it records which of them succeeded. Its name cannot clash
  // with theirs, which all end in ".pdf".
  Fd out{::open((dir / "manifest.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (out.fd < 0 || !WriteAll(out.fd, text.data(), text.size()) || ::fsync(out.fd) != 0) {
    return Fail(fmt::format("cannot write {}/manifest.json: {}", ShowText(operand), std::strerror(errno)), kFailed);
  }
  // Syncing the folder makes the new names durable, as syncing a file covers its contents. This is
  // a best effort: a failure is not reported.
  Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd >= 0) ::fsync(folder.fd);

  const std::size_t exported = sheets->size() - failed.size();
  LogChange(fmt::format("exported {} sheet{} to {} by admin", exported, exported == 1 ? "" : "s",
                        ShowText(dir.string())));
  // The table is printed only with --json, one line for each sheet copied; the text form makes do
  // with the summary.
  if (inv.json) answer.Print("");
  if (!failed.empty()) {
    std::string names;
    for (const std::string& f : failed) names += "\n  " + f;
    Fail(fmt::format("{} sheet{} not exported:{}", failed.size(), failed.size() == 1 ? "" : "s", names), kFailed);
  }
  Summary(inv, fmt::format("exported {} sheet{} ({}) and manifest.json to {}", exported, exported == 1 ? "" : "s",
                           ShowBytes(bytes), ShowText(operand)));
  return failed.empty() ? kDone : kFailed;
}

}  // namespace admin::internal
