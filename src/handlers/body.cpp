#include "handlers/body.hpp"

#include <vector>

namespace handlers::internal {
namespace {

// Request records are a few short texts; a body this large is held only
// long enough to find its first JSON value.
constexpr std::size_t kMaxJsonBody = 16u << 20;

}  // namespace

void Fail(http::Context& c, int status, std::string_view message) {
  c.JSON(status, json::ErrorEnvelope(message));
}

bool BindJson(http::Context& c, std::string_view record, std::span<const json::TextField> fields) {
  std::string body;
  std::vector<char> buf(64 * 1024);
  bool truncated = false;
  for (;;) {
    auto n = c.ReadBody(buf);
    if (!n) {
      Fail(c, 400, "unexpected EOF");
      return false;
    }
    if (*n == 0) break;
    body.append(buf.data(), *n);
    if (body.size() > kMaxJsonBody) {
      truncated = true;
      break;
    }
  }
  if (auto bound = json::BindText(body, record, fields); !bound) {
    // Only the first value counts; past the limit it must already be
    // complete. A syntax error inside what was read is the same error
    // whatever follows, so it gets the reader's message like any body; only
    // a value not yet begun or not yet ended at the limit cannot be judged.
    const bool cut_short = bound.error() == "EOF" || bound.error() == "unexpected EOF";
    if (truncated && cut_short) {
      Fail(c, 413, "Request body too large");
    } else {
      Fail(c, 400, bound.error());
    }
    return false;
  }
  return true;
}

bool Validate(http::Context& c, std::string_view record, std::span<const validate::Field> rules) {
  if (auto valid = validate::Check(record, rules); !valid) {
    Fail(c, 400, valid.error());
    return false;
  }
  return true;
}

}  // namespace handlers::internal
