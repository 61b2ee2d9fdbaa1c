// Validation of decoded request records with the rules "required", "email"
// and "min=N" (N code points).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace validate {

struct Field {
  std::string_view name;   // field name, e.g. "Password"
  std::string_view value;
  std::string_view rules;  // comma-separated, in order, e.g. "required,min=6"
};

// Runs every field's rules in order; the first failing rule of a field gives
// its one message "Key: '<record>.<field>' Error:Field validation for
// '<field>' failed on the '<rule>' tag", <rule> without its "=N". Every field
// is checked; messages are joined by "\n" in field order. "required": not
// empty; "email": IsEmail; "min=N": at least N code points, a byte that is
// not valid UTF-8 counting as one. A rule outside these is a programming
// fault and throws std::invalid_argument.
std::expected<void, std::string> Check(std::string_view record, std::span<const Field> fields);

// The e-mail address pattern, matched in linear time: dot-separated atoms
// or a quoted string (folding white space allowed), "@", then labels each
// followed by a dot, a last label that starts and ends with a letter (or an
// allowed non-ASCII character), and at most one final dot. Text that is not valid UTF-8 never matches.
bool IsEmail(std::string_view text);

// Whether `text` is valid UTF-8 throughout (no overlong forms, surrogates or
// values above U+10FFFF): what a JSON body always decodes to, so a text a
// tool takes from elsewhere must be too before it stands beside them.
bool IsUtf8(std::string_view text);

}  // namespace validate
