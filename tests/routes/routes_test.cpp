/*
 * Checks SetupRoutes from two sides: the lines it prints in debug mode and the answers of a
 * running engine. The first test compares captured stdout as one text, so the order, the column
 * widths and the handler counts are all fixed. The second starts the engine on a port, sends one
 * raw request per case and stops the engine at the end. Each test sets the http mode before it
 * creates its engine.
 */
#include "routes/routes.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "http/raw_client.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace routes {
namespace {

using testing_support::StdoutCapture;

TEST(SetupRoutesTest, RegistersTheFiveRoutesInOrderWithTheirChains) {
  http::SetMode(http::Mode::kDebug);
  StdoutCapture capture;
  http::Engine engine;
  // Whatever the engine printed while being built is measured here and cut off, leaving the lines
  // of SetupRoutes.
  std::size_t before = capture.Text().size();
  SetupRoutes(engine);
  std::string lines = capture.Text().substr(before);
  // Method in 6 columns, path in 25; the /api routes carry the token check.
  EXPECT_EQ(lines,
            "[mirabend-debug] POST   /auth/register            --> handlers::Register (3 handlers)\n"
            "[mirabend-debug] POST   /auth/login               --> handlers::Login (3 handlers)\n"
            "[mirabend-debug] POST   /api/sheets/upload        --> handlers::UploadSheet (4 handlers)\n"
            "[mirabend-debug] GET    /api/sheets/list          --> handlers::ListSheets (4 handlers)\n"
            "[mirabend-debug] GET    /api/sheets/get/:id       --> handlers::DownloadSheet (4 handlers)\n");
}

TEST(SetupRoutesTest, TokenCheckGuardsExactlyTheApiRoutes) {
  http::SetMode(http::Mode::kRelease);
  StdoutCapture capture;  // the access log
  http::Engine engine;
  SetupRoutes(engine);
  auto port = engine.StartForTesting();
  // The port is dereferenced below, so a failed start has to end the test here.
  ASSERT_TRUE(port) << port.error();

  struct Case {
    std::string request_line;
    int status;
    std::string body;  // empty: not compared
  };
  const std::string kNoHeader = "{\"error\":\"Authorization header required\"}";
  // A status of 401 shows that the route matched and the token check answered, while 404 shows
  // that no route matched. %6C is an encoded "l", so that spelling of /api/sheets/list must reach
  // the same guarded route.
  const Case cases[] = {
      // Behind the check: refused before any handler reads the request.
      {"POST /api/sheets/upload", 401, kNoHeader},
      {"GET /api/sheets/list", 401, kNoHeader},
      {"GET /api/sheets/get/some-id", 401, kNoHeader},
      {"GET /api/sheets/%6Cist", 401, kNoHeader},
      // Not behind it: the handler itself refuses the empty object.
      {"POST /auth/register", 400, ""},
      {"POST /auth/login", 400, ""},
      // No route: the method or the segment count does not fit.
      {"GET /auth/login", 404, "404 page not found"},
      {"POST /api/sheets/list", 404, "404 page not found"},
      {"GET /api/sheets/get/", 404, "404 page not found"},
      {"GET /api/sheets/get/a/b", 404, "404 page not found"},
      {"PUT /api/sheets/list", 404, "404 page not found"},
      {"GET /", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    http::testing::RawClient client(*port);
    // Each case has its own connection, which the request asks to close. Content-Length is 2 for
    // the body {}, and the two must change together.
    ASSERT_TRUE(client.Send(c.request_line +
                            " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Length: 2\r\nConnection: close\r\n\r\n{}"));
    auto answer = client.Read();
    ASSERT_TRUE(answer) << c.request_line;
    EXPECT_EQ(answer->status, c.status) << c.request_line;
    if (!c.body.empty()) {
      EXPECT_EQ(answer->body, c.body) << c.request_line;
    }
  }
  engine.StopForTesting();
}

}  // namespace
}  // namespace routes
