// The whole API over real HTTP: accounts, tokens, upload, listing, download.
#include <gtest/gtest.h>

#include <regex>

#include "blackbox/server.hpp"

namespace blackbox {
namespace {

// The tests send real HTTP requests to one server process, started before the first test of the
// suite and shared by all of them, so accounts and sheets left by one test are still there for the
// next. A test that needs a token gets a complete Authorization header line from RegisterAndLogin
// and hands it to Upload or straight to the client. Member then picks single values out of the
// JSON answer, which lead to the next request or to the stored file. Fnv recomputes the content
// hash on the test's side, so the server's figure is checked against an independent one.
std::uint64_t Fnv(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  // Going through unsigned char keeps a byte such as 0xE9 at 233. As a negative char it would
  // sign-extend and flip the upper 56 bits of the hash.
  for (unsigned char b : bytes) {
    // The XOR comes before the multiplication, which is what makes this FNV-1a; the product wraps
    // modulo 2^64 by design.
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

// Pulls `"name":"value"` or `"name":number` out of a flat JSON text.
std::string Member(const std::string& json, const std::string& name) {
  // The first textual match wins at whatever depth it sits. The colon in the pattern keeps a value
  // that equals the name from matching.
  auto at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return {};
  // Skips two quotes, the name and the colon: for "token" that is 5 + 3 = 8 characters, leaving
  // `at` on the first character of the value.
  at += name.size() + 3;
  if (json[at] == '"') {
    // The value ends at the next quote and is returned undecoded, so this suits values without
    // escaped quotes, such as tokens, uuids and paths.
    auto end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  // A number runs to the next comma or closing brace, so `{"user_id":7}` yields "7".
  auto end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

class Api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server(Env{{"MIRABEND_MODE", "release"}, {"MIRABEND_JWT_SECRET", "bb-secret"}});
    ASSERT_TRUE(server_->StartAndWait()) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Uses EXPECT because ASSERT would need a void function. The name must be new to the whole
  // suite, since the email is built from it and a repeated one is answered with 409.
  std::string RegisterAndLogin(const std::string& name) {
    auto reg = client_.Post("/auth/register",
                            R"({"username":")" + name + R"(","email":")" + name +
                                R"(@example.com","password":"secret1"})");
    EXPECT_EQ(reg.status, 201) << reg.body;
    auto login = client_.Post("/auth/login", R"({"username":")" + name + R"(","password":"secret1"})");
    EXPECT_EQ(login.status, 200) << login.body;
    // The result is a full header line. TokenCheckAnswers cuts it by position: 13 characters of
    // "Authorization", and 22 up to the start of the bare token.
    return "Authorization: Bearer " + Member(login.body, "token");
  }

  Response Upload(const std::string& auth, const std::string& title, const std::string& filename,
                  const std::string& content) {
    // The third member of a part is its filename. With std::nullopt the part is a plain form
    // field, so only "file" goes out as a file.
    return client_.PostForm("/api/sheets/upload",
                            {{"title", title, std::nullopt}, {"composer", "Bach", std::nullopt},
                             {"file", content, filename}},
                            {auth});
  }

  // Static because the suite-wide setup has no fixture object, whereas gtest builds a new fixture,
  // and so a new client_, for each test.
  static Server* server_;
  Client client_;
};
Server* Api::server_ = nullptr;

TEST_F(Api, RegisterAnswers) {
  EXPECT_EQ(client_.Post("/auth/register", "").body, R"({"error":"EOF"})");
  auto empty = client_.Post("/auth/register", "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body,
            "{\"error\":\"Key: 'RegisterRequest.Username' Error:Field validation for 'Username' failed on the "
            "'required' tag\\nKey: 'RegisterRequest.Email' Error:Field validation for 'Email' failed on the "
            "'required' tag\\nKey: 'RegisterRequest.Password' Error:Field validation for 'Password' failed "
            "on the 'required' tag\"}");
  EXPECT_EQ(empty.Header("content-type"), "application/json; charset=utf-8");

  auto ok = client_.Post("/auth/register", R"({"username":"anna","email":"anna@example.com","password":"secret1"})");
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, R"({"message":"User created successfully"})");
  // Only the email repeats here, which is enough for a conflict even under a new username.
  auto dup = client_.Post("/auth/register", R"({"username":"other","email":"anna@example.com","password":"secret1"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, R"({"error":"User already exists"})");
  // Two rules at once: JSON keys match regardless of case, while values do not, so "Anna" is a
  // different account from "anna".
  auto cased = client_.Post("/auth/register", R"({"USERNAME":"Anna","email":"Anna@example.com","password":"secret1"})");
  EXPECT_EQ(cased.status, 201) << cased.body;

  // One byte past the longest password that registers; the 72-byte one is accepted in
  // LoginAnswersAndSeventyTwoByteRule.
  std::string p73(73, 'p');
  auto long_pw = client_.Post("/auth/register", R"({"username":"long","email":"long@example.com","password":")" + p73 + "\"}");
  EXPECT_EQ(long_pw.status, 500);
  EXPECT_EQ(long_pw.body, R"({"error":"Failed to hash password"})");
}

TEST_F(Api, LoginAnswersAndSeventyTwoByteRule) {
  std::string p72(72, 'q');
  ASSERT_EQ(client_.Post("/auth/register", R"({"username":"p72","email":"p72@example.com","password":")" + p72 + "\"}").status,
            201);
  // Only the first 72 bytes count at login, so this 77-byte password still matches. The 71-byte
  // one below does not.
  EXPECT_EQ(client_.Post("/auth/login", R"({"username":"p72","password":")" + p72 + "extra\"}").status, 200);
  auto shorter = client_.Post("/auth/login", R"({"username":"p72","password":")" + p72.substr(1) + "\"}");
  EXPECT_EQ(shorter.status, 401);
  EXPECT_EQ(shorter.body, R"({"error":"Invalid credentials"})");
  // The right password with the email in place of the username fails, so only the username
  // identifies an account at login.
  EXPECT_EQ(client_.Post("/auth/login", R"({"username":"p72@example.com","password":")" + p72 + "\"}").body,
            R"({"error":"Invalid credentials"})");
  EXPECT_EQ(client_.Post("/auth/login", R"({"username":"nobody","password":"x"})").status, 401);
  auto good = client_.Post("/auth/login", R"({"username":"p72","password":")" + p72 + "\"}");
  // Three base64url parts joined by dots. The last is exactly 43 characters, the unpadded length
  // of 32 bytes (256 bits / 6, rounded up).
  EXPECT_TRUE(std::regex_match(good.body, std::regex(R"(\{"token":"[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{43}"\})")))
      << good.body;
}

TEST_F(Api, TokenCheckAnswers) {
  EXPECT_EQ(client_.Get("/api/sheets/list").body, R"({"error":"Authorization header required"})");
  // The scheme word is case-sensitive: "bearer" is a format error, whereas a token that has the
  // right form but fails the check gets "Invalid token" below.
  EXPECT_EQ(client_.Get("/api/sheets/list", {"Authorization: bearer x"}).body, R"({"error":"Invalid token format"})");
  EXPECT_EQ(client_.Get("/api/sheets/list", {"Authorization: Bearer    "}).body, R"({"error":"Invalid token format"})");
  auto bad = client_.Get("/api/sheets/list", {"Authorization: Bearer a.b.c"});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, R"({"error":"Invalid token"})");
  std::string auth = RegisterAndLogin("tok");
  EXPECT_EQ(client_.Get("/api/sheets/list", {auth}).status, 200);
  // Header names are case-insensitive: substr(13) starts at the colon, so only the name changes.
  EXPECT_EQ(client_.Get("/api/sheets/list", {"authorization" + auth.substr(13)}).status, 200);
  // A second space before an otherwise valid token is enough to have it refused.
  EXPECT_EQ(client_.Get("/api/sheets/list", {"Authorization: Bearer  " + auth.substr(22)}).status, 401);
}

TEST_F(Api, UploadListDownloadRoundTrip) {
  std::string auth = RegisterAndLogin("uploader");
  std::string content = "%PDF-1.4 score bytes";
  auto up = Upload(auth, "Prelude <1>", "dir/sub/prelude.pdf", content);
  ASSERT_EQ(up.status, 201) << up.body;
  // rfind with position 0 can match only at the start, so this is a prefix test and fixes the
  // order of the first members.
  EXPECT_EQ(up.body.rfind(R"({"message":"Sheet uploaded successfully","sheet":{"uuid":")", 0), 0u) << up.body;
  // In a raw string the backslashes are literal: the answer must carry the escape sequences, not
  // the angle brackets themselves.
  EXPECT_NE(up.body.find(R"("title":"Prelude \u003c1\u003e")"), std::string::npos) << up.body;
  // The upload answer carries an empty user record; the listing further down is where the owner's
  // name is filled in.
  EXPECT_NE(up.body.find(R"("user":{"id":0,"username":"","email":"","created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"),
            std::string::npos)
      << up.body;
  EXPECT_EQ(Member(up.body, "file_hash"), std::to_string(Fnv(content)));
  EXPECT_EQ(Member(up.body, "file_size"), std::to_string(content.size()));
  std::string path = Member(up.body, "file_path");
  // The stored name is made of numbers, with an optional third group, so nothing of the client's
  // "dir/sub/prelude" reaches the path.
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(uploads/\d+_\d+(_\d+)?\.pdf)"))) << path;
  // The path in the answer is relative to the server's directory.
  EXPECT_EQ(ReadFile(server_->dir() / path), content);
  std::string uuid = Member(up.body, "uuid");

  auto list = client_.Get("/api/sheets/list", {auth});
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(uuid), std::string::npos);
  EXPECT_NE(list.body.find(R"("username":"uploader")"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("password"), std::string::npos);

  auto down = client_.Get("/api/sheets/get/" + uuid, {auth});
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, content);
  EXPECT_EQ(down.Header("content-type"), "application/pdf");
  std::string base = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(down.Header("content-disposition"), "attachment; filename=\"" + base + "\"");
  EXPECT_EQ(down.Header("accept-ranges"), "bytes");
  EXPECT_FALSE(down.Header("last-modified").empty());

  std::string upper = uuid;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The uuid in the URL is accepted in upper case too and leads to the same sheet.
  EXPECT_EQ(client_.Get("/api/sheets/get/" + upper, {auth}).body, content);

  // A suffix range asks for the last 5 bytes, here "bytes", and is answered with 206 instead of
  // 200.
  auto range = client_.Get("/api/sheets/get/" + uuid, {auth, "Range: bytes=-5"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, content.substr(content.size() - 5));
  // Sending the server's own Last-Modified value back means the file is unchanged, hence 304.
  auto not_modified = client_.Get("/api/sheets/get/" + uuid, {auth, "If-Modified-Since: " + down.Header("last-modified")});
  EXPECT_EQ(not_modified.status, 304);
}

TEST_F(Api, UploadRefusals) {
  std::string auth = RegisterAndLogin("refused");
  // An empty body means that only the status is compared. The rows show that the extension test is
  // case-sensitive and looks at the end of the name: ".pdf" alone passes, a trailing slash does no
  // harm, and "score.pdf.zip" fails.
  struct Case {
    std::string filename;
    long status;
    std::string body;
  } cases[] = {
      {"score.pdf", 201, ""},
      {".pdf", 201, ""},
      {"score.pdf/", 201, ""},
      {"Score.PDF", 400, R"({"error":"Only PDF files are allowed"})"},
      {"score.Pdf", 400, R"({"error":"Only PDF files are allowed"})"},
      {"score.pdf.zip", 400, R"({"error":"Only PDF files are allowed"})"},
      {"score", 400, R"({"error":"Only PDF files are allowed"})"},
  };
  for (const Case& c : cases) {
    auto r = Upload(auth, "t", c.filename, "x");
    EXPECT_EQ(r.status, c.status) << c.filename << " " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.filename;
    }
  }
  auto no_title = client_.PostForm("/api/sheets/upload", {{"file", "x", std::string("a.pdf")}}, {auth});
  EXPECT_EQ(no_title.body, R"({"error":"Title is required"})");
  // The title has to come in the form; one in the query string does not count.
  auto query_title = client_.PostForm("/api/sheets/upload?title=t", {{"file", "x", std::string("a.pdf")}}, {auth});
  EXPECT_EQ(query_title.body, R"({"error":"Title is required"})");
  // A part called "file" without a filename is a plain field, so the upload counts as having no
  // file.
  auto no_file = client_.PostForm("/api/sheets/upload", {{"title", "t", std::nullopt}, {"file", "x", std::nullopt}}, {auth});
  EXPECT_EQ(no_file.body, R"({"error":"File upload failed"})");
  auto urlencoded = client_.Post("/api/sheets/upload", "title=t", {auth, "Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(urlencoded.body, R"({"error":"File upload failed"})");
}

TEST_F(Api, TwoUploadsInOneSecondKeepTheirOwnBytes) {
  std::string auth = RegisterAndLogin("twice");
  auto a = Upload(auth, "a", "a.pdf", "first content");
  auto b = Upload(auth, "b", "b.pdf", "second content");
  ASSERT_EQ(a.status, 201);
  ASSERT_EQ(b.status, 201);
  // Stored names do not come from the client's filename, so uploads close together must still get
  // separate paths. The downloads below show that neither overwrote the other.
  EXPECT_NE(Member(a.body, "file_path"), Member(b.body, "file_path"));
  EXPECT_EQ(client_.Get("/api/sheets/get/" + Member(a.body, "uuid"), {auth}).body, "first content");
  EXPECT_EQ(client_.Get("/api/sheets/get/" + Member(b.body, "uuid"), {auth}).body, "second content");
}

TEST_F(Api, DownloadRefusals) {
  std::string auth = RegisterAndLogin("downloader");
  EXPECT_EQ(client_.Get("/api/sheets/get/5", {auth}).body, R"({"error":"Invalid sheet ID"})");
  // Braces around a uuid are refused as malformed, while the same digits without them parse and
  // get as far as "Sheet not found".
  EXPECT_EQ(client_.Get("/api/sheets/get/{6ba7b810-9dad-41d1-80b4-00c04fd430c8}", {auth}).status, 400);
  EXPECT_EQ(client_.Get("/api/sheets/get/6ba7b810-9dad-41d1-80b4-00c04fd430c8", {auth}).body,
            R"({"error":"Sheet not found"})");
  auto up = Upload(auth, "gone", "gone.pdf", "bytes");
  ASSERT_EQ(up.status, 201);
  // Deletes the file but leaves its row, to tell a missing file from an unknown sheet.
  std::filesystem::remove(server_->dir() / Member(up.body, "file_path"));
  auto gone = client_.Get("/api/sheets/get/" + Member(up.body, "uuid"), {auth});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"File not found"})");
  EXPECT_EQ(gone.Header("content-disposition"), "");
}

// The user ID a login token carries, read from its payload.
std::string TokenUserId(const std::string& auth) {
  std::string token = auth.substr(auth.find("Bearer ") + 7);
  // The payload is the middle of the token's three dot-separated parts.
  std::string part = token.substr(token.find('.') + 1);
  part = part.substr(0, part.find('.'));
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0, acc = 0;
  for (char ch : part) {
    // A character's index in the alphabet is its 6-bit value. With "ey" the values 30 and 50 make
    // 1970; shifted right by the 4 spare bits that gives 123, the character '{'. Older bits fall
    // off the top of the unsigned accumulator without affecting the result.
    acc = (acc << 6) | static_cast<unsigned>(alphabet.find(ch));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return Member(out, "user_id");
}

TEST_F(Api, ListingFilterByOwner) {
  std::string a = RegisterAndLogin("owner_a");
  std::string b = RegisterAndLogin("owner_b");
  std::string id_a = TokenUserId(a);
  ASSERT_FALSE(id_a.empty());
  ASSERT_EQ(Upload(a, "mine", "m.pdf", "a").status, 201);
  ASSERT_EQ(Upload(b, "theirs", "t.pdf", "b").status, 201);

  auto count = [&](const std::string& query) {
    auto r = client_.Get("/api/sheets/list" + query, {a});
    EXPECT_EQ(r.status, 200) << query;
    std::size_t n = 0;
    for (auto at = r.body.find("\"uuid\""); at != std::string::npos; at = r.body.find("\"uuid\"", at + 1)) ++n;
    return n;
  };
  std::size_t all = count("");
  // Only a lower bound, because other tests of the suite may have left sheets on the shared
  // server.
  EXPECT_GE(all, 2u);
  // Up to 2,048 bytes carry their length; a longer listing goes out chunked.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Upload(a, "filler", "f.pdf", "f").status, 201);
  // Counted again, since the six fillers raised the total that unfiltered queries must return.
  all = count("");
  auto big = client_.Get("/api/sheets/list", {a});
  ASSERT_GT(big.body.size(), 2048u);
  EXPECT_EQ(big.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(big.Header("content-length"), "");
  // 4294967295 is the largest 32-bit value, so it is still a valid filter and matches nobody; one
  // more, in the cases below, is out of range and ignored.
  auto small = client_.Get("/api/sheets/list?user_id=4294967295", {a});
  EXPECT_EQ(small.Header("content-length"), "13");  // {"sheets":[]}
  struct Case {
    std::string query;
    bool filtered;
  } cases[] = {
      {"?user_id=" + id_a, true},   {"?user_id=00" + id_a, true},         {"?user_id=", false},
      {"?user_id=-1", false},       {"?user_id=+" + id_a, false},         {"?user_id=abc", false},
      {"?user_id=4294967296", false}, {"?user_id=" + id_a + "&user_id=999", true}, {"?user_id=0x1", false},
  };
  // Owner A has 1 + 6 = 7 sheets. A value that is not a plain decimal in range is ignored and
  // gives the full list, which also holds owner B's sheet and so cannot be 7. Leading zeros are
  // fine, and of two user_id values the first counts.
  for (const Case& c : cases) EXPECT_EQ(count(c.query), c.filtered ? 7u : all) << c.query;
  EXPECT_EQ(client_.Get("/api/sheets/list?user_id=4294967295", {a}).body, R"({"sheets":[]})");
}

TEST_F(Api, RoutingAnswers) {
  // Sent without a token, yet the answer is a redirect and not 401; the query string survives it.
  auto redirect = client_.Get("/api/sheets/list/?user_id=3");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("location"), "/api/sheets/list?user_id=3");
  // A known path with the wrong method is answered with 404, as is HEAD on a GET route below.
  auto missing = client_.Get("/auth/login");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(missing.Header("content-type"), "text/plain");
  EXPECT_EQ(client_.Request("HEAD", "/api/sheets/list").status, 404);
  // %6C decodes to "l", so the request reaches the list route, where the lack of a token gives
  // 401.
  EXPECT_EQ(client_.Get("/api/sheets/%6Cist").status, 401);
}

}  // namespace
}  // namespace blackbox
