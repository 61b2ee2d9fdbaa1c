/*
 * Copies string members of one JSON object into the targets the caller lists. The first value is
 * parsed completely before a target is touched, so a syntax error changes nothing, whereas a type
 * mismatch is returned only after the loop, with the other members already bound.
 */
#include "json/json.hpp"

#include <optional>

#include <fmt/format.h>

namespace json {

namespace {

// Simple case folding for member names: ASCII letters, plus the two
// non-ASCII letters that fold onto ASCII ones (long s, Kelvin sign).
char32_t Fold(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp - 'A' + 'a';
  if (cp == 0x017F) return 's';
  if (cp == 0x212A) return 'k';
  return cp;
}

// Compares by code point, not by byte length: the Kelvin sign takes three bytes and still equals
// the one-byte "k".
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const utf8::Unit ua = utf8::Decode(a);
    const utf8::Unit ub = utf8::Decode(b);
    if (ua.valid != ub.valid) return false;
    // Invalid bytes all decode to the same replacement character, so the raw bytes are compared
    // instead.
    if (ua.valid ? Fold(ua.code_point) != Fold(ub.code_point) : a[0] != b[0]) return false;
    a.remove_prefix(ua.width);
    b.remove_prefix(ub.width);
  }
  return a.empty() && b.empty();
}

// Two passes let an exact name win over an earlier entry that differs only in case.
const TextField* Match(std::string_view name, std::span<const TextField> fields) {
  for (const TextField& f : fields) {
    if (f.key == name) return &f;
  }
  for (const TextField& f : fields) {
    if (EqualFold(f.key, name)) return &f;
  }
  return nullptr;
}

}  // namespace

std::expected<void, std::string> BindText(std::string_view body, std::string_view record,
                                          std::span<const TextField> fields) {
  auto doc = ReadFirst(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (doc->kind == Kind::kNull) return {};
  if (doc->kind != Kind::kObject) {
    return std::unexpected(fmt::format("json: cannot unmarshal {} into value of type {}",
                                       KindName(doc->kind), record));
  }
  std::optional<std::string> mismatch;
  for (Field& member : doc->fields) {
    const TextField* field = Match(member.name, fields);
    // A null is no mismatch and does not undo an earlier duplicate.
    if (field == nullptr || member.kind == Kind::kNull) continue;
    if (member.kind == Kind::kString) {
      *field->target = std::move(member.text);
    } else if (!mismatch) {
      // Only the first mismatch is kept.
      mismatch = fmt::format("json: cannot unmarshal {} into field {}.{} of type string",
                             KindName(member.kind), record, field->key);
    }
  }
  if (mismatch) return std::unexpected(std::move(*mismatch));
  return {};
}

}  // namespace json
