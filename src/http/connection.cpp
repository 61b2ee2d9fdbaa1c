#include "http/server.hpp"

#include <utility>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "http/file_responder.hpp"
#include "http/router.hpp"
#include "http/text.hpp"
#include "log/log.hpp"

namespace http::internal {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Answer bytes gathered before a send; larger body writes go out directly.
constexpr std::size_t kFlushSize = 32 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
// A request that read more body than this before its client went away hands
// the allocator's free pages back to the system (bench/README.md, "Giving
// memory back").
constexpr std::uint64_t kTrimAfterBody = 64 * 1024;
// After the server decides to close, what the client still sends is read
// and dropped, up to this much, until the client closes its end, so that
// the close does not reset the connection and destroy the answer on its
// way. Like an idle connection, a client that neither sends nor closes
// keeps its thread: there is no time limit.
constexpr std::size_t kLingerBytes = 4u << 20;
std::string_view Sv(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Whether a comma-separated header value holds `token` (without case).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (EqualFold(TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

std::string ReasonPhrase(int status) {
  std::string_view reason = Sv(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  if (reason == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(reason);
}

// The Date header value, computed at most once a second per thread.
const std::string& CurrentHttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    cached = FormatHttpDate(now).value_or("");
  }
  return cached;
}

void AppendHex(std::string& out, std::uint64_t n) { fmt::format_to(std::back_inserter(out), "{:x}\r\n", n); }

// Splits the request target into the raw path and the query. Accepts the
// origin form, the absolute form (its path is used) and "*".
bool SplitTarget(std::string_view target, std::string_view* path, std::string_view* query) {
  if (target == "*") {
    *path = target;
    *query = {};
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = target.substr(0, scheme_end);
    if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return false;
    std::string_view rest = target.substr(scheme_end + 3);
    std::size_t path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos) {
      *path = "/";
      *query = {};
      return true;
    }
    target = rest.substr(path_start);
    if (target.front() == '?') {
      *path = "/";
      *query = target.substr(1);
      return true;
    }
  }
  std::size_t q = target.find('?');
  *path = target.substr(0, q);
  *query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return true;
}

// The request line names a version that is well formed but not 1.0 or 1.1.
bool NamesOtherVersion(std::string_view head) {
  // Only a well-formed request line "METHOD SP target SP HTTP/d.d" ending in
  // CRLF names a version at all; anything else is simply unparsable.
  std::size_t end = head.find("\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view line = head.substr(0, end);
  std::size_t first = line.find(' ');
  std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || last == first + 1 || line.find(' ', first + 1) != last) {
    return false;
  }
  std::string_view v = line.substr(last + 1);
  bool well_formed = v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
                     v[7] >= '0' && v[7] <= '9';
  return well_formed && v != "HTTP/1.0" && v != "HTTP/1.1";
}

// A request parser that keeps the head in plain strings (Beast's own field
// container cannot hold a value of 64 KiB or more) and delivers body bytes
// straight into the buffer of the reader that asked for them.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;

  // Where the next body bytes go; with no room, parsing stops before them.
  void SetOutput(char* dst, std::size_t cap) {
    dst_ = dst;
    cap_ = cap;
    got_ = 0;
  }
  std::size_t Got() const { return got_; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method_text, boost::beast::string_view target_text,
                       int version_number, error_code& ec) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = version_number;
    ec = {};
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    headers.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    ec = {};
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::size_t Take(boost::beast::string_view body, error_code& ec) {
    std::size_t n = std::min(body.size(), cap_ - got_);
    if (n > 0) std::memcpy(dst_ + got_, body.data(), n);
    got_ += n;
    ec = n < body.size() ? error_code(bhttp::error::need_buffer) : error_code();
    return n;
  }

  char* dst_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t got_ = 0;
};

class Connection final : public Exchange {
 public:
  Connection(int fd, const Handler& handler) : fd_(fd), handler_(handler) {
    SocketAddress peer = DescribeSocket(fd, true);
    peer_ = peer.endpoint;
    client_ip_ = peer.ip;
  }

  void Run() {
    for (;;) {
      const bool more = ServeOne();
      // An upload whose client went away in the middle of its body leaves
      // what it held (its parts, the parser's buffers) free, scattered
      // between blocks still in use, where the allocator keeps it, and no
      // thread ever wakes to hand it back: the request that freed it does.
      // (An answered upload does not: during a burst of them each would
      // walk every arena's free memory under its lock, holding up the
      // others, the database's writer among them. The last connection to
      // close does it instead, in Server::Serve.)
      if (body_cut_ && body_read_ > kTrimAfterBody) (void)::malloc_trim(0);
      if (!more) break;
      // A huge head once must not pin its buffer for the connection's life.
      if (buffer_.capacity() > kReadSize * 4) buffer_.shrink_to_fit();
    }
    CloseGracefully();
  }

  std::expected<std::size_t, std::string> ReadBody(std::span<char> buf) override;
  std::expected<void, std::string> WriteHead(int status, const Headers& headers,
                                             std::optional<std::uint64_t> content_length) override;
  std::expected<void, std::string> WriteBody(std::string_view bytes) override;
  std::expected<void, std::string> SendFile(int fd, off_t offset, std::uint64_t count) override;

 private:

  bool ServeOne();
  error_code ReadHeader();
  std::optional<int> FramingRefusal() const;
  void Refuse(int status);
  // Body bytes into dst; 0 at the end of the body. With `may_read` false
  // only bytes already received are used, and *starved tells that more
  // would have to be read.
  std::expected<std::size_t, std::string> ParseBody(char* dst, std::size_t cap, bool may_read, bool* starved);
  // One read from the socket into buffer_; 0 at the end of the stream.
  std::expected<std::size_t, std::string> Fill();
  void SettleBody();
  void EndAnswer();
  // `more` tells the kernel that further bytes follow at once, so a head
  // goes out in one segment with the file bytes sent right after it.
  // Writes all of `parts`, advancing them as the kernel takes bytes.
  void Send(std::span<iovec> parts, bool more = false);
  void Flush(bool more = false);
  void CloseGracefully();
  std::string IoError(std::string_view op, int err) const {
    // The local end is looked up only for this text, never on the way of an answer.
    return fmt::format("{} tcp {}->{}: {}: {}", op, DescribeSocket(fd_, false).endpoint, peer_, op,
                       SystemErrorText(err));
  }

  const int fd_;
  const Handler& handler_;
  std::string peer_;
  std::string client_ip_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string out_;
  std::optional<std::string> broken_;  // the failure once the socket cannot be written

  // Per request.
  int version_ = 11;
  bool head_method_ = false;
  bool keep_alive_ = false;       // the request allows the connection to stay open
  bool expect_continue_ = false;  // the client waits for "100 Continue" before sending the body
  bool continue_sent_ = false;
  bool body_closed_ = false;      // the answer has begun; the body can no longer be read
  bool close_after_ = false;
  bool faulted_ = false;
  bool head_written_ = false;
  bool bodiless_ = false;  // the status carries no body
  bool chunked_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t sent_ = 0;
  std::uint64_t body_read_ = 0;  // body bytes the handler was given
  bool body_cut_ = false;        // the client went away in the middle of the body
};

bool Connection::ServeOne() {
  parser_.emplace();
  parser_->header_limit(std::numeric_limits<std::uint32_t>::max());
  // No body limit. (Beast 1.74 compares the length with the optional limit
  // so that "none" refuses every body; the largest value means no limit.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  version_ = 11;
  head_method_ = keep_alive_ = expect_continue_ = continue_sent_ = false;
  body_closed_ = close_after_ = faulted_ = head_written_ = bodiless_ = chunked_ = false;
  declared_.reset();
  sent_ = 0;
  body_read_ = 0;
  body_cut_ = false;

  error_code ec = ReadHeader();
  if (ec) {
    // A client that went away, before or in the middle of a request, gets nothing.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        &ec.category() != &bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
      return false;
    }
    if (ec == bhttp::error::header_limit) {
      Refuse(431);
    } else if (ec == bhttp::error::bad_version &&
               NamesOtherVersion(std::string_view(static_cast<const char*>(buffer_.data().data()),
                                                  buffer_.size()))) {
      Refuse(505);
    } else {
      Refuse(400);
    }
    return false;
  }

  version_ = parser_->version;
  if (auto status = FramingRefusal()) {
    Refuse(*status);
    return false;
  }

  Request request;
  request.method = std::move(parser_->method);
  request.target = std::move(parser_->target);
  std::string_view raw_path;
  std::string_view raw_query;
  if (!SplitTarget(request.target, &raw_path, &raw_query)) {
    Refuse(400);
    return false;
  }
  std::optional<std::string> path = DecodePath(raw_path);
  if (!path) {
    Refuse(400);
    return false;
  }
  request.path = std::move(*path);
  request.raw_query = std::string(raw_query);
  request.version = version_;
  request.client_ip = client_ip_;
  head_method_ = request.method == "HEAD";
  keep_alive_ = parser_->keep_alive();
  auto expect = parser_->headers.find("Expect");
  expect_continue_ = version_ >= 11 && !parser_->is_done() && expect != parser_->headers.end() &&
                     EqualFold(TrimBlanks(expect->second), "100-continue");
  request.headers = std::move(parser_->headers);

  {
    Context c(std::move(request), this);
    try {
      handler_(c);
    } catch (const std::exception& e) {
      logging::Print(fmt::format("http: fault serving {}: {}", peer_, e.what()), logging::Level::kError);
      faulted_ = true;
    } catch (...) {
      logging::Print(fmt::format("http: fault serving {}: unknown exception", peer_), logging::Level::kError);
      faulted_ = true;
    }
    if (faulted_ && !c.HeadersSent()) {
      c.DiscardHeldBody();
      c.DelHeader("Content-Length");
      c.Status(500);
    }
    (void)c.Finish();
  }
  EndAnswer();
  return !broken_ && !close_after_;
}

error_code Connection::ReadHeader() {
  // The head, from the request line to the blank line, may take kHeaderLimit
  // bytes. Beast's own limit is off: it counts only part of the head, and
  // how much depends on how the bytes arrive.
  std::size_t head_bytes = 0;
  for (;;) {
    if (!parser_->got_some()) {
      // Blank lines before a request line are allowed and ignored.
      while (buffer_.size() > 0) {
        char first = *static_cast<const char*>(buffer_.data().data());
        if (first != '\r' && first != '\n') break;
        buffer_.consume(1);
      }
    }
    if (buffer_.size() > 0) {
      error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      head_bytes += used;
      if (!ec) {
        if (parser_->is_header_done()) return head_bytes > kHeaderLimit ? bhttp::error::header_limit : error_code();
        continue;
      }
      if (ec != bhttp::error::need_more) return ec;
      // The end of the head is not among the bytes at hand.
      if (head_bytes + buffer_.size() > kHeaderLimit) return bhttp::error::header_limit;
    }
    auto n = Fill();
    if (!n) return boost::system::errc::make_error_code(boost::system::errc::connection_reset);
    if (*n == 0) return parser_->got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
  }
}

// Framing that could let a body pass for the next request is refused before
// any body byte is read: only a single "chunked" coding is understood, and
// HTTP/1.0 has no transfer codings at all.
std::optional<int> Connection::FramingRefusal() const {
  auto [first, last] = parser_->headers.equal_range("Transfer-Encoding");
  if (first == last) return std::nullopt;
  if (version_ < 11) return 400;
  if (std::next(first) != last) return 501;
  if (!EqualFold(TrimBlanks(first->second), "chunked")) return 501;
  return std::nullopt;
}

void Connection::Refuse(int status) {
  std::string text = std::to_string(status) + " " + ReasonPhrase(status);
  out_.clear();
  fmt::format_to(std::back_inserter(out_),
                 "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                 "Date: {}\r\nContent-Length: {}\r\n\r\n{}",
                 text, CurrentHttpDate(), text.size(), text);
  Flush();
}

std::expected<std::size_t, std::string> Connection::Fill() {
  auto space = buffer_.prepare(kReadSize);
  for (;;) {
    // Waits for as long as the client takes.
    ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    return std::unexpected(IoError("read", errno));
  }
}

std::expected<std::size_t, std::string> Connection::ParseBody(char* dst, std::size_t cap, bool may_read,
                                                              bool* starved) {
  for (;;) {
    if (parser_->is_done()) return 0;
    if (buffer_.size() > 0) {
      parser_->SetOutput(dst, cap);
      error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      std::size_t got = parser_->Got();
      parser_->SetOutput(nullptr, 0);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) return std::unexpected("http: malformed request body: " + ec.message());
      body_read_ += got;
      if (got > 0) return got;
      if (!ec && used > 0) continue;
    }
    if (!may_read) {
      *starved = true;
      return 0;
    }
    auto n = Fill();
    if (!n || *n == 0) body_cut_ = true;
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected("unexpected EOF");
  }
}

std::expected<std::size_t, std::string> Connection::ReadBody(std::span<char> buf) {
  if (body_closed_) return std::unexpected("http: invalid Read on closed Body");
  if (buf.empty() || parser_->is_done()) return 0;
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec part{const_cast<char*>(kContinue.data()), kContinue.size()};
    Send(std::span<iovec>(&part, 1));
    if (broken_) return std::unexpected(*broken_);
  }
  return ParseBody(buf.data(), buf.size(), true, nullptr);
}

// Called as the answer begins: what is left of the request body is read
// and dropped, so that the next request on the connection starts at its
// first byte, or the connection is marked to close after this answer.
void Connection::SettleBody() {
  body_closed_ = true;
  if (parser_->is_done()) return;
  if (!keep_alive_) {
    close_after_ = true;  // closing anyway; the linger at close drops the rest
    return;
  }
  char scratch[16 * 1024];
  if (expect_continue_ && !continue_sent_) {
    // The client holds its body back until it hears from us; only what it
    // already sent can be dropped without waiting for more.
    for (;;) {
      bool starved = false;
      auto n = ParseBody(scratch, sizeof scratch, false, &starved);
      if (!n || starved) {
        close_after_ = true;
        return;
      }
      if (*n == 0) return;
    }
  }
  if (auto left = parser_->content_length_remaining(); left && *left > kDiscardLimit) {
    close_after_ = true;
    return;
  }
  std::size_t dropped = 0;
  while (!parser_->is_done()) {
    if (dropped > kDiscardLimit) {
      close_after_ = true;
      return;
    }
    auto n = ParseBody(scratch, sizeof scratch, true, nullptr);
    if (!n) {
      close_after_ = true;
      return;
    }
    dropped += *n;
  }
}

std::expected<void, std::string> Connection::WriteHead(int status, const Headers& headers,
                                                       std::optional<std::uint64_t> content_length) {
  if (broken_) return std::unexpected(*broken_);
  if (head_written_) return std::unexpected("http: answer head written twice");
  head_written_ = true;
  SettleBody();

  bodiless_ = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!bodiless_) {
    if (content_length) {
      declared_ = content_length;
    } else if (version_ >= 11) {
      chunked_ = true;
    } else {
      close_after_ = true;  // the body ends with the connection
    }
  }
  for (const auto& [name, value] : headers) {
    if (EqualFold(name, "Connection") && HasToken(value, "close")) close_after_ = true;
  }
  const bool keep = keep_alive_ && !close_after_;
  if (!keep) close_after_ = true;

  out_ += "HTTP/1.1 ";
  out_ += std::to_string(status);
  out_ += ' ';
  out_ += ReasonPhrase(status);
  out_ += "\r\n";
  bool has_date = false;
  for (const auto& [name, value] : headers) {
    // The framing headers belong to the server.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection") || !ValidHeaderName(name)) {
      continue;
    }
    if (EqualFold(name, "Date")) has_date = true;
    out_ += name;
    out_ += ": ";
    for (char ch : value) out_ += (ch == '\r' || ch == '\n' || ch == '\0') ? ' ' : ch;
    out_ += "\r\n";
  }
  if (!has_date) {
    out_ += "Date: ";
    out_ += CurrentHttpDate();
    out_ += "\r\n";
  }
  if (declared_) fmt::format_to(std::back_inserter(out_), "Content-Length: {}\r\n", *declared_);
  if (chunked_) out_ += "Transfer-Encoding: chunked\r\n";
  if (!keep) {
    out_ += "Connection: close\r\n";
  } else if (version_ < 11) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
  return {};
}

std::expected<void, std::string> Connection::WriteBody(std::string_view bytes) {
  if (broken_) return std::unexpected(*broken_);
  if (!head_written_) return std::unexpected("http: body written before the head");
  if (bodiless_ || head_method_ || bytes.empty()) return {};
  bool over = false;
  if (declared_) {
    std::uint64_t left = *declared_ - sent_;
    if (bytes.size() > left) {
      bytes = bytes.substr(0, static_cast<std::size_t>(left));
      over = true;
    }
  }
  if (!bytes.empty()) {
    if (chunked_) AppendHex(out_, bytes.size());
    if (bytes.size() >= kFlushSize) {
      static constexpr std::string_view kCrlf = "\r\n";
      iovec parts[3] = {{out_.data(), out_.size()},
                        {const_cast<char*>(bytes.data()), bytes.size()},
                        {const_cast<char*>(kCrlf.data()), chunked_ ? kCrlf.size() : 0}};
      Send(parts);
      out_.clear();
    } else {
      out_ += bytes;
      if (chunked_) out_ += "\r\n";
      if (out_.size() >= kFlushSize) Flush();
    }
    sent_ += bytes.size();
  }
  if (broken_) return std::unexpected(*broken_);
  if (over) return std::unexpected("http: wrote more than the declared Content-Length");
  return {};
}

std::expected<void, std::string> Connection::SendFile(int fd, off_t offset, std::uint64_t count) {
  if (broken_) return std::unexpected(*broken_);
  if (!head_written_) return std::unexpected("http: body written before the head");
  if (bodiless_ || head_method_ || count == 0) return {};
  bool over = false;
  if (declared_ && count > *declared_ - sent_) {
    count = *declared_ - sent_;
    over = true;
    if (count == 0) return std::unexpected("http: wrote more than the declared Content-Length");
  }
  if (chunked_) AppendHex(out_, count);
  Flush(/*more=*/true);
  if (broken_) return std::unexpected(*broken_);
  std::uint64_t left = count;
  while (left > 0 && !broken_) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    ssize_t n = ::sendfile(fd_, fd, &offset, want);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
      // Not a file sendfile can read: copy through memory instead.
      char buf[64 * 1024];
      ssize_t r = ::pread(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf)), offset);
      if (r > 0) {
        iovec part{buf, static_cast<std::size_t>(r)};
        Send(std::span<iovec>(&part, 1));
        offset += r;
        left -= static_cast<std::uint64_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      n = r;
    }
    // The answer's framing promised bytes that cannot come: the connection ends.
    std::string error = n == 0 ? std::string("http: file ended before the bytes it was to send")
                               : IoError("sendfile", errno);
    if (!broken_) broken_ = error;
    close_after_ = true;
    return std::unexpected(error);
  }
  if (broken_) return std::unexpected(*broken_);
  sent_ += count;
  if (chunked_) out_ += "\r\n";
  if (over) return std::unexpected("http: wrote more than the declared Content-Length");
  return {};
}

void Connection::EndAnswer() {
  if (!head_written_ || faulted_) close_after_ = true;
  if (head_written_ && chunked_ && !head_method_ && !faulted_) out_ += "0\r\n\r\n";
  if (declared_ && sent_ < *declared_ && !head_method_) close_after_ = true;
  if (!parser_->is_done()) close_after_ = true;
  Flush();
}

void Connection::Send(std::span<iovec> left, bool more) {
  if (broken_) return;
  std::size_t first = 0;
  while (first < left.size()) {
    if (left[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = left.data() + first;
    msg.msg_iovlen = left.size() - first;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = IoError("write", errno);
      close_after_ = true;
      return;
    }
    auto done = static_cast<std::size_t>(n);
    while (done > 0 && first < left.size()) {
      std::size_t step = std::min(done, left[first].iov_len);
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + step;
      left[first].iov_len -= step;
      done -= step;
      if (left[first].iov_len == 0) ++first;
    }
  }
}

void Connection::Flush(bool more) {
  if (out_.empty()) return;
  iovec part{out_.data(), out_.size()};
  Send(std::span<iovec>(&part, 1), more);
  out_.clear();
}

void Connection::CloseGracefully() {
  Flush();
  ::shutdown(fd_, SHUT_WR);
  std::size_t drained = 0;
  char scratch[16 * 1024];
  while (drained < kLingerBytes) {
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace

void ServeConnection(int fd, const Handler& handler) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  try {
    Connection connection(fd, handler);
    connection.Run();
  } catch (const std::exception& e) {
    logging::Print(fmt::format("http: connection ended by a fault: {}", e.what()), logging::Level::kError);
  } catch (...) {
    logging::Print("http: connection ended by a fault", logging::Level::kError);
  }
}

}  // namespace http::internal
