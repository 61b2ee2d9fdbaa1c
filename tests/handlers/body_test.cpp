// Binding a JSON request body: the answers a client gets for bodies that
// cannot be bound, including bodies larger than the binding holds.
#include "handlers/body.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/fake_exchange.hpp"

namespace handlers::internal {
namespace {

// 16 MiB plus 1024 bytes, or 16778240. The surplus makes sure that padding of this length alone
// passes the limit, whatever precedes it.
constexpr std::size_t kPastLimit = (16u << 20) + 1024;

struct Answer {
  bool bound = false;
  int status = 0;
  std::string body;
  std::string username;
};

// Runs one body through BindJson on a fake connection. The fields hold pointers into answer and to
// locals, so those must outlive the call. Status and body are copied after Finish, when the
// response is complete.
Answer Bind(std::string request_body) {
  http::testing::FakeExchange exchange;
  exchange.request_body = std::move(request_body);
  http::Request request;
  request.method = "POST";
  request.path = "/auth/register";
  http::Context c(std::move(request), &exchange);
  Answer answer;
  // The e-mail and password need somewhere to be written but are not reported back.
  std::string email, password;
  const json::TextField fields[] = {{"Username", "username", &answer.username},
                                    {"Email", "email", &email},
                                    {"Password", "password", &password}};
  answer.bound = BindJson(c, "RegisterRequest", fields);
  EXPECT_TRUE(c.Finish().has_value());
  answer.status = exchange.status;
  answer.body = exchange.body;
  return answer;
}

struct LargeCase {
  const char* label;
  std::string body;
  int status;  // 0: bound
  std::string answer;
};

// Size alone does not decide the answer. A syntax or type error found in the part that was read
// gives 400, and a complete object binds even when blanks run past the limit. 413 is left for
// input that is still undecided there, such as an open string or nothing but blanks.
TEST(BindJsonTest, BodiesPastTheLimitAreJudgedByWhatWasRead) {
  const std::string padding(kPastLimit, ' ');
  const LargeCase cases[] = {
      {"syntax error at the start", "abc" + padding, 400,
       R"({"error":"invalid character 'a' looking for beginning of value"})"},
      {"syntax error inside the object", R"({"username":"a" "b")" + padding, 400,
       R"({"error":"invalid character '\"' after object key:value pair"})"},
      {"top-level array", "[1]" + padding, 400,
       R"({"error":"json: cannot unmarshal array into value of type RegisterRequest"})"},
      {"complete object, long tail", R"({"username":"anna"})" + padding, 0, ""},
      {"value still open at the limit", R"({"username":")" + std::string(kPastLimit, 'a'), 413,
       R"({"error":"Request body too large"})"},
      {"nothing but blanks up to the limit", padding, 413, R"({"error":"Request body too large"})"},
  };
  for (const LargeCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    const Answer answer = Bind(tc.body);
    if (tc.status == 0) {
      EXPECT_TRUE(answer.bound);
      EXPECT_EQ(answer.username, "anna");
      EXPECT_EQ(answer.body, "") << "nothing is answered for a bound body";
    } else {
      EXPECT_FALSE(answer.bound);
      EXPECT_EQ(answer.status, tc.status);
      EXPECT_EQ(answer.body, tc.answer);
    }
  }
}

// Input that ends before any value starts gives EOF, while input that ends inside a value gives
// unexpected EOF. Short blanks therefore answer 400, unlike blanks that reach the limit.
TEST(BindJsonTest, SmallBodiesGetTheReadersMessage) {
  const struct {
    const char* body;
    const char* answer;
  } cases[] = {
      {"", R"({"error":"EOF"})"},
      {" \n\t", R"({"error":"EOF"})"},
      {R"({"username":)", R"({"error":"unexpected EOF"})"},
      {"abc", R"({"error":"invalid character 'a' looking for beginning of value"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    const Answer answer = Bind(tc.body);
    EXPECT_FALSE(answer.bound);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, tc.answer);
  }
}

}  // namespace
}  // namespace handlers::internal
