/*
 * Checks the way from a raw request path to an answer: decoding, cleaning, route lookup, redirects
 * and the not-found reply. The first tests call the helpers and the Router directly, using the
 * chain length to tell which route matched. The DispatchTest fixture then builds a route table
 * with recording steps and sends whole requests through Dispatch onto a fake exchange. Matched and
 * unmatched requests run the head steps, while a trailing-slash redirect is answered without them.
 * The last tests check redirect building and the printed route lines on their own.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "http/fake_exchange.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace http::internal {
namespace {

using testing_support::StdoutCapture;

using http::testing::FakeExchange;

// One bad escape rejects the whole path, even after good ones: "/ok%41%" gives nullopt, not
// "/okA". An empty path is valid and decodes to an empty string. Hex digits may be in either case,
// and "+" stays a plus because this is a path, not a form.
TEST(DecodePathTest, Table) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  // The NUL row passes its length of 2, since a string built from the bare literal would stop at
  // the zero byte.
  const Case cases[] = {
      {"/api/sheets/list", "/api/sheets/list"},
      {"/api/sheets/%6Cist", "/api/sheets/list"},
      {"/a%2Fb", "/a/b"},
      {"/a%2fb", "/a/b"},
      {"/a+b", "/a+b"},
      {"/caf%C3%A9", "/caf\xc3\xa9"},
      {"/%00", std::string("/\0", 2)},
      {"", ""},
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"/%", std::nullopt},
      {"/%g1", std::nullopt},
      {"/%1g", std::nullopt},
      {"/ok%41%", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodePath(c.raw), c.want) << "raw: " << c.raw;
}

// A rooted path cannot climb above "/": in "/a/b/../../.." the first two ".." remove b and a, and
// the third has nothing left to remove. A relative path keeps what it cannot resolve, so "a/../.."
// becomes "..". An empty result is written as ".".
TEST(CleanPathTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},          {"//", "/"},
      {"/a/b/", "/a/b"},   {"/a//b", "/a/b"},   {"/a/./b", "/a/b"},  {"/a/../b", "/b"},
      {"/../x", "/x"},     {"../x", "../x"},    {"a/..", "."},       {"a/../..", ".."},
      {"../../a/..", "../.."}, {"//evil.com", "/evil.com"},        {"a b", "a b"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << "path: " << in;
}

// The routes have chains of different lengths because handlers cannot be compared; the size shows
// which one was found.
TEST(RouterTest, ParamsLiteralsAndBacktracking) {
  Router r;
  r.Add("GET", "/a/:id/x", {[](Context&) {}});
  r.Add("GET", "/a/b/y", {[](Context&) {}, [](Context&) {}});
  r.Add("GET", "/u/:user/s/:sheet", {[](Context&) {}});

  // The literal "b" leads only to "y", so the lookup has to back out of it and try ":id" before it
  // can reach "x".
  auto m = r.Find("GET", "/a/b/x");  // "b" is a literal elsewhere; the param route still wins here
  ASSERT_NE(m.chain, nullptr);
  EXPECT_EQ(m.chain->size(), 1u);
  ASSERT_EQ(m.params.size(), 1u);
  EXPECT_EQ(m.params[0], (std::pair<std::string, std::string>{"id", "b"}));

  // The literal route wins over ":id" here, and no parameter from a tried branch may be left in
  // the result.
  m = r.Find("GET", "/a/b/y");
  ASSERT_NE(m.chain, nullptr);
  EXPECT_EQ(m.chain->size(), 2u);
  EXPECT_TRUE(m.params.empty());

  // Parameters come in path order. A colon or an at sign has no special meaning in a request's
  // segment.
  m = r.Find("GET", "/u/7/s/x:y@z");
  ASSERT_NE(m.chain, nullptr);
  ASSERT_EQ(m.params.size(), 2u);
  EXPECT_EQ(m.params[0].first, "user");
  EXPECT_EQ(m.params[0].second, "7");
  EXPECT_EQ(m.params[1].first, "sheet");
  EXPECT_EQ(m.params[1].second, "x:y@z");

  // Without its last slash this path would match, so the result asks for a redirect. It carries
  // neither a chain nor the id found on the way.
  m = r.Find("GET", "/a/b/x/");
  EXPECT_EQ(m.chain, nullptr);
  EXPECT_TRUE(m.redirect);
  EXPECT_TRUE(m.params.empty());

  // Deep paths end at the depth of the routes.
  std::string deep;
  // 100000 segments, where a lookup that recursed once per segment could exhaust the stack. The
  // search can stop early: "a" fits the literal, the next "a" fits ":id", and the third fits
  // nothing below.
  for (int i = 0; i < 100000; ++i) deep += "/a";
  m = r.Find("GET", deep);
  EXPECT_EQ(m.chain, nullptr);
  EXPECT_FALSE(m.redirect);

  // Routes are kept apart by method, so a path known for GET gives POST neither a match nor a
  // redirect.
  EXPECT_EQ(r.Find("POST", "/a/b/y").chain, nullptr);
  EXPECT_FALSE(r.Find("POST", "/a/b/y/").redirect);
}

// Removing the slash from "/" leaves "", which is a route here, yet no redirect is offered.
TEST(RouterTest, RootIsNeverRedirected) {
  Router r;
  r.Add("GET", "", {[](Context&) {}});
  EXPECT_NE(r.Find("GET", "").chain, nullptr);
  auto m = r.Find("GET", "/");
  EXPECT_EQ(m.chain, nullptr);
  EXPECT_FALSE(m.redirect);
}

// A size of 3 shows a replacement; 1 would mean that the first route stayed, and 4 that the chains
// were joined.
TEST(RouterTest, LaterRouteReplacesEarlierOne) {
  Router r;
  r.Add("GET", "/x", {[](Context&) {}});
  r.Add("GET", "/x", {[](Context&) {}, [](Context&) {}, [](Context&) {}});
  auto m = r.Find("GET", "/x");
  ASSERT_NE(m.chain, nullptr);
  EXPECT_EQ(m.chain->size(), 3u);
}

// The engine's route table with recording steps in place of the real ones.
class DispatchTest : public ::testing::Test {
 protected:
  // The head steps must be in place before the first Add, because Add copies them into the route's
  // chain.
  DispatchTest() {
    head_ = {[this](Context& c) {
               ++head_runs_;
               c.Next();
             },
             [](Context& c) { c.Next(); }};
    Add("POST", "/auth/register", "register");
    Add("POST", "/auth/login", "login");
    Add("POST", "/api/sheets/upload", "upload");
    Add("GET", "/api/sheets/list", "list");
    Add("GET", "/api/sheets/get/:id", "get");
  }

  // Takes a copy of head_ as it is now, so a test that changes head_ later affects just the
  // requests without a route. The last step echoes its name and the id, which is empty on routes
  // without one: "list id=".
  void Add(std::string method, std::string path, std::string name) {
    std::vector<Handler> chain = head_;
    chain.push_back([name](Context& c) {
      c.Data(200, "text/plain", name + " id=" + std::string(c.Param("id")));
    });
    router_.Add(std::move(method), std::move(path), std::move(chain));
  }

  // One request through Dispatch and the answer's end, as the server does.
  void Run(std::string method, std::string raw_path, std::string query,
           std::optional<std::string> prefix, FakeExchange& fake) {
    // The request carries both forms of the path: the target as received and the decoded path that
    // the lookup uses. The fake belongs to the caller, who reads it after the Context is gone.
    Request req;
    req.method = std::move(method);
    req.target = raw_path + (query.empty() ? "" : "?" + query);
    auto decoded = DecodePath(raw_path);
    // A fatal failure leaves Run but not the calling test, which then goes on to its own checks.
    ASSERT_TRUE(decoded) << raw_path;
    req.path = *decoded;
    req.raw_query = std::move(query);
    // An absent prefix adds no header, while an empty one adds a header with an empty value. The
    // table covers both.
    if (prefix) req.headers.emplace("X-Forwarded-Prefix", *prefix);
    Context c(std::move(req), &fake);
    Dispatch(router_, head_, c);
    ASSERT_TRUE(c.Finish());
  }

  // The routes hold their own copies of the head steps; head_ itself is what Dispatch gets for
  // requests that match nothing.
  Router router_;
  std::vector<Handler> head_;
  // Raised by the first head step, and so still 0 after a redirect.
  int head_runs_ = 0;
};

// Decoding comes before the lookup, so "a%2Fb" counts as two segments and misses "/get/:id". Just
// one trailing slash is forgiven: "/list/" redirects but "/list//" is a 404. Methods and paths are
// case-sensitive, and a GET route does not answer HEAD.
TEST_F(DispatchTest, Table) {
  struct Case {
    std::string method;
    std::string path;  // as in the request target, still encoded
    std::string query;
    std::optional<std::string> prefix;
    int status;
    std::string location;  // "" when no Location
    std::string body;
    std::string content_type;
    bool head_ran;
  };
  const std::string kNotFound = "404 page not found";
  const std::string kHtml = "text/html; charset=utf-8";
  // Does no escaping itself, so rows with special characters pass the href already escaped.
  auto link = [](std::string href) { return "<a href=\"" + href + "\">Moved Permanently</a>.\n\n"; };
  // A forwarded prefix is cleaned first and stripped of characters such as "." and ":" afterwards.
  // "/a/./b/../c//" becomes "/a/c"; stripping the dots first would have kept the b. With
  // "//evil.com" the result is "/evilcom", a path on the same host, where a Location starting with
  // two slashes would name another one.
  const Case cases[] = {
      // Matched routes.
      {"GET", "/api/sheets/list", "", {}, 200, "", "list id=", "text/plain", true},
      {"GET", "/api/sheets/list", "user_id=3", {}, 200, "", "list id=", "text/plain", true},
      {"POST", "/auth/login", "", {}, 200, "", "login id=", "text/plain", true},
      {"GET", "/api/sheets/get/abc", "", {}, 200, "", "get id=abc", "text/plain", true},
      {"GET", "/api/sheets/%6Cist", "", {}, 200, "", "list id=", "text/plain", true},
      {"GET", "/api/sheets/get/caf%C3%A9", "", {}, 200, "", "get id=caf\xc3\xa9", "text/plain", true},
      {"GET", "/api/sheets/get/a%20b", "", {}, 200, "", "get id=a b", "text/plain", true},
      // Trailing-slash redirects: 301 with a link for GET, 307 without a body otherwise.
      {"GET", "/api/sheets/list/", "", {}, 301, "/api/sheets/list", link("/api/sheets/list"), kHtml, false},
      {"POST", "/auth/login/", "", {}, 307, "/auth/login", "", "", false},
      {"POST", "/api/sheets/upload/", "a=1", {}, 307, "/api/sheets/upload?a=1", "", "", false},
      {"GET", "/api/sheets/list/", "user_id=3", {}, 301, "/api/sheets/list?user_id=3",
       link("/api/sheets/list?user_id=3"), kHtml, false},
      {"GET", "/api/sheets/get/abc/", "", {}, 301, "/api/sheets/get/abc", link("/api/sheets/get/abc"), kHtml,
       false},
      // The target's path is percent-encoded; "%" of the decoded path included.
      {"GET", "/api/sheets/get/a%20b%3F%23/", "", {}, 301, "/api/sheets/get/a%20b%3F%23",
       link("/api/sheets/get/a%20b%3F%23"), kHtml, false},
      {"GET", "/api/sheets/get/100%25/", "", {}, 301, "/api/sheets/get/100%25",
       link("/api/sheets/get/100%25"), kHtml, false},
      {"GET", "/api/sheets/get/caf%C3%A9/", "", {}, 301, "/api/sheets/get/caf%C3%A9",
       link("/api/sheets/get/caf%C3%A9"), kHtml, false},
      {"GET", "/api/sheets/get/x:y@z!$/", "", {}, 301, "/api/sheets/get/x:y@z!$",
       link("/api/sheets/get/x:y@z!$"), kHtml, false},
      // ".." is a segment like any other for ":id"; the target is then normalised.
      {"GET", "/api/sheets/get/../", "", {}, 301, "/api/sheets", link("/api/sheets"), kHtml, false},
      // HTML escaping in the link; the Location keeps the query as received.
      {"GET", "/api/sheets/list/", "a=1&b=<x>\"'", {}, 301, "/api/sheets/list?a=1&b=<x>\"'",
       link("/api/sheets/list?a=1&amp;b=&lt;x&gt;&#34;&#39;"), kHtml, false},
      // X-Forwarded-Prefix.
      {"GET", "/api/sheets/list/", "", "/proxy", 301, "/proxy/api/sheets/list",
       link("/proxy/api/sheets/list"), kHtml, false},
      {"GET", "/api/sheets/list/", "", "/proxy/", 301, "/proxy/api/sheets/list",
       link("/proxy/api/sheets/list"), kHtml, false},
      {"POST", "/auth/login/", "q=1", "/p", 307, "/p/auth/login?q=1", "", "", false},
      {"GET", "/api/sheets/list/", "", "../x", 301, "/x/api/sheets/list", link("/x/api/sheets/list"), kHtml,
       false},
      {"GET", "/api/sheets/list/", "", "/a/./b/../c//", 301, "/a/c/api/sheets/list",
       link("/a/c/api/sheets/list"), kHtml, false},
      {"GET", "/api/sheets/list/", "", "a b<script>", 301, "/abscript/api/sheets/list",
       link("/abscript/api/sheets/list"), kHtml, false},
      {"GET", "/api/sheets/list/", "", "//evil.com", 301, "/evilcom/api/sheets/list",
       link("/evilcom/api/sheets/list"), kHtml, false},
      {"GET", "/api/sheets/list/", "", "///evil.com//x", 301, "/evilcom/x/api/sheets/list",
       link("/evilcom/x/api/sheets/list"), kHtml, false},
      {"GET", "/api/sheets/list/", "", "https://evil.com", 301, "/https/evilcom/api/sheets/list",
       link("/https/evilcom/api/sheets/list"), kHtml, false},
      {"GET", "/api/sheets/list/", "", "/p?q=1#f", 301, "/pq1f/api/sheets/list",
       link("/pq1f/api/sheets/list"), kHtml, false},
      {"GET", "/api/sheets/list/", "", "/", 301, "/api/sheets/list", link("/api/sheets/list"), kHtml, false},
      {"GET", "/api/sheets/list/", "", ".", 301, "/api/sheets/list", link("/api/sheets/list"), kHtml, false},
      {"GET", "/api/sheets/list/", "", "x/..", 301, "/api/sheets/list", link("/api/sheets/list"), kHtml,
       false},
      {"GET", "/api/sheets/list/", "", "", 301, "/api/sheets/list", link("/api/sheets/list"), kHtml, false},
      // Not found: the head steps run, then the plain-text answer.
      {"GET", "/api/sheets/get/", "", {}, 404, "", kNotFound, "text/plain", true},
      {"GET", "/api/sheets/get/a/b", "", {}, 404, "", kNotFound, "text/plain", true},
      {"GET", "/api/sheets/get/a%2Fb", "", {}, 404, "", kNotFound, "text/plain", true},
      {"GET", "/api/sheets/get/a%2Fb/", "", {}, 404, "", kNotFound, "text/plain", true},
      {"GET", "/api/sheets/get//", "", {}, 404, "", kNotFound, "text/plain", true},
      {"GET", "/auth/login", "", {}, 404, "", kNotFound, "text/plain", true},
      {"GET", "/auth/login/", "", {}, 404, "", kNotFound, "text/plain", true},
      {"POST", "/api/sheets/list", "", {}, 404, "", kNotFound, "text/plain", true},
      {"HEAD", "/api/sheets/list", "", {}, 404, "", kNotFound, "text/plain", true},
      {"OPTIONS", "/auth/login", "", {}, 404, "", kNotFound, "text/plain", true},
      {"get", "/api/sheets/list", "", {}, 404, "", kNotFound, "text/plain", true},
      {"GET", "/API/sheets/list", "", {}, 404, "", kNotFound, "text/plain", true},
      {"GET", "/api//sheets/list", "", {}, 404, "", kNotFound, "text/plain", true},
      {"GET", "/api/sheets/list//", "", {}, 404, "", kNotFound, "text/plain", true},
      {"GET", "/api/sheets/list/x", "", {}, 404, "", kNotFound, "text/plain", true},
      {"GET", "/api/sheets/lis", "", {}, 404, "", kNotFound, "text/plain", true},
      {"GET", "/", "", {}, 404, "", kNotFound, "text/plain", true},
      {"GET", "", "", {}, 404, "", kNotFound, "text/plain", true},
  };
  StdoutCapture quiet;  // the redirect debug lines
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " ?" + tc.query + " prefix=" + tc.prefix.value_or("(none)"));
    FakeExchange fake;
    // All rows share one fixture, so the count has to start again for each request.
    head_runs_ = 0;
    Run(tc.method, tc.path, tc.query, tc.prefix, fake);
    EXPECT_EQ(fake.status, tc.status);
    EXPECT_EQ(fake.Header("Location"), tc.location);
    EXPECT_EQ(fake.body, tc.body);
    EXPECT_EQ(fake.Header("Content-Type"), tc.content_type);
    // The announced length must fit the body in every row, including 0 for the redirects without
    // one.
    EXPECT_EQ(fake.content_length, tc.body.size());
    EXPECT_EQ(head_runs_ > 0, tc.head_ran);
  }
}

// The left side is the path without its slash, the right side the full Location with the query.
// Comparing the whole output also rules out further lines.
TEST_F(DispatchTest, RedirectDebugLineAndNothingElse) {
  SetMode(Mode::kDebug);
  StdoutCapture out;
  FakeExchange fake;
  Run("GET", "/api/sheets/list/", "user_id=3", {}, fake);
  EXPECT_EQ(out.Text(),
            "[mirabend-debug] redirecting request 301: /api/sheets/list --> /api/sheets/list?user_id=3\n");
  EXPECT_EQ(head_runs_, 0);
}

// The prefix "a b" loses its space, then a slash and the path are appended, giving
// "ab//auth/login" on the left. The right side is that join after cleaning and rooting.
TEST_F(DispatchTest, RedirectDebugLineShowsPathBeforeEncoding) {
  SetMode(Mode::kDebug);
  StdoutCapture out;
  FakeExchange fake;
  Run("POST", "/auth/login/", "", "a b", fake);
  EXPECT_EQ(out.Text(), "[mirabend-debug] redirecting request 307: ab//auth/login --> /ab/auth/login\n");
}

// "/p2/x.y_z/" is cleaned to "/p2/x.y_z" and then loses the dot and the underscore. The slash
// added at the join meets the path's own, and the left side shows both, while the Location has
// one.
TEST_F(DispatchTest, RedirectDebugLineKeepsTheJoinOfPrefixAndPath) {
  SetMode(Mode::kDebug);
  StdoutCapture out;
  FakeExchange fake;
  Run("GET", "/api/sheets/list/", "", "/p2/x.y_z/", fake);
  EXPECT_EQ(out.Text(),
            "[mirabend-debug] redirecting request 301: /p2/xyz//api/sheets/list --> /p2/xyz/api/sheets/list\n");
  EXPECT_EQ(fake.Header("Location"), "/p2/xyz/api/sheets/list");
}

// The mode governs the debug line and not the redirect, which is still a 301.
TEST_F(DispatchTest, NoRedirectLineOutsideDebugMode) {
  SetMode(Mode::kRelease);
  StdoutCapture out;
  FakeExchange fake;
  Run("GET", "/api/sheets/list/", "", {}, fake);
  SetMode(Mode::kDebug);
  EXPECT_EQ(fake.status, 301);
  EXPECT_EQ(out.Text(), "");
}

// The routes already hold their copies, so this step joins only the chain for unmatched paths. It
// answers by itself, and the 404 text must neither replace its body nor follow it.
TEST_F(DispatchTest, NotFoundKeepsWhatAHeadStepSent) {
  head_.push_back([](Context& c) { c.Data(503, "text/plain", "busy"); });
  FakeExchange fake;
  Run("GET", "/nowhere", "", {}, fake);
  EXPECT_EQ(fake.status, 503);
  EXPECT_EQ(fake.body, "busy");
}

TEST_F(DispatchTest, NotFoundStatusIsSetBeforeTheHeadSteps) {
  int seen = 0;
  // Placed first, so it wraps the other head steps and reads the status once they have returned.
  // The 404 must be set by then, or an outer step would record a wrong status.
  head_.insert(head_.begin(), [&seen](Context& c) {
    c.Next();
    seen = c.StatusCode();
  });
  FakeExchange fake;
  Run("GET", "/nowhere", "", {}, fake);
  EXPECT_EQ(seen, 404);
  EXPECT_EQ(fake.body, "404 page not found");
  // Counts the exact bytes, so an added newline would fail here.
  EXPECT_EQ(fake.body.size(), 18u);
}

// The comparison is exact: lower-case "get" is treated as another method and gets 307, and so does
// HEAD. Those answers have no body.
TEST(BuildRedirectTest, StatusPerMethod) {
  EXPECT_EQ(BuildRedirect("GET", "/a/", "", std::nullopt).status, 301);
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH", "get", "HEAD"}) {
    Redirect r = BuildRedirect(m, "/a/", "", std::nullopt);
    EXPECT_EQ(r.status, 307) << m;
    EXPECT_EQ(r.body, "") << m;
    EXPECT_EQ(r.location, "/a") << m;
  }
}

TEST(BuildRedirectTest, UnrootedPrefixWithDotDotStaysAtTheRoot) {
  // "x" is an unrooted prefix; the ".." segments then must not climb above
  // the root of the Location.
  for (const char* path : {"/../", "/../../a/", "/a/../../../"}) {
    // With "/../../a/" the join is "x//../../a", which cleaned as a relative path would be "../a";
    // it has to be rooted first to give "/a".
    Redirect r = BuildRedirect("GET", path, "", std::string_view("x"));
    EXPECT_EQ(r.location.front(), '/') << path;
    EXPECT_EQ(r.location.find(".."), std::string::npos) << path << " -> " << r.location;
    // With "/../" the prefix and the ".." cancel out. Cleaning that as a relative path gives ".",
    // and a slash put in front afterwards would make "/.".
    EXPECT_NE(r.location, "/.") << path;
  }
}

// The method is padded to 6 columns and the path to 25, with a space after each. "POST" is
// therefore followed by three spaces, and the 14 characters of "/auth/register" by twelve. A
// longer value pushes the rest to the right, and a count of 1 still prints "handlers".
TEST(RouteLineTest, Columns) {
  EXPECT_EQ(RouteLine("POST", "/auth/register", "handlers.Register", 3),
            "POST   /auth/register            --> handlers.Register (3 handlers)");
  EXPECT_EQ(RouteLine("GET", "/api/sheets/get/:id", "handlers.DownloadSheet", 4),
            "GET    /api/sheets/get/:id       --> handlers.DownloadSheet (4 handlers)");
  // Longer than the columns: nothing is cut.
  EXPECT_EQ(RouteLine("OPTIONS", "/a/very/long/path/beyond/25/columns", "f", 1),
            "OPTIONS /a/very/long/path/beyond/25/columns --> f (1 handlers)");
}

}  // namespace
}  // namespace http::internal
