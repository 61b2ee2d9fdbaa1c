#include "jwt/jwt.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "jwt/hmac.hpp"

namespace jwt {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::int8_t kNotInAlphabet = -1;

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr std::array<std::int8_t, 256> kDecodeTable = MakeDecodeTable();

// Every issued token carries this header, byte for byte.
constexpr std::string_view kHS256Header = R"({"alg":"HS256","typ":"JWT"})";

// Decodes base64url `text` into `out`, which has room for text.size() * 3 / 4
// bytes; the decoded length, or nullopt for text that is not strict base64url.
std::optional<std::size_t> DecodeInto(std::string_view text, char* out) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::size_t size = 0;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    const std::int8_t value = kDecodeTable[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet) return std::nullopt;
    bits = (bits << 6 | static_cast<std::uint32_t>(value)) & 0xffffff;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out[size++] = static_cast<char>(bits >> bit_count & 0xff);
    }
  }
  // The 2 or 4 bits left over pad the last character and are not checked.
  return size;
}

// One decoded part of a token, held in place when it is as short as the
// parts of real tokens, so that checking one allocates nothing for it.
class DecodedPart {
 public:
  bool Decode(std::string_view text) {
    char* out = small_.data();
    if (text.size() * 3 / 4 > small_.size()) {
      large_.resize(text.size() * 3 / 4);
      out = large_.data();
    }
    const std::optional<std::size_t> size = DecodeInto(text, out);
    if (!size) return false;
    bytes_ = std::string_view(out, *size);
    return true;
  }
  std::string_view Bytes() const { return bytes_; }

 private:
  std::array<char, 128> small_;
  std::string large_;
  std::string_view bytes_;
};

bool OnlyWhitespace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// A time claim as a whole second; nullopt when absent or 0, meaning no limit.
std::expected<std::optional<double>, std::string> TimeClaim(const Claims& claims,
                                                            std::string_view name) {
  const json::Field* field = claims.Find(name);
  if (field == nullptr) return std::nullopt;
  if (field->kind != json::Kind::kNumber || std::isnan(field->number)) {
    return std::unexpected(std::string(name) + " is not a number");
  }
  if (field->number == 0) return std::nullopt;
  // Kept as a double so that values far outside calendar time (1e300,
  // -1e300) compare without any conversion overflow.
  return std::floor(field->number);
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[group >> 18 & 0x3f];
    out += kAlphabet[group >> 12 & 0x3f];
    out += kAlphabet[group >> 6 & 0x3f];
    out += kAlphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    out += kAlphabet[group >> 18 & 0x3f];
    out += kAlphabet[group >> 12 & 0x3f];
  } else if (rest == 2) {
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[group >> 18 & 0x3f];
    out += kAlphabet[group >> 12 & 0x3f];
    out += kAlphabet[group >> 6 & 0x3f];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  std::string out(text.size() * 3 / 4, '\0');
  const std::optional<std::size_t> size = DecodeInto(text, out.data());
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

std::string SignHS256(std::string_view payload_json, std::string_view key) {
  std::string token = Base64UrlEncode(kHS256Header);
  token += '.';
  token += Base64UrlEncode(payload_json);
  const std::string signature = Hmac(Algorithm::kHS256, token, key);
  token += '.';
  token += Base64UrlEncode(signature);
  return token;
}

const json::Field* Claims::Find(std::string_view name) const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

std::expected<Claims, std::string> Verify(std::string_view token, std::string_view key,
                                          std::chrono::system_clock::time_point now) {
  const std::size_t first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::unexpected("token has fewer than three parts");
  const std::size_t second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::unexpected("token has fewer than three parts");
  if (token.find('.', second_dot + 1) != std::string_view::npos) {
    return std::unexpected("token has more than three parts");
  }
  const std::string_view signed_text = token.substr(0, second_dot);

  DecodedPart header;
  DecodedPart payload;
  DecodedPart signature;
  if (!header.Decode(token.substr(0, first_dot)) ||
      !payload.Decode(token.substr(first_dot + 1, second_dot - first_dot - 1)) ||
      !signature.Decode(token.substr(second_dot + 1))) {
    return std::unexpected("a part is not base64url");
  }

  auto header_doc = json::ReadFirst(header.Bytes());
  if (!header_doc) return std::unexpected("header: " + header_doc.error());
  if (header_doc->kind != json::Kind::kObject) return std::unexpected("header is not an object");
  if (!OnlyWhitespace(header.Bytes().substr(header_doc->end))) {
    return std::unexpected("header has text after its object");
  }
  const json::Field* alg = nullptr;
  for (const json::Field& field : header_doc->fields) {
    if (field.name == "alg") alg = &field;
  }
  if (alg == nullptr) return std::unexpected("header has no alg");
  if (alg->kind != json::Kind::kString) return std::unexpected("alg is not a string");
  const std::optional<Algorithm> algorithm = AlgorithmFromName(alg->text);
  if (!algorithm) return std::unexpected("alg " + alg->text + " is not accepted");

  auto payload_doc = json::ReadFirst(payload.Bytes());
  if (!payload_doc) return std::unexpected("payload: " + payload_doc.error());
  if (payload_doc->kind != json::Kind::kObject) return std::unexpected("payload is not an object");

  // The key never depends on the header: a token cannot pick its own key.
  if (!HmacMatches(*algorithm, signed_text, key, signature.Bytes())) {
    return std::unexpected("signature does not match");
  }

  Claims claims{std::move(payload_doc->fields)};
  const auto exp = TimeClaim(claims, "exp");
  if (!exp) return std::unexpected(exp.error());
  const auto nbf = TimeClaim(claims, "nbf");
  if (!nbf) return std::unexpected(nbf.error());

  // Whole seconds suffice: with an integral limit L, now < L exactly when
  // floor(now) < L, so a token is refused from the first instant of its exp
  // second. A double holds every second of the clock's range exactly.
  const double now_seconds = static_cast<double>(
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
  if (*exp && !(now_seconds < **exp)) return std::unexpected("token has expired");
  if (*nbf && now_seconds < **nbf) return std::unexpected("token is not valid yet");
  return claims;
}

}  // namespace jwt
