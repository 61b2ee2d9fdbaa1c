// multipart/form-data bodies, read as a stream. The parser holds a small
// window of the body beyond what it is storing: a part's content moves out
// of the window as soon as it cannot be the start of a delimiter.
//
// Framing: an optional preamble, "--boundary" at the start of a line, each
// delimiter line ended by optional blanks and CRLF (a bare LF is tolerated),
// part header lines ended by CRLF or LF, content up to "\r\n--boundary"
// (strictly CRLF), and "--boundary--" to close; the epilogue is not read.
// A boundary inside content that is not followed by a valid line end or "--"
// is content.
#include "http/form.hpp"
#include "http/text.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace http::internal {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Blanks allowed between a boundary and its line end.
constexpr std::size_t kMaxPadding = 256;
// Writes to the temporary file are gathered to this size.
constexpr std::size_t kSpillChunk = 64 * 1024;

// Charges against the total budget beyond the bytes themselves.
constexpr std::size_t kPartCharge = 200;        // each part, with its name's length
constexpr std::size_t kFileHeaderCharge = 400;  // each file part's header block
constexpr std::size_t kHeaderCharge = 200;      // each header of a file part
constexpr std::size_t kFileCharge = 300;        // each file part

constexpr std::string_view kTooLarge = "multipart: message too large";
constexpr std::string_view kEndOfBody = "multipart: unexpected end of body";

using Expected = std::expected<void, std::string>;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  return value.find('\r') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

// Appends to the last piece while it has room below kMemoryChunk, then to
// fresh pieces of exactly that size.
void AppendChunked(MemoryContent& content, std::string_view bytes) {
  while (!bytes.empty()) {
    if (content.empty() || content.back().size() == kMemoryChunk) {
      content.emplace_back();
      if (content.size() > 1) content.back().reserve(kMemoryChunk);
    }
    std::string& piece = content.back();
    std::size_t take = std::min(bytes.size(), kMemoryChunk - piece.size());
    piece.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
}

// Appends without letting the capacity run past `limit`, so a part held in
// memory never costs much more than its budget.
void AppendBounded(std::string& s, std::string_view bytes, std::size_t limit) {
  std::size_t need = s.size() + bytes.size();
  if (need > s.capacity()) s.reserve(std::min(limit, std::max(need, 2 * s.capacity())));
  s.append(bytes);
}

// The body bytes read but not yet consumed.
class Input {
 public:
  explicit Input(Reader& reader) : reader_(reader), buf_(2 * kReadChunk) {}

  std::string_view View() const { return {buf_.data() + begin_, end_ - begin_}; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Reads once more; false at the end of the body.
  std::expected<bool, std::string> More() {
    if (eof_) return false;
    if (buf_.size() - end_ < kReadChunk) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buf_.size() - end_ < kReadChunk) buf_.resize(end_ + kReadChunk);
    }
    std::size_t room = buf_.size() - end_;
    auto n = reader_.Read(std::span<char>(buf_.data() + end_, room));
    if (!n) return std::unexpected(n.error());
    if (*n > room) return std::unexpected(std::string("multipart: body reader overran its buffer"));
    if (*n == 0) {
      eof_ = true;
      return false;
    }
    end_ += *n;
    return true;
  }

 private:
  Reader& reader_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

enum class Delimiter { kNext, kClose };

struct Header {
  std::string name;
  std::string value;
};

class MultipartParser {
 public:
  MultipartParser(std::string_view boundary, Reader& body, const FormLimits& limits, ParsedForm& form,
                  const FormFileWatch* watch)
      : input_(body),
        limits_(limits),
        form_(form),
        watch_(watch),
        total_left_(limits.total),
        memory_left_(limits.memory),
        dash_("--" + std::string(boundary)),
        body_delim_("\r\n" + dash_),
        line_delim_("\n" + dash_) {}

  Expected Run() {
    TellOnThrow tell(told_);
    auto delimiter = SkipPreamble();
    while (delimiter && *delimiter == Delimiter::kNext) {
      if (++parts_ > limits_.max_parts) {
        delimiter = std::unexpected(std::string("multipart: too many parts"));
        break;
      }
      delimiter = ReadPart();
    }
    if (!delimiter) {
      if (told_ != nullptr) told_->Failed();
      return std::unexpected(delimiter.error());
    }
    return {};
  }

 private:
  // A throw out of the parse (a fault in a read, memory running out) is no
  // failure it returns, yet the watched part's observer must hear of it
  // before the content it was shown goes: in ReadFile for content still held
  // there, in Run for content the form holds.
  class TellOnThrow {
   public:
    explicit TellOnThrow(FormFileObserver*& told) : told_(told) {}
    ~TellOnThrow() {
      if (told_ != nullptr && std::uncaught_exceptions() > exceptions_) std::exchange(told_, nullptr)->Failed();
    }
    TellOnThrow(const TellOnThrow&) = delete;
    TellOnThrow& operator=(const TellOnThrow&) = delete;

   private:
    FormFileObserver*& told_;
    const int exceptions_ = std::uncaught_exceptions();
  };

  enum class Ending { kNext, kClose, kNone };
  struct Decision {
    Ending ending;
    std::size_t length;  // bytes from the window start through the line end
  };

  // What follows a boundary that ends at View()[at]; nullopt when more bytes
  // are needed to tell.
  static std::optional<Decision> Decide(std::string_view v, std::size_t at) {
    if (at == v.size()) return std::nullopt;
    if (v[at] == '-') {
      if (at + 1 == v.size()) return std::nullopt;
      return v[at + 1] == '-' ? Decision{Ending::kClose, at + 2} : Decision{Ending::kNone, 0};
    }
    std::size_t i = at;
    while (i < v.size() && IsBlank(v[i])) {
      if (++i - at > kMaxPadding) return Decision{Ending::kNone, 0};
    }
    if (i == v.size()) return std::nullopt;
    if (v[i] == '\n') return Decision{Ending::kNext, i + 1};
    if (v[i] != '\r') return Decision{Ending::kNone, 0};
    if (i + 1 == v.size()) return std::nullopt;
    return v[i + 1] == '\n' ? Decision{Ending::kNext, i + 2} : Decision{Ending::kNone, 0};
  }

  std::expected<Decision, std::string> CheckEnding(std::size_t at) {
    for (;;) {
      if (auto d = Decide(input_.View(), at)) return *d;
      auto more = input_.More();
      if (!more) return std::unexpected(more.error());
      if (!*more) return Decision{Ending::kNone, 0};
    }
  }

  // Passes bytes to `sink` up to `delim` followed by a valid ending, and
  // consumes the delimiter line.
  template <class Sink>
  std::expected<Delimiter, std::string> ScanTo(std::string_view delim, Sink&& sink) {
    for (;;) {
      std::string_view v = input_.View();
      std::size_t pos = v.find(delim);
      if (pos == std::string_view::npos) {
        // The tail may be the start of a delimiter.
        std::size_t safe = v.size() - std::min(v.size(), delim.size() - 1);
        if (safe > 0) {
          if (auto r = sink(v.substr(0, safe)); !r) return std::unexpected(r.error());
          input_.Consume(safe);
        }
        auto more = input_.More();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(std::string(kEndOfBody));
        continue;
      }
      if (pos > 0) {
        if (auto r = sink(v.substr(0, pos)); !r) return std::unexpected(r.error());
        input_.Consume(pos);
      }
      auto decision = CheckEnding(delim.size());
      if (!decision) return std::unexpected(decision.error());
      if (decision->ending == Ending::kNone) {
        if (auto r = sink(input_.View().substr(0, 1)); !r) return std::unexpected(r.error());
        input_.Consume(1);
        continue;
      }
      input_.Consume(decision->length);
      return decision->ending == Ending::kClose ? Delimiter::kClose : Delimiter::kNext;
    }
  }

  static Expected Discard(std::string_view) { return {}; }

  std::expected<Delimiter, std::string> SkipPreamble() {
    while (input_.View().size() < dash_.size()) {
      auto more = input_.More();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    if (input_.View().starts_with(dash_)) {
      auto decision = CheckEnding(dash_.size());
      if (!decision) return std::unexpected(decision.error());
      if (decision->ending != Ending::kNone) {
        input_.Consume(decision->length);
        return decision->ending == Ending::kClose ? Delimiter::kClose : Delimiter::kNext;
      }
    }
    return ScanTo(line_delim_, Discard);
  }

  Expected Charge(std::size_t bytes) {
    if (bytes > total_left_) return std::unexpected(std::string(kTooLarge));
    total_left_ -= bytes;
    return {};
  }

  // Header lines up to the empty line. A line starting with a blank
  // continues the previous header.
  Expected ReadHeaders(std::vector<Header>& headers) {
    std::string line;
    std::size_t held = 0;  // header bytes of this part, bounded by the total budget
    for (;;) {
      line.clear();
      for (;;) {
        std::string_view v = input_.View();
        std::size_t nl = v.find('\n');
        std::size_t take = nl == std::string_view::npos ? v.size() : nl;
        if (take > total_left_ - std::min(total_left_, held + line.size())) {
          return std::unexpected(std::string(kTooLarge));
        }
        line.append(v.substr(0, take));
        if (nl != std::string_view::npos) {
          input_.Consume(nl + 1);
          break;
        }
        input_.Consume(take);
        auto more = input_.More();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(std::string(kEndOfBody));
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) return {};
      held += line.size();
      if (++header_lines_ > limits_.max_header_lines) {
        return std::unexpected(std::string("multipart: too many header lines"));
      }
      if (!ValidHeaderValue(line)) return std::unexpected(std::string("multipart: malformed part header"));
      if (IsBlank(line.front())) {
        if (headers.empty()) return std::unexpected(std::string("multipart: malformed part header"));
        std::string& value = headers.back().value;
        std::string_view more = TrimBlanks(line);
        if (!value.empty() && !more.empty()) value += ' ';
        value += more;
        continue;
      }
      std::size_t colon = line.find(':');
      std::string_view text = line;
      if (colon == std::string_view::npos || !ValidHeaderName(text.substr(0, colon))) {
        return std::unexpected(std::string("multipart: malformed part header"));
      }
      headers.push_back({std::string(text.substr(0, colon)), std::string(TrimBlanks(text.substr(colon + 1)))});
    }
  }

  std::expected<Delimiter, std::string> ReadPart() {
    std::vector<Header> headers;
    if (auto r = ReadHeaders(headers); !r) return std::unexpected(r.error());

    std::optional<Disposition> disposition;
    for (const Header& h : headers) {
      if (EqualFold(h.name, "Content-Disposition")) {
        disposition = ParseDisposition(h.value);
        break;
      }
    }
    const std::string* name_param =
        disposition && disposition->type == "form-data" ? disposition->Param("name") : nullptr;
    if (name_param == nullptr || name_param->empty()) return ScanTo(body_delim_, Discard);
    std::string name = *name_param;
    if (auto r = Charge(name.size() + kPartCharge); !r) return std::unexpected(r.error());

    const std::string* filename = disposition->Param("filename");
    if (filename == nullptr || filename->empty()) return ReadText(std::move(name));

    std::size_t header_size = kFileHeaderCharge;
    for (const Header& h : headers) header_size += h.name.size() + kHeaderCharge + h.value.size();
    if (auto r = Charge(header_size + kFileCharge); !r) return std::unexpected(r.error());
    return ReadFile(std::move(name), BaseName(*filename));
  }

  std::expected<Delimiter, std::string> ReadText(std::string name) {
    std::string value;
    auto delimiter = ScanTo(body_delim_, [&](std::string_view bytes) -> Expected {
      if (bytes.size() > total_left_ - value.size()) return std::unexpected(std::string(kTooLarge));
      AppendBounded(value, bytes, total_left_);
      return {};
    });
    if (!delimiter) return delimiter;
    total_left_ -= value.size();
    form_.AddField(std::move(name), std::move(value));
    return delimiter;
  }

  // Content stays in memory while it fits what is left of both budgets; once
  // it does not, the whole part moves to the temporary file.
  std::expected<Delimiter, std::string> ReadFile(std::string name, std::string filename) {
    FormFileObserver* observer = nullptr;
    if (watch_ != nullptr && !watched_ && name == watch_->name) {
      watched_ = true;
      observer = watch_->observer;
      told_ = observer;
    }
    const std::size_t limit = std::min(memory_left_, total_left_);
    MemoryContent content;
    TellOnThrow tell(told_);
    std::size_t content_size = 0;
    // Pieces an observer has been told of: only whole ones, which never
    // change again, and the last one once the part has ended or moves to
    // the file.
    std::size_t pieces_held = 0;
    auto hold = [&](bool all) {
      for (; pieces_held < content.size(); ++pieces_held) {
        const std::string& piece = content[pieces_held];
        if (piece.size() < kMemoryChunk && !all) break;
        observer->Held(piece);
      }
    };
    bool spilled = false;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    auto delimiter = ScanTo(body_delim_, [&](std::string_view bytes) -> Expected {
      length += bytes.size();
      if (!spilled) {
        if (bytes.size() <= limit - content_size) {
          AppendChunked(content, bytes);
          content_size += bytes.size();
          if (observer != nullptr) hold(false);
          return {};
        }
        if (!temp_) {
          auto created = TempFile::Create();
          if (!created) return std::unexpected(created.error());
          temp_ = *created;
          form_.SetTempFile(temp_);
        }
        spilled = true;
        offset = temp_->Size();
        // The observer hears of the last, partial piece too before it goes.
        if (observer != nullptr) hold(true);
        for (const std::string& piece : content) {
          if (auto written = temp_->Append(piece); !written) return written;
        }
        if (observer != nullptr) {
          observer->Began(temp_->Fd(), offset);
          spill_observer_ = observer;
        }
        MemoryContent().swap(content);
      }
      return Spill(bytes);
    });
    if (!delimiter) {
      // Before the content held here goes.
      if (observer != nullptr) {
        observer->Failed();
        told_ = nullptr;
      }
      return delimiter;
    }
    if (spilled) {
      if (auto r = FlushSpill(); !r) return std::unexpected(r.error());
      spill_observer_ = nullptr;
      form_.AddTempFile(std::move(name), std::move(filename), offset, length);
    } else {
      if (observer != nullptr) hold(true);
      memory_left_ -= content_size;
      total_left_ -= content_size;
      form_.AddMemoryFile(std::move(name), std::move(filename), std::move(content));
    }
    if (observer != nullptr) observer->Ended();
    return delimiter;
  }

  Expected Spill(std::string_view bytes) {
    if (spill_.empty() && bytes.size() >= kSpillChunk) return Store(bytes);
    spill_.append(bytes);
    if (spill_.size() < kSpillChunk) return {};
    return FlushSpill();
  }

  Expected FlushSpill() {
    auto r = Store(spill_);
    spill_.clear();
    return r;
  }

  // Appends to the temporary file and tells the observer of a watched part.
  Expected Store(std::string_view bytes) {
    auto r = temp_->Append(bytes);
    if (r && spill_observer_ != nullptr) spill_observer_->Wrote(bytes);
    return r;
  }

  Input input_;
  const FormLimits& limits_;
  ParsedForm& form_;
  const FormFileWatch* const watch_;
  std::size_t total_left_;
  std::size_t memory_left_;
  std::size_t parts_ = 0;
  std::size_t header_lines_ = 0;
  const std::string dash_;        // "--boundary"
  const std::string body_delim_;  // "\r\n--boundary": ends a part's content
  const std::string line_delim_;  // "\n--boundary": ends the preamble
  std::shared_ptr<TempFile> temp_;
  std::string spill_;
  bool watched_ = false;                       // the watched name's first file part has begun
  FormFileObserver* spill_observer_ = nullptr;  // while that part is being spilled
  FormFileObserver* told_ = nullptr;            // once that part has begun
};

}  // namespace

std::expected<void, std::string> ParseMultipart(std::string_view boundary, Reader& body, const FormLimits& limits,
                                                ParsedForm& form, const FormFileWatch* watch) {
  MultipartParser parser(boundary, body, limits, form, watch);
  return parser.Run();
}

}  // namespace http::internal
