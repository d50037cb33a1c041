#pragma once
// The callers that pass caller_check.h (the game's UI in its embedded browser, local tools'
// pages) may read every answer: each carries allow-origin "*", and their preflights are
// answered here without ever reaching a handler. A foreign origin was turned away before this.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http_api/router.h"

namespace vorna::http_api {

void add_cors_headers(http::response<http::string_body>& response);
Response cors_preflight_response();

}  // namespace vorna::http_api
