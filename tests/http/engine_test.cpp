/*
 * Checks the engine from the outside: which mode the environment selects, what is printed in a
 * given mode, and how requests over loopback sockets run through groups, middleware and handlers.
 * The mode and the log output are shared by the whole process, so engine tests hold a ModeGuard
 * and a Capture while their engine lives. A Capture has to exist before the engine, because
 * building one in debug mode already prints. The last test drives the server layer directly, with
 * its log sent to a pipe.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.hpp"
#include "http/raw_client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace http {
namespace {

using testing::RawClient;

// Standard output and error of the loggers, captured into temporary files.
class Capture {
 public:
  std::string Out() const { return out_.Text(); }
  std::string Err() const { return err_.Text(); }

 private:
  testing_support::StdoutCapture out_;
  testing_support::StderrCapture err_;
};

// Sets the mode for one scope. The destructor goes back to kDebug, not to the mode that was in
// force before, so an inner guard that ends leaves an outer kTest guard in debug mode.
class ModeGuard {
 public:
  explicit ModeGuard(Mode m) { SetMode(m); }
  ~ModeGuard() { SetMode(Mode::kDebug); }
};

TEST(ModeTest, FromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<Mode> want;
  };
  // An empty value counts as unset. Names match exactly: neither "Release" nor "debug" with a
  // leading blank is accepted.
  const std::vector<Case> cases = {
      {nullptr, Mode::kDebug},    {"", Mode::kDebug},          {"debug", Mode::kDebug},
      {"release", Mode::kRelease}, {"test", Mode::kTest},      {"Release", std::nullopt},
      {"prod", std::nullopt},      {" debug", std::nullopt},
  };
  for (const auto& tc : cases) {
    if (tc.value) {
      ::setenv("MIRABEND_MODE", tc.value, 1);
    } else {
      ::unsetenv("MIRABEND_MODE");
    }
    auto got = ModeFromEnvironment();
    std::string shown = tc.value ? tc.value : "(unset)";
    if (tc.want) {
      ASSERT_TRUE(got) << shown;
      EXPECT_EQ(*got, *tc.want) << shown;
    } else {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error(), "mirabend mode unknown: " + shown + " (available mode: debug release test)");
    }
  }
  ::unsetenv("MIRABEND_MODE");
}

TEST(ModeTest, DebugPrintOnlyInDebugMode) {
  Capture capture;
  {
    ModeGuard mode(Mode::kDebug);
    DebugPrint("one");
  }
  for (Mode m : {Mode::kRelease, Mode::kTest}) {
    ModeGuard mode(m);
    DebugPrint("two");
  }
  EXPECT_EQ(capture.Out(), "[mirabend-debug] one\n");
}

TEST(EngineTest, DebugStartupLinesAndRouteLines) {
  Capture capture;
  ModeGuard mode(Mode::kDebug);
  Engine engine;
  RouterGroup auth = engine.Group("/auth");
  auth.POST("/register", [](Context&) {}, "handlers.Register");
  RouterGroup api = engine.Group("/api", {[](Context& c) { c.Next(); }});
  RouterGroup sheets = api.Group("/sheets");
  sheets.GET("/get/:id", [](Context&) {}, "handlers.DownloadSheet");
  const std::string tag = "[mirabend-debug] ";
  // The last RouteLine argument is the length of the chain: Logger, Recovery and the handler make
  // 3, and the step that /api hands down to /sheets makes 4.
  EXPECT_EQ(capture.Out(),
            tag + "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already attached.\n\n" +
                tag + "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n" +
                " - using env:\texport MIRABEND_MODE=release\n" +
                " - using code:\thttp::SetMode(http::Mode::kRelease)\n\n" + tag +
                internal::RouteLine("POST", "/auth/register", "handlers.Register", 3) + "\n" + tag +
                internal::RouteLine("GET", "/api/sheets/get/:id", "handlers.DownloadSheet", 4) + "\n");
}

TEST(EngineTest, NothingOnStandardOutputInReleaseMode) {
  Capture capture;
  ModeGuard mode(Mode::kRelease);
  Engine engine;
  engine.Group("/auth").POST("/login", [](Context&) {}, "handlers.Login");
  EXPECT_EQ(capture.Out(), "");
}

TEST(EngineTest, RunFailureWritesTheListeningLineFirstAndTheErrorLine) {
  // Port 0 lets the kernel choose a free port. `taken` lives to the end of the test and keeps that
  // port bound, so Run on the same address has to fail.
  auto taken = internal::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::string address = "127.0.0.1:" + std::to_string((*taken)->Port());
  Capture capture;
  ModeGuard mode(Mode::kDebug);
  Engine engine;
  std::string before = capture.Out();
  auto r = engine.Run(address);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(capture.Out().substr(before.size()), "[mirabend-debug] Listening and serving HTTP on " + address + "\n");
  EXPECT_EQ(capture.Err(), "[mirabend-debug] [ERROR] " + r.error() + "\n");
}

TEST(EngineTest, GroupsJoinPathsAndChainSteps) {
  ModeGuard mode(Mode::kTest);
  Capture capture;  // keeps the access log out of the test output
  Engine engine;
  // Builds a middleware that appends its name to the "trace" value in the context and then runs
  // the rest of the chain. The handler thus sees the names in the order the steps ran.
  auto step = [](std::string name) {
    return [name](Context& c) {
      auto* trace = c.Get("trace");
      std::string t = trace ? std::any_cast<std::string>(*trace) : "";
      c.Set("trace", t + name + ",");
      c.Next();
    };
  };
  auto answer = [](Context& c) {
    c.Data(200, "text/plain", std::any_cast<std::string>(*c.Get("trace")) + std::string(c.Param("id")));
  };
  RouterGroup api = engine.Group("/api/", {step("a")});
  // Added before the sheets group is made, so that group takes over a and b and puts its own c
  // behind them. The joined path has single slashes although "/api/" ends in one and "sheets"
  // starts without: /api/sheets/get/:id.
  api.Use(step("b"));
  RouterGroup sheets = api.Group("sheets", {step("c")});
  sheets.GET("/get/:id", answer, "get");
  engine.Group("/").GET("/root", [](Context& c) { c.Data(200, "text/plain", "root"); }, "root");
  auto port = engine.StartForTesting();
  ASSERT_TRUE(port);

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/sheets/get/x%2Fy", 404, "404 page not found"},  // an encoded slash separates segments
      {"/api/sheets/get/abc", 200, "a,b,c,abc"},
      {"/root", 200, "root"},
      {"/api/sheets/get/abc/", 301, ""},
  };
  for (const auto& tc : cases) {
    RawClient client(*port);
    ASSERT_TRUE(client.Send("GET " + tc.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = client.Read();
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.target;
    if (tc.status != 301) {
      EXPECT_EQ(r->body, tc.body) << tc.target;
    }
  }
}

TEST(EngineTest, FaultInHandlerAnswers500AndTheConnectionGoesOn) {
  ModeGuard mode(Mode::kTest);
  Capture capture;
  Engine engine;
  engine.Group("/t").GET("/throw", [](Context&) { throw std::runtime_error("boom"); }, "throw");
  engine.Group("/t").GET("/ok", [](Context& c) { c.Data(204, "text/plain", ""); }, "ok");
  auto port = engine.StartForTesting();
  ASSERT_TRUE(port);
  RawClient client(*port);
  // Both requests go out in one call, without waiting for the first answer. The 204 to the second
  // shows that the connection outlived the exception.
  ASSERT_TRUE(client.Send("GET /t/throw HTTP/1.1\r\nHost: t\r\n\r\nGET /t/ok HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // An explicit zero length tells the client where this answer ends, so that the next one on the
  // same connection can be told apart.
  EXPECT_EQ(r->Header("Content-Length"), "0");
  r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->Has("Content-Length"));  // 204 carries neither a body nor a length
  EXPECT_FALSE(r->Has("Transfer-Encoding"));
}

// Out of descriptors, accept fails; the server logs, waits 5 ms, 10 ms, ...
// and serves the connection once descriptors are free again.
TEST(EngineTest, AcceptRetriesOnTemporaryErrors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks need descriptors, and this test has none left.
  GTEST_SKIP() << "runs without sanitizers only";
#endif
  auto server = internal::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(server);
  // The log goes into a pipe because a blocking read on it lets the test wait for the retry
  // messages without sleeping.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  logging::SetFdsForTesting(-1, pipe_fds[1]);
  // Everything that needs a descriptor exists before the limit drops.
  RawClient client(RawClient::Deferred{}, (*server)->Port());
  std::promise<void> started;
  std::thread serving([&] {
    started.set_value();
    (void)(*server)->Serve([](Context& c) { c.Data(200, "text/plain", "served"); });
  });
  started.get_future().wait();

  // Puts the limit back also when a failed ASSERT returns from the test early.
  struct LimitGuard {
    rlimit saved{};
    LimitGuard() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~LimitGuard() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } guard;
  // dup returns the lowest unused number, which becomes the new limit. With 0 to 9 open it returns
  // 10; a limit of 10 leaves those usable and makes accept fail, as it would need number 10.
  int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit low = guard.saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The kernel completes the connection through the listen queue, so connecting and sending work
  // while accept still fails.
  client.Connect();
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Read the log until two retries are announced, then free descriptors.
  std::string log;
  while (std::count(log.begin(), log.end(), '\n') < 2) {
    char buf[512];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<std::size_t>(n));
  }
  ::setrlimit(RLIMIT_NOFILE, &guard.saved);
  auto r = client.Read();
  (*server)->Stop();
  serving.join();
  logging::SetFdsForTesting(-1, STDERR_FILENO);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    lines.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(lines.size(), 2u) << log;
  const std::string accept_error = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string((*server)->Port()) +
                                   ": accept4: too many open files; retrying in ";
  // Each line: "YYYY/MM/DD HH:MM:SS " then the message.
  EXPECT_EQ(lines[0].substr(20), accept_error + "5ms") << lines[0];
  // The prefix is 20 characters: 10 for the date, 8 for the time and two blanks. The wait doubles
  // from the first retry to the second.
  EXPECT_EQ(lines[1].substr(20), accept_error + "10ms") << lines[1];
}

}  // namespace
}  // namespace http
