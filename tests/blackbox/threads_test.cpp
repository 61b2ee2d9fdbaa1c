// The server runs the main thread and one thread per open connection, no
// more: an upload of many megabytes is received, scanned, hashed and stored
// on its connection's own thread, and a connection that stays open after
// its answer keeps exactly that one thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "blackbox/process.hpp"
#include "blackbox/server.hpp"

namespace blackbox {
namespace {

constexpr std::size_t kMiB = 1u << 20;

// Linux lists each thread of a process as one entry under /proc/<pid>/task. The iterator throws if
// the process no longer exists, so call this only while the server is alive.
int Threads(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

// The threads once those of connections already closed have ended.
int SettledThreads(pid_t pid, int want) {
  // A closed connection's thread needs a moment to end, so the count is polled for up to five
  // seconds. The last count is returned even if it never reached `want`, which lets the caller's
  // assertion show the real number.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = Threads(pid);
  while (n != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = Threads(pid);
  }
  return n;
}

// The caller owns the returned descriptor and must close it; -1 means the connection failed.
int Connect() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a connection closed by the server into a false result instead of a
    // SIGPIPE that would end the test runner.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One answer with a Content-Length; the connection stays open.
std::string ReadAnswer(int fd) {
  std::string got;
  char buf[64 * 1024];
  for (;;) {
    // Completeness is checked before each recv, because another recv after the full answer would
    // block on the open connection. With the blank line at offset 100 and a length of 20, the
    // answer is complete at 100 + 4 + 20 = 124 bytes.
    const std::size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t at = got.find("Content-Length: ");
      if (at != std::string::npos && at < end) {
        // 16 is the length of "Content-Length: ". The name is matched in exactly this spelling.
        const std::size_t length = std::stoul(got.substr(at + 16));
        if (got.size() >= end + 4 + length) return got;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // On a close or an error the partial answer is returned, so the caller has to check its
    // content.
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(Threads, AnUploadRunsOnItsConnectionsThreadAlone) {
  Server server(Env{{"MIRABEND_MODE", "release"}, {"MIRABEND_JWT_SECRET", "bb-secret"}});
  ASSERT_TRUE(server.StartAndWait()) << server.Stderr();
  Client client;
  ASSERT_EQ(client.Post("/auth/register", R"({"username":"tina","email":"t@example.com","password":"secret1"})")
                .status,
            201);
  auto login = client.Post("/auth/login", R"({"username":"tina","password":"secret1"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = JsonMember(login.body, "token");
  // The client closes its connection after each request, but the server's threads may end slightly
  // later. Starting from a settled count of 1 keeps leftovers out of the measurement below.
  ASSERT_EQ(SettledThreads(server.pid(), 1), 1) << "the main thread alone while no connection is open";

  std::string content(48 * kMiB, '\0');
  // The multiplication varies neighbouring bytes and the shift changes the pattern every 4096
  // bytes: index 1 gives 131, index 4096 gives 1.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 12));
  const std::string boundary = "threads-boundary";
  const std::string head_parts = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nBig\r\n--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.pdf\"\r\n"
                                 "Content-Type: application/pdf\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // The request is written by hand so that the test can pause between pieces and keep the
  // connection open. Content-Length must equal part headers, content and closing boundary
  // together, or the server would wait for more or stop early.
  const std::string request_head = "POST /api/sheets/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                   token + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                   "\r\nContent-Length: " +
                                   std::to_string(head_parts.size() + content.size() + tail.size()) + "\r\n\r\n";

  const int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, request_head + head_parts));
  // Counted after every megabyte, while the server receives, scans, hashes
  // and writes the part, in memory and past the memory budget.
  int most = 0;
  // Sends 48 pieces of 1 MiB, and `most` keeps the highest count seen, so a helper thread that is
  // alive at any of the samples stays recorded.
  for (std::size_t at = 0; at < content.size(); at += kMiB) {
    ASSERT_TRUE(SendAll(fd, std::string_view(content).substr(at, kMiB)));
    most = std::max(most, Threads(server.pid()));
  }
  ASSERT_TRUE(SendAll(fd, tail));
  // One more sample while the server may be finishing the part, before the answer is read.
  most = std::max(most, Threads(server.pid()));
  const std::string answer = ReadAnswer(fd);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer.substr(0, 200);
  // The same hash computed here over the sent bytes must appear in decimal, which shows that the
  // content arrived unchanged and in order.
  EXPECT_NE(answer.find("\"file_hash\":" + std::to_string(Fnv1a64(content))), std::string::npos);
  // Equality works both ways: 3 would reveal a helper thread, and 1 would mean the connection
  // never had a thread of its own.
  EXPECT_EQ(most, 2) << "the main thread and the uploading connection's";
  EXPECT_EQ(Threads(server.pid()), 2) << "after the answer, with the connection still open";
  // Gives work that is started only after the answer time to show up as an extra thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Threads(server.pid()), 2) << "nothing started behind the answer";
  ::close(fd);
  // Closing the connection must also end its thread, leaving the main thread alone again.
  EXPECT_EQ(SettledThreads(server.pid(), 1), 1);
}

}  // namespace
}  // namespace blackbox
