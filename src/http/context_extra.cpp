/*
 * Drops what a Context holds in held_ by clearing it.
 */
#include "http/http.hpp"

namespace http {

void Context::DiscardHeldBody() { held_.clear(); }

}  // namespace http
