// Stack traces for fault reports. Frames are captured as bare addresses (cheap)
// and resolved to file, line and function only when a report is written.
#include <utility>

#include <dlfcn.h>

#include <boost/stacktrace.hpp>
#include <fstream>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>

#include "log/log.hpp"

namespace logging {
namespace {

// The frames of the most recent throw on this thread. Only faults throw in
// this program, so capturing on every throw costs nothing in normal serving.
// Owned per thread, so a connection thread that ends frees its last trace.
thread_local std::unique_ptr<boost::stacktrace::stacktrace> throw_site;

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// "ns::Type::Func(args) const" -> "Type::Func": the name without its
// namespace path or parameter list, as a reader of the report wants it.
std::string ShortName(std::string name) {
  for (std::string_view anon = "(anonymous namespace)::";;) {
    auto at = name.find(anon);
    if (at == std::string::npos) break;
    name.erase(at, anon.size());
  }
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == '(' && depth == 0) {
      name.resize(i);
      break;
    }
  }
  auto space = name.rfind(' ');
  if (space != std::string::npos && name.find('<') == std::string::npos) name = name.substr(space + 1);
  auto first = name.find("::");
  if (first != std::string::npos && name.find('<') == std::string::npos &&
      name.find("::", first + 2) != std::string::npos) {
    name = name.substr(first + 2);
  }
  return name;
}

// The text of a line of a source file, or "" when the file cannot be read.
std::string SourceLine(const std::string& file, std::size_t line) {
  std::ifstream in(file);
  if (!in) return {};
  std::string text;
  for (std::size_t i = 1; std::getline(in, text); ++i) {
    if (i == line) return Trim(text);
  }
  return "???";
}

std::string Format(const boost::stacktrace::stacktrace& trace, std::size_t skip) {
  std::string out;
  std::size_t index = 0;
  for (const auto& frame : trace) {
    if (index++ < skip) continue;
    // Every captured address is a return address: the instruction after the
    // call. After a call that never returns (a throw, a panic) that may be
    // the first instruction of another line or even another function, so
    // file, line and name are looked up one byte back, inside the call.
    auto address = reinterpret_cast<std::uintptr_t>(frame.address());
    boost::stacktrace::frame call(
        reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(address > 0 ? address - 1 : address));
    std::string file = call.source_file();
    std::size_t line = call.source_line();
    if (file.empty()) file = "???";
    out += fmt::format("{}:{} (0x{:x})\n", file, line, address);
    // The second line, with the function and its source text, only where
    // the source file the debug information names can be read.
    if (file == "???" || !std::ifstream(file)) continue;
    std::string source = SourceLine(file, line);
    if (source.empty()) source = "???";
    out += fmt::format("\t{}: {}\n", ShortName(call.name()), source);
  }
  return out;
}

}  // namespace

std::string StackTrace(std::size_t skip) {
  return Format(boost::stacktrace::stacktrace(), skip + 1);
}

std::string ThrowSiteTrace() {
  if (throw_site == nullptr) return {};
  return Format(*throw_site, 0);
}

void CaptureThrowSite() {
  thread_local bool capturing = false;
  if (capturing) return;  // a throw from inside the capture itself
  capturing = true;
  throw_site.reset();
  try {
    // Skip this function and the __cxa_throw hook.
    // Constructed in place: the skip count assumes no helper frame between.
    throw_site.reset(new boost::stacktrace::stacktrace(2, 64));
  } catch (...) {
    // No trace for this throw; the site was cleared above.
  }
  capturing = false;
}

}  // namespace logging

// Every throw passes here first so that a fault report can show where the
// fault arose, not only where it was caught.
namespace __cxxabiv1 {
extern "C" {
using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  static CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  logging::CaptureThrowSite();
  real(object, type, destructor);
  __builtin_unreachable();
}
}
}  // namespace __cxxabiv1
