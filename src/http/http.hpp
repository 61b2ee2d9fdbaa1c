// The HTTP platform layer: server, engine with router and chains of steps,
// the per-request Context, request logger, fault recovery, the file
// responder and the streaming form parser. It knows nothing of users or
// sheets; handlers see only Context.
#pragma once

#include <sys/types.h>

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "json/json.hpp"

namespace http {

// ---- mode and debug lines ----

enum class Mode { kDebug, kRelease, kTest };
// Reads MIRABEND_MODE: "debug", "release", "test" exactly; unset or empty is
// debug. Any other value gives the fault message, which ends in
// " (available mode: debug release test)".
std::expected<Mode, std::string> ModeFromEnvironment();
void SetMode(Mode mode);
Mode CurrentMode();
// Writes "[mirabend-debug] " + text + "\n" to standard output in debug mode.
void DebugPrint(std::string_view text);

// ---- bodies ----

// A stream of bytes: Read returns 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::expected<std::size_t, std::string> Read(std::span<char> buf) = 0;
};

// A file part of a multipart form. Its content is in memory or in the
// request's "multipart-" temporary file, which lives until the request ends.
class FormFile {
 public:
  virtual ~FormFile() = default;
  // The client's file name, reduced to its last path element.
  virtual const std::string& Filename() const = 0;
  virtual std::int64_t Size() const = 0;
  virtual std::expected<std::unique_ptr<Reader>, std::string> Open() const = 0;

  // Where the content lies, for a copy that need not read it through a
  // Reader: in a file (`fd`, open until the request ends, from byte `offset`
  // on, Size() bytes) or, with `fd` -1, in memory as `pieces`, in order.
  struct Content {
    int fd = -1;
    std::uint64_t offset = 0;
    std::span<const std::string> pieces;
  };
  virtual Content Where() const = 0;
};

// Follows one file part while the body is still being parsed, so that work
// on its content can start before the whole body is in. The parser calls it
// on the parsing thread, with the content in order: first what it holds in
// memory, then, if the part outgrows the memory budget, what it writes to
// the temporary file.
class FormFileObserver {
 public:
  virtual ~FormFileObserver() = default;
  // `bytes` more of the content, in memory that stays unchanged until the
  // request ends or Failed returns; for a part that moves to the file, only
  // until Began.
  virtual void Held(std::string_view bytes) = 0;
  // The part moves to the temporary file, `fd` (open until the request ends
  // or Failed returns), from byte `offset` on; the bytes Held so far are
  // its first bytes there.
  virtual void Began(int fd, std::uint64_t offset) = 0;
  // `bytes` more of the content, just appended to the file (readable with
  // pread); the view lasts only for the call.
  virtual void Wrote(std::string_view bytes) = 0;
  // The part's content is complete.
  virtual void Ended() = 0;
  // The parse failed, possibly after Ended: the form will have no fields and
  // its memory and file go once this returns.
  virtual void Failed() = 0;
};

// ---- context ----

class Context;
using Handler = std::function<void(Context&)>;

// Case-insensitive header name comparison.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

// What the connection provides to a request. Implemented by the server;
// tests may supply their own.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Reads request body bytes; 0 at the end of the body.
  virtual std::expected<std::size_t, std::string> ReadBody(std::span<char> buf) = 0;
  // Sends the status line and headers. `content_length` is set when the
  // body length is known; otherwise the body is chunked (HTTP/1.1) or ended
  // by closing (HTTP/1.0).
  virtual std::expected<void, std::string> WriteHead(int status, const Headers& headers,
                                                     std::optional<std::uint64_t> content_length) = 0;
  virtual std::expected<void, std::string> WriteBody(std::string_view bytes) = 0;
  // Sends `count` bytes of `fd` from `offset` as body bytes (sendfile).
  virtual std::expected<void, std::string> SendFile(int fd, off_t offset, std::uint64_t count) = 0;
};

struct Request {
  std::string method;
  std::string target;  // request target as received
  std::string path;    // percent-decoded path without the query
  std::string raw_query;
  int version = 11;    // 10 or 11
  Headers headers;
  std::string client_ip;  // empty when the peer is not an IP address
};

class Context {
 public:
  Context(Request request, Exchange* exchange);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request ----
  const Request& Req() const { return request_; }
  std::string_view Method() const { return request_.method; }
  std::string_view Path() const { return request_.path; }
  // First value of a request header, matched without case, with leading and
  // trailing blanks and tabs removed; empty when absent.
  std::string_view Header(std::string_view name) const;
  // First value of a query parameter, URL-decoded; nullopt when absent.
  // Malformed pairs are dropped.
  std::optional<std::string> Query(std::string_view key) const;
  // Route parameter ("id"); empty when absent.
  std::string_view Param(std::string_view name) const;
  void SetParam(std::string name, std::string value);

  // ---- body ----
  std::expected<std::size_t, std::string> ReadBody(std::span<char> buf);
  // Reads the whole body (up to `limit` bytes; more is an error).
  std::expected<std::string, std::string> ReadAllBody(std::size_t limit);

  // ---- form (the body is parsed once, at the first access) ----
  // First value of a form text field: multipart parts without a file name,
  // or fields of an URL-encoded body.
  std::optional<std::string> FormValue(std::string_view name);
  // The first file part named `name` with a non-empty file name.
  const FormFile* FormFileNamed(std::string_view name);
  // Parses the form now unless it is parsed already, telling `observer`
  // about the content of the first file part named `name` (with a file
  // name). `observer` is not kept beyond the parse.
  void ParseFormObserving(std::string_view name, FormFileObserver& observer);

  // ---- per-request values ----
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;

  // ---- chain ----
  void SetChain(const std::vector<Handler>* chain);
  // Runs the remaining steps; returns when they have finished.
  void Next();
  // Stops the chain: no later step runs.
  void Abort();
  bool IsAborted() const;

  // ---- response ----
  // Takes effect until the head is sent; later a different status is
  // ignored (with the debug warning).
  void Status(int code);
  int StatusCode() const { return status_; }
  bool HeadersSent() const { return head_sent_; }
  Headers& ResponseHeaders() { return response_headers_; }
  void SetHeader(std::string_view name, std::string value);
  void DelHeader(std::string_view name);
  std::string_view ResponseHeader(std::string_view name) const;
  // Body bytes. Up to 2,048 bytes are held back, so an answer complete
  // before the handler ends gets Content-Length; more is sent chunked. A
  // Content-Length header set by the handler is used as it is.
  std::expected<void, std::string> Write(std::string_view bytes);
  // Sends the head now, if not yet sent (with Content-Length when known).
  std::expected<void, std::string> WriteHeadNow();
  std::expected<void, std::string> SendFile(int fd, off_t offset, std::uint64_t count);
  // JSON answer: status, "application/json; charset=utf-8" unless set, the
  // serialised value in one write; a failure is attached and the chain stops.
  void JSON(int status, const json::Value& value);
  // Plain answer with a content type.
  void Data(int status, std::string_view content_type, std::string_view body);
  // Ends the answer: flushes held bytes (the server calls it after the chain).
  std::expected<void, std::string> Finish();
  bool BodyWritten() const { return wrote_body_; }
  // Drops body bytes still held back (nothing once the head is sent): a
  // faulted handler's partial answer must not go out.
  void DiscardHeldBody();

  // ---- errors ----
  void AttachError(std::string text);
  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  struct FormState;
  // Sends the head and the held bytes, once. `held_is_all`: the handler has
  // ended, so without a declared length the held bytes are the whole body.
  std::expected<void, std::string> SendHead(bool held_is_all);

  Request request_;
  Exchange* const exchange_;
  // A request has one parameter and one value at most; they are held in
  // place, and looked up by a scan.
  boost::container::small_vector<std::pair<std::string, std::string>, 1> params_;
  boost::container::small_vector<std::pair<std::string, std::any>, 2> values_;
  const std::vector<Handler>* chain_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;
  int status_ = 200;
  bool head_sent_ = false;
  bool wrote_body_ = false;
  Headers response_headers_;
  std::string held_;
  std::vector<std::string> errors_;
  std::unique_ptr<FormState> form_;
};

// ---- file responder ----

// Serves the file at `path` with byte ranges and conditional requests, using
// the Content-Type and other headers already set on the answer.
void ServeFile(Context& c, const std::string& path);

// ---- engine ----

class Engine;

class RouterGroup {
 public:
  RouterGroup(Engine* engine, std::string prefix, std::vector<Handler> steps);
  RouterGroup Group(std::string_view prefix, std::vector<Handler> steps = {}) const;
  void Use(Handler step);
  // `name` is the handler's qualified name for the debug route line.
  void Handle(std::string_view method, std::string_view path, Handler handler, std::string_view name);
  void POST(std::string_view path, Handler handler, std::string_view name);
  void GET(std::string_view path, Handler handler, std::string_view name);

 private:
  Engine* engine_;
  std::string prefix_;
  std::vector<Handler> steps_;
};

class Engine {
 public:
  // Builds the engine with the request logger and the fault recovery at the
  // head of every chain; in debug mode writes the two start-up warnings.
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  RouterGroup Group(std::string_view prefix, std::vector<Handler> steps = {});
  // `chain` is the route's group steps and its handler; the engine puts its
  // head steps in front of them.
  void AddRoute(std::string method, std::string path, std::vector<Handler> chain, std::string_view name);

  // Runs one request through routing (chain, redirect or not-found).
  void Dispatch(Context& c) const;

  // Listens on `address` (":8080": every local address, dual-stack) and
  // serves until a non-temporary accept failure. Writes the debug
  // "Listening and serving HTTP on" line first.
  std::expected<void, std::string> Run(std::string_view address);

  // For in-process tests: binds 127.0.0.1 on an ephemeral port and serves
  // on a background thread; returns the port.
  std::expected<std::uint16_t, std::string> StartForTesting();
  void StopForTesting();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
