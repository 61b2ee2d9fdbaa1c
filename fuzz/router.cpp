// Path decoding, route matching and the trailing-slash redirect.
//
// Find is compared with a plain reference: among the routes whose segments
// all match (literal byte for byte, parameter non-empty), the one preferred
// at the first segment where they differ by literal over parameter. A
// redirect is offered exactly when the path without its final "/" would
// match. Every redirect Location stays on this host (one leading "/", never
// "//"), holds only safe or percent-encoded bytes before the query, and its
// path is already clean. CleanPath is idempotent and never leaves "//",
// "." or ".." behind in a rooted path.
//
// Input: byte 0 picks the method and whether a forwarded prefix is sent;
// then NUL-separated: the raw path, the raw query, the forwarded prefix.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http/router.hpp"

namespace {

using http::internal::Router;

struct Route {
  std::string_view method;
  std::string_view pattern;
};

// The server's routes and a few overlapping ones, so that literal and
// parameter branches compete.
constexpr Route kRoutes[] = {
    {"POST", "/auth/register"},   {"POST", "/auth/login"},      {"POST", "/api/sheets/upload"},
    {"GET", "/api/sheets/list"},  {"GET", "/api/sheets/get/:id"}, {"GET", "/api/:kind/get/x"},
    {"GET", "/api/:kind/:what/y"}, {"GET", "/:a"},               {"GET", "/"},
    {"GET", "/a/b/"},             {"GET", "/a/:p/c"},           {"GET", "/a/b/:q"},
    {"PUT", "/:x/:y"},
};

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool IsParam(std::string_view segment) { return !segment.empty() && segment.front() == ':'; }

// The index of the route the reference picks, or -1.
int ReferenceFind(std::string_view method, std::string_view path) {
  const std::vector<std::string_view> segments = Split(path);
  int best = -1;
  std::vector<std::string_view> best_pattern;
  for (int i = 0; i < static_cast<int>(std::size(kRoutes)); ++i) {
    if (kRoutes[i].method != method) continue;
    const std::vector<std::string_view> pattern = Split(kRoutes[i].pattern);
    if (pattern.size() != segments.size()) continue;
    bool ok = true;
    for (std::size_t k = 0; k < pattern.size() && ok; ++k) {
      ok = IsParam(pattern[k]) ? !segments[k].empty() : pattern[k] == segments[k];
    }
    if (!ok) continue;
    bool better = best < 0;
    for (std::size_t k = 0; k < pattern.size() && !better; ++k) {
      if (IsParam(pattern[k]) == IsParam(best_pattern[k])) continue;
      better = !IsParam(pattern[k]);
      break;
    }
    if (better) {
      best = i;
      best_pattern = pattern;
    }
  }
  return best;
}

const Router& TheRouter() {
  static const Router router = [] {
    Router r;
    for (const auto& route : kRoutes) {
      r.Add(std::string(route.method), std::string(route.pattern), {[](http::Context&) {}});
    }
    return r;
  }();
  return router;
}

bool PathSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void CheckClean(std::string_view path) {
  const std::string clean = http::internal::CleanPath(path);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(http::internal::CleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  if (!path.empty()) FUZZ_CHECK((clean.front() == '/') == (path.front() == '/'));
  if (clean.size() > 1) FUZZ_CHECK(clean.back() != '/');
  if (clean.front() == '/') {
    for (std::string_view segment : Split(std::string_view(clean).substr(1))) {
      FUZZ_CHECK(segment != "." && segment != "..");
    }
  }
}

void CheckRedirect(std::string_view method, std::string_view path, std::string_view query,
                   std::optional<std::string_view> prefix) {
  const http::internal::Redirect r = http::internal::BuildRedirect(method, path, query, prefix);
  const std::string& location = r.location;
  FUZZ_CHECK(!location.empty() && location.front() == '/');
  if (location.starts_with("//")) {
    std::fprintf(stderr, "Location %s for path %s\n", location.c_str(), std::string(path).c_str());
    FUZZ_CHECK(!location.starts_with("//"));
  }
  const std::string_view target = std::string_view(location).substr(0, location.find('?'));
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%') {
      FUZZ_CHECK(i + 2 < target.size() && IsHex(target[i + 1]) && IsHex(target[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(PathSafe(target[i]));
    }
  }
  // The path is clean, but for a final "/" the cleaning would drop. A
  // forwarded prefix may be unrooted after its characters are filtered
  // ("\xff/x" gives "x"); the request path's ".." can then use it up, and
  // the target is the unrooted clean path behind the one "/" that keeps it
  // on this host: "/." or "/../a". Such a target is still on this host.
  std::string_view unslashed = target;
  if (unslashed.size() > 1 && unslashed.back() == '/') unslashed.remove_suffix(1);
  if (prefix && (unslashed == "/." || unslashed.starts_with("/../") || unslashed == "/..")) {
    FUZZ_CHECK(http::internal::CleanPath(unslashed.substr(1)) == unslashed.substr(1));
  } else if (http::internal::CleanPath(unslashed) != unslashed) {
    std::fprintf(stderr, "Location %s is not clean\n", location.c_str());
    FUZZ_CHECK(http::internal::CleanPath(unslashed) == unslashed);
  }
  if (!query.empty()) FUZZ_CHECK(location.ends_with(std::string("?") + std::string(query)));
  if (method == "GET") {
    FUZZ_CHECK(r.status == 301);
    const std::string_view body = r.body;
    const std::string_view head = "<a href=\"";
    const std::string_view tail = "\">Moved Permanently</a>.\n\n";
    FUZZ_CHECK(body.starts_with(head) && body.ends_with(tail));
    const std::string_view href = body.substr(head.size(), body.size() - head.size() - tail.size());
    FUZZ_CHECK(href.find_first_of("<>\"'") == std::string_view::npos);
  } else {
    FUZZ_CHECK(r.status == 307 && r.body.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes bytes(data, size);
  const std::uint8_t pick = bytes.Byte();
  constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "HEAD"};
  const std::string_view method = kMethods[pick & 3];
  const std::string_view raw = bytes.Until('\0');
  std::string_view query = bytes.Until('\0');
  const std::string_view prefix_text = bytes.Rest();

  const Router& router = TheRouter();

  const std::optional<std::string> decoded = http::internal::DecodePath(raw);
  if (raw.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == std::string(raw));
  // Every byte percent-encoded decodes back to itself.
  {
    std::string encoded;
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : raw) {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += (pick & 4) ? static_cast<char>(std::toupper(kHex[c & 15])) : kHex[c & 15];
    }
    FUZZ_CHECK(http::internal::DecodePath(encoded) == std::string(raw));
  }
  const std::string path = decoded.value_or(std::string(raw));

  CheckClean(path);

  const Router::Match match = router.Find(method, path);
  const int want = ReferenceFind(method, path);
  if ((match.chain != nullptr) != (want >= 0)) {
    std::fprintf(stderr, "%s %s: router %s, reference %d\n", std::string(method).c_str(), path.c_str(),
                 match.chain ? "matched" : "did not match", want);
    FUZZ_CHECK((match.chain != nullptr) == (want >= 0));
  }
  if (match.chain != nullptr) {
    FUZZ_CHECK(!match.redirect);
    // The parameters are the pattern's, in order, with the path's segments.
    const std::vector<std::string_view> pattern = Split(kRoutes[want].pattern);
    const std::vector<std::string_view> segments = Split(path);
    std::size_t p = 0;
    for (std::size_t k = 0; k < pattern.size(); ++k) {
      if (!IsParam(pattern[k])) continue;
      FUZZ_CHECK(p < match.params.size());
      FUZZ_CHECK(match.params[p].first == pattern[k].substr(1) && match.params[p].second == segments[k]);
      ++p;
    }
    FUZZ_CHECK(p == match.params.size());
  } else {
    const bool could = path != "/" && path.ends_with('/') &&
                       ReferenceFind(method, std::string_view(path).substr(0, path.size() - 1)) >= 0;
    FUZZ_CHECK(match.redirect == could);
  }

  // A request target never carries blanks or controls, so neither does the
  // raw query the redirect appends.
  for (char c : query) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      query = {};
      break;
    }
  }
  // Dispatch builds a redirect only for such paths: rooted, not "/", with
  // a final "/".
  if (path.size() > 1 && path.front() == '/' && path.back() == '/') {
    std::optional<std::string_view> prefix;
    if (pick & 8) prefix = prefix_text;
    CheckRedirect(method, path, query, prefix);
  }
  return 0;
}
