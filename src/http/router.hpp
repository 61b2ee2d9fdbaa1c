// Route matching and the dispatch of one request: a matched chain, the
// trailing-slash redirect, or the not-found answer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"

namespace http::internal {

// Percent-decodes a request path; nullopt when an escape is malformed ("%zz", "%4").
// "+" stays "+": only the query gives it a meaning.
std::optional<std::string> DecodePath(std::string_view raw);

// The routes of the engine, one segment tree per method. Built once before
// serving and only read afterwards, so Find may run on many threads at once.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // pattern: literal segments and ":name" segments, e.g. "/api/sheets/get/:id".
  // A later route with the same method and pattern replaces the earlier one.
  void Add(std::string method, std::string pattern, std::vector<Handler> chain);

  struct Match {
    const std::vector<Handler>* chain = nullptr;                // set when a route matched
    std::vector<std::pair<std::string, std::string>> params;    // decoded parameter values
    bool redirect = false;                                      // trailing-slash redirect applies
  };
  // `path` is the decoded path. Literals match byte for byte; a ":name"
  // segment matches one non-empty segment. The pointed-to chain lives as
  // long as the router.
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  struct Tree;
  const Node* Lookup(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  std::vector<std::unique_ptr<Tree>> trees_;
};

struct Redirect {
  int status;            // 301 for GET, 307 for every other method
  std::string location;  // the target: encoded, normalised path and the query
  std::string body;      // the HTML link for GET, empty otherwise
  std::string new_path;  // the path before encoding, for the debug line
};
// The trailing-slash redirect for `path` (which ends in "/"). `forwarded_prefix`
// is the X-Forwarded-Prefix header when the request has one.
Redirect BuildRedirect(std::string_view method, std::string_view path, std::string_view raw_query,
                       std::optional<std::string_view> forwarded_prefix);

// Full dispatch of one request: chain, redirect (written directly, debug line, no chain), or
// not-found (status 404, head steps run, then "text/plain" + "404 page not found").
void Dispatch(const Router& router, const std::vector<Handler>& head_steps, Context& c);

// The debug line for one registered route (without the "[mirabend-debug] " tag).
std::string RouteLine(std::string_view method, std::string_view path, std::string_view name,
                      std::size_t handlers);

// Slash-path normalisation: resolves "." and "..", collapses repeated "/",
// drops a final "/"; rooted stays rooted; the empty path is ".".
std::string CleanPath(std::string_view path);

}  // namespace http::internal
