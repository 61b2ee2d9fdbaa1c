#include "http/recovery.hpp"

#include <utility>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <vector>

#include <boost/system/system_error.hpp>

#include "log/log.hpp"
#include "http/text.hpp"

namespace http::internal {
namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// "content-type" -> "Content-Type": a header name as it is conventionally
// written, so that masking and ordering do not depend on the client's case.
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

std::string HeaderLine(const std::string& name, std::string_view value) {
  if (name == "Authorization") return "Authorization: *";
  return name + ": " + std::string(value);
}

void Report(Context& c, std::string_view message, bool broken, std::string_view trace) {
  auto now = std::chrono::system_clock::now();
  std::string report = "\n\n\x1b[31m";
  report += logging::Stamp(now);
  report += ' ';
  if (!broken) {
    report += "[Recovery] ";
    report += logging::Stamp(now, true);
    report += " panic recovered:\n";
    if (CurrentMode() == Mode::kDebug) {
      report += RequestHead(c.Req());
      report += '\n';
    }
  }
  report += message;
  report += '\n';
  if (broken) {
    report += RequestHead(c.Req());
  } else {
    report += trace;
  }
  report += "\x1b[0m\n";
  logging::WriteStderr(report, logging::Level::kError);
}

}  // namespace

std::string RequestHead(const Request& r) {
  std::vector<std::string> lines;
  lines.push_back(r.method + " " + r.target + (r.version == 10 ? " HTTP/1.0" : " HTTP/1.1"));
  if (auto host = r.headers.find("Host"); host != r.headers.end()) {
    lines.push_back("Host: " + host->second);
  }
  auto [te_begin, te_end] = r.headers.equal_range("Transfer-Encoding");
  if (te_begin != te_end) {
    std::string line = "Transfer-Encoding: ";
    for (auto it = te_begin; it != te_end; ++it) {
      if (it != te_begin) line += ", ";
      line += it->second;
    }
    lines.push_back(std::move(line));
  }

  std::vector<std::pair<std::string, const std::string*>> others;
  for (const auto& [name, value] : r.headers) {
    std::string canonical = Canonical(name);
    if (canonical == "Host" || canonical == "Transfer-Encoding") continue;
    others.emplace_back(std::move(canonical), &value);
  }
  // Stable: the values of one header keep the order they arrived in.
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : others) lines.push_back(HeaderLine(name, *value));

  std::string head;
  for (const auto& line : lines) {
    head += line;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

bool IsBrokenConnection(std::string_view what) {
  std::string lower(what);
  std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
  return lower.find("broken pipe") != std::string::npos ||
         lower.find("connection reset by peer") != std::string::npos;
}

Handler Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (...) {
      // Taken here, while the fault is being handled: it is the stack of
      // the throw, not of this handler.
      std::string trace = logging::ThrowSiteTrace();
      if (trace.empty()) trace = logging::StackTrace();
      std::string message = "unknown fault";
      bool broken = false;
      try {
        throw;
      } catch (const boost::system::system_error& e) {
        message = e.what();
        broken = IsBrokenConnection(message);
      } catch (const std::system_error& e) {
        message = e.what();
        broken = IsBrokenConnection(message);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }

      Report(c, message, broken, trace);
      if (broken) {
        c.AttachError(message);
        c.Abort();
        return;
      }
      // Once the handler wrote body bytes its status is settled and the
      // answer ends with what it wrote; otherwise 500 with an empty body.
      if (!c.HeadersSent() && !c.BodyWritten()) {
        c.Status(500);
        // A length the handler declared would not describe the empty body.
        c.DelHeader("Content-Length");
        if (auto sent = c.Finish(); !sent) c.AttachError(sent.error());
      }
      c.Abort();
    }
  };
}

}  // namespace http::internal
