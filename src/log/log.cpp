#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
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

void Print(std::string_view message) {
  std::string line = Stamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  WriteStderr(line);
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
  WriteStderr(report);
  ::_exit(2);
}

void WriteStderr(std::string_view bytes) {
  std::lock_guard guard(WriteLock());
  WriteAll(err_fd, bytes);
}

void WriteStdout(std::string_view bytes) {
  std::lock_guard guard(WriteLock());
  WriteAll(out_fd, bytes);
}

void SetFdsForTesting(int out, int err) {
  std::lock_guard guard(WriteLock());
  if (out >= 0) out_fd = out;
  if (err >= 0) err_fd = err;
}

}  // namespace logging
