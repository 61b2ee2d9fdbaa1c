// A server killed with SIGKILL in the middle of parallel uploads, started
// again on the same directory: every sheet it lists downloads whole, and
// the upload directory holds no file without a row beyond what the uploads
// cut off by the kill left behind.
//
// What is tolerated, precisely: a file in uploads/ that no row names must
// belong to an upload that had not been answered when the kill came (at
// most one such file per unanswered upload, so never more than one per
// uploading thread), and its bytes must be a prefix of what that upload
// sent. Where the file system can create files without a name (O_TMPFILE),
// the server names a file only once it is complete, so there such a file
// must hold all of the upload's bytes: the kill fell between the naming and
// the commit of the row. Nothing else may lack a row, every answered upload
// must be listed, and every listed sheet must download with the size and
// FNV-1a hash its row states, which are those of the bytes sent.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "blackbox/process.hpp"
#include "blackbox/server.hpp"

namespace blackbox {
namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 6;
// Answered uploads before the kill: enough that the burst is in full swing.
constexpr int kAnsweredBeforeKill = 24;

struct Sent {
  std::uint64_t hash = 0;
  std::int64_t size = 0;
  std::string uuid;     // from the 201 answer; empty while unanswered
  std::string content;  // kept only for uploads the kill cut off
};

struct Listed {
  std::string uuid, title, file_path;
  std::int64_t file_size = 0;
  std::uint64_t file_hash = 0;
};

// The sheets of a listing. Each sheet object begins with its "uuid", and the
// nested owner has no member of that name, so each "uuid" starts one sheet.
std::vector<Listed> ParseListing(const std::string& body) {
  std::vector<Listed> out;
  const std::string key = "\"uuid\":\"";
  for (std::size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
    std::string rest = body.substr(at);
    Listed s;
    s.uuid = JsonMember(rest, "uuid");
    s.title = JsonMember(rest, "title");
    s.file_path = JsonMember(rest, "file_path");
    s.file_size = std::stoll(JsonMember(rest, "file_size"));
    s.file_hash = std::stoull(JsonMember(rest, "file_hash"));
    out.push_back(std::move(s));
  }
  return out;
}

TEST(Durability, AKilledServerListsOnlyWholeSheetsAndLeavesOnlyCutOffFiles) {
  const Env env{{"MIRABEND_MODE", "release"}, {"MIRABEND_JWT_SECRET", "durability-key"}};
  Server first(env);
  ASSERT_TRUE(first.StartAndWait()) << first.Stderr();
  Client client;
  ASSERT_EQ(client.Post("/auth/register", R"({"username":"ida","email":"ida@example.com","password":"secret1"})")
                .status,
            201);
  auto login = client.Post("/auth/login", R"({"username":"ida","password":"secret1"})");
  ASSERT_EQ(login.status, 200);
  const std::string auth = "Authorization: Bearer " + JsonMember(login.body, "token");

  std::mutex mu;
  std::map<std::string, Sent> sent;  // by title
  std::atomic<int> answered{0};
  std::atomic<bool> killed{false};
  std::vector<std::thread> uploaders;
  for (int t = 0; t < kThreads; ++t) {
    uploaders.emplace_back([&, t] {
      Client c;
      std::mt19937 rng(static_cast<unsigned>(100 + t));
      for (int i = 0; !killed; ++i) {
        // From a few bytes to several MiB, so the kill can fall into a copy.
        std::size_t size = i % 5 == 4 ? (1u << 20) + rng() % (6u << 20) : rng() % 300000;
        std::string content(size, '\0');
        for (char& ch : content) ch = static_cast<char>(rng());
        const std::string title = "d" + std::to_string(t) + "-" + std::to_string(i);
        {
          std::lock_guard lock(mu);
          sent[title] = Sent{Fnv1a64(content), static_cast<std::int64_t>(size), {}, {}};
        }
        auto r = c.PostForm("/api/sheets/upload", {{"title", title, std::nullopt}, {"file", content, "score.pdf"}},
                            {auth});
        std::lock_guard lock(mu);
        if (r.status == 201) {
          sent[title].uuid = JsonMember(r.body, "uuid");
          ++answered;
          continue;
        }
        // Only the kill may stop an upload: the connection broke (no status).
        EXPECT_EQ(r.status, 0) << title << " " << r.body;
        sent[title].content = std::move(content);
        return;
      }
    });
  }
  while (answered < kAnsweredBeforeKill && !first.Exited()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  killed = true;
  first.Kill();
  for (auto& u : uploaders) u.join();
  ASSERT_EQ(first.Wait(), -SIGKILL);

  Server second(env, first.dir());
  ASSERT_TRUE(second.StartAndWait()) << second.Stderr();
  auto list = client.Get("/api/sheets/list", {auth});
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<Listed> listed = ParseListing(list.body);

  std::set<std::string> listed_titles, named_files;
  for (const Listed& s : listed) {
    SCOPED_TRACE(s.title + " " + s.uuid + " " + s.file_path);
    listed_titles.insert(s.title);
    named_files.insert(s.file_path);
    ASSERT_TRUE(sent.contains(s.title));
    const Sent& what = sent[s.title];
    EXPECT_EQ(s.file_hash, what.hash);
    EXPECT_EQ(s.file_size, what.size);
    if (!what.uuid.empty()) {
      EXPECT_EQ(s.uuid, what.uuid);
    }
    auto got = client.Get("/api/sheets/get/" + s.uuid, {auth});
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(static_cast<std::int64_t>(got.body.size()), s.file_size);
    EXPECT_EQ(Fnv1a64(got.body), s.file_hash);
  }
  int cut_off = 0;
  for (const auto& [title, what] : sent) {
    if (!what.uuid.empty()) {
      EXPECT_TRUE(listed_titles.contains(title)) << "answered upload " << title << " is not listed";
    } else {
      ++cut_off;
    }
  }
  EXPECT_LE(cut_off, kThreads);
  EXPECT_GE(static_cast<int>(listed.size()), kAnsweredBeforeKill);

  // Files without a row: each a prefix of a different cut-off upload's bytes,
  // and all of them where the file system can hold a file without a name
  // until it is complete. Longer files are matched first: an empty file is
  // a prefix of every upload and must not take another file's upload.
  const fs::path uploads = first.dir() / "uploads";
  int probe = ::open(uploads.c_str(), O_TMPFILE | O_RDWR, 0600);
  const bool whole_only = probe >= 0;
  if (probe >= 0) ::close(probe);
  std::vector<std::pair<std::string, std::string>> unnamed;  // file, bytes
  for (const auto& entry : fs::directory_iterator(uploads)) {
    std::string relative = "uploads/" + entry.path().filename().string();
    if (!named_files.contains(relative)) unnamed.emplace_back(relative, ReadFile(entry.path()));
  }
  std::sort(unnamed.begin(), unnamed.end(),
            [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  std::set<std::string> matched;  // titles of cut-off uploads already matched
  for (const auto& [relative, bytes] : unnamed) {
    bool explained = false;
    for (const auto& [title, what] : sent) {
      if (!what.uuid.empty() || listed_titles.contains(title) || matched.contains(title)) continue;
      const bool prefix = bytes.size() <= what.content.size() && what.content.compare(0, bytes.size(), bytes) == 0;
      if (prefix && (!whole_only || bytes.size() == what.content.size())) {
        matched.insert(title);
        explained = true;
        break;
      }
    }
    EXPECT_TRUE(explained) << relative << " (" << bytes.size() << " bytes) has no row and is no cut-off upload"
                           << (whole_only ? " written whole" : "");
  }

  // The restarted server takes uploads as before.
  auto again = client.PostForm("/api/sheets/upload", {{"title", "after", std::nullopt}, {"file", "%PDF-1.7", "a.pdf"}},
                               {auth});
  EXPECT_EQ(again.status, 201) << again.body;
}

}  // namespace
}  // namespace blackbox
