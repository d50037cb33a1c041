/*
 * Builds the shared responses and decides whether a Content-Type value counts as JSON. The
 * refusals all go through text_response, which sets the plain-text content type, so each one adds
 * just its status and its message. Nothing here keeps state.
 */
#include "http_api/responses.h"

#include <boost/beast/core/string.hpp>

namespace vorna::http_api {
namespace {

constexpr std::string_view body_read_failed = "Failed to buffer the request body: ";

}  // namespace

// The empty content type marks a response without a body.
Response empty_response(http::status status) { return Response{status, {}, {}, {}, {}}; }

Response json_response(std::string body) {
  return Response{http::status::ok, json_content_type, std::move(body), {}, {}};
}

Response text_response(http::status status, std::string text) {
  return Response{status, text_content_type, std::move(text), {}, {}};
}

Response refusal(std::string text) { return text_response(http::status::bad_request, std::move(text)); }

// Compares without regard to case, after cutting parameters and outer blanks: "Application/JSON ;
// charset=utf-8" becomes "Application/JSON", then "Application" and "JSON", and passes. An empty
// or blank value returns false before the trimming arithmetic.
bool is_json_content_type(std::string_view value) {
  const std::string_view mime = value.substr(0, value.find(';'));
  const auto first = mime.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const std::string_view trimmed = mime.substr(first, mime.find_last_not_of(" \t") - first + 1);
  const auto slash = trimmed.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = trimmed.substr(0, slash);
  const std::string_view subtype = trimmed.substr(slash + 1);
  if (!boost::beast::iequals(type, "application")) return false;
  if (boost::beast::iequals(subtype, "json")) return true;
  // More than 5 characters, so something must precede the suffix: "ld+json" passes, a bare "+json"
  // doesn't. The size test also keeps the subtraction from wrapping around.
  return subtype.size() > 5 && boost::beast::iequals(subtype.substr(subtype.size() - 5), "+json");
}

Response unsupported_media_type_response() {
  return text_response(http::status::unsupported_media_type,
                       "Expected request with `Content-Type: application/json`");
}

Response payload_too_large_response() {
  // The prefix becomes a std::string first because a string_view can't be joined to a literal with
  // +.
  return text_response(http::status::payload_too_large, std::string(body_read_failed) + "length limit exceeded");
}

Response body_read_failed_response(const std::string& cause) {
  return text_response(http::status::bad_request, std::string(body_read_failed) + cause);
}

Response foreign_origin_response() {
  return text_response(http::status::forbidden,
                       "Forbidden: only the game and pages on this machine's loopback may call this API");
}

Response foreign_host_response() {
  return text_response(http::status::forbidden,
                       "Forbidden: the Host must be 127.0.0.1, localhost or [::1], with or without a port");
}

}  // namespace vorna::http_api
