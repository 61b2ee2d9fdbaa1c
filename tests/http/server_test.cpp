/*
 * Sends raw HTTP requests over real sockets and checks the answers and whether the connection then
 * stays open. The fixture builds an engine with handlers for the different ways of producing an
 * answer, starts it before the test body and stops it afterwards. Those handlers run while the
 * test body waits as the client, so what they report back goes through an atomic or a promise. The
 * last group of tests leaves the engine out and uses internal::Server directly. Where it serves,
 * Serve holds a thread of its own until Stop is called, so Stop has to come before join.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http.hpp"
#include "http/raw_client.hpp"
#include "support/log_capture.hpp"

namespace http {
namespace {

using testing::RawClient;
using testing::RawResponse;

// The blank line that ends the head is added here, directly after extra, so extra must be whole
// field lines that each end in CRLF. The target goes in as given, without escaping, which lets
// tests send percent sequences or an absolute URL.
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A real engine on an ephemeral port with routes made for the tests.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMode(Mode::kTest);
    file_ = std::tmpfile();
    // A fatal failure in SetUp skips the test body, but TearDown still runs, which is why it tests
    // file_ for null.
    ASSERT_NE(file_, nullptr);
    // The numbers 0 to 19999 take 88890 digits, plus 20000 commas, so the text is 108890 bytes.
    // Its changing content makes a wrong offset visible: from byte 3 on it reads ",2,3,".
    for (int i = 0; i < 20000; ++i) file_text_ += std::to_string(i) + ",";
    std::fputs(file_text_.c_str(), file_);
    // SendFile is given the descriptor, which knows nothing of bytes still in the stdio buffer.
    // Without the flush it could find the file short or empty.
    std::fflush(file_);
    RouterGroup t = engine_.Group("/t");
    t.GET("/small", [](Context& c) { c.Data(200, "text/plain", "hello"); }, "small");
    // Exactly 2048 bytes, the largest body here that is still expected to go out with a
    // Content-Length.
    t.GET("/exact", [](Context& c) { c.Data(200, "text/plain", std::string(2048, 'e')); }, "exact");
    t.GET("/big", [](Context& c) {
      // Five writes of 1000 bytes, each with its own letter, so a lost or swapped piece shows. The
      // third takes the total to 3000, past the 2048 of /exact, while the handler is still
      // writing.
      c.Status(200);
      for (int i = 0; i < 5; ++i) (void)c.Write(std::string(1000, static_cast<char>('a' + i)));
    }, "big");
    t.GET("/late-status", [this](Context& c) {
      (void)c.Write(std::string(3000, 'x'));
      // The 3000 bytes before this have already forced the head out with status 200, so the change
      // comes too late. The handler then stores the status the context reports, not the one it
      // asked for.
      c.Status(500);
      late_status_ = c.StatusCode();
    }, "late");
    t.GET("/stream", [this](Context& c) {
      // 100000 pieces of 64 KiB are about 6.5 GB, far more than socket buffers hold, so the
      // handler is still writing when the client goes away.
      std::string piece(64 * 1024, 's');
      for (int i = 0; i < 100000; ++i) {
        if (auto r = c.Write(piece); !r) {
          // A promise takes a value once and a second set_value throws, hence the return straight
          // after it. For the same reason a test may request this route only once.
          stream_error_.set_value(r.error());
          return;
        }
      }
      stream_error_.set_value("");
    }, "stream");
    t.GET("/info", [](Context& c) {
      c.Data(200, "text/plain",
             std::string(c.Path()) + "|" + c.Req().raw_query + "|" + c.Req().client_ip + "|" +
                 std::string(c.Header("X-Test")));
    }, "info");
    t.POST("/echo", [](Context& c) {
      // Reads at most 1 MiB. A failed read is answered with 400 and the error text, so a test that
      // expects an echo shows the cause in the body.
      auto body = c.ReadAllBody(1 << 20);
      if (!body) {
        c.Data(400, "text/plain", body.error());
        return;
      }
      c.Data(200, "application/octet-stream", *body);
    }, "echo");
    t.POST("/ignore", [](Context& c) { c.Data(200, "text/plain", "ignored"); }, "ignore");
    // The file's bytes 3.. through sendfile, with a declared length or chunked.
    auto send_file = [this](Context& c) {
      // The mere presence of the query key decides: "?length=1" declares 108887 bytes, the file
      // less its first three, and without the key the server has to choose the framing.
      if (c.Query("length")) c.SetHeader("Content-Length", std::to_string(file_text_.size() - 3));
      if (auto r = c.SendFile(fileno(file_), 3, file_text_.size() - 3); !r) c.AttachError(r.error());
    };
    t.GET("/file", send_file, "file");
    // HEAD needs a route of its own, since a GET route does not answer it. HeadAnswerHasNoBody
    // relies on /small lacking one.
    t.Handle("HEAD", "/file", send_file, "file");
    auto port = engine_.StartForTesting();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }
  void TearDown() override {
    // The engine stops before the file is closed because the /file handler sends from its
    // descriptor. The handlers also capture the fixture, whose members below engine_ are destroyed
    // before it.
    engine_.StopForTesting();
    if (file_) std::fclose(file_);
    // SetMode is given no engine, so the mode outlasts the fixture and has to be put back for
    // tests that run later.
    SetMode(Mode::kDebug);
  }

  // One request on a fresh connection. The checks are EXPECT because a fatal gtest assertion can't
  // be used in a function that returns a value. After a failed read the caller gets an empty
  // response, and its own checks then fail too.
  RawResponse Exchange(std::string_view request, bool head = false) {
    RawClient client(port_);
    EXPECT_TRUE(client.Send(request));
    auto r = client.Read(head);
    EXPECT_TRUE(r.has_value()) << request;
    return r.value_or(RawResponse{});
  }

  Engine engine_;
  std::uint16_t port_ = 0;
  // Stored on the thread that runs the handler and loaded by the test body, hence atomic.
  std::atomic<int> late_status_{0};
  std::promise<std::string> stream_error_;
  std::FILE* file_ = nullptr;
  std::string file_text_;
};

TEST_F(ServerTest, SmallAnswerHasContentLengthAndDate) {
  RawResponse r = Exchange(Get("/t/small"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "5");
  EXPECT_FALSE(r.Has("Transfer-Encoding"));
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  std::string date = r.Header("Date");
  // The HTTP date format has a fixed width of 29 characters: a three-letter weekday, a comma at
  // index 3, and " GMT" from index 25. The checks hold at whatever time the test runs.
  ASSERT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(25), " GMT") << date;
  EXPECT_EQ(date[3], ',') << date;

  RawResponse exact = Exchange(Get("/t/exact"));
  EXPECT_EQ(exact.Header("Content-Length"), "2048");
  EXPECT_EQ(exact.body.size(), 2048u);
}

TEST_F(ServerTest, LongerAnswerIsChunkedForHttp11) {
  RawResponse r = Exchange(Get("/t/big"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.Has("Content-Length"));
  EXPECT_TRUE(r.Has("Date"));
  ASSERT_EQ(r.body.size(), 5000u);
  EXPECT_EQ(r.body.substr(0, 1000), std::string(1000, 'a'));
  EXPECT_EQ(r.body.substr(4000), std::string(1000, 'e'));
}

// HTTP/1.0 has no chunked coding, so a body of unknown length can end only with the connection.
// The server must therefore answer close although the client asked for keep-alive.
TEST_F(ServerTest, LongerAnswerEndsByClosingForHttp10) {
  RawClient client(port_);
  ASSERT_TRUE(client.Send("GET /t/big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Has("Content-Length"));
  EXPECT_FALSE(r->Has("Transfer-Encoding"));
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_EQ(r->body.size(), 5000u);  // read up to the end of the stream
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(port_);
  // The chunked answer stands in the middle on purpose: if its end were marked wrongly, the third
  // read would start inside it. The differing n values show that the order was kept.
  ASSERT_TRUE(client.Send(Get("/t/info?n=1") + Get("/t/big") + Get("/t/info?n=3")));
  auto first = client.Read();
  auto second = client.Read();
  auto third = client.Read();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "/t/info|n=1|127.0.0.1|");
  EXPECT_EQ(second->body.size(), 5000u);
  EXPECT_EQ(third->body, "/t/info|n=3|127.0.0.1|");
}

TEST_F(ServerTest, KeepAliveReusesTheConnection) {
  RawClient client(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(Get("/t/small")));
    auto r = client.Read();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->body, "hello");
    // Persistence is the default in HTTP/1.1, so an answer that keeps the connection carries no
    // Connection field.
    EXPECT_FALSE(r->Has("Connection"));
  }
}

// Pauses inside a head, inside a body and between two requests: the server
// sets no time limit, goes on waiting, and nothing is lost.
TEST_F(ServerTest, QuietClientIsWaitedFor) {
  RawClient client(port_);
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); };
  ASSERT_TRUE(client.Send("POST /t/echo HTTP/1.1\r\nHost: t\r\n"));
  pause();
  // Five of the ten declared body bytes travel with the end of the head. The handler can't echo
  // until the other five arrive after the next pause.
  ASSERT_TRUE(client.Send("Content-Length: 10\r\n\r\n01234"));
  pause();
  ASSERT_TRUE(client.Send("56789"));
  auto echoed = client.Read();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body, "0123456789");
  pause();
  ASSERT_TRUE(client.Send(Get("/t/small")));
  auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  RawClient client(port_);
  ASSERT_TRUE(client.Send(Get("/t/small", "Connection: close\r\n") + Get("/t/small")));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(client.AtEnd());  // the pipelined second request is not answered
}

// The default in HTTP/1.0 is to close, so here the server has to say keep-alive explicitly. The
// second request on the same connection leaves the field out, and the connection ends after its
// answer.
TEST_F(ServerTest, Http10KeepsAliveOnlyWhenAsked) {
  RawClient asked(port_);
  ASSERT_TRUE(asked.Send("GET /t/small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = asked.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "keep-alive");
  EXPECT_EQ(r->Header("Content-Length"), "5");
  ASSERT_TRUE(asked.Send("GET /t/small HTTP/1.0\r\n\r\n"));
  r = asked.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(asked.AtEnd());
}

TEST_F(ServerTest, HeadAnswerHasNoBody) {
  RawClient client(port_);
  ASSERT_TRUE(client.Send("HEAD /t/small HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/t/small")));
  auto head = client.Read(/*head_request=*/true);
  ASSERT_TRUE(head);
  // HEAD has no route of its own here: the not-found answer, without its body.
  EXPECT_EQ(head->status, 404);
  // The length describes the body that was left out. The reader has to be told that this answers a
  // HEAD, or it would wait for 18 bytes and swallow the start of the next answer.
  EXPECT_EQ(head->Header("Content-Length"), "18");
  auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");  // no stray body bytes came before it
}

TEST_F(ServerTest, SendFileWithLengthOrChunked) {
  RawClient client(port_);
  // Four requests share one connection, so each answer also checks the framing of the one before.
  // The last shows that SendFile put no file bytes on the wire for HEAD.
  ASSERT_TRUE(client.Send(Get("/t/file?length=1") + Get("/t/file") +
                          "HEAD /t/file?length=1 HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/t/small")));
  auto with_length = client.Read();
  ASSERT_TRUE(with_length);
  EXPECT_EQ(with_length->Header("Content-Length"), std::to_string(file_text_.size() - 3));
  EXPECT_EQ(with_length->body, file_text_.substr(3));
  auto chunked = client.Read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked->body, file_text_.substr(3));
  auto head = client.Read(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(file_text_.size() - 3));
  auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, StatusChangeAfterHeadIsIgnored) {
  RawResponse r = Exchange(Get("/t/late-status"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 3000u);
  EXPECT_EQ(late_status_.load(), 200);
}

// %69 is "i", so "/t/%69nfo" reaches the /info route, while the query keeps its "%20" undecoded.
// In the absolute form the scheme may be in capitals, and host and port don't affect the route.
TEST_F(ServerTest, PathIsDecodedAndAbsoluteFormAccepted) {
  struct Case {
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/t/%69nfo?a=%20b", "/t/info|a=%20b|127.0.0.1|"},
      {"http://example.org/t/info?x=1", "/t/info|x=1|127.0.0.1|"},
      {"HTTP://example.org:8080/t/info", "/t/info||127.0.0.1|"},
  };
  for (const auto& tc : cases) {
    RawResponse r = Exchange(Get(tc.target));
    EXPECT_EQ(r.status, 200) << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.target;
  }
  // Blanks and tabs around a field value are not part of it.
  RawResponse trimmed = Exchange(Get("/t/info", "X-Test: \t spaced \t\r\n"));
  EXPECT_EQ(trimmed.body, "/t/info||127.0.0.1|spaced");
}

TEST_F(ServerTest, RefusedRequestsAreAnsweredAndClosed) {
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // Malformed syntax gets 400, and so do two differing lengths, which leave the end of the body
  // unclear. A well-formed version other than 1.0 or 1.1 gets 505, but "HTTP/x.1" is no version at
  // all and gets 400. A transfer coding other than plain chunked gets 501, even when chunked is
  // one of several. Chunked in an HTTP/1.0 request gets 400.
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"GET /t/small HTTP/1.1\r\nBad Header\r\n\r\n", 400, "400 Bad Request"},
      {"GET /t/%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"GET /t/%4 HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"GET t/small HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"GET /t/small HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, "400 Bad Request"},
      {"GET /t/small HTTP/2.0\r\nHost: t\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"GET /t/small HTTP/1.2\r\nHost: t\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"GET /t/small HTTP/0.9\r\nHost: t\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"GET /t/small HTTP/x.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"GET /t/small HTTP/1.1\nHost: t\n\n", 400, "400 Bad Request"},
      {"GET /t/a b HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"GET  /t/small HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"POST /t/echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /t/small HTTP/1.1\r\n\r\n", 501,
       "501 Not Implemented"},
      {"POST /t/echo HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501, "501 Not Implemented"},
      {"POST /t/echo HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, "501 Not Implemented"},
      {"POST /t/echo HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 501, "501 Not Implemented"},
      {"POST /t/echo HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", 501, "501 Not Implemented"},
      {"POST /t/echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, "400 Bad Request"},
  };
  for (const auto& tc : cases) {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(tc.request)) << tc.request;
    auto r = client.Read();
    ASSERT_TRUE(r) << tc.request;
    EXPECT_EQ(r->status, tc.status) << tc.request;
    EXPECT_EQ(r->body, tc.body) << tc.request;
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8") << tc.request;
    EXPECT_EQ(r->Header("Connection"), "close") << tc.request;
    // After a refusal the server can't tell where the next request would begin, so it must not
    // read on. The row with gzip has a valid GET behind it that has to stay unanswered.
    EXPECT_TRUE(client.AtEnd()) << tc.request;
  }
  // The server goes on serving.
  EXPECT_EQ(Exchange(Get("/t/small")).body, "hello");
}

TEST_F(ServerTest, HeaderBlockLimit) {
  // The head counts from the request line to the blank line that ends it.
  auto request_with_fields = [](std::size_t head_size) {
    const std::string start = "GET /t/small HTTP/1.1\r\nHost: t\r\nX-Pad: ";
    // The 4 is the closing CRLF CRLF. The start is 39 bytes, so a head of 100 gets 57 bytes of
    // padding: 39 + 57 + 4 = 100. Sizes below 43 would wrap around, as the arithmetic is unsigned.
    return start + std::string(head_size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(request_with_fields(internal::kHeaderLimit)));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    RawClient client(port_);
    // The result of Send is left unchecked because the server may refuse and close before it has
    // taken the whole head. The answer is what counts.
    client.Send(request_with_fields(internal::kHeaderLimit + 1));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(client.AtEnd());
  }
}

// The chunks are 5, 1 and 6 bytes long and join to "hello world!". The extension after the second
// size and the trailer after the last chunk must not reach the body. The request behind them shows
// that the trailer was consumed to its end.
TEST_F(ServerTest, ChunkedRequestBodyIsRead) {
  RawClient client(port_);
  ASSERT_TRUE(client.Send(
      "POST /t/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n1;ext=1\r\n \r\n6\r\nworld!\r\n0\r\nTrailer: x\r\n\r\n" +
      Get("/t/small")));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world!");
  auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, UnreadBodyDoesNotDesynchroniseTheNextRequest) {
  // A body that looks like a request: if it were not skipped, it would be answered.
  std::string body = Get("/t/info?smuggled=1");
  body += std::string(5000, 'z');
  RawClient client(port_);
  ASSERT_TRUE(client.Send("POST /t/ignore HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body + Get("/t/info?n=2")));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_FALSE(r->Has("Connection"));
  auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/t/info|n=2|127.0.0.1|");

  // The same with a chunked body.
  RawClient chunked(port_);
  // The single chunk holds "GET ", which would spoil the method of the next request if it were
  // left in the stream.
  ASSERT_TRUE(chunked.Send("POST /t/ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "4\r\nGET \r\n0\r\n\r\n" + Get("/t/info?n=3")));
  ASSERT_TRUE(chunked.Read());
  next = chunked.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/t/info|n=3|127.0.0.1|");
}

TEST_F(ServerTest, LargeUnreadBodyClosesAfterTheAnswer) {
  RawClient client(port_);
  // One byte more than the server is willing to skip to keep a connection. The body is declared
  // but never sent, so the answer must not wait for it.
  std::size_t size = internal::kDiscardLimit + 1;
  ASSERT_TRUE(client.Send("POST /t/ignore HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) +
                          "\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_EQ(r->Header("Connection"), "close");
  // Ends the client's side, so a server still reading the body sees that nothing more will come.
  client.ShutdownWrite();
  EXPECT_TRUE(client.AtEnd());
}

TEST_F(ServerTest, ContinueIsSentWhenTheHandlerReads) {
  RawClient client(port_);
  ASSERT_TRUE(client.Send("POST /t/echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The interim answer is 21 characters and two line ends, 25 bytes. Reading exactly that many
  // leaves the final answer for Read, and the body is sent only once the handler has asked for it.
  EXPECT_EQ(client.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("data"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "data");
  EXPECT_FALSE(r->Has("Connection"));
  ASSERT_TRUE(client.Send(Get("/t/small")));
  EXPECT_TRUE(client.Read());
}

TEST_F(ServerTest, NoContinueWhenTheHandlerAnswersWithoutReading) {
  RawClient client(port_);
  ASSERT_TRUE(
      client.Send("POST /t/ignore HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);  // the final answer comes first, no 100 before it
  // Without a 100 the client may send the body or leave it out. The server can't know whether the
  // next bytes are body or a new request, so it closes.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(client.AtEnd());

  // A body that came along with the head anyway is dropped and the connection stays.
  RawClient eager(port_);
  ASSERT_TRUE(eager.Send(
      "POST /t/ignore HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\ndata" +
      Get("/t/small")));
  r = eager.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_FALSE(r->Has("Connection"));
  r = eager.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, HalfClosedClientStillGetsItsAnswer) {
  RawClient client(port_);
  ASSERT_TRUE(client.Send(Get("/t/small") + Get("/t/big")));
  // The end of the client's sending side must not be taken for a client that has left: both
  // requests are already on their way and the client still reads.
  client.ShutdownWrite();
  auto first = client.Read();
  auto second = client.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(second->body.size(), 5000u);
  EXPECT_TRUE(client.AtEnd());
}

TEST_F(ServerTest, ClientLeavingMidAnswerDoesNotStopTheServer) {
  // The future is taken before the request is sent, and get below blocks until the handler has
  // reported. Nothing has to be timed.
  auto error = stream_error_.get_future();
  {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(Get("/t/stream")));
    // Twelve bytes reach just past the status code, which proves that the answer has begun.
    // Leaving the scope then destroys the client with nearly the whole stream unread.
    EXPECT_EQ(client.ReadExactly(12), "HTTP/1.1 200");
  }
  std::string text = error.get();
  EXPECT_NE(text, "");  // the handler saw the write fail
  // A write to a closed socket can raise SIGPIPE, which by default ends the process. This second
  // exchange shows that the server is still running.
  EXPECT_EQ(Exchange(Get("/t/small")).body, "hello");
}

TEST(ListenTest, DualStackServesIpv4AsDottedDecimal) {
  auto server = internal::Server::Listen(":0");
  ASSERT_TRUE(server) << server.error();
  std::promise<void> served;
  std::vector<std::string> seen;
  std::mutex mu;
  std::thread t([&] {
    (void)(*server)->Serve([&](Context& c) {
      // The handler runs outside the test's thread, so the list is locked here. The final
      // comparison needs no lock because it comes after join.
      std::lock_guard lock(mu);
      seen.push_back(c.Req().client_ip);
      c.Data(200, "text/plain", "ok");
    });
  });
  for (bool v6 : {false, true}) {
    RawClient client((*server)->Port(), v6);
    ASSERT_TRUE(client.Send(Get("/")));
    auto r = client.Read();
    ASSERT_TRUE(r) << v6;
    EXPECT_EQ(r->body, "ok");
  }
  (*server)->Stop();
  t.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

// A fault outside any recovery step, after the handler wrote bytes that were
// still held back: they are dropped and the answer is a 500, not the status
// the handler had set.
TEST(ListenTest, FaultOutsideRecoveryAfterHeldBytesAnswers500) {
  testing_support::StderrCapture faults;
  auto server = internal::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error();
  std::thread t([&] {
    (void)(*server)->Serve([](Context& c) {
      if (c.Path() == "/ok") return c.Data(200, "text/plain", "ok");
      c.Status(301);
      (void)c.Write("partial");
      throw std::runtime_error("boom");
    });
  });
  // Results are kept here and checked only after join. A fatal assertion returns at once, and
  // destroying a thread that is still joinable ends the process.
  std::optional<RawResponse> fault, next;
  {
    RawClient client((*server)->Port());
    if (client.Send(Get("/fault"))) fault = client.Read();
  }
  {
    RawClient client((*server)->Port());
    if (client.Send(Get("/ok"))) next = client.Read();
  }
  (*server)->Stop();
  t.join();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 500);
  EXPECT_EQ(fault->Header("Content-Length"), "0");
  EXPECT_EQ(fault->body, "");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
  // The text of the exception goes to stderr and not to the client, whose body is empty.
  EXPECT_NE(faults.Text().find("boom"), std::string::npos);
}

TEST(ListenTest, BindFailureNamesTheAddress) {
  auto first = internal::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  // The system picked the port and the first listener still holds it, so the second bind must
  // fail. The error has to repeat the address as the caller wrote it.
  std::string address = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = internal::Server::Listen(address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "listen tcp " + address + ": bind: address already in use");
}

}  // namespace
}  // namespace http
