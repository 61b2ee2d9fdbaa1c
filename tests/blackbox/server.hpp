// Starts the built server binary in a fresh temporary directory and talks to
// it over real HTTP with libcurl.
#pragma once

#include <curl/curl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace blackbox {

// A file that cannot be opened gives the same empty string as an empty one, since nothing reaches
// the stream. Callers that must tell the two apart have to check for existence themselves.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces existing content. The stream's destructor flushes and closes on return, so a process
// started afterwards reads all the bytes.
inline void WriteFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory under the system temporary directory, removed at the end.
class TempDir {
 public:
  // mkdtemp overwrites the six X's in place, hence the writable `tmpl.data()`, and returns a
  // pointer into that same buffer. Assigning it to path_ copies the name before `tmpl` goes away.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirabend-bb-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // The error_code overload reports a failed removal through `ec` instead of throwing, which a
  // destructor must not do.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using Env = std::map<std::string, std::string>;

// One run of the server binary.
// A child's command line and environment, made before the fork: a child of
// a process with other threads may make only system calls until its exec,
// since another thread may have held the allocator's lock at the fork.
class ChildArgs {
 public:
  // argv; the environment is this process's without `removed`, with
  // `added` set.
  ChildArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& added = {},
            const std::vector<std::string>& removed = {})
      : argv_(argv) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (added.contains(name) || std::find(removed.begin(), removed.end(), name) != removed.end()) continue;
      env_.push_back(entry);
    }
    for (const auto& [k, v] : added) env_.push_back(k + "=" + v);
    for (std::string& a : argv_) argv_pointers_.push_back(a.data());
    argv_pointers_.push_back(nullptr);
    for (std::string& e : env_) env_pointers_.push_back(e.data());
    env_pointers_.push_back(nullptr);
  }

  // In the child: runs the program, found on PATH, or ends with 127.
  [[noreturn]] void Exec() {
    ::execvpe(argv_pointers_[0], argv_pointers_.data(), env_pointers_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  std::vector<char*> argv_pointers_;
  std::vector<char*> env_pointers_;
};

class Server {
 public:
  // The object owns a child process. A copy would hold the same pid and would signal and reap it a
  // second time.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // A caller's `env` replaces the default map as a whole, so release mode is gone unless it is
  // named again. An empty `dir` selects "work" under own_dir_; a given one is created if needed
  // and is not removed here.
  explicit Server(Env env = Env{{"MIRABEND_MODE", "release"}},
                  std::filesystem::path dir = {})
      : env_(std::move(env)) {
    // The working directory sits inside a temporary root that also holds
    // the captured output, so the server's directory holds only its own files.
    dir_ = dir.empty() ? own_dir_.path() / "work" : dir;
    std::filesystem::create_directories(dir_);
  }
  ~Server() { Kill(); }

  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  // The captured files are siblings of dir_, named after it: ".../work" writes ".../work.out" and
  // ".../work.err". Reading them while the server runs gives only what it has written so far.
  std::string Stdout() const { return ReadFile(dir_.parent_path() / (dir_.filename().string() + ".out")); }
  std::string Stderr() const { return ReadFile(dir_.parent_path() / (dir_.filename().string() + ".err")); }

  void Start() {
    std::string out = (dir_.parent_path() / (dir_.filename().string() + ".out")).string();
    std::string err = (dir_.parent_path() / (dir_.filename().string() + ".err")).string();
    ChildArgs child({MIRABEND_BINARY, "ignored-argument"}, env_, {"MIRABEND_MODE", "MIRABEND_JWT_SECRET"});
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      child.Exec();
    }
  }

  // Starts and waits until port 8080 accepts; false when the process ended.
  bool StartAndWait() {
    // Polls up to 500 times with 10 ms between tries, so about five seconds. A server that is
    // still running but not listening by then also gives false, and the destructor ends it.
    Start();
    for (int i = 0; i < 500; ++i) {
      if (Exited()) return false;
      if (PortOpen()) {
        // The port may belong to another process: ours must still be alive
        // once it has had time to fail its own listen.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return !Exited();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits for the process to end; its exit status, or -signal.
  int Wait() {
    // A child can be reaped only once. Without the stored result a second waitpid would fail,
    // leave `st` at 0 and read as a clean exit.
    if (status_) return *status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Exit code 2 becomes 2; death by SIGKILL becomes -9, so the two kinds cannot collide.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return *status_;
  }

  // With WNOHANG, waitpid returns 0 while the child still runs. When it returns the pid, the child
  // is reaped, so the status has to be stored here for a later Wait.
  bool Exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return true;
    }
    return false;
  }

  void Kill() {
    // The pid check matters because kill with -1 addresses every process the user may signal. The
    // status check avoids signalling a reaped pid that the system may have given to another
    // process.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      // Waiting after the signal means the process is gone on return, so its output files no
      // longer grow and its listening socket is closed.
      Wait();
    }
  }

  // Each probe is a real connection that is closed at once, so the server sees a client that sends
  // nothing.
  static bool PortOpen() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

 private:
  // Members are destroyed after the destructor body, so Kill has ended the server before this
  // directory is removed.
  TempDir own_dir_;
  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  // Empty until the child has been reaped by Wait or Exited.
  std::optional<int> status_;
};

struct Response {
  // Stays 0 when the transfer itself fails, which no HTTP answer can produce.
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  // Pass the name in lower case, as OnHeader stores it. A missing header and an empty one both
  // give an empty string.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Part {
  std::string name;
  std::string value;
  std::optional<std::string> filename;  // set for a file part
};

// A libcurl client for http://127.0.0.1:8080.
class Client {
 public:
  Response Get(const std::string& path, std::vector<std::string> headers = {}) {
    return Perform("GET", path, headers, nullptr, nullptr);
  }
  Response Post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    return Perform("POST", path, headers, &body, nullptr);
  }
  Response PostForm(const std::string& path, const std::vector<Part>& parts,
                    std::vector<std::string> headers = {}) {
    return Perform("POST", path, headers, nullptr, &parts);
  }
  Response Request(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                   const std::string* body = nullptr) {
    return Perform(method, path, headers, body, nullptr);
  }

 private:
  // libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
  // full size would abort the transfer.
  static size_t OnBody(char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  }
  // Called for each header line. "Content-Type: text/plain\r\n" is stored as "content-type" and
  // "text/plain"; the status line "HTTP/1.1 200 OK" and the closing blank line have no colon and
  // are skipped.
  static size_t OnHeader(char* p, size_t s, size_t n, void* u) {
    std::string line(p, s * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      static_cast<Response*>(u)->headers.emplace(name, value);
    }
    return s * n;
  }

  Response Perform(const std::string& method, const std::string& path, std::vector<std::string> headers,
                   const std::string* body, const std::vector<Part>* parts) {
    Response r;
    CURL* h = curl_easy_init();
    std::string url = "http://127.0.0.1:8080" + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    // Keeps libcurl from resolving "/../" and "/./" itself, so the server receives the path
    // exactly as the test wrote it.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Overriding only the method name for HEAD would leave libcurl waiting for a body that never
    // comes.
    if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    else curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_mime* mime = nullptr;
    if (body != nullptr) {
      // libcurl keeps this pointer without copying, so `body` must outlive the transfer. The
      // explicit size lets a body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    if (parts != nullptr) {
      mime = curl_mime_init(h);
      for (const Part& p : *parts) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, p.name.c_str());
        curl_mime_data(part, p.value.data(), p.value.size());
        if (p.filename) curl_mime_filename(part, p.filename->c_str());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    }
    // An empty "Expect:" removes the header libcurl would otherwise add to larger uploads, along
    // with its wait for a "100 Continue".
    headers.push_back("Expect:");
    curl_slist* list = nullptr;
    for (auto& hd : headers) list = curl_slist_append(list, hd.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle refers to the header list and the form during the transfer, so both are freed
    // only after it.
    curl_slist_free_all(list);
    if (mime) curl_mime_free(mime);
    curl_easy_cleanup(h);
    return r;
  }
};

}  // namespace blackbox
