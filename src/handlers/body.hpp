// Reading a JSON request body into a request record (internal to handlers).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "json/json.hpp"
#include "validate/validate.hpp"

namespace handlers::internal {

// Answers `status` with the error envelope {"error": message}.
void Fail(http::Context& c, int status, std::string_view message);

// Reads the body and fills `fields` of `record` from its first JSON value.
// On failure answers 400 with the reader's message (413 for a body too large
// to hold whose first value is not complete within the limit) and returns
// false.
bool BindJson(http::Context& c, std::string_view record, std::span<const json::TextField> fields);

// Runs the rules; on failure answers 400 with the joined messages.
bool Validate(http::Context& c, std::string_view record, std::span<const validate::Field> rules);

}  // namespace handlers::internal
