// The address pattern written as one regular expression over code points,
// matched by std::regex's breadth-first (polynomial) matcher. It shares no
// code with the automata of validate::IsEmail.
#include "email_pattern.hpp"

#include <cstdint>
#include <regex>
#include <string>

#include "fuzz_support.hpp"

namespace fuzz {
namespace {

// Decodes valid UTF-8 (checked before) into code points.
std::wstring CodePoints(std::string_view s) {
  std::wstring out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(static_cast<wchar_t>(cp));
    i += n;
  }
  return out;
}

const std::wregex& Pattern() {
  // Wide characters allowed wherever a letter is.
  const std::wstring wide = L"\u00A0-\uD7FF\uF900-\uFDCF\uFDF0-\uFFEF";
  const std::wstring atom = L"[A-Za-z0-9!#$%&'*+/=?^_`{|}~\\-" + wide + L"]+";
  const std::wstring dot_atoms = atom + L"(?:\\." + atom + L")*";
  // Quoted text: ASCII but NUL and LF, or wide; folding white space is
  // optional blanks and CR LF, then at least one blank.
  const std::wstring qtext = L"[\x01-\x09\x0B-\x7F" + wide + L"]";
  const std::wstring fws = L"(?:[ \\t]*\\r\\n)?[ \\t]+";
  const std::wstring quoted = L"\"(?:(?:" + fws + L")?" + qtext + L")*(?:" + fws + L")?\"";
  const std::wstring edge = L"[A-Za-z0-9" + wide + L"]";
  const std::wstring last_edge = L"[A-Za-z" + wide + L"]";
  const std::wstring inner = L"[A-Za-z0-9.~\\-" + wide + L"]";
  const std::wstring label = edge + L"(?:" + inner + L"*" + edge + L")?";
  const std::wstring last = last_edge + L"(?:" + inner + L"*" + last_edge + L")?";
  const std::wstring domain = L"(?:" + label + L"\\.)+" + last + L"\\.?";
  static const std::wregex re(L"(?:" + dot_atoms + L"|" + quoted + L")@" + domain,
                              std::regex_constants::ECMAScript | std::regex_constants::__polynomial);
  return re;
}

}  // namespace

bool PatternIsEmail(std::string_view text) {
  if (!fuzz::IsValidUtf8(text)) return false;
  return std::regex_match(CodePoints(text), Pattern());
}

}  // namespace fuzz
