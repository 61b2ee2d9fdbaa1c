// The route table.
#pragma once

#include "http/http.hpp"

namespace routes {

// Registers the five routes, in order, on `engine`.
void SetupRoutes(http::Engine& engine);

}  // namespace routes
