// The JSON form of a Sheet. The owner is always written as an object: the
// zero User stands where the owner was not loaded.
#include "models/models.hpp"

namespace models {

json::Value ToJson(const Sheet& s) {
  return json::Value::Object{
      {"uuid", FormatUuid(s.Uuid)},
      {"title", s.Title},
      {"composer", s.Composer},
      {"description", s.Description},
      {"file_path", s.FilePath},
      {"file_size", s.FileSize},
      {"file_hash", s.FileHash},
      {"user", ToJson(s.User)},
      {"created_at", FormatRfc3339(s.CreatedAt)},
      {"updated_at", FormatRfc3339(s.UpdatedAt)},
  };
}

}  // namespace models
