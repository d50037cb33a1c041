#pragma once
// The answers every endpoint shares: empty 200s, JSON bodies, plain-text refusals, and the
// fixed texts of the body conventions.

#include <string>
#include <string_view>

#include "http_api/router.h"

namespace vorna::http_api {

inline constexpr const char* json_content_type = "application/json";
inline constexpr const char* text_content_type = "text/plain; charset=utf-8";

Response empty_response(http::status status = http::status::ok);
Response json_response(std::string body);
Response text_response(http::status status, std::string text);
// A handler's refusal: 400 with the message as plain text.
Response refusal(std::string text);

// "application/json", with parameters ("; charset=utf-8") or a "+json" suffix.
bool is_json_content_type(std::string_view value);
Response unsupported_media_type_response();
Response payload_too_large_response();
Response body_read_failed_response(const std::string& cause);
// 403s for a caller that caller_check.h turns away.
Response foreign_origin_response();
Response foreign_host_response();

}  // namespace vorna::http_api
