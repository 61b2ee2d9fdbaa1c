#include "handlers/body.hpp"

#include <vector>

namespace handlers::internal {
namespace {

// Request records are a few short texts; a body this large is held only
// long enough to find its first JSON value.
constexpr std::size_t kMaxJsonBody = 16u << 20;

}  // namespace

bool BindJson(http::Context& c, std::string_view record, std::span<const json::TextField> fields) {
  std::string body;
  std::vector<char> buf(64 * 1024);
  bool truncated = false;
  for (;;) {
    auto n = c.ReadBody(buf);
    if (!n) {
      c.JSON(400, json::ErrorEnvelope("unexpected EOF"));
      return false;
    }
    if (*n == 0) break;
    body.append(buf.data(), *n);
    if (body.size() > kMaxJsonBody) {
      truncated = true;
      break;
    }
  }
  if (truncated) {
    // Only the first value counts; past the limit it must already be
    // complete. A syntax error inside what was read is the same error
    // whatever follows, so it gets the reader's message like any body; only
    // a value not yet begun or not yet ended at the limit cannot be judged.
    auto first = json::ReadFirst(body);
    if (!first) {
      if (first.error() == "EOF" || first.error() == "unexpected EOF") {
        c.JSON(413, json::ErrorEnvelope("Request body too large"));
      } else {
        c.JSON(400, json::ErrorEnvelope(first.error()));
      }
      return false;
    }
    body.resize(first->end);
  }
  if (auto bound = json::BindText(body, record, fields); !bound) {
    c.JSON(400, json::ErrorEnvelope(bound.error()));
    return false;
  }
  return true;
}

bool Validate(http::Context& c, std::string_view record, std::span<const validate::Field> rules) {
  if (auto valid = validate::Check(record, rules); !valid) {
    c.JSON(400, json::ErrorEnvelope(valid.error()));
    return false;
  }
  return true;
}

}  // namespace handlers::internal
