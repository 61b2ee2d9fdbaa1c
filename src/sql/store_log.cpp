/*
 * Lays out the store log's entries as coloured text. Each Log function formats a body that opens
 * with the location and puts the details below it, then hands it to WriteEntry, which adds the
 * frame and the time stamp and passes the whole on at the level the caller chose. No state is kept
 * between entries. The slow threshold is only printed here, not tested: LogSlow reports whatever
 * it is given.
 */
#include "sql/sql.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace sql {
namespace {

// A colour stays in force until another sequence replaces it, so each body has to reset before or
// after its last part, or the colour would run on into later output.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kRedBold = "\x1b[31;1m";
constexpr std::string_view kBlueBold = "\x1b[34;1m";
constexpr std::string_view kMagentaBold = "\x1b[35;1m";

std::string ShowRows(std::optional<std::int64_t> rows) {
  return rows ? fmt::format("{}", *rows) : std::string("-");
}

void WriteEntry(std::string_view body, logging::Level level) {
  // Gathered into one string first, so that the parts of an entry are handed over in a single
  // call.
  std::string entry = "\r\n";
  entry += logging::Stamp(std::chrono::system_clock::now());
  entry += ' ';
  entry += body;
  entry += '\n';
  logging::WriteStdout(entry, level);
}

}  // namespace

std::string FormatElapsed(std::chrono::nanoseconds elapsed) {
  // 1234567 ns gives "1.235".
  return fmt::format("{:.3f}", static_cast<double>(elapsed.count()) / 1e6);
}

std::string FormatLocation(std::source_location location) {
  return fmt::format("{}:{}", location.file_name(), location.line());
}

void LogFailure(std::source_location location, const Error& error,
                std::chrono::nanoseconds elapsed, std::optional<std::int64_t> rows,
                std::string_view statement) {
  // A lookup that finds nothing is an outcome, not a failure of the store:
  // every registration has one.
  WriteEntry(fmt::format("{}{} {}{}\n{}{}[{}ms] {}[rows:{}]{} {}", kRedBold,
                         FormatLocation(location), kMagentaBold, error.text, kReset, kYellow,
                         FormatElapsed(elapsed), kBlueBold, ShowRows(rows), kReset, statement),
             error.code == kNoRow ? logging::Level::kInfo : logging::Level::kError);
}

void LogSlow(std::source_location location, std::chrono::nanoseconds elapsed,
             std::optional<std::int64_t> rows, std::string_view statement) {
  // The statement itself is coloured here, hence the reset at the very end; LogFailure resets
  // before its statement instead.
  WriteEntry(fmt::format("{}{} {}SLOW SQL >= {}ms\n{}{}[{}ms] {}[rows:{}]{} {}{}", kGreen,
                         FormatLocation(location), kYellow, kSlowThreshold.count(), kReset,
                         kRedBold, FormatElapsed(elapsed), kYellow, ShowRows(rows), kMagenta,
                         statement, kReset),
             logging::Level::kWarning);
}

void LogOpenFailure(std::source_location location, std::string_view error) {
  WriteEntry(fmt::format("{}{}\n{}{}[error] {}failed to initialize database, got error {}",
                         kMagenta, FormatLocation(location), kReset, kRed, kReset, error),
             logging::Level::kError);
}

}  // namespace sql
