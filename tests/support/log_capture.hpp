// Captures what the logger writes to standard output or standard error
// while a capture lives, for tests of log lines.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "log/log.hpp"

namespace testing_support {

class LogCapture {
 public:
  enum class Stream { kStdout, kStderr };

  explicit LogCapture(Stream stream) : stream_(stream), file_(std::tmpfile()) {
    if (stream_ == Stream::kStdout) {
      logging::SetFdsForTesting(fileno(file_), -1);
    } else {
      logging::SetFdsForTesting(-1, fileno(file_));
    }
  }
  ~LogCapture() {
    if (stream_ == Stream::kStdout) {
      logging::SetFdsForTesting(STDOUT_FILENO, -1);
    } else {
      logging::SetFdsForTesting(-1, STDERR_FILENO);
    }
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fileno(file_), buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  const Stream stream_;
  std::FILE* const file_;
};

struct StdoutCapture : LogCapture {
  StdoutCapture() : LogCapture(Stream::kStdout) {}
};

struct StderrCapture : LogCapture {
  StderrCapture() : LogCapture(Stream::kStderr) {}
};

}  // namespace testing_support
