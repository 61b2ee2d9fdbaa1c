// The request form parser: multipart/form-data read as a stream with bounded
// buffering, and application/x-www-form-urlencoded. Internal to src/http;
// Context reaches it through ParseForm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"

namespace http::internal {

struct FormLimits {
  // File content held in memory, shared by all file parts of one request.
  std::size_t memory = 32u << 20;
  // Everything the parse holds in memory, in-memory file content included.
  std::size_t total = (32u << 20) + (10u << 20);
  std::size_t max_parts = 1000;
  // Header lines of all parts together.
  std::size_t max_header_lines = 10000;
  // Largest URL-encoded body that yields fields.
  std::size_t urlencoded_max = 10u << 20;
};

// The request's "multipart-" temporary file in the system temporary
// directory (TMPDIR, else /tmp). File parts beyond the memory budget are
// appended to it. Readers of its parts share ownership of the descriptor, so
// they stay readable after Remove; the name goes at Remove or destruction.
class TempFile {
 public:
  static std::expected<std::shared_ptr<TempFile>, std::string> Create();
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Appends bytes at the end; returns an error text on a failed write.
  std::expected<void, std::string> Append(std::string_view bytes);
  std::uint64_t Size() const { return size_; }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // Deletes the name; the descriptor stays open for remaining readers.
  void Remove();

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  const int fd_;
  const std::string path_;
  std::uint64_t size_ = 0;
  bool removed_ = false;
};

// A file part's content held in memory, in pieces of at most
// kMemoryChunk bytes, so that a part near the memory budget never needs one
// large buffer (and a copy of it while it grows).
inline constexpr std::size_t kMemoryChunk = 1u << 20;
using MemoryContent = std::vector<std::string>;

class ParsedForm {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  ParsedForm();
  virtual ~ParsedForm();  // deletes the request's "multipart-" temporary file, if any
  ParsedForm(const ParsedForm&) = delete;
  ParsedForm& operator=(const ParsedForm&) = delete;

  // First text value of `name`.
  std::optional<std::string> Value(std::string_view name) const;
  // First file part named `name` with a non-empty filename parameter.
  const FormFile* File(std::string_view name) const;

  // Text fields in the order received.
  const std::vector<Field>& Fields() const { return fields_; }
  std::size_t FileCount() const { return files_.size(); }
  // Bytes of file content held in memory.
  std::size_t InMemoryFileBytes() const { return in_memory_bytes_; }
  // Path of the temporary file; empty when no part needed one.
  std::string TempPath() const;
  // Why the multipart parse failed; empty when it did not fail.
  const std::string& Error() const { return error_; }

  // Building (used by the parsers).
  void AddField(std::string name, std::string value);
  void AddMemoryFile(std::string name, std::string filename, MemoryContent content);
  void AddTempFile(std::string name, std::string filename, std::uint64_t offset, std::uint64_t length);
  void SetTempFile(std::shared_ptr<TempFile> temp) { temp_ = std::move(temp); }
  // Drops every field and file and deletes the temporary file.
  void Discard(std::string error);

 private:
  std::vector<Field> fields_;
  std::vector<std::pair<std::string, std::unique_ptr<FormFile>>> files_;
  std::shared_ptr<TempFile> temp_;
  std::size_t in_memory_bytes_ = 0;
  std::string error_;
};

// The file part a FormFileObserver follows: the first one named `name`.
struct FormFileWatch {
  std::string_view name;
  FormFileObserver* observer;
};

// Reads and parses the whole body by its Content-Type. Never fails: any
// failure leaves a form with no fields (and, in debug mode, the line "error on
// parse multipart form array: <text>"; not for a body that is not multipart).
std::unique_ptr<ParsedForm> ParseForm(std::string_view content_type, Reader& body, const FormLimits& limits = {},
                                      const FormFileWatch* watch = nullptr);

// ---- pieces, declared for tests ----

using Params = std::vector<std::pair<std::string, std::string>>;

// "type/subtype; name=value; name="quoted"": type and parameter names lower
// case, quoted values unescaped. nullopt when malformed or a name repeats.
struct MediaType {
  std::string type;
  Params params;
};
std::optional<MediaType> ParseMediaType(std::string_view text);

// Content-Disposition: "form-data; name=...; filename=...". A "name*" value
// in the RFC 5987 form (UTF-8, US-ASCII or ISO-8859-1) replaces "name".
struct Disposition {
  std::string type;
  Params params;
  const std::string* Param(std::string_view name) const;
};
std::optional<Disposition> ParseDisposition(std::string_view text);

// The last path element: trailing "/" dropped, then everything up to the
// last "/". Only "/" separates ("a\\b" stays as it is); "/" alone gives "".
std::string BaseName(std::string_view filename);

// Percent-decoding with "+" as a blank; nullopt on a malformed escape.
std::optional<std::string> DecodeFormComponent(std::string_view text);
// Calls `visit(key, value)` for each "&"-separated pair of `text`, both
// decoded; empty pairs and pairs with a malformed escape are dropped. Stops
// when `visit` returns false.
void ForEachFormPair(std::string_view text,
                     const std::function<bool(std::string key, std::string value)>& visit);

// The multipart body framed by `boundary`, into `form`. On failure `form`
// may hold a partial result that the caller discards; a watched part's
// observer has been told Failed by then.
std::expected<void, std::string> ParseMultipart(std::string_view boundary, Reader& body, const FormLimits& limits,
                                                ParsedForm& form, const FormFileWatch* watch = nullptr);
// An URL-encoded body; no fields when it is larger than the limit or unreadable.
void ParseUrlEncoded(Reader& body, const FormLimits& limits, ParsedForm& form);

}  // namespace http::internal
