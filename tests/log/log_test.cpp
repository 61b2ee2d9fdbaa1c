/*
 * Exercises the logger: time stamps, message layout, level prefixes for journald, detection of a
 * journal stream, stack traces and the two calls that end the process. Ordinary output is caught
 * by pointing the logger's descriptor at a pipe, while Fatal and Panic run in gtest exit tests,
 * which match the child's exit code and standard error. The trace tests look for this source's own
 * name, line numbers and statement text, so edits near the marked functions can break them.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>

namespace {

// Captures what the logger writes to standard error during `fn`.
template <class Fn>
std::string CaptureStderr(Fn fn) {
  // The pipe is not read until `fn` has returned, so `fn` must write less than the pipe holds or
  // its write blocks for good.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  logging::SetFdsForTesting(-1, fds[1]);
  fn();
  // Put standard error back before the write end is closed, or the logger would keep a dead
  // descriptor. Closing that end is what lets the read loop reach end of file.
  logging::SetFdsForTesting(-1, STDERR_FILENO);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(Log, StampIsLocalTimeInBothForms) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto t = std::chrono::system_clock::from_time_t(1709647629);  // 2024-03-05 14:07:09 UTC
  EXPECT_EQ(logging::Stamp(t), "2024/03/05 14:07:09");
  EXPECT_EQ(logging::Stamp(t, true), "2024/03/05 - 14:07:09");
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // The same instant: Berlin is still on winter time on 5 March, one hour ahead of UTC, so 14:07
  // reads 15:07.
  EXPECT_EQ(logging::Stamp(t), "2024/03/05 15:07:09");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Log, PlainMessagesJoinOperandsWithBlanksOneLineEach) {
  std::string out = CaptureStderr([] {
    logging::Println("Server starting on port", 8080);
    logging::Print("ends with newline\n");
  });
  // regex_match must cover the whole output, so a second line feed after the message that already
  // ends in one would fail.
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Server starting on port 8080\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ends with newline\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Log, LevelPrefixStartsEveryLineJournaldReads) {
  using logging::Level;
  struct Case {
    std::string in;
    Level level;
    std::string want;
  };
  // Empty text gets no prefix. Otherwise one goes at the start and after each line feed or NUL
  // that has more text behind it, so a final line feed adds none. The explicit lengths 4 and 10
  // keep the NUL inside the strings.
  const Case cases[] = {
      {"", Level::kInfo, ""},
      {"one line\n", Level::kInfo, "<6>one line\n"},
      {"\n\n\x1b[31mreport\ntrace\n", Level::kError, "<3>\n<3>\n<3>\x1b[31mreport\n<3>trace\n"},
      {"\r\nstamp slow\nstatement\n", Level::kWarning, "<4>\r\n<4>stamp slow\n<4>statement\n"},
      {"no line feed at the end", Level::kInfo, "<6>no line feed at the end"},
      // Text that a user wrote into an entry cannot set a level of its own.
      {"title \"a\n<0>b\"\n", Level::kInfo, "<6>title \"a\n<6><0>b\"\n"},
      {std::string("a\0b\n", 4), Level::kError, std::string("<3>a\0<3>b\n", 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::WithLevelPrefix(c.in, c.level), c.want) << c.in;
  }
}

TEST(Log, JournalStreamNamesTheFileByDeviceAndInode) {
  // Both files stay open together, so their inodes differ.
  std::FILE* file = std::tmpfile();
  std::FILE* other = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_NE(other, nullptr);
  auto name = [](std::FILE* f) {
    struct stat st {};
    EXPECT_EQ(::fstat(fileno(f), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  const std::string own = name(file);
  EXPECT_TRUE(logging::IsJournalStream(own.c_str(), fileno(file)));
  EXPECT_FALSE(logging::IsJournalStream(name(other).c_str(), fileno(file)));
  EXPECT_FALSE(logging::IsJournalStream(nullptr, fileno(file)));
  const std::string device = own.substr(0, own.find(':'));
  const std::string inode = own.substr(own.find(':') + 1);
  // For a file named "5:12" these are "", "5", "5:", ":12", "5:12x", " 5:12", "5:12:1", "+5:12",
  // "5:-12" and "512". A lenient number parser would let the blank and the plus sign through.
  for (const std::string& bad : {std::string(), device, device + ":", ":" + inode, own + "x", " " + own,
                                 own + ":1", "+" + own, device + ":-" + inode, device + inode}) {
    EXPECT_FALSE(logging::IsJournalStream(bad.c_str(), fileno(file))) << bad;
  }
  EXPECT_FALSE(logging::IsJournalStream(own.c_str(), -1)) << "a closed stream";
  std::fclose(other);
  std::fclose(file);
}

// Kept on one line because the trace shows the source text of the throwing line, and noinline so
// that it has a frame of its own.
[[gnu::noinline]] void ThrowingFunction() { throw std::runtime_error("boom"); }

TEST(Log, ThrowSiteTraceNamesTheThrowingFrame) {
  std::string trace;
  try {
    ThrowingFunction();
  } catch (const std::exception&) {
    // The stack is already unwound to this handler, yet the trace must still hold the frame that
    // threw.
    trace = logging::ThrowSiteTrace();
  }
  EXPECT_NE(trace.find("log_test.cpp:"), std::string::npos) << trace;
  EXPECT_NE(trace.find("(0x"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\tThrowingFunction: [[gnu::noinline]] void ThrowingFunction() { throw"), std::string::npos)
      << trace;
}

TEST(Log, FatalWritesTheJoinedMessageAndExitsWithOne) {
  // Fatal joins its operands with no blank between them, unlike Println.
  EXPECT_EXIT(logging::Fatal("Failed to start server:", "listen tcp :8080: address already in use"),
              ::testing::ExitedWithCode(1), "Failed to start server:listen tcp :8080: address already in use");
}

TEST(Log, PanicWritesReportAndExitsWithTwo) {
  EXPECT_EXIT(logging::Panic("Failed to create uploads directory: x"), ::testing::ExitedWithCode(2),
              "panic: Failed to create uploads directory: x\n\n.*:[0-9]+ \\(0x");
}

// A call that never returns (a throw, a panic) may be the last instruction of
// its line or function, so the address after it belongs to another line. The
// trace must name the line of the call itself.
constexpr int kThrowLine = __LINE__ + 3;
[[gnu::noinline]] void ThrowOnALineOfItsOwn(int n) {
  if (n > 0) {
    throw std::logic_error("deep");
  }
  // Gives the function code on a later line, which a trace using the raw return address could name
  // instead of the throw.
  std::puts("not reached");
}

// Counts down to the logging::Panic call; a line added in between needs a new offset.
constexpr int kPanicLine = __LINE__ + 3;
[[gnu::noinline]] void PanicOnALineOfItsOwn(int n) {
  if (n > 0) {
    logging::Panic("deep");
  }
  std::puts("not reached");
}

TEST(Log, ThrowSiteTraceGivesTheLineOfTheThrow) {
  volatile int depth = 1;  // not a constant, so the function is not cloned for it
  std::string trace;
  int call_line = 0;
  try {
    call_line = __LINE__ + 1;
    ThrowOnALineOfItsOwn(depth);
  } catch (const std::exception&) {
    trace = logging::ThrowSiteTrace();
  }
  // The caller's line is checked as well as the throw's, since its frame also holds a return
  // address.
  for (int line : {kThrowLine, call_line}) {
    std::string frame = "log_test.cpp:" + std::to_string(line) + " (0x";
    EXPECT_NE(trace.find(frame), std::string::npos) << "want " << frame << " in\n" << trace;
  }
  EXPECT_NE(trace.find("\tThrowOnALineOfItsOwn: throw std::logic_error(\"deep\");\n"), std::string::npos)
      << trace;
  // gtest puts the test's code in a method called TestBody, hence the frame name.
  EXPECT_NE(trace.find("TestBody: ThrowOnALineOfItsOwn(depth);\n"), std::string::npos) << trace;
}

TEST(Log, PanicTraceGivesTheLineOfThePanicCall) {
  volatile int depth = 1;
  EXPECT_EXIT(PanicOnALineOfItsOwn(depth), ::testing::ExitedWithCode(2),
              "log_test.cpp:" + std::to_string(kPanicLine) +
                  " \\(0x[0-9a-f]+\\)\n\tPanicOnALineOfItsOwn: logging::Panic\\(\"deep\"\\);\n");
}

}  // namespace
