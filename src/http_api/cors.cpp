/*
 * Sets the headers that let a browser page read an answer, and builds the answer to a preflight.
 */
#include "http_api/cors.h"

namespace vorna::http_api {

void add_cors_headers(http::response_header<>& response) {
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

Response cors_preflight_response() {
  Response response;
  // Allow-origin is not among these; add_cors_headers sets it.
  response.extra_headers = {{http::field::access_control_allow_methods, "*"},
                            {http::field::access_control_allow_headers, "*"}};
  return response;
}

}  // namespace vorna::http_api
