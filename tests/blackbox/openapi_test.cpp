// docs/openapi.yaml against the running server: its paths and methods are
// exactly the routes the server registers, and every example answer body in
// it is what the server answers for that route and status.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <tuple>

#include "blackbox/process.hpp"
#include "blackbox/server.hpp"

namespace blackbox {
namespace {

// Ordering and equality come from the members in declaration order, which lets examples live in a
// std::set. The body counts as exact text, so a different key order or an extra blank inside a
// string makes two examples differ.
struct Example {
  std::string method;
  std::string path;  // as in the document, with {id}
  int status = 0;
  std::string body;
  auto operator<=>(const Example&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Example& e) {
  return os << e.method << " " << e.path << " " << e.status << " " << e.body;
}

// Removes the blanks between JSON tokens: the server's compact form.
std::string CompactJson(std::string_view text) {
  // Blanks inside strings survive and escapes are copied undecoded: {"error": "No such"} becomes
  // {"error":"No such"}.
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (in_string) {
      out += ch;
      // The character after a backslash is taken along at once, so an escaped quote does not end
      // the string.
      if (ch == '\\' && i + 1 < text.size()) out += text[++i];
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
      out += ch;
    } else if (ch != ' ' && ch != '\t') {
      out += ch;
    }
  }
  return out;
}

// A double-quoted scalar with the escapes the document uses.
std::string DecodeQuoted(std::string_view text) {
  std::string out;
  // Starts after the opening quote and stops before the last character, so the text must end
  // exactly at its closing quote.
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\') {
      char next = text[++i];
      // Only \n turns into another character; any other escaped character stands for itself, which
      // covers \" and \\.
      out += next == 'n' ? '\n' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Document {
  std::set<std::pair<std::string, std::string>> routes;  // method, path
  std::set<Example> examples;
};

// Reads only what the document's layout puts where: paths at two blanks under
// "paths:", methods at four, "responses:" at six, statuses at eight, and
// inline example values ("value: {...}" or "value: \"...\"") below them.
Document ParseDocument(const std::string& yaml) {
  Document doc;
  std::stringstream in(yaml);
  bool in_paths = false;
  bool in_responses = false;
  std::string path;
  std::string method;
  int status = 0;
  for (std::string line; std::getline(in, line);) {
    std::size_t indent = line.find_first_not_of(' ');
    // Blank lines and comments are dropped before the indent is looked at; otherwise a comment at
    // column 0 would end the "paths:" section.
    if (indent == std::string::npos || line[indent] == '#') continue;
    std::string text = line.substr(indent);
    std::string key = text.substr(0, text.find(':'));
    if (indent == 0) {
      // Any other key at column 0 ends the section, so the indented keys under "components:" are
      // not taken for paths.
      in_paths = text == "paths:";
      continue;
    }
    if (!in_paths) continue;
    if (indent == 2) {
      path = key;
      in_responses = false;
    } else if (indent == 4) {
      method = key;
      for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // Every key at four blanks counts as a method, so the document can't put anything else
      // there, such as parameters shared by a path, without adding a false route.
      doc.routes.emplace(method, path);
      in_responses = false;
    } else if (indent == 6) {
      // A sibling such as "requestBody" switches this off again, which keeps request examples out
      // of the answers.
      in_responses = key == "responses";
    } else if (indent == 8 && in_responses) {
      // The status may be quoted: "404" with its quotes becomes 404. A key that is no number, such
      // as "default", would make std::stoi throw.
      status = std::stoi(std::regex_replace(key, std::regex("\""), ""));
    } else if (in_responses && text.rfind("value: ", 0) == 0) {
      // Reached at any indent other than 0, 2, 4, 6 and 8. A bare "value:" that opens a nested
      // block has no blank after the colon and is passed over.
      std::string value = text.substr(7);
      if (value.front() == '{') doc.examples.insert({method, path, status, CompactJson(value)});
      else if (value.front() == '"') doc.examples.insert({method, path, status, DecodeQuoted(value)});
    }
  }
  return doc;
}

TEST(OpenApi, LayoutReaderFindsRoutesAndExamples) {
  // Besides one JSON and one plain-text example, the sample holds three things that must leave no
  // trace: a request body's value, a "value:" with nothing behind it, and a path-like key outside
  // "paths:".
  Document doc = ParseDocument(
      "openapi: 3.1.0\n"
      "paths:\n"
      "  /a/{id}:\n"
      "    get:\n"
      "      requestBody:\n"
      "                value: {\"x\": 1}\n"
      "      responses:\n"
      "        \"404\":\n"
      "                  value: {\"error\": \"No \\\"such\\\" thing\\nat all\"}\n"
      "                  value: \"plain\\n\"\n"
      "                  value:\n"
      "components:\n"
      "  /not/a/path:\n"
      "    post:\n");
  EXPECT_EQ(doc.routes, (std::set<std::pair<std::string, std::string>>{{"GET", "/a/{id}"}}));
  EXPECT_EQ(doc.examples, (std::set<Example>{{"GET", "/a/{id}", 404, "{\"error\":\"No \\\"such\\\" thing\\nat all\"}"},
                                             {"GET", "/a/{id}", 404, "plain\n"}}));
}

// GoogleTest builds a new fixture object for each test, so each gets its own server and starts
// with no recorded answers.
class OpenApiAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = ParseDocument(ReadFile(SourcePath("docs/openapi.yaml")));
    // Debug mode: the server lists its routes on standard output.
    server_ = std::make_unique<Server>(std::map<std::string, std::string>{{"MIRABEND_MODE", "debug"}});
    // A fatal failure here keeps the test body from running against a server that never came up.
    ASSERT_TRUE(server_->StartAndWait()) << server_->Stderr();
  }

  // The answer must be one of the document's examples for this route and status.
  void Check(const std::string& method, const std::string& path, const Response& r) {
    // The path is the document's form with {id}, not the address requested, because examples are
    // stored under that form.
    Example got{method, path, static_cast<int>(r.status), r.body};
    EXPECT_TRUE(doc_.examples.contains(got)) << "not among the document's examples: " << got;
    answered_.insert(got);
  }

  Document doc_;
  std::unique_ptr<Server> server_;
  Client client_;
  // Filled by Check and compared with the document's examples at the end, to find those no request
  // brought about.
  std::set<Example> answered_;
};

TEST_F(OpenApiAgainstServer, PathsAndMethodsAreTheRegisteredRoutes) {
  std::set<std::pair<std::string, std::string>> registered;
  static const std::regex kRouteLine(R"(^\[mirabend-debug\] (\S+) +(\S+) +--> )");
  std::stringstream out(server_->Stdout());
  for (std::string line; std::getline(out, line);) {
    std::smatch m;
    // Other debug output is skipped. In a route line the method and path are captured, and
    // /api/sheets/get/:id is turned into /api/sheets/get/{id}.
    if (!std::regex_search(line, m, kRouteLine)) continue;
    // The router writes ":id" where the document writes "{id}".
    registered.emplace(m[1], std::regex_replace(m[2].str(), std::regex(":([a-z_]+)"), "{$1}"));
  }
  // Without a fixed count, the comparison below would also pass if both readers found nothing.
  EXPECT_EQ(registered.size(), 5u) << server_->Stdout();
  EXPECT_EQ(doc_.routes, registered);
}

TEST_F(OpenApiAgainstServer, ExampleBodiesAreTheServersAnswers) {
  const std::string reg = "/auth/register";
  const std::string login = "/auth/login";
  const std::string upload = "/api/sheets/upload";
  const std::string list = "/api/sheets/list";
  const std::string get = "/api/sheets/get/{id}";

  // Registration.
  for (std::string body : {"", "{\"username\":", "abc", "{\"username\":5}", "{}",
                           R"({"username":"ben","email":"ben@example","password":"12345"})",
                           R"({"username":"olga","email":"olga@example.com","password":"secret1"})",
                           R"({"username":"olga","email":"olga@example.com","password":"secret1"})"}) {
    // The order of the bodies matters: the first "olga" body creates the account that the logins
    // below use, and the second repeats it with the name and email already present.
    SCOPED_TRACE(body);
    Check("POST", reg, client_.Post(reg, body));
  }
  Check("POST", reg,
        client_.Post(reg, R"({"username":"pat","email":"pat@example.com","password":")" + std::string(73, 'x') +
                              "\"}"));
  // One byte over 16 MiB, all of it read: the first value never ends.
  std::string huge = "{\"username\":\"" + std::string((16u << 20) - 12, 'a');
  // The opening {"username":" is 13 bytes, so 13 + 16777216 - 12 = 16777217.
  ASSERT_EQ(huge.size(), (16u << 20) + 1);
  Check("POST", reg, client_.Post(reg, huge));

  // Login.
  for (std::string body : {"", "{}", R"({"username":"olga","password":"wrong-password"})"}) {
    SCOPED_TRACE(body);
    Check("POST", login, client_.Post(login, body));
  }
  Check("POST", login, client_.Post(login, huge));
  auto token = client_.Post(login, R"({"username":"olga","password":"secret1"})");
  // Check compares whole bodies, so an answer carrying a fresh token can't go through it; only its
  // status is tested. The same holds for the stored sheets below with their uuids.
  ASSERT_EQ(token.status, 200) << token.body;
  const std::string auth = "Authorization: Bearer " + JsonMember(token.body, "token");

  // The token check, in front of each /api route.
  for (std::string header : {"X-None: 1", "Authorization: Basic b2xnYQ==", "Authorization: Bearer abc.def.ghi"}) {
    SCOPED_TRACE(header);
    Check("POST", upload, client_.PostForm(upload, {{"title", "t", std::nullopt}}, {header}));
    Check("GET", list, client_.Get(list, {header}));
    Check("GET", get, client_.Get("/api/sheets/get/00000000-0000-4000-8000-000000000000", {header}));
  }

  // Upload.
  Check("POST", upload, client_.PostForm(upload, {{"composer", "c", std::nullopt}}, {auth}));
  // This form has a title but no file; the next has both, but the file is named notes.txt.
  Check("POST", upload, client_.PostForm(upload, {{"title", "t", std::nullopt}}, {auth}));
  Check("POST", upload, client_.PostForm(upload, {{"title", "t", std::nullopt}, {"file", "%PDF", "notes.txt"}}, {auth}));
  // Two sheets are needed: the first keeps its file for the range requests, the second loses its
  // file further down.
  std::vector<std::string> uuids;
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    auto stored = client_.PostForm(upload, {{"title", "t", std::nullopt}, {"file", "%PDF-1.4 score", "s.pdf"}}, {auth});
    ASSERT_EQ(stored.status, 201) << stored.body;
    uuids.push_back(JsonMember(stored.body, "uuid"));
    paths.push_back(JsonMember(stored.body, "file_path"));
  }

  // Listing.
  Check("GET", list, client_.Get(list + "?user_id=99", {auth}));

  // Download.
  Check("GET", get, client_.Get("/api/sheets/get/5", {auth}));
  // A well-formed id that no upload returned, unlike the "5" before it, which is no UUID.
  Check("GET", get, client_.Get("/api/sheets/get/00000000-0000-4000-8000-000000000000", {auth}));
  // The range ends before it starts. The next one is well formed but begins at byte 1000 of a
  // 14-byte file.
  Check("GET", get, client_.Get("/api/sheets/get/" + uuids[0], {auth, "Range: bytes=5-3"}));
  Check("GET", get, client_.Get("/api/sheets/get/" + uuids[0], {auth, "Range: bytes=1000-"}));
  // Only the file goes; the sheet's row stays, so the request below finds a sheet without its
  // bytes. The stored file_path is relative to the server's directory.
  std::filesystem::remove(server_->dir() / paths[1]);
  Check("GET", get, client_.Get("/api/sheets/get/" + uuids[1], {auth}));

  // What only a failing disk, database or a foreign token brings about.
  const std::set<Example> kNotDrivable = {
      {"POST", reg, 500, R"({"error":"Failed to create user"})"},
      {"POST", login, 500, R"({"error":"Failed to generate token"})"},
      {"POST", upload, 401, R"({"error":"User not authenticated"})"},
      {"POST", upload, 500, R"({"error":"Failed to save file"})"},
      {"POST", upload, 500, R"({"error":"Failed to get file info"})"},
      {"POST", upload, 500, R"({"error":"Failed calculating hash"})"},
      {"POST", upload, 500, R"({"error":"Failed generating sheet uuid"})"},
      {"POST", upload, 500, R"({"error":"Failed to save sheet metadata"})"},
      {"GET", list, 500, R"({"error":"Failed to fetch sheets"})"},
      {"GET", get, 403, "403 Forbidden\n"},
      {"GET", get, 404, "404 page not found\n"},
      {"GET", get, 500, "500 Internal Server Error\n"},
  };
  // A new example in the document fails here until a request above brings it about or it is added
  // to the list of exceptions.
  for (const Example& e : doc_.examples) {
    EXPECT_TRUE(answered_.contains(e) || kNotDrivable.contains(e)) << "example never answered: " << e;
  }
  // Keeps the exceptions in step with the document: an entry whose example was removed or reworded
  // there fails the test.
  for (const Example& e : kNotDrivable) {
    EXPECT_TRUE(doc_.examples.contains(e)) << "missing from the document: " << e;
  }
}

}  // namespace
}  // namespace blackbox
