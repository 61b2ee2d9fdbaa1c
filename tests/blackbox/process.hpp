// Runs a program of the repository (a script, a shell snippet) to its end
// and captures what it wrote.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "blackbox/server.hpp"

namespace blackbox {

struct Finished {
  int status = -1;  // exit status, or -signal
  std::string out;
  std::string err;
};

// Runs argv in `cwd` with `env` added to this process's environment; standard
// input holds `input`.
inline Finished RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           const std::map<std::string, std::string>& env = {}, std::string_view input = {}) {
  TempDir capture;
  std::string out = (capture.path() / "out").string();
  std::string err = (capture.path() / "err").string();
  std::string in_path = (capture.path() / "in").string();
  WriteFile(in_path, input);
  ChildArgs child(argv, env);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    int in = ::open(in_path.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    child.Exec();
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  Finished f;
  f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  f.out = ReadFile(out);
  f.err = ReadFile(err);
  return f;
}

// A path inside the source tree.
inline std::filesystem::path SourcePath(std::string_view relative) {
  return std::filesystem::path(MIRABEND_SOURCE_DIR) / relative;
}

inline std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

// `"name":"text"` or `"name":number` from a JSON text: its first occurrence.
inline std::string JsonMember(const std::string& json, const std::string& name) {
  auto at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return {};
  at += name.size() + 3;
  if (at < json.size() && json[at] == '"') {
    auto end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  auto end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

}  // namespace blackbox
