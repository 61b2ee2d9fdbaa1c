// application/x-www-form-urlencoded bodies: "name=value" pairs joined by "&".
#include "http/form.hpp"
#include "http/text.hpp"

#include <algorithm>

namespace http::internal {
namespace {

// The buffer grows by at most this much per read, so a short body does not take memory for the
// whole limit.
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

std::optional<std::string> DecodeFormComponent(std::string_view text) {
  return PercentDecode(text, true);
}

// Pairs are split before decoding, so an escaped "%26" or "%3D" stays inside its name or value.
// "a=1&&b&c=x=y" visits (a, 1), (b, empty) and (c, x=y); a pair with a malformed escape is
// skipped, and a visit that returns false ends the walk.
void ForEachFormPair(std::string_view text,
                     const std::function<bool(std::string key, std::string value)>& visit) {
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = DecodeFormComponent(raw_key);
    auto value = DecodeFormComponent(raw_value);
    if (!key || !value) continue;
    if (!visit(std::move(*key), std::move(*value))) return;
  }
}

void ParseUrlEncoded(Reader& body, const FormLimits& limits, ParsedForm& form) {
  // One byte past the limit tells a body at the limit from a larger one,
  // without reading further.
  const std::size_t cap = limits.urlencoded_max + 1;
  std::string text;
  while (text.size() < cap) {
    std::size_t old = text.size();
    text.resize(old + std::min(kReadChunk, cap - old));
    auto n = body.Read(std::span<char>(text.data() + old, text.size() - old));
    // A failed read, or a count larger than the buffer offered, leaves the form without any field
    // of this body, since parsing starts only once the text is complete.
    if (!n || *n > text.size() - old) return;
    text.resize(old + *n);
    if (*n == 0) break;
  }
  if (text.size() > limits.urlencoded_max) return;

  ForEachFormPair(text, [&form](std::string key, std::string value) {
    form.AddField(std::move(key), std::move(value));
    return true;
  });
}

}  // namespace http::internal
