/*
 * Pins the access log's text from the small formatters up to the logging step in a handler chain.
 * Tables fix how durations and paths are written, then whole lines, plain and coloured, are
 * compared with text built from one sample entry that the tests alter field by field. The colour
 * decision is tried by swapping a pseudo-terminal or a file in as standard output, and the logger
 * runs on a fake exchange with its output captured. Standard output and TERM belong to the whole
 * process, so a swap lives in a block of its own and the results are checked after it ends.
 */
#include "http/access_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/fake_exchange.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace http::internal {
namespace {

using testing_support::StdoutCapture;

using namespace std::chrono_literals;
using http::testing::FakeExchange;

// Puts `fd` in place of the process's standard output (and TERM as given)
// until destroyed; nothing may print in between.
class StdoutSwap {
 public:
  // The dup keeps the original output open under another number, because dup2 closes whatever
  // descriptor 1 held. A null `term` removes TERM from the environment, which is a different case
  // from setting it to an empty text.
  StdoutSwap(int fd, const char* term) : saved_(::dup(STDOUT_FILENO)) {
    // Copied into a string, since the setenv or unsetenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TERM")) old_term_ = old;
    if (term) {
      ::setenv("TERM", term, 1);
    } else {
      ::unsetenv("TERM");
    }
    // Text still in stdio's buffer was meant for the old output; without the flush it would come
    // out on the swapped-in descriptor.
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  // Puts descriptor 1 back first and only then closes the duplicate. There is no flush here, so
  // anything stdio still buffers at this point goes to the restored output.
  ~StdoutSwap() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    if (old_term_) {
      ::setenv("TERM", old_term_->c_str(), 1);
    } else {
      ::unsetenv("TERM");
    }
  }

 private:
  // Owned duplicate of the original output, closed by the destructor.
  int saved_;
  // Empty when TERM was not set at all, so that the destructor unsets it again instead of leaving
  // an empty value.
  std::optional<std::string> old_term_;
};

// Below one second the largest fitting unit is used, with trailing zeros of the fraction dropped:
// 2'345'000ns is "2.345ms". From a minute on, the smaller units stay even when zero, as in
// "1h0m0s", and hours do not roll over into days: 90061.5s is 25 * 3600 + 61.5, so "25h1m1.5s".
TEST(FormatDurationTest, Table) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {512ns, "512ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {999'999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {5ms, "5ms"},
      {2'345'000ns, "2.345ms"},
      {1'234'567ns, "1.234567ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1'000'000'001ns, "1.000000001s"},
      {59s + 999'999'999ns, "59.999999999s"},
      {60s, "1m0s"},
      {65s, "1m5s"},
      {3600s, "1h0m0s"},
      {3605s, "1h0m5s"},
      {90061s + 500ms, "25h1m1.5s"},
      {-1500ms, "-1.5s"},
      {-512ns, "-512ns"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count() << "ns";
  // The extremes do not overflow.
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds::max()), "2562047h47m16.854775807s");
  // The minimum's magnitude is one more than the maximum's, hence the final 8 instead of 7;
  // negating it as a signed 64-bit count would overflow.
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds::min()), "-2562047h47m16.854775808s");
}

TEST(QuotePathTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/sheets/list?user_id=3", R"("/api/sheets/list?user_id=3")"},
      {"", R"("")"},
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("/\0/", 3), R"("/\x00/")"},
      {"\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
      {"/ ~", R"("/ ~")"},
      // Printable non-ASCII characters stay as they are.
      {"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80/\xe4\xb8\xad", "\"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80/\xe4\xb8\xad\""},
      // Bytes that are not UTF-8, one escape each.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong "/"
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},         // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}, // beyond U+10FFFF
      {"\x80", R"("\x80")"},
      // Characters that do not print.
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space
      {"\xe2\x80\x8f", R"("\u200f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xae", R"("\u202e")"},               // right-to-left override
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},               // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf1\x80\x80\x80", R"("\U00040000")"},       // unassigned
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD prints
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuotePath(in), want) << "input: " << ::testing::PrintToString(in);
}

// The end time is the current one, so a test has to build its expected stamp from the same entry's
// `end`.
AccessEntry Example() {
  AccessEntry e;
  e.end = std::chrono::system_clock::now();
  e.status = 200;
  e.latency = 1'234'567ns;
  e.client_ip = "127.0.0.1";
  e.method = "GET";
  e.path = "/api/sheets/list?user_id=3";
  return e;
}

// The latency is right-aligned to 13 columns and the address to 15; the method is left-aligned to
// 7 and followed by two spaces. Here "1.234567ms" has 10 characters and gets 3 of padding.
TEST(FormatAccessLineTest, ExampleWithoutColour) {
  AccessEntry e = Example();
  EXPECT_EQ(FormatAccessLine(e, false),
            "[mirabend] " + logging::Stamp(e.end, true) +
                " | 200 |    1.234567ms |       127.0.0.1 | GET      \"/api/sheets/list?user_id=3\"\n");
}

// The colours cover the blanks around the status and the method, and the reset comes before the
// next separator. With the escape sequences removed, this is the plain line again, so both forms
// align alike.
TEST(FormatAccessLineTest, ExampleWithColour) {
  AccessEntry e = Example();
  EXPECT_EQ(FormatAccessLine(e, true),
            "[mirabend] " + logging::Stamp(e.end, true) +
                " |\x1b[97;42m 200 \x1b[0m|    1.234567ms |       127.0.0.1 |\x1b[97;44m GET     \x1b[0m "
                "\"/api/sheets/list?user_id=3\"\n");
}

TEST(FormatAccessLineTest, StampIsLocalTimeWithDash) {
  AccessEntry e = Example();
  std::string line = FormatAccessLine(e, false);
  // "[mirabend] YYYY/MM/DD - HH:MM:SS |"
  ASSERT_GE(line.size(), 34u);
  // "[mirabend] " takes 11 characters and the stamp 10 + 3 + 8 = 21, which puts the bar at offset
  // 32. The size check above keeps these substr calls in range.
  std::string stamp = line.substr(11, 21);
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(stamp[i], '/') << stamp;
  EXPECT_EQ(stamp.substr(10, 3), " - ") << stamp;
  EXPECT_EQ(line.substr(32, 2), " |");
}

// The micro sign is two bytes in UTF-8, so padding by bytes would add 7 spaces where 8 are needed
// to fill 13 columns. An empty address still fills its column with blanks.
TEST(FormatAccessLineTest, ColumnsCountCharacters) {
  AccessEntry e = Example();
  e.latency = 1500ns;  // "1.5µs": five columns, six bytes
  e.status = 404;
  e.client_ip = "";
  e.method = "OPTIONS";
  e.path = "/";
  EXPECT_EQ(FormatAccessLine(e, false), "[mirabend] " + logging::Stamp(e.end, true) +
                                            " | 404 |         1.5\u00b5s |                 | OPTIONS  \"/\"\n");

  // Longer texts are not cut.
  e.client_ip = "2001:db8::1234:5678:9abc";
  // One character over the column of 7: no padding is added, but the two separating spaces remain.
  e.method = "PROPFIND";
  e.status = 1000;
  EXPECT_EQ(FormatAccessLine(e, false), "[mirabend] " + logging::Stamp(e.end, true) +
                                            " | 1000 |         1.5\u00b5s | 2001:db8::1234:5678:9abc | PROPFIND  \"/\"\n");
}

// The cut belongs to the log line, as FormatDuration itself keeps the fraction. It truncates
// instead of rounding, so 61.999s shows as "1m1s", and it leaves times under a minute alone.
TEST(FormatAccessLineTest, LongDurationsAreCutToSeconds) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {59s + 500ms, "59.5s"},
      {60s, "1m0s"},
      {60s + 1ns, "1m0s"},
      {60s + 500ms, "1m0s"},
      {61s + 999ms, "1m1s"},
      {3725s + 123ms, "1h2m5s"},
  };
  for (const auto& [d, want] : cases) {
    AccessEntry e = Example();
    e.latency = d;
    std::string line = FormatAccessLine(e, false);
    // The subtraction is unsigned, so a wanted text longer than 13 characters would wrap around.
    // Byte size equals column count here because the texts are plain ASCII.
    std::string column = std::string(13 - want.size(), ' ') + want;
    EXPECT_NE(line.find("| " + column + " | "), std::string::npos) << d.count() << "ns: " << line;
  }
}

// Errors follow the finished line, one to a line, in the order of the vector and numbered from 1.
TEST(FormatAccessLineTest, ErrorLines) {
  AccessEntry e = Example();
  e.errors = {"write: broken pipe", "second"};
  std::string line = FormatAccessLine(e, false);
  std::string first = FormatAccessLine(Example(), false);
  EXPECT_EQ(line, first + "Error #01: write: broken pipe\nError #02: second\n");

  // Ten entries show the number padded to two digits on both sides of the step from 09 to 10.
  e.errors.assign(10, "x");
  line = FormatAccessLine(e, false);
  EXPECT_NE(line.find("\nError #09: x\nError #10: x\n"), std::string::npos) << line;
}

// The statuses sit at the edges of each range; codes below 200 share the colour of 500. Methods
// match by exact case, so "get" is treated like the unlisted "TRACE" and gets the reset sequence
// in place of a colour.
TEST(FormatAccessLineTest, ColourTables) {
  const std::pair<int, std::string> statuses[] = {
      {200, "\x1b[97;42m"}, {201, "\x1b[97;42m"}, {299, "\x1b[97;42m"}, {300, "\x1b[90;47m"},
      {301, "\x1b[90;47m"}, {399, "\x1b[90;47m"}, {400, "\x1b[90;43m"}, {404, "\x1b[90;43m"},
      {499, "\x1b[90;43m"}, {500, "\x1b[97;41m"}, {199, "\x1b[97;41m"}, {100, "\x1b[97;41m"},
  };
  for (const auto& [status, colour] : statuses) {
    AccessEntry e = Example();
    e.status = status;
    std::string line = FormatAccessLine(e, true);
    EXPECT_NE(line.find(" |" + colour + " " + std::to_string(status) + " \x1b[0m| "), std::string::npos)
        << status << ": " << ::testing::PrintToString(line);
  }
  const std::pair<std::string, std::string> methods[] = {
      {"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},   {"PUT", "\x1b[90;43m"},
      {"DELETE", "\x1b[97;41m"},  {"PATCH", "\x1b[97;42m"},  {"HEAD", "\x1b[97;45m"},
      {"OPTIONS", "\x1b[90;47m"}, {"get", "\x1b[0m"},        {"TRACE", "\x1b[0m"},
  };
  for (const auto& [method, colour] : methods) {
    AccessEntry e = Example();
    e.method = method;
    std::string line = FormatAccessLine(e, true);
    // Also an unsigned subtraction: a method added to the table may have at most 7 characters, the
    // length of "OPTIONS".
    std::string padded = method + std::string(7 - method.size(), ' ');
    EXPECT_NE(line.find(" |" + colour + " " + padded + " \x1b[0m \""), std::string::npos)
        << method << ": " << ::testing::PrintToString(line);
  }
  AccessEntry e = Example();
  EXPECT_EQ(FormatAccessLine(e, false).find('\x1b'), std::string::npos);
}

// A pseudo-terminal gives the test a real terminal even where the runner has none. O_NOCTTY keeps
// it from becoming the process's controlling terminal.
TEST(AccessLogColorTest, TerminalAndTerm) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The other side can be opened only after grantpt and unlockpt.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);

  // Kept in variables and checked once the output is restored, because a failing check prints to
  // standard output and would otherwise vanish into the swapped-in descriptor.
  bool on_tty_xterm, on_tty_unset, on_tty_dumb, on_file_xterm;
  {
    StdoutSwap swap(tty, "xterm-256color");
    on_tty_xterm = AccessLogColor();
  }
  {
    StdoutSwap swap(tty, nullptr);
    on_tty_unset = AccessLogColor();
  }
  {
    StdoutSwap swap(tty, "dumb");
    on_tty_dumb = AccessLogColor();
  }
  {
    // A capable TERM is not enough: the output itself has to be a terminal.
    StdoutSwap swap(fileno(file), "xterm-256color");
    on_file_xterm = AccessLogColor();
  }
  std::fclose(file);
  ::close(tty);
  ::close(master);
  EXPECT_TRUE(on_tty_xterm);
  EXPECT_TRUE(on_tty_unset);
  EXPECT_FALSE(on_tty_dumb);
  EXPECT_FALSE(on_file_xterm);
}

// The logger is the outermost step, so its line can show the status and errors set by the steps
// inside it. The errors come out in the order they were attached: the innermost step's first, then
// the one added after Next returned.
TEST(RequestLoggerTest, WritesOneLineAfterTheChain) {
  Request req;
  req.method = "POST";
  // Target and path differ on purpose: the line is expected to show the decoded path joined with
  // the raw query.
  req.target = "/api/x%20y?a=1";
  req.path = "/api/x y";
  req.raw_query = "a=1";
  req.client_ip = "::1";
  FakeExchange fake;
  Context c(std::move(req), &fake);
  std::vector<Handler> chain = {
      RequestLogger(),
      [&](Context& c) {
        c.Next();
        c.AttachError("late");  // a step that finishes after the handler, still inside the logger
      },
      [&](Context& c) {
        c.Status(201);
        c.AttachError("write failed");
      },
  };
  StdoutCapture out;
  int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  {
    // With /dev/null as standard output the line must come out uncoloured wherever the tests run,
    // although TERM names a capable terminal.
    StdoutSwap no_terminal(null, "xterm");
    c.SetChain(&chain);
    c.Next();
  }
  ::close(null);
  std::string text = out.Text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.rfind("[mirabend] ", 0), 0u) << text;
  EXPECT_NE(text.find(" | 201 | "), std::string::npos) << text;
  EXPECT_NE(text.find(" |             ::1 | POST     \"/api/x y?a=1\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"\nError #01: write failed\nError #02: late\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "standard output is not a terminal here";
  EXPECT_EQ(text.back(), '\n');
}

// The target ends in "?" but the raw query is empty, so the line shows the bare path. No step sets
// a status, and 200 is logged.
TEST(RequestLoggerTest, EmptyQueryAddsNoQuestionMark) {
  Request req;
  req.method = "GET";
  req.target = "/x?";
  req.path = "/x";
  FakeExchange fake;
  Context c(std::move(req), &fake);
  std::vector<Handler> chain = {RequestLogger()};
  StdoutCapture out;
  c.SetChain(&chain);
  c.Next();
  std::string text = out.Text();
  EXPECT_NE(text.find("| 200 | "), std::string::npos) << text;
  EXPECT_NE(text.find(" \"/x\"\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace http::internal
