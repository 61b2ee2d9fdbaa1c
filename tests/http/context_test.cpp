/*
 * Drives the request context against a fake exchange that records what would go out to the client.
 * The tests cover reading the request, running the handler chain, and sending the answer. Body
 * bytes are held up to 2,048 so that a short answer can state its length; one byte more sends the
 * head without one, unless the handler declared it. The status is settled by the first body byte
 * or by sending the head, whichever comes first. Each context gets its exchange by address, so the
 * exchange is declared first and destroyed last.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/fake_exchange.hpp"
#include "http/http.hpp"

namespace http {
namespace {

using testing::FakeExchange;

// The target stays "/x" whatever query is given, so the query tests show that the context reads
// `raw_query` and not the target.
Request MakeRequest(std::string raw_query = "", Headers headers = {}) {
  Request r;
  r.method = "GET";
  r.target = "/x";
  r.path = "/x";
  r.raw_query = std::move(raw_query);
  r.headers = std::move(headers);
  return r;
}

// Names that differ only in case must compare false both ways, which is what makes them one key in
// an ordered map. A name that is a prefix of another sorts first.
TEST(HeaderLessTest, IgnoresCase) {
  HeaderLess less;
  EXPECT_FALSE(less("Content-Type", "content-type"));
  EXPECT_FALSE(less("content-type", "CONTENT-TYPE"));
  EXPECT_TRUE(less("Accept", "content-type"));
  EXPECT_TRUE(less("abc", "ABCD"));
  EXPECT_FALSE(less("ABCD", "abc"));
}

// Spaces and tabs are trimmed at both ends. A missing header reads as an empty text, so Header
// cannot tell it from one with an empty value.
TEST(ContextTest, HeaderIsFirstValueWithoutCaseAndTrimmed) {
  Headers h;
  h.emplace("X-Token", " \tfirst \t");
  h.emplace("x-token", "second");
  h.emplace("Host", "example.org");
  FakeExchange ex;
  Context c(MakeRequest("", h), &ex);
  EXPECT_EQ(c.Header("x-TOKEN"), "first");
  EXPECT_EQ(c.Header("host"), "example.org");
  EXPECT_EQ(c.Header("Missing"), "");
}

// Pairs are split at "&" and at a literal "=" before the escapes are decoded: "a%3Db=c" therefore
// has the key "a=b". A malformed escape drops just its own pair, in the key as well as in the
// value, and a later pair with the same key can still answer.
TEST(ContextTest, QueryTable) {
  struct Case {
    std::string query;
    std::string key;
    // An empty text means the key is there without a value; nullopt means no usable pair has it.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"user_id=3", "user_id", "3"},
      {"a=1&a=2", "a", "1"},
      {"a=x+y%21", "a", "x y!"},
      {"a%3Db=c", "a=b", "c"},
      {"a", "a", ""},
      {"a=", "a", ""},
      {"&&a=1&", "a", "1"},
      {"a=%zz&a=2", "a", "2"},   // a malformed pair is dropped
      {"a=%4&a=3", "a", "3"},    // a short escape too
      {"a=%", "a", std::nullopt},
      {"b%x=1&a=5", "a", "5"},
      {"a=1;b=2", "a", "1;b=2"},  // only "&" separates pairs
      {"a=1", "b", std::nullopt},
      {"", "a", std::nullopt},
      {"A=1", "a", std::nullopt},  // keys match exactly
  };
  for (const auto& tc : cases) {
    FakeExchange ex;
    Context c(MakeRequest(tc.query), &ex);
    EXPECT_EQ(c.Query(tc.key), tc.want) << "query: " << tc.query << " key: " << tc.key;
  }
}

// A missing parameter is an empty text, a missing value a null pointer. The any_cast needs the
// exact type that was stored, which is why 42 is written as a std::uint64_t.
TEST(ContextTest, ParamsAndValues) {
  FakeExchange ex;
  Context c(MakeRequest(), &ex);
  EXPECT_EQ(c.Param("id"), "");
  c.SetParam("id", "abc");
  EXPECT_EQ(c.Param("id"), "abc");
  EXPECT_EQ(c.Get("user_id"), nullptr);
  c.Set("user_id", std::uint64_t{42});
  const std::any* v = c.Get("user_id");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::any_cast<std::uint64_t>(*v), 42u);
}

// Next runs the remaining steps in turn, not just one. The first step's call runs "b", which
// simply returns, and then the third step, whose own Next runs "d"; after that the calls unwind
// through "c-out" to "a-out".
TEST(ContextTest, ChainStepsNestAndContinueAfterNext) {
  std::vector<std::string> trace;
  std::vector<Handler> chain = {
      [&](Context& c) { trace.push_back("a-in"); c.Next(); trace.push_back("a-out"); },
      [&](Context&) { trace.push_back("b"); },  // does not call Next; the chain still goes on
      [&](Context& c) { trace.push_back("c-in"); c.Next(); trace.push_back("c-out"); },
      [&](Context&) { trace.push_back("d"); },
  };
  FakeExchange ex;
  Context c(MakeRequest(), &ex);
  c.SetChain(&chain);
  c.Next();
  EXPECT_EQ(trace, (std::vector<std::string>{"a-in", "b", "c-in", "d", "c-out", "a-out"}));
}

// Abort keeps steps that have not started from running but does not unwind those under way, so
// "a-out" is still recorded.
TEST(ContextTest, AbortStopsLaterStepsButEarlierOnesFinish) {
  std::vector<std::string> trace;
  std::vector<Handler> chain = {
      [&](Context& c) { trace.push_back("a-in"); c.Next(); trace.push_back("a-out"); },
      [&](Context& c) { trace.push_back("b"); c.Abort(); },
      [&](Context&) { trace.push_back("never"); },
  };
  FakeExchange ex;
  Context c(MakeRequest(), &ex);
  c.SetChain(&chain);
  c.Next();
  EXPECT_TRUE(c.IsAborted());
  EXPECT_EQ(trace, (std::vector<std::string>{"a-in", "b", "a-out"}));
}

// 1000 + 1048 bytes just fill the limit, so nothing goes out before Finish, which then knows the
// whole length.
TEST(ContextTest, SmallAnswerGetsContentLength) {
  FakeExchange ex;
  Context c(MakeRequest(), &ex);
  c.Status(201);
  ASSERT_TRUE(c.Write(std::string(1000, 'a')));
  ASSERT_TRUE(c.Write(std::string(1048, 'b')));  // exactly 2,048 bytes held
  EXPECT_EQ(ex.head_writes, 0);
  EXPECT_FALSE(c.HeadersSent());
  ASSERT_TRUE(c.Finish());
  EXPECT_EQ(ex.head_writes, 1);
  EXPECT_EQ(ex.status, 201);
  EXPECT_EQ(ex.content_length, std::optional<std::uint64_t>(2048));
  EXPECT_EQ(ex.body, std::string(1000, 'a') + std::string(1048, 'b'));
  ASSERT_TRUE(c.Finish());  // a second Finish sends nothing more
  EXPECT_EQ(ex.head_writes, 1);
}

// 2000 + 49 is one byte over the limit. The total is not known when the head goes out, so no
// length is given, and the later "c" is passed on without a second head.
TEST(ContextTest, LongerAnswerIsStreamedWithoutLength) {
  FakeExchange ex;
  Context c(MakeRequest(), &ex);
  ASSERT_TRUE(c.Write(std::string(2000, 'a')));
  ASSERT_TRUE(c.Write(std::string(49, 'b')));  // 2,049: the head goes out now
  EXPECT_EQ(ex.head_writes, 1);
  EXPECT_TRUE(c.HeadersSent());
  EXPECT_EQ(ex.content_length, std::nullopt);
  ASSERT_TRUE(c.Write("c"));
  ASSERT_TRUE(c.Finish());
  EXPECT_EQ(ex.head_writes, 1);
  EXPECT_EQ(ex.body, std::string(2000, 'a') + std::string(49, 'b') + "c");
}

// The declared length is passed on without being compared with the bytes written: 5000 is reported
// after 3000 have gone out.
TEST(ContextTest, DeclaredContentLengthIsUsedAsIs) {
  FakeExchange ex;
  Context c(MakeRequest(), &ex);
  c.SetHeader("Content-Length", "5000");
  ASSERT_TRUE(c.Write(std::string(3000, 'a')));
  EXPECT_EQ(ex.content_length, std::optional<std::uint64_t>(5000));

  // A HEAD answer for a file declares the size and sends no bytes.
  FakeExchange head;
  Context h(MakeRequest(), &head);
  // Without this header, Finish on an empty body would report a length of zero.
  h.SetHeader("content-length", "123");
  ASSERT_TRUE(h.Finish());
  EXPECT_EQ(head.content_length, std::optional<std::uint64_t>(123));
  EXPECT_EQ(head.body, "");
}

TEST(ContextTest, EmptyAnswerHasZeroLengthAndCurrentStatus) {
  FakeExchange ex;
  Context c(MakeRequest(), &ex);
  c.Status(404);
  ASSERT_TRUE(c.Finish());
  EXPECT_EQ(ex.status, 404);
  EXPECT_EQ(ex.content_length, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(c.BodyWritten());
}

// The late call is dropped silently, and StatusCode keeps reporting the code that was actually
// sent.
TEST(ContextTest, StatusAfterHeadSentIsIgnored) {
  FakeExchange ex;
  Context c(MakeRequest(), &ex);
  c.Status(202);
  ASSERT_TRUE(c.WriteHeadNow());
  c.Status(500);
  EXPECT_EQ(c.StatusCode(), 202);
  EXPECT_EQ(ex.status, 202);
  ASSERT_TRUE(c.Finish());
  EXPECT_EQ(ex.head_writes, 1);
}

// The 16 bytes of JSON are far below the limit, so the head has not gone out yet, and still the
// 500 has no effect.
TEST(ContextTest, StatusIsSettledByTheFirstBodyByteEvenWhileHeld) {
  FakeExchange ex;
  Context c(MakeRequest(), &ex);
  c.JSON(200, json::MessageEnvelope("ok"));
  c.Status(500);
  EXPECT_EQ(c.StatusCode(), 200);
  ASSERT_TRUE(c.Finish());
  EXPECT_EQ(ex.status, 200);
  EXPECT_EQ(ex.body, R"({"message":"ok"})");
}

// Setting and deleting both ignore case, so a second spelling replaces the value instead of adding
// another header.
TEST(ContextTest, ResponseHeadersReplaceAndDelete) {
  FakeExchange ex;
  Context c(MakeRequest(), &ex);
  c.SetHeader("X-A", "1");
  c.SetHeader("x-a", "2");
  EXPECT_EQ(c.ResponseHeaders().count("X-A"), 1u);
  EXPECT_EQ(c.ResponseHeader("X-A"), "2");
  c.DelHeader("X-a");
  EXPECT_EQ(c.ResponseHeader("X-A"), "");
}

TEST(ContextTest, JsonAnswer) {
  FakeExchange ex;
  Context c(MakeRequest(), &ex);
  c.JSON(400, json::ErrorEnvelope("bad <x>"));
  ASSERT_TRUE(c.Finish());
  EXPECT_EQ(ex.status, 400);
  EXPECT_EQ(ex.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ex.body, R"({"error":"bad \u003cx\u003e"})");
  EXPECT_EQ(ex.content_length, std::optional<std::uint64_t>(ex.body.size()));

  // JSON fills in the content type only where the handler has not set one.
  FakeExchange typed;
  Context t(MakeRequest(), &typed);
  t.SetHeader("Content-Type", "application/problem+json");
  t.JSON(200, json::MessageEnvelope("ok"));
  ASSERT_TRUE(t.Finish());
  EXPECT_EQ(typed.Header("Content-Type"), "application/problem+json");
}

// The value has to exceed the 2,048 held bytes so that the write, and its failure, happens inside
// the JSON call. The error is recorded on the context and the chain aborted, so the second step
// never adds its own.
TEST(ContextTest, JsonWriteFailureIsAttachedAndStopsTheChain) {
  FakeExchange ex;
  ex.write_error = "write tcp: broken pipe";
  Context c(MakeRequest(), &ex);
  std::vector<Handler> chain = {
      [](Context& c) { c.JSON(200, json::Value(std::string(5000, 'x'))); },
      [](Context& c) { c.AttachError("never"); },
  };
  c.SetChain(&chain);
  c.Next();
  EXPECT_TRUE(c.IsAborted());
  EXPECT_EQ(c.Errors(), std::vector<std::string>{"write tcp: broken pipe"});
}

// With at most 3 bytes a read, the ten bytes take several reads to collect. The limit is
// inclusive: 10 bytes pass a limit of 10 and fail one of 9. A read error is returned as it is,
// without the bytes read before it.
TEST(ContextTest, ReadAllBodyHonoursLimitAcrossShortReads) {
  FakeExchange ex;
  ex.request_body = "0123456789";
  ex.max_read = 3;
  Context c(MakeRequest(), &ex);
  auto all = c.ReadAllBody(10);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "0123456789");

  FakeExchange big;
  big.request_body = "0123456789";
  Context b(MakeRequest(), &big);
  EXPECT_FALSE(b.ReadAllBody(9));

  FakeExchange broken;
  broken.request_body = "01";
  broken.read_error = "unexpected EOF";
  Context e(MakeRequest(), &broken);
  auto r = e.ReadAllBody(100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unexpected EOF");
}

TEST(ContextTest, SendFileSendsHeldBytesAndHeadFirst) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("hello world", f);
  // SendFile gets the bare descriptor, which does not see text still waiting in stdio's buffer.
  std::fflush(f);
  FakeExchange ex;
  Context c(MakeRequest(), &ex);
  c.SetHeader("Content-Length", "5");
  // Offset 6 skips "hello " and 5 bytes remain. The head goes out within this call, as no Finish
  // follows.
  ASSERT_TRUE(c.SendFile(fileno(f), 6, 5));
  std::fclose(f);
  EXPECT_EQ(ex.head_writes, 1);
  EXPECT_EQ(ex.content_length, std::optional<std::uint64_t>(5));
  ASSERT_EQ(ex.sendfile_calls.size(), 1u);
  EXPECT_EQ(ex.sendfile_calls[0].offset, 6);
  EXPECT_EQ(ex.body, "world");
  EXPECT_TRUE(c.BodyWritten());
}

}  // namespace
}  // namespace http

namespace http {
namespace {

// Creating the context reads nothing; the first form lookup reads the body, and later ones, even
// for a missing field or file, use the parsed result. Of two "title" fields the first wins, and
// "+" decodes to a space.
TEST(ContextFormTest, BodyIsParsedOnceAtFirstAccess) {
  testing::FakeExchange ex;
  ex.request_body = "title=Nocturne+Op.9&composer=Chopin&title=second";
  Headers h;
  h.emplace("Content-Type", "application/x-www-form-urlencoded");
  Request r;
  r.method = "POST";
  r.headers = h;
  Context c(std::move(r), &ex);
  EXPECT_EQ(ex.body_reads, 0u);
  EXPECT_EQ(c.FormValue("title"), std::optional<std::string>("Nocturne Op.9"));
  // Taken after the first lookup, so the comparison at the end would catch any further read.
  std::size_t reads = ex.body_reads;
  EXPECT_EQ(c.FormValue("composer"), std::optional<std::string>("Chopin"));
  EXPECT_EQ(c.FormValue("missing"), std::nullopt);
  EXPECT_EQ(c.FormFileNamed("file"), nullptr);
  EXPECT_EQ(ex.body_reads, reads);
}

}  // namespace
}  // namespace http
