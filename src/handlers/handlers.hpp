// Request handlers: registration, login and token issuing; sheet upload,
// listing and download; the upload directory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "http/http.hpp"
#include "models/models.hpp"
#include "storage/storage.hpp"

namespace handlers {

// The directory every stored score lives in, relative to the working
// directory; the upload stores each score there through storage.
inline constexpr const char* kUploadDir = storage::kUploadDir;

// POST /auth/register and POST /auth/login.
void Register(http::Context& c);
void Login(http::Context& c);

// A bearer token for `user_id`, valid for 24 hours from the current second.
std::expected<std::string, std::string> GenerateToken(std::uint64_t user_id);

// POST /api/sheets/upload, GET /api/sheets/list, GET /api/sheets/get/:id.
void UploadSheet(http::Context& c);
void ListSheets(http::Context& c);
void DownloadSheet(http::Context& c);

// Creates ./uploads (0755, with parents). A directory, or a link to one,
// already there is fine. The error text reads like "mkdir ./uploads: not a
// directory".
std::expected<void, std::string> CreateUploadsDirectory();

}  // namespace handlers
