// The process logger and the low-level output every log channel shares.
//
// Process log lines go to standard error as "YYYY/MM/DD HH:MM:SS message\n",
// local time, one write per line under one lock. Fault reports (a panic at
// start-up, the recovery's report) go out under the same lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace logging {

// How urgent an entry is, as a syslog level. When a stream is connected to
// the journal, each line written to it starts with "<level>", which journald
// takes as the line's priority and strips; elsewhere the bytes go out as they
// are.
enum class Level { kError = 3, kWarning = 4, kInfo = 6 };

// Local time as "YYYY/MM/DD HH:MM:SS", or "YYYY/MM/DD - HH:MM:SS" with dash.
std::string Stamp(std::chrono::system_clock::time_point t, bool dash = false);

// Writes one process-log line: stamp, blank, message, and a line feed unless
// the message already ends with one.
void Print(std::string_view message, Level level = Level::kInfo);

// A plain message: operands joined by single blanks.
template <class... Args>
void Println(const Args&... args) {
  std::string line;
  ((line += (line.empty() ? "" : " "), line += fmt::format("{}", args)), ...);
  Print(line);
}

// A fatal message: operands run together with no separator, then exit(1) at
// once, with no clean-up of any kind.
[[noreturn]] void FatalMessage(std::string_view message);
template <class... Args>
[[noreturn]] void Fatal(const Args&... args) {
  std::string line;
  ((line += fmt::format("{}", args)), ...);
  FatalMessage(line);
}

// A fault during process initialisation: "panic: <message>\n\n<stack trace>"
// on standard error, then exit status 2.
[[noreturn]] void Panic(std::string_view message);

// Whole-buffer writes, each a single write(2) (retried on partial writes) under
// the logger's lock, so concurrent entries never interleave.
void WriteStderr(std::string_view bytes, Level level = Level::kInfo);
void WriteStdout(std::string_view bytes, Level level = Level::kInfo);

// Whether `journal_stream`, the "device:inode" in decimal by which systemd's
// JOURNAL_STREAM names its connection, is the file open on `fd`. Null or
// malformed names nothing.
bool IsJournalStream(const char* journal_stream, int fd);

// `bytes` with "<level>" at the start of every line journald reads as a
// record of its own: the first, and each one after a line feed or a NUL.
std::string WithLevelPrefix(std::string_view bytes, Level level);

// Redirects the two streams, for tests; -1 keeps a stream as it is.
void SetFdsForTesting(int out_fd, int err_fd);

// The stack trace of the calling thread, innermost frame first, skipping
// `skip` frames of the logger itself. Each frame is "file:line (0xaddr)\n",
// then "\tfunction: source line\n" when the source file can be read.
std::string StackTrace(std::size_t skip = 0);

// The trace captured when the exception now being handled on this thread was
// thrown, in the same form; empty when none was captured.
std::string ThrowSiteTrace();

}  // namespace logging

namespace logging {
// Records the current stack as the throw site (used by the throw hook).
void CaptureThrowSite();
}  // namespace logging
