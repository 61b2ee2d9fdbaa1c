#include "http/http.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "http/form.hpp"
#include "http/text.hpp"

namespace http {
namespace {

using internal::Lower;
using internal::TrimBlanks;

// Bytes held back before the head goes out; an answer that fits gets a
// Content-Length instead of chunked framing.
constexpr std::size_t kHoldLimit = 2048;

// A Content-Length the handler set, when it is a plain decimal number.
std::optional<std::uint64_t> DeclaredLength(const Headers& headers) {
  auto it = headers.find("Content-Length");
  if (it == headers.end()) return std::nullopt;
  std::string_view v = TrimBlanks(it->second);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char x = Lower(a[i]);
    char y = Lower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

namespace {

// The request body read through the context, for the form parser.
class BodyReader : public Reader {
 public:
  explicit BodyReader(Context* c) : c_(c) {}
  std::expected<std::size_t, std::string> Read(std::span<char> buf) override { return c_->ReadBody(buf); }

 private:
  Context* const c_;
};

}  // namespace

// The parsed form of the request body; parsed at the first form access and
// alive until the request ends (its temporary file with it).
struct Context::FormState {
  std::unique_ptr<internal::ParsedForm> form;

  static const internal::ParsedForm& Of(Context& c, const internal::FormFileWatch* watch = nullptr) {
    if (!c.form_) {
      auto state = std::make_unique<FormState>();
      BodyReader body(&c);
      state->form = internal::ParseForm(c.Header("Content-Type"), body, {}, watch);
      c.form_ = std::move(state);
    }
    return *c.form_->form;
  }
};

Context::Context(Request request, Exchange* exchange)
    : request_(std::move(request)), exchange_(exchange) {}

Context::~Context() = default;

std::string_view Context::Header(std::string_view name) const {
  auto it = request_.headers.find(name);
  if (it == request_.headers.end()) return {};
  return TrimBlanks(it->second);
}

std::optional<std::string> Context::Query(std::string_view key) const {
  std::optional<std::string> found;
  internal::ForEachFormPair(request_.raw_query, [&](std::string k, std::string v) {
    if (k != key) return true;
    found = std::move(v);
    return false;
  });
  return found;
}

namespace {

// The entry of `key` in a small list of pairs, or end().
template <class List>
auto FindKey(List& list, std::string_view key) {
  return std::find_if(list.begin(), list.end(), [key](const auto& entry) { return entry.first == key; });
}

template <class List, class Value>
void Assign(List& list, std::string key, Value value) {
  if (auto it = FindKey(list, key); it != list.end()) {
    it->second = std::move(value);
  } else {
    list.emplace_back(std::move(key), std::move(value));
  }
}

}  // namespace

std::string_view Context::Param(std::string_view name) const {
  auto it = FindKey(params_, name);
  if (it == params_.end()) return {};
  return it->second;
}

void Context::SetParam(std::string name, std::string value) { Assign(params_, std::move(name), std::move(value)); }

std::expected<std::size_t, std::string> Context::ReadBody(std::span<char> buf) {
  return exchange_->ReadBody(buf);
}

std::expected<std::string, std::string> Context::ReadAllBody(std::size_t limit) {
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto n = ReadBody(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return body;
    if (body.size() + *n > limit) return std::unexpected("http: request body too large");
    body.append(buf, *n);
  }
}

std::optional<std::string> Context::FormValue(std::string_view name) {
  return FormState::Of(*this).Value(name);
}

const FormFile* Context::FormFileNamed(std::string_view name) { return FormState::Of(*this).File(name); }

void Context::ParseFormObserving(std::string_view name, FormFileObserver& observer) {
  const internal::FormFileWatch watch{name, &observer};
  FormState::Of(*this, &watch);
}

void Context::Set(std::string key, std::any value) { Assign(values_, std::move(key), std::move(value)); }

const std::any* Context::Get(std::string_view key) const {
  auto it = FindKey(values_, key);
  if (it == values_.end()) return nullptr;
  return &it->second;
}

void Context::SetChain(const std::vector<Handler>* chain) {
  chain_ = chain;
  index_ = 0;
}

void Context::Next() {
  // index_ is the next step to run; a step that calls Next runs the rest
  // here, and the loop of its caller then finds nothing left.
  while (chain_ != nullptr && !aborted_ && index_ < chain_->size()) {
    std::size_t i = index_++;
    (*chain_)[i](*this);
  }
}

void Context::Abort() { aborted_ = true; }

bool Context::IsAborted() const { return aborted_; }

void Context::Status(int code) {
  if (code == status_) return;
  // The status goes out with the first body byte at the latest, so once a
  // byte is written (even while held back) the status is settled.
  if (head_sent_ || wrote_body_) {
    DebugPrint("[WARNING] Headers were already written. Wanted to override status code " +
               std::to_string(status_) + " with " + std::to_string(code));
    return;
  }
  status_ = code;
}

void Context::SetHeader(std::string_view name, std::string value) {
  auto range = response_headers_.equal_range(name);
  response_headers_.erase(range.first, range.second);
  response_headers_.emplace(std::string(name), std::move(value));
}

void Context::DelHeader(std::string_view name) {
  auto range = response_headers_.equal_range(name);
  response_headers_.erase(range.first, range.second);
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  auto it = response_headers_.find(name);
  if (it == response_headers_.end()) return {};
  return it->second;
}

void Context::DiscardHeldBody() {
  if (head_sent_) return;
  held_.clear();
  // No body byte has gone out, so the status is not settled any more.
  wrote_body_ = false;
}

std::expected<void, std::string> Context::Write(std::string_view bytes) {
  if (bytes.empty()) return {};
  wrote_body_ = true;
  if (!head_sent_) {
    if (held_.size() + bytes.size() <= kHoldLimit) {
      held_.append(bytes);
      return {};
    }
    if (auto r = WriteHeadNow(); !r) return r;
  }
  return exchange_->WriteBody(bytes);
}

std::expected<void, std::string> Context::WriteHeadNow() { return SendHead(/*held_is_all=*/false); }

std::expected<void, std::string> Context::SendFile(int fd, off_t offset, std::uint64_t count) {
  if (auto r = WriteHeadNow(); !r) return r;
  if (count == 0) return {};
  wrote_body_ = true;
  return exchange_->SendFile(fd, offset, count);
}

void Context::JSON(int status, const json::Value& value) {
  Status(status);
  if (ResponseHeader("Content-Type").empty()) {
    SetHeader("Content-Type", "application/json; charset=utf-8");
  }
  if (auto r = Write(json::Serialize(value)); !r) {
    AttachError(r.error());
    Abort();
  }
}

void Context::Data(int status, std::string_view content_type, std::string_view body) {
  Status(status);
  SetHeader("Content-Type", std::string(content_type));
  if (auto r = Write(body); !r) {
    AttachError(r.error());
    Abort();
  }
}

std::expected<void, std::string> Context::Finish() { return SendHead(/*held_is_all=*/true); }

std::expected<void, std::string> Context::SendHead(bool held_is_all) {
  if (head_sent_) return {};
  head_sent_ = true;
  // A length the handler declared stands (a HEAD answer for a file declares
  // the file's size and sends nothing); at the end the held bytes are all.
  std::optional<std::uint64_t> length = DeclaredLength(response_headers_);
  if (!length && held_is_all) length = held_.size();
  if (auto r = exchange_->WriteHead(status_, response_headers_, length); !r) return r;
  if (held_.empty()) return {};
  std::string held = std::move(held_);
  held_.clear();
  return exchange_->WriteBody(held);
}

void Context::AttachError(std::string text) { errors_.push_back(std::move(text)); }

}  // namespace http
