#include "http/http.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include "log/log.hpp"

namespace http {
namespace {

// Set once at start-up before any thread serves; atomic so tests may switch
// it while a server thread reads it.
std::atomic<Mode> current_mode{Mode::kDebug};

}  // namespace

std::expected<Mode, std::string> ModeFromEnvironment() {
  const char* raw = std::getenv("MIRABEND_MODE");
  if (raw == nullptr || *raw == '\0') return Mode::kDebug;
  std::string_view value(raw);
  if (value == "debug") return Mode::kDebug;
  if (value == "release") return Mode::kRelease;
  if (value == "test") return Mode::kTest;
  return std::unexpected("mirabend mode unknown: " + std::string(value) +
                         " (available mode: debug release test)");
}

void SetMode(Mode mode) { current_mode.store(mode, std::memory_order_relaxed); }

Mode CurrentMode() { return current_mode.load(std::memory_order_relaxed); }

void DebugPrint(std::string_view text) {
  if (CurrentMode() != Mode::kDebug) return;
  std::string line = "[mirabend-debug] ";
  line += text;
  line += '\n';
  logging::WriteStdout(line);
}

}  // namespace http
