// Fault recovery: the second step of every chain. A fault (an exception)
// in a later step is reported on standard error and answered 500, and the
// process carries on.
#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"

namespace http::internal {

// The request head for fault reports: request line, Host, Transfer-Encoding,
// then the other headers by name, CRLF-separated, ending in an empty line.
// Header names appear in their canonical form ("content-type" as
// "Content-Type"), and every Authorization line reads "Authorization: *".
std::string RequestHead(const Request& r);

// A fault from a connection that broke under the handler: the lower-cased
// text names a broken pipe or a reset by the peer.
bool IsBrokenConnection(std::string_view what);

// The second step of every chain.
Handler Recovery();

}  // namespace http::internal
