// Test helpers: a temporary directory and a capture of the store log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace sql_test {

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/mb_sql_test_XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sends standard output into a file while alive, and splits it into store
// log entries.
class StdoutCapture : public testing_support::StdoutCapture {
 public:
  // The bodies of the entries written so far; every entry must be framed as
  // "\r\n" + "YYYY/MM/DD HH:MM:SS" + " " + body + "\n".
  std::vector<std::string> Bodies() const {
    std::vector<std::string> bodies;
    std::string text = Text();
    static const std::regex kFrame(R"(^\r\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::size_t at = 0;
    while (at < text.size()) {
      std::smatch m;
      std::string rest = text.substr(at);
      if (!std::regex_search(rest, m, kFrame)) {
        ADD_FAILURE() << "unframed store log output: " << rest;
        break;
      }
      std::size_t start = at + m.length(0);
      std::size_t next = text.find("\r\n", start);
      if (next == std::string::npos) next = text.size();
      std::string body = text.substr(start, next - start);
      if (body.empty() || body.back() != '\n') {
        ADD_FAILURE() << "entry without final line feed: " << body;
      } else {
        body.pop_back();
      }
      bodies.push_back(body);
      at = next;
    }
    return bodies;
  }
};

}  // namespace sql_test
