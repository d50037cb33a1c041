#pragma once
// The callers that pass caller_check.h (the game, local tools, the voice page) may read every
// answer: each carries allow-origin "*", and their preflights are answered here without ever
// reaching a handler. These headers go only to them (RequestPlan::cors_headers): a caller turned
// away, and a request whose header we could not even read, get their answer without them, so a
// foreign page can read neither.

#include <boost/beast/http/message.hpp>

#include "http_api/router.h"

namespace vorna::http_api {

void add_cors_headers(http::response_header<>& response);
Response cors_preflight_response();

}  // namespace vorna::http_api
