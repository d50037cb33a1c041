#pragma once
// Any page on any origin may call the API (the game's UI runs in an embedded browser):
// every answer carries allow-origin "*", and preflights are answered here without ever
// reaching a handler.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http_api/router.h"

namespace vorna::http_api {

void add_cors_headers(http::response<http::string_body>& response);
Response cors_preflight_response();

}  // namespace vorna::http_api
