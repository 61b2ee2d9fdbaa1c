// The e-mail rule and the validator.
//
// IsEmail is compared with the same pattern written as a regular expression
// over code points and run by std::regex's breadth-first matcher, which
// shares no code with the automata of the rule. Check is compared with the
// messages the documented rules give for fields taken from the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "email_pattern.hpp"
#include "fuzz_support.hpp"
#include "validate/validate.hpp"

namespace {

std::size_t CodePointCount(std::string_view s) {
  // A byte that does not start a valid sequence counts as one; so does each
  // character.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t width = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    i += width > 1 && s.size() - i >= width && fuzz::IsValidUtf8(s.substr(i, width)) ? width : 1;
  }
  return n;
}

void CheckValidator(std::string_view username, std::string_view email, std::string_view password) {
  const validate::Field fields[] = {
      {"Username", username, "required"},
      {"Email", email, "required,email"},
      {"Password", password, "required,min=6"},
  };
  auto result = validate::Check("RegisterRequest", fields);
  std::vector<std::string> want;
  auto message = [](std::string_view field, std::string_view rule) {
    return "Key: 'RegisterRequest." + std::string(field) + "' Error:Field validation for '" +
           std::string(field) + "' failed on the '" + std::string(rule) + "' tag";
  };
  if (username.empty()) want.push_back(message("Username", "required"));
  if (email.empty()) {
    want.push_back(message("Email", "required"));
  } else if (!validate::IsEmail(email)) {
    want.push_back(message("Email", "email"));
  }
  if (password.empty()) {
    want.push_back(message("Password", "required"));
  } else if (CodePointCount(password) < 6) {
    want.push_back(message("Password", "min"));
  }
  if (want.empty()) {
    FUZZ_CHECK(result.has_value());
    return;
  }
  std::string joined;
  for (const std::string& m : want) joined += (joined.empty() ? "" : "\n") + m;
  if (result || result.error() != joined) {
    std::fprintf(stderr, "want:\n%s\ngot:\n%s\n", joined.c_str(), result ? "(passed)" : result.error().c_str());
    FUZZ_CHECK(!result && result.error() == joined);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool accepted = validate::IsEmail(text);
  if (accepted) FUZZ_CHECK(fuzz::IsValidUtf8(text));
  // The breadth-first matcher costs time and memory per character; long
  // inputs are left to the no-crash check.
  if (size <= 512) {
    if (accepted != fuzz::PatternIsEmail(text)) {
      std::fprintf(stderr, "IsEmail says %d, the pattern says %d\n", accepted, !accepted);
      FUZZ_CHECK(accepted == fuzz::PatternIsEmail(text));
    }
  }

  // The same bytes as three fields separated by NUL.
  fuzz::Bytes bytes(data, size);
  const std::string_view username = bytes.Until('\0');
  const std::string_view email = bytes.Until('\0');
  const std::string_view password = bytes.Rest();
  CheckValidator(username, email, password);
  return 0;
}
