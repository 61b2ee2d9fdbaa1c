/*
 * Runs the recovery step inside a small handler chain on a fake exchange and checks how a thrown
 * fault shapes the answer, the context and the report on stderr. A Guarded object does the whole
 * run in its constructor, so the tests build one with a throwing handler and then read its fields.
 * The faults fall into two kinds: ordinary ones, which give a stack report and a 500 unless the
 * status is settled, and lost connections, which are attached to the context instead. The log mode
 * is shared between tests and changes the report, so tests that leave debug mode put it back. Two
 * table-like groups at the end check the message matcher and the printed request head directly.
 */
#include "http/recovery.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/system/system_error.hpp>

#include "http/fake_exchange.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace http::internal {
namespace {

using testing_support::StderrCapture;

using http::testing::FakeExchange;

// The headers go in out of order on purpose: the report is expected to print Host first and the
// rest by name. The token contains "secret" so that a test can search a whole report for a leak.
Request SampleRequest() {
  Request r;
  r.method = "POST";
  r.target = "/api/sheets/upload?x=1";
  r.path = "/api/sheets/upload";
  r.raw_query = "x=1";
  r.version = 11;
  r.headers.emplace("User-Agent", "test");
  r.headers.emplace("Authorization", "Bearer secret.token.value");
  r.headers.emplace("Host", "localhost:8080");
  r.headers.emplace("Accept", "*/*");
  return r;
}

// Keep this on one line and under this name: ReportPiecesInDebugMode compares the source text
// quoted in the stack with this exact line.
[[noreturn]] void ThrowBoom() { throw std::runtime_error("boom"); }

// Runs `handler` behind an outer step (standing for the request logger) and
// the recovery, as the engine's chains do, then ends the answer.
struct Guarded {
  // Filled in by the constructor and read by the tests afterwards. The fake is a member because it
  // must outlive the local Context that writes to it.
  FakeExchange fake;
  std::string report;
  int status_after_chain = 0;
  std::vector<std::string> errors;
  bool aborted = false;
  bool later_step_ran = false;

  // The Context and the chain live only inside this constructor, so whatever a test needs is
  // copied into the fields before it returns.
  Guarded(Handler handler, Request req = SampleRequest()) {
    Context c(std::move(req), &fake);
    std::vector<Handler> chain = {
        [this](Context& c) {
          // The line after Next is reached only if the recovery swallows the fault. An exception
          // that escaped would skip it and fail the test.
          c.Next();
          status_after_chain = c.StatusCode();
        },
        Recovery(),
        std::move(handler),
        [this](Context&) { later_step_ran = true; },
    };
    {
      // The capture covers the chain alone, and its text must be read before the scope ends.
      StderrCapture err;
      c.SetChain(&chain);
      c.Next();
      report = err.Text();
    }
    errors = c.Errors();
    aborted = c.IsAborted();
    // EXPECT, not ASSERT: a fatal assertion returns a value from the function, which a constructor
    // cannot do.
    EXPECT_TRUE(c.Finish());
  }
};

// A final newline yields no extra empty line, so a stack that ends in "\n" does not produce an
// entry matching neither pattern.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The write settles 201 before the throw, so the recovery must not turn it into a 500. It still
// has to abort the chain, and Finish must deliver the bytes already written.
TEST(RecoveryTest, FaultAfterBodyBytesKeepsTheSettledStatusAndEndsTheAnswer) {
  SetMode(Mode::kDebug);
  Guarded run([](Context& c) {
    c.Status(201);
    (void)c.Write("partial answer");
    ThrowBoom();
  });
  EXPECT_EQ(run.fake.status, 201);
  EXPECT_EQ(run.fake.body, "partial answer");
  EXPECT_EQ(run.status_after_chain, 201);
  EXPECT_TRUE(run.aborted);
  EXPECT_FALSE(run.later_step_ran);
}

TEST(RecoveryTest, FaultAnswers500WithEmptyBodyAndKeepsHeaders) {
  SetMode(Mode::kDebug);
  Guarded run([](Context& c) {
    c.SetHeader("X-Custom", "kept");
    c.SetHeader("Content-Length", "100");
    ThrowBoom();
  });
  EXPECT_EQ(run.fake.head_writes, 1);
  EXPECT_EQ(run.fake.status, 500);
  EXPECT_EQ(run.fake.body, "");
  EXPECT_EQ(run.fake.content_length, 0u);
  EXPECT_EQ(run.fake.Header("X-Custom"), "kept");
  // The handler announced 100 bytes that will never come; keeping that header would leave a client
  // waiting for them. X-Custom shows that the other headers survive.
  EXPECT_EQ(run.fake.Header("Content-Length"), "");
  EXPECT_EQ(run.status_after_chain, 500);
  EXPECT_TRUE(run.aborted);
  EXPECT_FALSE(run.later_step_ran);
  // An ordinary fault goes to the report and is not attached to the context.
  EXPECT_TRUE(run.errors.empty());
}

TEST(RecoveryTest, ReportPiecesInDebugMode) {
  SetMode(Mode::kDebug);
  Guarded run([](Context&) { ThrowBoom(); });
  const std::string& r = run.report;

  // Pieces 1 to 3: red, the stamp, "[Recovery] ", the dashed stamp.
  std::regex first(
      "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Recovery\\] "
      "\\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d panic recovered:\n");
  // match_continuous ties the match to the start of the report, so stray output before the first
  // piece fails here. The match length then tells where the next piece begins.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r, m, first, std::regex_constants::match_continuous))
      << ::testing::PrintToString(r);
  std::string rest = r.substr(static_cast<std::size_t>(m.length(0)));

  // Pieces 4 and 5: the request head with the token masked, then the message.
  std::string head =
      "POST /api/sheets/upload?x=1 HTTP/1.1\r\nHost: localhost:8080\r\nAccept: */*\r\n"
      "Authorization: *\r\nUser-Agent: test\r\n\r\n";
  // The 6 is the length of "\nboom\n": one newline, four letters, one newline.
  ASSERT_EQ(rest.substr(0, head.size() + 6), head + "\nboom\n") << ::testing::PrintToString(r);
  rest = rest.substr(head.size() + 6);
  EXPECT_EQ(r.find("secret"), std::string::npos);

  // Pieces 6 and 7: the stack from the throw outwards, then the reset.
  ASSERT_GE(rest.size(), 5u);
  EXPECT_EQ(rest.substr(rest.size() - 5), "\x1b[0m\n");
  // The two patterns exclude each other by their first character: a frame line does not start with
  // a tab, a source line does.
  std::regex frame("[^\t].*:\\d+ \\(0x[0-9a-f]+\\)");
  std::regex source("\t.*: .*");
  int frames = 0;
  bool throw_site = false;
  for (const auto& line : Lines(rest.substr(0, rest.size() - 5))) {
    if (std::regex_match(line, frame)) {
      ++frames;
      // Counts only for the first frame, since a mention of this source further out would not
      // prove that the stack starts at the throw.
      if (frames == 1 && line.find("recovery_test.cpp:") != std::string::npos) throw_site = true;
    } else {
      EXPECT_TRUE(std::regex_match(line, source)) << "not a frame or source line: " << line;
    }
  }
  EXPECT_GT(frames, 2) << rest;
  EXPECT_TRUE(throw_site) << "innermost frame is not the throw in this file:\n" << rest;
  // A source line gives the function name, a colon and the line's text without its indentation.
  EXPECT_NE(rest.find("ThrowBoom: [[noreturn]] void ThrowBoom() { throw std::runtime_error(\"boom\"); }\n"),
            std::string::npos)
      << rest;
}

// Outside debug mode the message follows the "panic recovered:" line at once. The answer is a 500
// in both modes.
TEST(RecoveryTest, ReportWithoutHeadOutsideDebugMode) {
  for (Mode mode : {Mode::kRelease, Mode::kTest}) {
    SetMode(mode);
    Guarded run([](Context&) { ThrowBoom(); });
    SetMode(Mode::kDebug);
    EXPECT_NE(run.report.find(" panic recovered:\nboom\n"), std::string::npos) << run.report;
    EXPECT_EQ(run.report.find("HTTP/1.1"), std::string::npos) << run.report;
    EXPECT_EQ(run.fake.status, 500);
  }
}

// An int has no what(), so the report falls back to a fixed text instead of a message.
TEST(RecoveryTest, UnknownFaultValue) {
  SetMode(Mode::kRelease);
  Guarded run([](Context&) { throw 42; });
  SetMode(Mode::kDebug);
  EXPECT_NE(run.report.find(" panic recovered:\nunknown fault\n"), std::string::npos) << run.report;
  EXPECT_EQ(run.fake.status, 500);
}

TEST(RecoveryTest, FaultAfterTheHeadWasSentKeepsTheStatus) {
  SetMode(Mode::kDebug);
  std::string big(5000, 'x');
  ::testing::internal::CaptureStdout();  // a status warning would show here
  // The capture is open during the whole run, Finish included, so an attempt to change the status
  // after the head went out would leave a trace in the output.
  Guarded run([&](Context& c) {
    c.Status(201);
    (void)c.Write(big);  // past the hold limit: the head goes out
    (void)c.Write("more");
    ThrowBoom();
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_EQ(run.fake.head_writes, 1);
  EXPECT_EQ(run.fake.status, 201);
  EXPECT_EQ(run.fake.body, big + "more");
  EXPECT_EQ(run.status_after_chain, 201);
  EXPECT_TRUE(run.aborted);
  EXPECT_NE(run.report.find("panic recovered:"), std::string::npos);
}

// EPIPE means that the peer is gone, so no 500 is attempted: the status stays at the handler's 200
// and the error is attached to the context.
TEST(RecoveryTest, BrokenConnectionIsAttachedAndNothingIsSent) {
  SetMode(Mode::kDebug);
  Guarded run([](Context& c) {
    c.Status(200);
    throw std::system_error(EPIPE, std::system_category(), "write");
  });
  ASSERT_EQ(run.errors.size(), 1u);
  std::string message = run.errors[0];
  EXPECT_NE(message.find("Broken pipe"), std::string::npos) << message;
  EXPECT_TRUE(run.aborted);
  EXPECT_FALSE(run.later_step_ran);
  EXPECT_EQ(run.status_after_chain, 200);

  // Red, the stamp, the message, the request head, the reset: no
  // "[Recovery]" line and no stack.
  std::regex stamp("\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.report, m, stamp, std::regex_constants::match_continuous))
      << run.report;
  // The expected text is built from the attached message, so the test does not depend on the
  // library's exact wording.
  EXPECT_EQ(run.report.substr(static_cast<std::size_t>(m.length(0))),
            message + "\n" + RequestHead(SampleRequest()) + "\x1b[0m\n");
}

// Boost's exception does not derive from std::system_error, so this covers a lost connection that
// arrives as another type.
TEST(RecoveryTest, ConnectionResetFromBoost) {
  SetMode(Mode::kRelease);
  Guarded run([](Context&) {
    throw boost::system::system_error(boost::system::error_code(ECONNRESET, boost::system::system_category()),
                                      "read");
  });
  SetMode(Mode::kDebug);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_NE(run.errors[0].find("Connection reset by peer"), std::string::npos) << run.errors[0];
  EXPECT_EQ(run.report.find("[Recovery]"), std::string::npos);
  EXPECT_EQ(run.fake.status, 200);  // only the end of the answer, not a 500
}

// The exception type alone is not enough: ENOENT travels in the same type as EPIPE but gets the
// report and the 500.
TEST(RecoveryTest, OtherSystemErrorsAreUsualFaults) {
  SetMode(Mode::kRelease);
  Guarded run([](Context&) { throw std::system_error(ENOENT, std::system_category(), "open"); });
  SetMode(Mode::kDebug);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(run.fake.status, 500);
  EXPECT_NE(run.report.find("[Recovery]"), std::string::npos);
}

// The handler never calls Next, yet the later step runs, so the chain moves on by itself. That
// gives the later_step_ran checks in the fault tests their meaning.
TEST(RecoveryTest, NoFaultChangesNothing) {
  Guarded run([](Context& c) { c.Data(202, "text/plain", "fine"); });
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(run.fake.status, 202);
  EXPECT_EQ(run.fake.body, "fine");
  EXPECT_FALSE(run.aborted);
  EXPECT_TRUE(run.later_step_ran);
}

// The full phrase must appear somewhere in the text, in any letter case. A part of it, such as
// "connection reset" without "by peer", does not count.
TEST(IsBrokenConnectionTest, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"write: broken pipe", true},
      {"write tcp 127.0.0.1:8080->127.0.0.1:5000: write: Broken Pipe", true},
      {"read: Connection reset by peer", true},
      {"CONNECTION RESET BY PEER", true},
      {"connection reset", false},
      {"broken", false},
      {"No such file or directory", false},
      {"", false},
  };
  for (const auto& [what, want] : cases) EXPECT_EQ(IsBrokenConnection(what), want) << what;
}

// Host comes first, Transfer-Encoding second and the rest sorted by name, while the two Accept
// values keep their order of insertion. Names are printed in canonical case, so "x-b" becomes
// "X-B", and the lower-case authorization is masked all the same.
TEST(RequestHeadTest, OrderMaskingAndVersion) {
  Request r;
  r.method = "GET";
  r.target = "/api/sheets/get/abc?x=%20";
  r.version = 10;
  r.headers.emplace("x-b", "2");
  r.headers.emplace("Transfer-Encoding", "chunked");
  r.headers.emplace("X-A", "1");
  r.headers.emplace("authorization", "Bearer lower");
  r.headers.emplace("Accept", "text/html");
  r.headers.emplace("Accept", "application/json");
  r.headers.emplace("HOST", "example.org");
  EXPECT_EQ(RequestHead(r),
            "GET /api/sheets/get/abc?x=%20 HTTP/1.0\r\n"
            "Host: example.org\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Accept: text/html\r\n"
            "Accept: application/json\r\n"
            "Authorization: *\r\n"
            "X-A: 1\r\n"
            "X-B: 2\r\n"
            "\r\n");
}

// Without headers the blank line still ends the head, and a version left at its default prints as
// 1.1.
TEST(RequestHeadTest, NoHeaders) {
  Request r;
  r.method = "GET";
  r.target = "/";
  EXPECT_EQ(RequestHead(r), "GET / HTTP/1.1\r\n\r\n");
}

}  // namespace
}  // namespace http::internal
