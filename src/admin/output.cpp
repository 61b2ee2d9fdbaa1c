// Answers on standard output, messages on standard error, change lines in
// the process log and syslog.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "admin/command.hpp"
#include "database/database.hpp"
#include "log/log.hpp"

namespace admin::internal {
namespace {

// Gives the subcommands their output: answers go to standard output, failures to standard error,
// and change lines to the process log. Cell builders pair the text of a table with its JSON value;
// an Answer collects rows of such cells and prints them at the end as an aligned table or as one
// JSON object per line. In JSON mode Changed prints an object for a change and Summary keeps
// quiet, while in text mode only Summary speaks. The path helpers decide whether two names mean
// one file and whether it lies directly in uploads/.
void WriteOut(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Display columns of a text that ShowText has made safe: each byte that
// does not continue a UTF-8 sequence.
std::size_t Width(std::string_view text) {
  // "é" is the bytes C3 A9; A9 has the top bits 10 and is not counted, so the letter takes one
  // column.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// sd_booted(): systemd runs this machine, so journald reads syslog.
bool RunBySystemd() {
  struct stat st{};
  // lstat does not follow a symbolic link, so only a real directory counts.
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int Fail(std::string_view message, int status) {
  logging::WriteStderr(fmt::format("mirabend-admin: {}\n", message), logging::Level::kError);
  return status;
}

// A busy database gets a fixed message in place of what and the error text; both forms end with
// unchanged, which tells the operator what state the failure left.
int DbFail(std::string_view what, const sql::Error& error, std::string_view unchanged) {
  if (sql::IsBusy(error)) {
    return Fail(fmt::format("{}; {}", database::kLibraryBusy, unchanged), 1);
  }
  return Fail(fmt::format("{}: {}; {}", what, error.text, unchanged), 1);
}

void Say(std::string_view line) {
  std::string out(line);
  out += '\n';
  WriteOut(out);
}

void LogChange(std::string_view line) {
  logging::Print(line);
  if (RunBySystemd()) {
    static const bool opened = (::openlog("mirabend-admin", LOG_PID, LOG_USER), true);
    (void)opened;
    ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
  }
}

void Changed(const Invocation& inv, std::string_view change, std::string_view log_line, json::Value::Object fields) {
  LogChange(log_line);
  if (!inv.json) return;
  json::Value::Object object;
  object.emplace_back("change", change);
  for (json::Member& m : fields) object.push_back(std::move(m));
  Say(json::Serialize(json::Value(std::move(object))));
}

void Summary(const Invocation& inv, std::string_view line) {
  if (!inv.json) Say(line);
}

std::string ShowTime(const models::Time& t) {
  if (t.IsZero()) return "";
  return models::FormatLogTime(t).substr(0, 16);
}

std::string ShowBytes(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1048576 bytes start as 1024.0 KiB and pass through the loop once to give "1.0 MiB"; the unit
  // stops at PiB however large the value.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string ShowText(std::string_view text) {
  // Control characters would move the terminal's cursor or break a line of
  // the log; they are shown escaped. Invalid UTF-8 is left for the terminal.
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// True only for a name directly below uploads: "uploads/a.pdf" and "uploads/x/../a.pdf" pass,
// "uploads/x/a.pdf" and "uploads/" do not. An absolute path fails at its root, so callers run
// NormalPath first.
bool InUploads(std::string_view path) {
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  auto it = p.begin();
  if (it == p.end() || *it != "uploads") return false;
  ++it;
  if (it == p.end() || it->empty() || *it == ".." || *it == "." || *it == "lost+found") return false;
  return std::next(it) == p.end();
}

std::string NormalPath(std::string_view path) {
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (p.is_absolute()) {
    std::error_code ec;
    // In /srv/lib, "/srv/lib/uploads/a.pdf" becomes "uploads/a.pdf", while "/etc/x" would start
    // with ".." and stays absolute. Links are not resolved here; IdOf catches those.
    const std::filesystem::path inside = p.lexically_relative(std::filesystem::current_path(ec));
    if (!ec && !inside.empty() && *inside.begin() != "..") p = inside;
  }
  return p.string();
}

// stat follows links, so every name that leads to one file gives the same device and inode pair.
std::optional<FileId> IdOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string UserLine(const UserRow& u) { return fmt::format("{} (id {})", ShowText(u.username), u.id); }

std::string TitleLine(const SheetRow& s) { return fmt::format("{} ({})", s.uuid, ShowText(s.title)); }

sql::Param IdParam(std::uint64_t id) { return sql::Param::Int(static_cast<std::int64_t>(id)); }

// Only the table text is escaped; the JSON value keeps the text as stored.
Cell TextCell(std::string_view text) { return {ShowText(text), json::Value(text)}; }

Cell TimeCell(const models::Time& t) { return {ShowTime(t), json::Value(models::FormatRfc3339(t))}; }

Cell NullTimeCell(const models::NullTime& t) {
  if (!t) return {"", json::Value(nullptr)};
  return TimeCell(*t);
}

Cell BytesCell(std::int64_t bytes) { return {ShowBytes(bytes), json::Value(bytes)}; }

Cell NumberCell(std::int64_t n) { return {fmt::format("{}", n), json::Value(n)}; }

Answer::Answer(const Invocation& inv, std::vector<Column> columns) : json_(inv.json), columns_(std::move(columns)) {}

void Answer::Add(std::vector<Cell> row) { rows_.push_back(std::move(row)); }

void Answer::Print(std::string_view none) const {
  std::string out;
  if (json_) {
    // JSON output takes every column, also those with an empty header, and prints nothing at all
    // when there are no rows.
    for (const auto& row : rows_) {
      json::Value::Object object;
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        object.emplace_back(std::string(columns_[i].key), row[i].value);
      }
      json::Write(out, json::Value(std::move(object)));
      out += '\n';
    }
    WriteOut(out);
    return;
  }
  if (rows_.empty()) {
    Say(none);
    return;
  }
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!columns_[i].header.empty()) shown.push_back(i);
  }
  std::vector<std::size_t> widths(columns_.size(), 0);
  for (std::size_t i : shown) widths[i] = Width(columns_[i].header);
  for (const auto& row : rows_) {
    for (std::size_t i : shown) widths[i] = std::max(widths[i], Width(row[i].text));
  }
  auto line = [&](auto text_of) {
    std::string l;
    for (std::size_t i : shown) {
      std::string_view text = text_of(i);
      l += text;
      // The last column is not padded, so lines carry no trailing blanks. Under a 36 column UUID
      // the header "UUID" gets 36 - 4 + 2 = 34 spaces.
      if (i != shown.back()) l.append(widths[i] - Width(text) + 2, ' ');
    }
    out += l;
    out += '\n';
  };
  line([&](std::size_t i) { return std::string_view(columns_[i].header); });
  for (const auto& row : rows_) line([&](std::size_t i) { return std::string_view(row[i].text); });
  WriteOut(out);
}

}  // namespace admin::internal
