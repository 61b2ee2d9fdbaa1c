/*
 * Turns an address string into a listening TCP socket, accepts connections on it and gives each
 * one a detached thread. The accept loop, the connection threads and Stop meet in one shared
 * Connections record: a descriptor enters its set before the thread starts and leaves it as the
 * descriptor is closed, under the same mutex. Stop raises the stopping flag, which tells the
 * accept loop that its failure is a requested end, and then waits for the set to empty. The
 * destructor runs Stop before it closes the listening descriptor.
 */
#include "http/server.hpp"

#include <utility>

#include <arpa/inet.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "http/access_log.hpp"
#include "log/log.hpp"

namespace http::internal {
namespace {

std::string Ipv4Text(const in_addr& a) {
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

// A family other than IPv4 and IPv6 leaves both strings empty.
SocketAddress DescribeAddress(const sockaddr_storage& ss) {
  SocketAddress info;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    info.ip = Ipv4Text(in.sin_addr);
    info.endpoint = info.ip + ":" + std::to_string(ntohs(in.sin_port));
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    // An IPv4 client on the dual-stack socket appears as ::ffff:192.0.2.1. The IPv4 address is the
    // last 4 of the 16 bytes, hence the offset 12, and the text comes out as on a plain IPv4
    // socket.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, in6.sin6_addr.s6_addr + 12, sizeof v4);
      info.ip = Ipv4Text(v4);
      info.endpoint = info.ip + ":" + std::to_string(ntohs(in6.sin6_port));
    } else {
      char text[INET6_ADDRSTRLEN];
      info.ip = ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) ? text : "";
      // A scoped address needs its zone to be usable, as in "fe80::1%eth0"; the index stands in
      // when the interface has no name.
      if (in6.sin6_scope_id != 0) {
        char name[IF_NAMESIZE];
        info.ip += '%';
        info.ip += ::if_indextoname(in6.sin6_scope_id, name) ? std::string(name) : std::to_string(in6.sin6_scope_id);
      }
      info.endpoint = "[" + info.ip + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
  }
  return info;
}

// Shortages of descriptors or memory, and a client that gave up early: Serve waits and tries again
// instead of ending.
bool TemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED;
}

// Errors of a connection still in the queue that Linux reports through
// accept; the listener itself is fine.
bool PendingConnectionError(int err) {
  return err == EAGAIN || err == ENETDOWN || err == EPROTO || err == ENOPROTOOPT || err == EHOSTDOWN ||
         err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH || err == EPERM;
}

}  // namespace

std::string SystemErrorText(int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// A failed lookup, such as a peer that has already disconnected, gives two empty strings rather
// than an error.
SocketAddress DescribeSocket(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return {};
  return DescribeAddress(ss);
}

Server::Server(int fd, std::uint16_t port, std::string address)
    : fd_(fd), port_(port), address_(std::move(address)), connections_(std::make_shared<Connections>()) {}

Server::~Server() {
  Stop();
  ::close(fd_);
}

std::expected<std::unique_ptr<Server>, std::string> Server::Listen(std::string_view address) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80" despite the
  // colons inside the host.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(fmt::format("listen tcp {}: missing port in address", address));
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number that fits 16 bits: "80x" stops short of the end and "65536" is
  // out of range.
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return std::unexpected(fmt::format("listen tcp {}: invalid port", address));
  }

  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  auto set_v4 = [&](in_addr a) {
    ss = {};
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr = a;
    ss_len = sizeof in;
  };
  auto set_v6 = [&](in6_addr a) {
    ss = {};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = a;
    ss_len = sizeof in6;
  };
  const bool every_address = host.empty();
  if (every_address) {
    set_v6(in6addr_any);
  } else {
    // inet_pton needs a terminated string, which a view into the address is not.
    std::string h(host);
    in_addr a4;
    in6_addr a6;
    if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) {
      set_v4(a4);
    } else if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
      set_v6(a6);
    } else {
      return std::unexpected(fmt::format("listen tcp {}: invalid address", address));
    }
  }

  // Opens and binds a socket for `ss`; the errno of the failing step.
  int fd = -1;
  // Names the call being tried, so that a failure message can say which one it was.
  const char* step = "socket";
  auto open_and_bind = [&]() -> int {
    step = "socket";
    fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int one = 1;
    int zero = 0;
    // One dual-stack socket serves IPv4 (as mapped addresses) and IPv6.
    if ((ss.ss_family == AF_INET6 && every_address &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      step = "setsockopt";
      return errno;
    }
    step = "bind";
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), ss_len) != 0) return errno;
    return 0;
  };
  int err = open_and_bind();
  // Only the empty host may fall back; an explicit IPv6 literal that cannot be bound is reported
  // as an error.
  if (err != 0 && every_address && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT)) {
    // No IPv6 on this system: every IPv4 address instead.
    if (fd >= 0) ::close(fd);
    fd = -1;
    set_v4(in_addr{htonl(INADDR_ANY)});
    err = open_and_bind();
  }
  // The errno value arrives as an argument, so the close in here cannot overwrite it before the
  // message is built.
  auto fail = [&](const char* what, int e) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(fmt::format("listen tcp {}: {}: {}", address, what, SystemErrorText(e)));
  };
  if (err != 0) return fail(step, err);
  if (::listen(fd, 4096) != 0) return fail("listen", errno);
  // The bound address is read back because port 0 lets the kernel choose: Port() and the accept
  // errors then show the real number.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return fail("getsockname", errno);
  SocketAddress info = DescribeAddress(bound);
  std::uint16_t bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                               : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  return std::unique_ptr<Server>(new Server(fd, bound_port, std::move(info.endpoint)));
}

std::expected<void, std::string> Server::Serve(Handler handler) {
  // Each connection thread holds a share of the handler, since those threads can still be running
  // after Serve has returned.
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  std::chrono::milliseconds delay{0};
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Saved first, because the calls that follow may change errno.
      int err = errno;
      {
        std::lock_guard lock(connections_->mu);
        // Checked before the error is classified: the shutdown in Stop makes accept fail too, and
        // that must end Serve without an error.
        if (connections_->stopping) return {};
      }
      if (err == EINTR || PendingConnectionError(err)) continue;
      std::string text = fmt::format("accept tcp {}: accept4: {}", address_, SystemErrorText(err));
      if (!TemporaryAcceptError(err)) return std::unexpected(text);
      // The pause doubles from 5 ms (5, 10, 20, ... 640) and stays at 1000 ms; the next accepted
      // connection resets it.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      logging::Print(fmt::format("http: Accept error: {}; retrying in {}", text, FormatDuration(delay)));
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    {
      std::lock_guard lock(connections_->mu);
      // Stop may have run between the accept and this lock. It did not see this descriptor in the
      // set, so the connection is closed here instead of being served.
      if (connections_->stopping) {
        ::close(fd);
        return {};
      }
      connections_->fds.insert(fd);
    }
    try {
      // The thread copies the shared pointer, not `this`: once the set is empty Stop can return
      // and the Server can be destroyed while this thread still has to notify.
      std::thread([fd, shared_handler, connections = connections_] {
        ServeConnection(fd, *shared_handler);
        bool last = false;
        {
          // Erase and close share one lock. The kernel may reuse the number right after the close,
          // and Stop must not shut down a descriptor that now belongs to something else.
          std::lock_guard lock(connections->mu);
          connections->fds.erase(fd);
          ::close(fd);
          last = connections->fds.empty();
        }
        // The last connection to close leaves the server idle: it hands
        // the allocator's free pages back to the system, which glibc keeps
        // in its arenas after a burst, between blocks still in use, and no
        // thread ever wakes to return (bench/README.md, "Giving memory
        // back").
        if (last) (void)::malloc_trim(0);
        connections->idle.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      // No thread for it: the connection is dropped and the server goes on.
      std::lock_guard lock(connections_->mu);
      // No thread exists to remove the entry, and leaving it would make Stop wait forever.
      connections_->fds.erase(fd);
      ::close(fd);
      logging::Println("http: cannot serve a connection:", e.what());
    }
  }
}

// Can be called again, as the destructor does after an explicit Stop; with no connections left it
// returns at once. A connection thread must not call it, as it would wait for its own descriptor
// to leave the set.
void Server::Stop() {
  std::unique_lock lock(connections_->mu);
  if (!connections_->stopping) {
    connections_->stopping = true;
    // Wakes a thread blocked in accept; the descriptor stays ours to close.
    ::shutdown(fd_, SHUT_RDWR);
  }
  // Shutdown wakes threads blocked on their sockets but leaves the descriptors open, so each
  // thread still closes its own.
  for (int fd : connections_->fds) ::shutdown(fd, SHUT_RDWR);
  // The wait releases the mutex, which the finishing threads need to erase their entries.
  connections_->idle.wait(lock, [&] { return connections_->fds.empty(); });
}

}  // namespace http::internal
