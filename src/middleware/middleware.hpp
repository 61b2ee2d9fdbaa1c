// Steps that guard routes.
#pragma once

#include "http/http.hpp"

namespace middleware {

// The bearer-token check: answers 401 and stops the chain, or stores the
// caller's user ID (std::uint64_t) under "user_id" and runs the rest.
http::Handler AuthMiddleware();

}  // namespace middleware
