/*
 * Turns a record's fields and their comma-separated rule lists into either success or one joined
 * error text. Check takes the rules off the front of each list, Passes decides one rule against
 * one value, and ParseCount reads the number of a "min=" rule. Bad input becomes a returned
 * message, while a bad rule leaves as an exception through Check.
 */
#include "validate/validate.hpp"

#include <charconv>
#include <cstddef>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "json/json.hpp"

namespace validate {

namespace {

// Code points, an invalid byte counting as one.
std::size_t CodePointCount(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    // The loop ends only if Decode gives a width of at least one for non-empty text.
    s.remove_prefix(json::utf8::Decode(s).width);
    ++count;
  }
  return count;
}

std::size_t ParseCount(std::string_view rule, std::string_view param) {
  std::size_t n = 0;
  const auto r = std::from_chars(param.data(), param.data() + param.size(), n);
  // The whole parameter must be digits: "6" gives 6, while "", "-1", "6x" and a number too large
  // for size_t throw.
  if (param.empty() || r.ec != std::errc() || r.ptr != param.data() + param.size()) {
    throw std::invalid_argument(fmt::format("validation rule '{}' needs a count", rule));
  }
  return n;
}

// Whether `value` passes `rule`. An unknown rule is a fault in the record's
// definition, not in the request.
bool Passes(std::string_view rule, std::string_view value) {
  if (rule == "required") return !value.empty();
  if (rule == "email") return IsEmail(value);
  if (rule.starts_with("min=")) return CodePointCount(value) >= ParseCount(rule, rule.substr(4));
  throw std::invalid_argument(fmt::format("unknown validation rule '{}'", rule));
}

}  // namespace

bool IsUtf8(std::string_view text) {
  while (!text.empty()) {
    const json::utf8::Unit unit = json::utf8::Decode(text);
    if (!unit.valid) return false;
    text.remove_prefix(unit.width);
  }
  return true;
}

std::expected<void, std::string> Check(std::string_view record, std::span<const Field> fields) {
  std::string messages;
  for (const Field& field : fields) {
    std::string_view rules = field.rules;
    while (!rules.empty()) {
      const std::size_t comma = rules.find(',');
      const std::string_view rule = rules.substr(0, comma);
      rules = comma == std::string_view::npos ? "" : rules.substr(comma + 1);
      if (Passes(rule, field.value)) continue;
      const std::string_view name = rule.substr(0, rule.find('='));
      if (!messages.empty()) messages.push_back('\n');
      messages += fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag",
                              record, field.name, field.name, name);
      // Rules after the failing one are not run, so a misspelt one there throws only once the
      // earlier rules pass.
      break;
    }
  }
  if (messages.empty()) return {};
  return std::unexpected(std::move(messages));
}

}  // namespace validate
