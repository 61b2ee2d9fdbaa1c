// The HTTP/1.x server: a listening socket, the accept loop, and one thread
// per connection that parses requests with Beast, hands each one to the
// engine through a Context, and writes the answers itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace http::internal {

// The server runs one Handler for each request that passed its own checks
// (routing and the chain).

// The header block of a request may be this large; one byte more answers 431.
inline constexpr std::size_t kHeaderLimit = 1048576 + 4096;
// Request body bytes read and thrown away after an answer so that a kept-alive
// connection stays in step; a longer unread body closes the connection.
inline constexpr std::size_t kDiscardLimit = 256 * 1024;

class Server {
 public:
  // `address` is ":port" for every local address (one dual-stack IPv6 socket,
  // or IPv4 where the system has no IPv6) or "ip:port" with an IP literal
  // ("127.0.0.1:0" for an ephemeral port). Errors read "listen tcp <address>: ...".
  static std::expected<std::unique_ptr<Server>, std::string> Listen(std::string_view address);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const { return port_; }

  // Accepts and serves connections, each on a detached thread of its own,
  // until an accept failure that is not temporary (its text) or Stop ({}).
  // `handler` must stay valid until every connection has ended (Stop waits).
  std::expected<void, std::string> Serve(Handler handler);

  // From another thread: ends Serve, cuts the open connections and waits
  // until their threads are done.
  void Stop();

  // The bookkeeping of live connections, shared with their threads.
  struct Connections {
    std::mutex mu;
    std::condition_variable idle;
    std::set<int> fds;
    bool stopping = false;
  };

 private:
  Server(int fd, std::uint16_t port, std::string address);

  const int fd_;
  const std::uint16_t port_;
  const std::string address_;  // as the system reports it, for accept errors
  std::shared_ptr<Connections> connections_;
};

// Serves one accepted connection until it ends; the caller closes `fd`.
void ServeConnection(int fd, const Handler& handler);

// One end of a connection.
struct SocketAddress {
  std::string endpoint;  // "1.2.3.4:5" or "[::1]:5"
  std::string ip;        // without the port, IPv4-mapped as dotted decimal; empty when not an IP socket
};
// The address of the socket's own end, or with `peer` of the other end.
SocketAddress DescribeSocket(int fd, bool peer);

// The system's text for an errno value, starting lower case ("broken pipe").
std::string SystemErrorText(int err);

}  // namespace http::internal
