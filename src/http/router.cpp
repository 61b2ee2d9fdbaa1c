#include "http/router.hpp"
#include "http/text.hpp"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

namespace http::internal {

namespace {

// The segments of a path, held in place for paths as deep as the routes.
using SegmentList = boost::container::small_vector<std::string_view, 8>;

// Splits at every "/": "/a/b" gives "", "a", "b"; a final "/" gives a last
// empty segment, which no route segment matches.
SegmentList Segments(std::string_view path) {
  SegmentList out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Bytes a path segment may carry as they are: unreserved, sub-delims, ":"
// and "@"; "/" separates segments. Everything else is percent-encoded.
bool PathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (PathSafe(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void CollapseSlashes(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  s = std::move(out);
}

// Only letters, digits, "/" and "-" survive from a forwarded prefix, so it
// can never carry a scheme, a host, a query or markup into the Location.
std::string SanitisePrefix(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-';
    if (keep) out += c;
  }
  CollapseSlashes(out);
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view raw) { return PercentDecode(raw, false); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  SegmentList kept;
  // Leading ".." of an unrooted path cannot be resolved; they stay, and no
  // later ".." may remove them.
  std::size_t floor = 0;
  for (std::string_view segment : Segments(path)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (kept.size() > floor) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(segment);
        floor = kept.size();
      }
      continue;
    }
    kept.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// ---- router ----

struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> param;
  // Set on the node where a route ends.
  std::optional<std::vector<Handler>> chain;
  std::vector<std::string> param_names;  // of that route, in path order

  Node* Literal(std::string_view text) const {
    for (const auto& [name, child] : literals) {
      if (name == text) return child.get();
    }
    return nullptr;
  }
};

struct Router::Tree {
  std::string method;
  std::unique_ptr<Node> root = std::make_unique<Node>();
};

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Add(std::string method, std::string pattern, std::vector<Handler> chain) {
  Tree* tree = nullptr;
  for (auto& t : trees_) {
    if (t->method == method) tree = t.get();
  }
  if (tree == nullptr) {
    trees_.push_back(std::make_unique<Tree>());
    tree = trees_.back().get();
    tree->method = std::move(method);
  }
  Node* node = tree->root.get();
  std::vector<std::string> names;
  for (std::string_view segment : Segments(pattern)) {
    if (!segment.empty() && segment.front() == ':') {
      names.emplace_back(segment.substr(1));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      continue;
    }
    Node* next = node->Literal(segment);
    if (next == nullptr) {
      node->literals.emplace_back(std::string(segment), std::make_unique<Node>());
      next = node->literals.back().second.get();
    }
    node = next;
  }
  node->chain = std::move(chain);
  node->param_names = std::move(names);
}

namespace {

// Depth-first over the tree, literals before parameters. The depth is that
// of the registered patterns, never that of the request path: a path with
// more segments than any route fails as soon as the tree ends.
template <class NodeT>
const NodeT* MatchFrom(const NodeT* node, const SegmentList& segments, std::size_t i, SegmentList& values) {
  if (i == segments.size()) return node->chain ? node : nullptr;
  if (const NodeT* next = node->Literal(segments[i])) {
    if (const NodeT* found = MatchFrom(next, segments, i + 1, values)) return found;
  }
  if (node->param && !segments[i].empty()) {
    values.push_back(segments[i]);
    if (const NodeT* found = MatchFrom(node->param.get(), segments, i + 1, values)) return found;
    values.pop_back();
  }
  return nullptr;
}

}  // namespace

const Router::Node* Router::Lookup(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  const Tree* tree = nullptr;
  for (const auto& t : trees_) {
    if (t->method == method) tree = t.get();
  }
  if (tree == nullptr) return nullptr;
  SegmentList segments = Segments(path);
  SegmentList values;
  const Node* found = MatchFrom(tree->root.get(), segments, 0, values);
  if (found != nullptr && params != nullptr) {
    params->clear();
    for (std::size_t k = 0; k < values.size() && k < found->param_names.size(); ++k) {
      params->emplace_back(found->param_names[k], std::string(values[k]));
    }
  }
  return found;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match match;
  if (const Node* node = Lookup(method, path, &match.params)) {
    match.chain = &*node->chain;
    return match;
  }
  if (path != "/" && !path.empty() && path.back() == '/') {
    match.redirect = Lookup(method, path.substr(0, path.size() - 1), nullptr) != nullptr;
  }
  return match;
}

// ---- redirect, not-found, dispatch ----

Redirect BuildRedirect(std::string_view method, std::string_view path, std::string_view raw_query,
                       std::optional<std::string_view> forwarded_prefix) {
  Redirect r;
  r.new_path = std::string(path);
  if (!r.new_path.empty() && r.new_path.back() == '/') r.new_path.pop_back();
  if (forwarded_prefix) {
    std::string prefix = CleanPath(*forwarded_prefix);
    if (prefix != ".") {
      // Only the prefix has its slashes collapsed here; the target below is
      // normalised as a whole.
      const std::string clean_prefix = SanitisePrefix(prefix);  // slashes collapsed
      r.new_path = clean_prefix + "/" + r.new_path;
      if (r.new_path.size() > 1 && r.new_path.back() == '/') r.new_path.pop_back();
    }
  }

  std::string encoded = EscapePath(r.new_path);
  // Rooted before it is cleaned, so ".." can never climb above the root and
  // leave "/.." or "/." behind.
  if (encoded.empty() || encoded.front() != '/') encoded.insert(encoded.begin(), '/');
  std::string target = CleanPath(encoded);
  if (encoded.size() > 1 && encoded.back() == '/' && target != "/") target += '/';
  // A Location must stay on this host: always one leading "/", never "//"
  // (protocol-relative) nor a bare relative path.
  if (target.front() != '/') target.insert(target.begin(), '/');
  if (!raw_query.empty()) {
    target += '?';
    target += raw_query;
  }
  r.location = target;

  if (method == "GET") {
    r.status = 301;
    r.body = "<a href=\"" + HtmlEscape(r.location) + "\">Moved Permanently</a>.\n\n";
  } else {
    r.status = 307;
  }
  return r;
}

void Dispatch(const Router& router, const std::vector<Handler>& head_steps, Context& c) {
  Router::Match match = router.Find(c.Method(), c.Path());
  if (match.chain != nullptr) {
    for (auto& [name, value] : match.params) c.SetParam(std::move(name), std::move(value));
    c.SetChain(match.chain);
    c.Next();
    return;
  }

  if (match.redirect) {
    std::optional<std::string_view> prefix;
    if (c.Req().headers.contains("X-Forwarded-Prefix")) prefix = c.Header("X-Forwarded-Prefix");
    Redirect r = BuildRedirect(c.Method(), c.Path(), c.Req().raw_query, prefix);
    c.Status(r.status);
    c.SetHeader("Location", r.location);
    if (!r.body.empty()) {
      c.SetHeader("Content-Type", "text/html; charset=utf-8");
      (void)c.Write(r.body);
    }
    DebugPrint(fmt::format("redirecting request {}: {} --> {}", r.status, r.new_path, r.location));
    return;
  }

  c.Status(404);
  c.SetChain(&head_steps);
  c.Next();
  if (!c.BodyWritten() && !c.HeadersSent()) {
    c.SetHeader("Content-Type", "text/plain");
    (void)c.Write("404 page not found");
  }
}

std::string RouteLine(std::string_view method, std::string_view path, std::string_view name,
                      std::size_t handlers) {
  return fmt::format("{:<6} {:<25} --> {} ({} handlers)", method, path, name, handlers);
}

}  // namespace http::internal
