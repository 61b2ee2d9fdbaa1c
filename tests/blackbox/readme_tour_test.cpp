// The README's curl tour, taken from README.md itself and run as written
// against a fresh server: every command must get the status the README
// promises for it.
#include <gtest/gtest.h>

#include <regex>

#include "blackbox/process.hpp"
#include "blackbox/server.hpp"

namespace blackbox {
namespace {

// One ```sh block of the tour and the status its "Answer:" line promises.
struct TourStep {
  std::string code;
  bool has_curl = false;
  std::optional<int> expected;
};

// The "## Tour" section: every ```sh block, each paired with the first
// `Answer: **NNN` line after it.
std::vector<TourStep> ExtractTour(const std::string& readme) {
  std::vector<TourStep> steps;
  std::stringstream in(readme);
  bool in_tour = false;
  bool in_sh = false;
  bool in_other_fence = false;
  static const std::regex kAnswer(R"(^Answer: \*\*(\d{3}))");
  static const std::regex kCurl(R"((^|[\s(|;&])curl\s)");
  for (std::string line; std::getline(in, line);) {
    if (!in_sh && !in_other_fence && line.rfind("## ", 0) == 0) {
      in_tour = line == "## Tour";
      continue;
    }
    if (!in_tour) continue;
    if (in_sh) {
      if (line == "```") {
        in_sh = false;
        steps.back().has_curl = std::regex_search(steps.back().code, kCurl);
      } else {
        steps.back().code += line + "\n";
      }
      continue;
    }
    if (in_other_fence) {
      if (line == "```") in_other_fence = false;
      continue;
    }
    if (line == "```sh") {
      in_sh = true;
      steps.emplace_back();
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      in_other_fence = true;
      continue;
    }
    std::smatch m;
    if (std::regex_search(line, m, kAnswer)) {
      // An answer belongs to the block just before it, which must be a curl.
      if (steps.empty() || !steps.back().has_curl || steps.back().expected) {
        ADD_FAILURE() << "an Answer line without its own curl block before it: " << line;
        continue;
      }
      steps.back().expected = std::stoi(m[1]);
    }
  }
  return steps;
}

TEST(ReadmeTour, CoversEveryRouteInOrderWithAnAnswerForEachCommand) {
  auto steps = ExtractTour(ReadFile(SourcePath("README.md")));
  std::string all;
  for (const TourStep& s : steps) {
    all += s.code;
    if (s.has_curl) {
      EXPECT_TRUE(s.expected.has_value()) << "no Answer line after:\n" << s.code;
    } else {
      EXPECT_FALSE(s.expected.has_value()) << s.code;
    }
  }
  // The routes in the order a new user meets them.
  std::size_t last = 0;
  for (const char* route : {"/auth/register", "/auth/login", "/api/sheets/upload", "/api/sheets/list",
                            "/api/sheets/list?user_id=", "/api/sheets/get/"}) {
    auto at = all.find(route, last);
    ASSERT_NE(at, std::string::npos) << route << " missing, or only before the route ahead of it";
    last = at;
  }
  // The curl forms the tour promises to show.
  for (const char* form : {" -F file=@", " -OJ ", " -o ", " -r 0-", " -z "}) {
    EXPECT_NE(all.find(form), std::string::npos) << form;
  }
}

TEST(ReadmeTour, RunsAsWrittenAgainstAFreshServer) {
  auto steps = ExtractTour(ReadFile(SourcePath("README.md")));
  ASSERT_GE(steps.size(), 10u);

  // The commands run unchanged; curl only also reports each status on
  // standard error, after a marker naming the block.
  std::string script =
      "set -euo pipefail\n"
      "curl() { command curl -w '%{stderr}@@status %{http_code}\\n' \"$@\"; }\n";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    script += "echo '@@block " + std::to_string(i) + "' >&2\n" + steps[i].code;
  }
  TempDir client;
  WriteFile(client.path() / "tour.sh", script);

  // As scripts/run starts it: no settings at all.
  Server server(std::map<std::string, std::string>{});
  ASSERT_TRUE(server.StartAndWait()) << server.Stderr();
  Finished run = RunProgram({"bash", (client.path() / "tour.sh").string()}, client.path(),
                            {{"TERM", "dumb"}});
  server.Kill();
  EXPECT_EQ(run.status, 0) << run.err;

  std::vector<std::vector<int>> statuses(steps.size());
  std::optional<std::size_t> block;
  std::stringstream err(run.err);
  for (std::string line; std::getline(err, line);) {
    if (line.rfind("@@block ", 0) == 0) block = std::stoul(line.substr(8));
    if (line.rfind("@@status ", 0) == 0 && block) statuses[*block].push_back(std::stoi(line.substr(9)));
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].code);
    if (!steps[i].has_curl) {
      EXPECT_TRUE(statuses[i].empty());
      continue;
    }
    ASSERT_EQ(statuses[i].size(), 1u) << "one curl per block";
    EXPECT_EQ(statuses[i][0], steps[i].expected.value_or(0));
  }

  // What the downloads left behind: the -OJ file under the server's name
  // (user 1 in a fresh library) and the -o copy, both the uploaded bytes.
  std::string score = ReadFile(client.path() / "score.pdf");
  EXPECT_FALSE(score.empty());
  EXPECT_EQ(ReadFile(client.path() / "copy.pdf"), score);
  int named = 0;
  for (const auto& entry : std::filesystem::directory_iterator(client.path())) {
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, std::regex(R"(1_\d+(_\d+)?\.pdf)"))) {
      ++named;
      EXPECT_EQ(ReadFile(entry.path()), score) << name;
    }
  }
  EXPECT_EQ(named, 1);
  // The access log names every request of the tour.
  EXPECT_NE(server.Stdout().find("[mirabend] "), std::string::npos);
}

}  // namespace
}  // namespace blackbox
