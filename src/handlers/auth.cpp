// Registration, login and token issuing.
#include <chrono>

#include "database/database.hpp"
#include "handlers/body.hpp"
#include "handlers/handlers.hpp"
#include "json/json.hpp"
#include "jwt/jwt.hpp"
#include "utils/utils.hpp"

namespace handlers {
namespace {

constexpr std::int64_t kTokenLifetimeSeconds = 24 * 60 * 60;

struct RegisterRequest {
  std::string Username;
  std::string Email;
  std::string Password;
};

struct LoginRequest {
  std::string Username;
  std::string Password;
};

}  // namespace

// Each step that fails sends its own answer, so the handler must return at once without writing a
// second one.
void Register(http::Context& c) {
  RegisterRequest req;
  const json::TextField fields[] = {{"Username", "username", &req.Username},
                                    {"Email", "email", &req.Email},
                                    {"Password", "password", &req.Password}};
  if (!internal::BindJson(c, "RegisterRequest", fields)) return;
  // The rules are built after BindJson has filled `req`, so they see the texts that arrived.
  const validate::Field rules[] = {{"Username", req.Username, "required"},
                                   {"Email", req.Email, "required,email"},
                                   {"Password", req.Password, "required,min=6"}};
  if (!internal::Validate(c, "RegisterRequest", rules)) return;

  // A failed lookup, not-found included, goes on as if no user exists; the
  // unique constraints still refuse a duplicate at the insert.
  if (auto existing = database::FirstUser("username = ? OR email = ?", {req.Username, req.Email})) {
    internal::Fail(c, 409, "User already exists");
    return;
  }

  auto hash = utils::HashPassword(req.Password);
  if (!hash) {
    internal::Fail(c, 500, "Failed to hash password");
    return;
  }

  models::User user;
  user.Username = req.Username;
  user.Email = req.Email;
  user.Password = *hash;
  // Two equal registrations at the same moment can both pass the lookup. The second insert is then
  // refused by a UNIQUE constraint and answers 500, not 409. The same happens for a name held by a
  // soft-deleted user, which the lookup skips.
  if (!database::CreateUser(std::move(user))) {
    internal::Fail(c, 500, "Failed to create user");
    return;
  }
  c.JSON(201, json::MessageEnvelope("User created successfully"));
}

void Login(http::Context& c) {
  LoginRequest req;
  const json::TextField fields[] = {{"Username", "username", &req.Username},
                                    {"Password", "password", &req.Password}};
  if (!internal::BindJson(c, "LoginRequest", fields)) return;
  const validate::Field rules[] = {{"Username", req.Username, "required"},
                                   {"Password", req.Password, "required"}};
  if (!internal::Validate(c, "LoginRequest", rules)) return;

  auto user = database::FirstUser("username = ?", {req.Username});
  // An unknown name, a failed lookup and a wrong password get the same answer, so it does not tell
  // which it was. The order of the tests matters: `user` may be read only when it holds a value.
  if (!user || !utils::PasswordMatches(req.Password, std::string(user->Password))) {
    internal::Fail(c, 401, "Invalid credentials");
    return;
  }

  auto token = GenerateToken(user->ID);
  if (!token) {
    internal::Fail(c, 500, "Failed to generate token");
    return;
  }
  c.JSON(200, json::SortedObject({{"token", *token}}));
}

// Returns the signer's error as it is; Login replaces it with a fixed message.
std::expected<std::string, std::string> GenerateToken(std::uint64_t user_id) {
  // Cut to whole seconds, so `exp` is an integer: at 1000000.7 seconds it becomes 1000000 + 86400
  // = 1086400.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::int64_t exp = now.time_since_epoch().count() + kTokenLifetimeSeconds;
  return jwt::SignHS256(json::Serialize(json::SortedObject({{"exp", exp}, {"user_id", user_id}})),
                        utils::JwtSecret());
}

}  // namespace handlers
