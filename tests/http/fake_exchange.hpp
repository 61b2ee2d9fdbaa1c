// A recording Exchange for tests of Context and of steps that use it:
// what a handler sends is kept here instead of going to a socket.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "http/http.hpp"

namespace http::testing {

class FakeExchange : public Exchange {
 public:
  struct SendFileCall {
    int fd;
    off_t offset;
    std::uint64_t count;
  };

  // ---- request side, set by the test ----
  std::string request_body;
  std::size_t body_offset = 0;
  std::size_t max_read = static_cast<std::size_t>(-1);  // caps one ReadBody, to test short reads
  std::optional<std::string> read_error;                // ReadBody fails with this once the body is used up
  std::size_t body_reads = 0;                           // ReadBody calls seen

  // ---- answer side, recorded ----
  int head_writes = 0;
  int status = 0;
  Headers headers;
  std::optional<std::uint64_t> content_length;
  std::string body;  // WriteBody bytes and the bytes of SendFile calls
  std::vector<SendFileCall> sendfile_calls;
  std::optional<std::string> write_error;  // every write fails with this when set

  std::expected<std::size_t, std::string> ReadBody(std::span<char> buf) override {
    ++body_reads;
    std::size_t left = request_body.size() - body_offset;
    if (left == 0 && read_error) return std::unexpected(*read_error);
    std::size_t n = std::min({left, buf.size(), max_read});
    std::memcpy(buf.data(), request_body.data() + body_offset, n);
    body_offset += n;
    return n;
  }

  std::expected<void, std::string> WriteHead(int code, const Headers& h,
                                             std::optional<std::uint64_t> length) override {
    if (write_error) return std::unexpected(*write_error);
    ++head_writes;
    status = code;
    headers = h;
    content_length = length;
    return {};
  }

  std::expected<void, std::string> WriteBody(std::string_view bytes) override {
    if (write_error) return std::unexpected(*write_error);
    body.append(bytes);
    return {};
  }

  std::expected<void, std::string> SendFile(int fd, off_t offset, std::uint64_t count) override {
    if (write_error) return std::unexpected(*write_error);
    sendfile_calls.push_back({fd, offset, count});
    std::string bytes(count, '\0');
    ssize_t n = ::pread(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) return std::unexpected(std::string("pread: ") + std::strerror(errno));
    bytes.resize(static_cast<std::size_t>(n));
    body += bytes;
    return {};
  }

  // First recorded answer header value, empty when absent.
  std::string Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

}  // namespace http::testing
