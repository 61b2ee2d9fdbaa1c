/*
 * Turns a request body into a ParsedForm, choosing the parser by Content-Type, and supplies the
 * parameter syntax and storage that this needs. ParseForm reads the media type, checks the
 * boundary and hands the body to ParseMultipart or ParseUrlEncoded, which receive the form to
 * fill. File content sits either in shared memory pieces or as a byte range of one temporary file,
 * and both kinds are read through the same FormFile and Reader interfaces. Readers hold shared
 * ownership of what they read, so they outlast the form; the form deletes the temporary file's
 * name when it is discarded or destroyed. The temporary file has to be set on the form before a
 * part stored in it is added.
 */
#include "http/form.hpp"
#include "http/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace http::internal {
namespace {

// Takes errno as it stands at the call, so it belongs directly after the failed system call,
// before another one can overwrite it.
std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// ---- readers over a part's bytes ----

class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::shared_ptr<const MemoryContent> data) : data_(std::move(data)) {}
  // Fills buf across piece borders, so a return of 0 for a non-empty buf means the content is used
  // up. With pieces of 3 and 5 bytes and a buf of 4, the calls return 4 (3 + 1), 4 and 0. An empty
  // piece is stepped over, since pos_ equals its size at once.
  std::expected<std::size_t, std::string> Read(std::span<char> buf) override {
    std::size_t n = 0;
    while (n < buf.size() && chunk_ < data_->size()) {
      const std::string& piece = (*data_)[chunk_];
      std::size_t take = std::min(buf.size() - n, piece.size() - pos_);
      std::memcpy(buf.data() + n, piece.data() + pos_, take);
      n += take;
      pos_ += take;
      if (pos_ == piece.size()) {
        ++chunk_;
        pos_ = 0;
      }
    }
    return n;
  }

 private:
  // Shared with the MemoryFormFile that opened this reader, so the bytes stay alive even when the
  // form goes first.
  std::shared_ptr<const MemoryContent> data_;
  std::size_t chunk_ = 0;
  std::size_t pos_ = 0;
};

std::size_t ContentSize(const MemoryContent& content) {
  std::size_t size = 0;
  for (const std::string& piece : content) size += piece.size();
  return size;
}

// Reads [offset, offset + length) of the temporary file with pread, so
// readers of different parts never share a file position.
class TempFileReader final : public Reader {
 public:
  TempFileReader(std::shared_ptr<TempFile> file, std::uint64_t offset, std::uint64_t length)
      : file_(std::move(file)), next_(offset), end_(offset + length) {}
  std::expected<std::size_t, std::string> Read(std::span<char> buf) override {
    // The minimum is taken in 64 bits before narrowing, so a large remainder cannot be truncated.
    // It also stops the read at end_, after which the bytes of another part may follow.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end_ - next_));
    if (want == 0) return 0;
    for (;;) {
      ssize_t n = ::pread(file_->Fd(), buf.data(), want, static_cast<off_t>(next_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(ErrnoText("read " + file_->Path()));
      // want is above zero here, so an end of file means the file is shorter than the recorded
      // range. Returning 0 instead would pass a cut-off part as complete.
      if (n == 0) return std::unexpected("read " + file_->Path() + ": unexpected end of file");
      // pread may deliver less than want; next_ moves only by what came, and the caller goes on
      // reading until it gets 0.
      next_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }

 private:
  std::shared_ptr<TempFile> file_;
  std::uint64_t next_;
  const std::uint64_t end_;
};

class MemoryFormFile final : public FormFile {
 public:
  // size_ is computed from *content_, and members are initialised in declaration order, so
  // content_ must stay declared before size_.
  MemoryFormFile(std::string filename, MemoryContent content)
      : filename_(std::move(filename)),
        content_(std::make_shared<const MemoryContent>(std::move(content))),
        size_(ContentSize(*content_)) {}
  const std::string& Filename() const override { return filename_; }
  std::int64_t Size() const override { return static_cast<std::int64_t>(size_); }
  std::expected<std::unique_ptr<Reader>, std::string> Open() const override {
    return std::make_unique<MemoryReader>(content_);
  }
  // The span points into content_ and owns nothing, so it is valid only while something still
  // holds that content.
  Content Where() const override { return {.fd = -1, .offset = 0, .pieces = *content_}; }

 private:
  const std::string filename_;
  const std::shared_ptr<const MemoryContent> content_;
  const std::size_t size_;
};

class TempFormFile final : public FormFile {
 public:
  TempFormFile(std::string filename, std::shared_ptr<TempFile> file, std::uint64_t offset, std::uint64_t length)
      : filename_(std::move(filename)), file_(std::move(file)), offset_(offset), length_(length) {}
  const std::string& Filename() const override { return filename_; }
  std::int64_t Size() const override { return static_cast<std::int64_t>(length_); }
  std::expected<std::unique_ptr<Reader>, std::string> Open() const override {
    return std::make_unique<TempFileReader>(file_, offset_, length_);
  }
  Content Where() const override { return {.fd = file_->Fd(), .offset = offset_, .pieces = {}}; }

 private:
  const std::string filename_;
  const std::shared_ptr<TempFile> file_;
  const std::uint64_t offset_;
  const std::uint64_t length_;
};

// ---- header parameter syntax ----

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

void SkipBlanks(std::string_view text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
}

// A token; also lets bytes of 0x80 and above through, which clients send raw
// in unquoted values.
std::string_view TakeToken(std::string_view text, std::size_t& i, bool allow_high) {
  // When the first byte does not fit, the result is empty and i stays put; callers take an empty
  // token as malformed.
  std::size_t start = i;
  while (i < text.size()) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and fail the
    // comparison below.
    auto c = static_cast<unsigned char>(text[i]);
    if (!IsTokenChar(c) && !(allow_high && c >= 0x80)) break;
    ++i;
  }
  return text.substr(start, i - start);
}

// A quoted-string starting at text[i] == '"'; backslash escapes one byte.
std::optional<std::string> TakeQuoted(std::string_view text, std::size_t& i) {
  std::string out;
  // Steps over the opening quote. On success i ends just past the closing one, where ParseParams
  // expects blanks, ";" or the end.
  ++i;
  while (i < text.size()) {
    char c = text[i++];
    if (c == '"') return out;
    if (c == '\\') {
      if (i == text.size()) return std::nullopt;
      // The escaped byte is fetched after the test for a closing quote, so \" adds a quote to the
      // value instead of ending it.
      c = text[i++];
    }
    // Tested after unescaping, so a backslash cannot bring a line break or NUL into a value
    // either.
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    out += c;
  }
  return std::nullopt;
}

// RFC 5987 ext-value: charset "'" [language] "'" percent-encoded bytes.
std::optional<std::string> DecodeExtValue(std::string_view value) {
  // For UTF-8'en'a%20b the quotes are at 5 and 8, the charset is compared as "utf-8", the language
  // is skipped and the result is "a b".
  std::size_t q1 = value.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = value.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = LowerCopy(value.substr(0, q1));
  bool latin1 = charset == "iso-8859-1";
  if (charset != "utf-8" && charset != "us-ascii" && !latin1) return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '%') {
      // Both hex digits must lie inside the value: a "%" followed by fewer than two bytes makes
      // the whole value undecodable.
      if (i + 2 >= value.size()) return std::nullopt;
      int hi = HexValue(value[i + 1]);
      int lo = HexValue(value[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    } else if (!IsTokenChar(c)) {
      return std::nullopt;
    }
    // ISO-8859-1 bytes equal their code points, so each one from 0x80 up becomes two UTF-8 bytes:
    // 0xE9 gives 0xC3 0xA9. Bytes of the other charsets are passed on without a check that they
    // form valid UTF-8.
    if (latin1 && c >= 0x80) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// `; name=value` pairs after the leading type. Names are lower-cased; a
// repeated name is malformed. "name*" ext-values replace "name" (whatever
// the order); an undecodable one is ignored.
std::optional<Params> ParseParams(std::string_view text, std::size_t i) {
  Params params;
  Params extended;
  for (;;) {
    SkipBlanks(text, i);
    if (i == text.size()) break;
    if (text[i] != ';') return std::nullopt;
    ++i;
    SkipBlanks(text, i);
    if (i == text.size()) break;  // a trailing ";" is harmless
    // An empty parameter, as in ";;", is skipped; i stays on the second ";" so that the next round
    // consumes it.
    if (text[i] == ';') continue;
    std::string name = LowerCopy(TakeToken(text, i, false));
    if (name.empty()) return std::nullopt;
    SkipBlanks(text, i);
    if (i == text.size() || text[i] != '=') return std::nullopt;
    ++i;
    SkipBlanks(text, i);
    std::string value;
    if (i < text.size() && text[i] == '"') {
      auto quoted = TakeQuoted(text, i);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      value = std::string(TakeToken(text, i, true));
      if (value.empty()) return std::nullopt;
    }
    // Separate lists let "filename" and "filename*" appear together, while a repeat of either one
    // is still malformed.
    Params& into = name.ends_with('*') ? extended : params;
    for (const auto& [seen, unused] : into) {
      if (seen == name) return std::nullopt;
    }
    into.emplace_back(std::move(name), std::move(value));
  }
  // Runs only after all pairs are read, which is what makes the order of "name" and "name*"
  // irrelevant. When decoding fails, a plain value sent alongside stays in force.
  for (auto& [name, value] : extended) {
    auto decoded = DecodeExtValue(value);
    if (!decoded) continue;
    std::string plain = name.substr(0, name.size() - 1);
    auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == plain; });
    if (it != params.end()) {
      it->second = std::move(*decoded);
    } else {
      params.emplace_back(std::move(plain), std::move(*decoded));
    }
  }
  return params;
}

// Compares exactly, so name must be given in lower case, as ParseParams stores it. The pointer
// leads into params and is valid only while that list is unchanged.
const std::string* FindParam(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The media type alone, for telling "not multipart" from "multipart with
// broken parameters".
std::string BareType(std::string_view content_type) {
  std::size_t i = 0;
  SkipBlanks(content_type, i);
  std::size_t end = content_type.find(';', i);
  std::string_view type = content_type.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return LowerCopy(type);
}

// RFC 2046 boundary characters; a longer boundary than the RFC's 70 is
// tolerated, up to kMaxBoundary.
constexpr std::size_t kMaxBoundary = 200;

bool ValidBoundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  for (char c : b) {
    // Setting bit 0x20 maps "A" to "Z" onto "a" to "z" (0x41 becomes 0x61), so one range test
    // covers both cases.
    bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
              std::strchr("'()+_,-./:=? ", c) != nullptr;
    // strchr also matches the terminating NUL of its list, so a NUL byte would count as permitted
    // without the second test.
    if (!ok || c == '\0') return false;
  }
  return true;
}

}  // namespace

// ---- TempFile ----

std::expected<std::shared_ptr<TempFile>, std::string> TempFile::Create() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  path += "multipart-XXXXXX";
  // mkostemp replaces the six X characters in place, so path holds the real name afterwards.
  // O_CLOEXEC keeps the descriptor from passing to a program started with exec.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoText("open " + path));
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<TempFile>(new TempFile(fd, std::move(path)));
}

// Runs when the last owner lets go, be it the form, one of its files or a reader, so no reader
// loses its descriptor midway.
TempFile::~TempFile() {
  Remove();
  ::close(fd_);
}

std::expected<void, std::string> TempFile::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    // Writes at size_ and not at a file position. After a partial write, say 6 of 10 bytes, size_
    // grows by 6 and the loop writes the other 4 behind them. If a later write fails, size_ still
    // counts the bytes that went in.
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n == 0 ? "write " + path_ + ": short write" : ErrnoText("write " + path_));
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Discard, ~ParsedForm and ~TempFile may each call this for the same file. The flag limits it to
// one unlink, since a second could hit a new file that has since received the same name.
void TempFile::Remove() {
  if (removed_) return;
  removed_ = true;
  ::unlink(path_.c_str());
}

// ---- ParsedForm ----

ParsedForm::ParsedForm() = default;

ParsedForm::~ParsedForm() {
  // Dropping temp_ alone would not be enough: a reader still open keeps the TempFile alive, and
  // its name would stay in the directory.
  if (temp_) temp_->Remove();
}

std::optional<std::string> ParsedForm::Value(std::string_view name) const {
  for (const Field& f : fields_) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

// The form keeps ownership; the pointer is invalid once the form is destroyed or Discard has run.
const FormFile* ParsedForm::File(std::string_view name) const {
  for (const auto& [key, file] : files_) {
    if (key == name) return file.get();
  }
  return nullptr;
}

std::string ParsedForm::TempPath() const { return temp_ ? temp_->Path() : std::string(); }

void ParsedForm::AddField(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void ParsedForm::AddMemoryFile(std::string name, std::string filename, MemoryContent content) {
  // Counted before the move below, which leaves content without its pieces.
  in_memory_bytes_ += ContentSize(content);
  files_.emplace_back(std::move(name), std::make_unique<MemoryFormFile>(std::move(filename), std::move(content)));
}

// Each file copies the current temp_, so SetTempFile must come first; Where and the readers
// dereference it without a check.
void ParsedForm::AddTempFile(std::string name, std::string filename, std::uint64_t offset, std::uint64_t length) {
  files_.emplace_back(std::move(name), std::make_unique<TempFormFile>(std::move(filename), temp_, offset, length));
}

void ParsedForm::Discard(std::string error) {
  fields_.clear();
  files_.clear();
  in_memory_bytes_ = 0;
  // Removes the name explicitly because a reader opened earlier may hold the file beyond the
  // reset.
  if (temp_) temp_->Remove();
  temp_.reset();
  error_ = std::move(error);
}

// ---- pieces ----

std::optional<MediaType> ParseMediaType(std::string_view text) {
  std::size_t i = 0;
  SkipBlanks(text, i);
  std::string_view type = TakeToken(text, i, false);
  // The slash must follow the type directly, so "text" and "text /plain" are both malformed.
  if (type.empty() || i == text.size() || text[i] != '/') return std::nullopt;
  ++i;
  std::string_view subtype = TakeToken(text, i, false);
  if (subtype.empty()) return std::nullopt;
  auto params = ParseParams(text, i);
  if (!params) return std::nullopt;
  return MediaType{LowerCopy(type) + "/" + LowerCopy(subtype), std::move(*params)};
}

const std::string* Disposition::Param(std::string_view name) const { return FindParam(params, name); }

std::optional<Disposition> ParseDisposition(std::string_view text) {
  std::size_t i = 0;
  SkipBlanks(text, i);
  std::string_view type = TakeToken(text, i, false);
  if (type.empty()) return std::nullopt;
  auto params = ParseParams(text, i);
  if (!params) return std::nullopt;
  return Disposition{LowerCopy(type), std::move(*params)};
}

// Trailing slashes go first, since otherwise "dir/a.txt/" would give an empty name instead of
// "a.txt".
std::string BaseName(std::string_view filename) {
  while (!filename.empty() && filename.back() == '/') filename.remove_suffix(1);
  std::size_t slash = filename.rfind('/');
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  return std::string(filename);
}

std::unique_ptr<ParsedForm> ParseForm(std::string_view content_type, Reader& body, const FormLimits& limits,
                                      const FormFileWatch* watch) {
  auto form = std::make_unique<ParsedForm>();
  auto fail = [&](std::string text) {
    form->Discard(text);
    DebugPrint("error on parse multipart form array: " + text);
  };
  auto media = ParseMediaType(content_type);
  if (!media) {
    // ParseMediaType gives nothing for broken parameters, so the type is read again on its own.
    // Only a body that claims to be multipart gets an error; others yield an empty form with an
    // empty Error().
    if (BareType(content_type) == "multipart/form-data") fail("mime: invalid media parameter");
    return form;
  }
  if (media->type == "application/x-www-form-urlencoded") {
    // watch is not passed on here, so an observer hears nothing about an URL-encoded body.
    ParseUrlEncoded(body, limits, *form);
    return form;
  }
  if (media->type != "multipart/form-data") return form;
  const std::string* boundary = FindParam(media->params, "boundary");
  // An unquoted empty value is already refused by ParseParams, but boundary="" gets through it and
  // is caught here.
  if (boundary == nullptr || boundary->empty()) {
    fail("no multipart boundary param in Content-Type");
    return form;
  }
  if (!ValidBoundary(*boundary)) {
    fail("invalid multipart boundary in Content-Type");
    return form;
  }
  auto parsed = ParseMultipart(*boundary, body, limits, *form, watch);
  // The form may be partly filled at this point; fail empties it and removes the temporary file. A
  // watched part's observer has been told Failed before that, while its memory and descriptor were
  // still valid.
  if (!parsed) fail(parsed.error());
  return form;
}

}  // namespace http::internal
