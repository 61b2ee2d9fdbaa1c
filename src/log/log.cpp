#include "log/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

std::mutex& WriteLock() {
  static std::mutex lock;
  return lock;
}

int out_fd = STDOUT_FILENO;
int err_fd = STDERR_FILENO;

// Which of the two streams the journal reads, as the process found them at
// its start; the streams never change afterwards.
struct JournalStreams {
  bool out = false;
  bool err = false;
};

const JournalStreams& Journal() {
  static const JournalStreams streams = [] {
    const char* named = std::getenv("JOURNAL_STREAM");
    return JournalStreams{IsJournalStream(named, STDOUT_FILENO), IsJournalStream(named, STDERR_FILENO)};
  }();
  return streams;
}

// Parses one decimal number and moves `text` past it.
template <class T>
bool TakeNumber(std::string_view& text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string Stamp(std::chrono::system_clock::time_point t, bool dash) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, dash ? "%Y/%m/%d - %H:%M:%S" : "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

void Print(std::string_view message, Level level) {
  std::string line = Stamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  WriteStderr(line, level);
}

void FatalMessage(std::string_view message) {
  Print(message);
  ::_exit(1);
}

void Panic(std::string_view message) {
  std::string report = "panic: ";
  report += message;
  report += "\n\n";
  report += StackTrace(1);
  WriteStderr(report, Level::kError);
  ::_exit(2);
}

void WriteStderr(std::string_view bytes, Level level) {
  const std::string prefixed = Journal().err ? WithLevelPrefix(bytes, level) : std::string();
  if (!prefixed.empty()) bytes = prefixed;
  std::lock_guard guard(WriteLock());
  WriteAll(err_fd, bytes);
}

void WriteStdout(std::string_view bytes, Level level) {
  const std::string prefixed = Journal().out ? WithLevelPrefix(bytes, level) : std::string();
  if (!prefixed.empty()) bytes = prefixed;
  std::lock_guard guard(WriteLock());
  WriteAll(out_fd, bytes);
}

bool IsJournalStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  std::string_view text(journal_stream);
  dev_t device = 0;
  ino_t inode = 0;
  if (!TakeNumber(text, device) || !text.starts_with(':')) return false;
  text.remove_prefix(1);
  if (!TakeNumber(text, inode) || !text.empty()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

std::string WithLevelPrefix(std::string_view bytes, Level level) {
  const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(level)), '>'};
  std::string out;
  out.reserve(bytes.size() + sizeof prefix);
  bool line_start = true;
  for (char c : bytes) {
    // journald ends a record at a line feed and at a NUL; whatever follows
    // either is read as a line of its own, so it carries the entry's level
    // too, and text inside an entry can never pass for a prefix of its own.
    if (line_start) out.append(prefix, sizeof prefix);
    out += c;
    line_start = c == '\n' || c == '\0';
  }
  return out;
}

void SetFdsForTesting(int out, int err) {
  std::lock_guard guard(WriteLock());
  if (out >= 0) out_fd = out;
  if (err >= 0) err_fd = err;
}

}  // namespace logging
