// A minimal HTTP/1.x client over a POSIX socket, for tests where the exact
// bytes on the wire matter: it sends what it is given and parses answers by
// their own framing (Content-Length, chunked, or the end of the stream).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace http::testing {

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string head;  // status line and header lines as received

  std::string Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(std::string_view name) const { return headers.find(name) != headers.end(); }
};

class RawClient {
 public:
  struct Deferred {};

  explicit RawClient(std::uint16_t port, bool ipv6 = false) : RawClient(Deferred{}, port, ipv6) { Connect(); }
  // Opens the socket now and connects at Connect.
  RawClient(Deferred, std::uint16_t port, bool ipv6 = false) : port_(port), ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
  }

  void Connect() {
    const bool ipv6 = ipv6_;
    const std::uint16_t port = port_;
    int rc;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // False when the server has stopped reading (a reset or a closed socket).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // One answer; nullopt when the stream ends (or breaks) before a whole one.
  // `head_request`: the answer to HEAD carries no body whatever it declares.
  std::optional<RawResponse> Read(bool head_request = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    RawResponse r;
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::string_view head = r.head;
    std::size_t eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, eol);
    if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") return std::nullopt;
    r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    head.remove_prefix(eol + 2);
    while (!head.empty()) {
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
    }
    if (head_request || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    if (r.Header("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t line_end;
        while ((line_end = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        std::size_t size = std::strtoul(buf_.substr(0, line_end).c_str(), nullptr, 16);
        if (!Need(line_end + 2 + size + 2)) return std::nullopt;
        r.body.append(buf_, line_end + 2, size);
        buf_.erase(0, line_end + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (r.Has("Content-Length")) {
      std::size_t size = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
      if (!Need(size)) return std::nullopt;
      r.body = buf_.substr(0, size);
      buf_.erase(0, size);
    } else {
      while (Fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // Everything up to the end of the stream.
  std::string ReadToEnd() {
    while (Fill()) {
    }
    std::string all = std::move(buf_);
    buf_.clear();
    return all;
  }

  // Exactly `n` bytes (fewer when the stream ends).
  std::string ReadExactly(std::size_t n) {
    Need(n);
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // The server closed the connection and sent nothing more.
  bool AtEnd() { return buf_.empty() && !Fill(); }

  int fd() const { return fd_; }

 private:
  bool Fill() {
    char tmp[64 * 1024];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool Need(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }

  std::uint16_t port_ = 0;
  bool ipv6_ = false;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace http::testing
