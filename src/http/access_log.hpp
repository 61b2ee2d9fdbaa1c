// The access log: one line on standard output for every request that ran a
// chain, written by the first step of that chain.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace http::internal {

// "0s", "512ns", "1.5µs", "2.345ms", "1.5s", "1m5s", "1h0m5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The path in double quotes with its escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and bytes that are not UTF-8, \uNNNN or
// \UNNNNNNNN for other characters that do not print.
std::string QuotePath(std::string_view path);

struct AccessEntry {
  std::chrono::system_clock::time_point end;
  int status;
  std::chrono::nanoseconds latency;
  std::string client_ip;
  std::string method;
  std::string path;  // decoded path, with "?" and the raw query when there is one
  std::vector<std::string> errors;
};
// The "[mirabend] ..." line, ending "\n", then one "Error #NN: ..." line per error.
std::string FormatAccessLine(const AccessEntry& e, bool color);

// Standard output is a terminal and TERM is not "dumb".
bool AccessLogColor();

// The first step of every chain.
Handler RequestLogger();

}  // namespace http::internal
