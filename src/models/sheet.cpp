// The JSON form of a Sheet. The owner is always written as an object: the
// zero User stands where the owner was not loaded.
#include "models/models.hpp"

namespace models {

json::Value ToJson(const Sheet& s) {
  return json::Value::Object{
      {"uuid", FormatUuid(s.Uuid)},
      {"title", std::string_view(s.Title)},
      {"composer", std::string_view(s.Composer)},
      {"description", std::string_view(s.Description)},
      {"file_path", std::string_view(s.FilePath)},
      {"file_size", s.FileSize},
      {"file_hash", s.FileHash},
      {"user", ToJson(s.User)},
      {"created_at", FormatRfc3339(s.CreatedAt)},
      {"updated_at", FormatRfc3339(s.UpdatedAt)},
  };
}

}  // namespace models
