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
// '<field>' failed on the '<rule>' tag". Messages are joined by "\n".
std::expected<void, std::string> Check(std::string_view record, std::span<const Field> fields);

// The e-mail address pattern, matched in linear time.
bool IsEmail(std::string_view text);

}  // namespace validate
