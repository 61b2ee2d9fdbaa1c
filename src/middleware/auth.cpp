// The bearer-token check in front of every /api route.
#include <chrono>
#include <cmath>

#include "json/json.hpp"
#include "jwt/jwt.hpp"
#include "middleware/middleware.hpp"
#include "utils/utils.hpp"

namespace middleware {
namespace {

constexpr std::string_view kBearer = "Bearer ";

void Refuse(http::Context& c, std::string_view message) {
  c.JSON(401, json::ErrorEnvelope(message));
  c.Abort();
}

}  // namespace

http::Handler AuthMiddleware() {
  return [](http::Context& c) {
    std::string_view header = c.Header("Authorization");
    if (header.empty()) return Refuse(c, "Authorization header required");
    if (!header.starts_with(kBearer)) return Refuse(c, "Invalid token format");

    auto claims = jwt::Verify(header.substr(kBearer.size()), utils::JwtSecret(),
                              std::chrono::system_clock::now());
    if (!claims) return Refuse(c, "Invalid token");

    // A user_id that is no number, negative or beyond 64 bits stores nothing;
    // whatever needs the caller then reports its absence.
    if (const json::Field* id = claims->Find("user_id"); id != nullptr && id->kind == json::Kind::kNumber) {
      double value = std::trunc(id->number);
      if (value >= 0 && value < 18446744073709551616.0) {
        c.Set("user_id", static_cast<std::uint64_t>(value));
      }
    }
    c.Next();
  };
}

}  // namespace middleware
