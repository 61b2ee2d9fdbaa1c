// The JSON form of a User.
#include "models/models.hpp"

namespace models {

json::Value ToJson(const User& u) {
  return json::Value::Object{
      {"id", u.ID},
      {"username", std::string_view(u.Username)},
      {"email", std::string_view(u.Email)},
      {"created_at", FormatRfc3339(u.CreatedAt)},
      {"updated_at", FormatRfc3339(u.UpdatedAt)},
  };
}

}  // namespace models
