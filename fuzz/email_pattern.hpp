// The e-mail address pattern as a regular expression, the reference the
// e-mail fuzz target compares validate::IsEmail with.
#pragma once

#include <string_view>

namespace fuzz {

// Whether `text` is valid UTF-8 and matches the address pattern.
bool PatternIsEmail(std::string_view text);

}  // namespace fuzz
