/*
 * Turns the state of Beast's parser into the RequestHead that plan_request decides on, and a
 * failed header parse into a response or nothing. Most fields are copied straight across; Origin
 * and Host go through single_field, which keeps a repeated field distinct from an absent one.
 */
#include "http_api/request_head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http_api/responses.h"

namespace vorna::http_api {
namespace {

bool expects_continue(const http::request<http::string_body>& request) {
  auto it = request.find(http::field::expect);
  return it != request.end() && boost::beast::iequals(it->value(), "100-continue");
}

std::optional<std::string_view> single_field(const http::request<http::string_body>& request, http::field name) {
  const auto count = request.count(name);
  if (count == 0) return std::nullopt;
  // Empty rather than nullopt, so that a repeated field isn't taken for one that was not sent;
  // request[name] would show just one of the values.
  if (count > 1) return std::string_view();
  return request[name];
}

}  // namespace

// The string views in the result point into the parser's header fields and the text behind target,
// so both must outlive it. An authority that is present but empty still replaces Host.
RequestHead request_head(const http::request_parser<http::string_body>& parser, const TargetParts& target) {
  const auto& request = parser.get();
  const auto announced = parser.content_length();
  return RequestHead{.method = request.method(),
                     .path = target.path,
                     .content_type = request[http::field::content_type],
                     .content_length = announced ? std::optional<std::uint64_t>(*announced) : std::nullopt,
                     .expects_continue = expects_continue(request),
                     .body_complete = parser.is_done(),
                     .origin = single_field(request, http::field::origin),
                     .host = target.authority ? target.authority : single_field(request, http::field::host),
                     .version = request.version()};
}

std::optional<Response> header_refusal(const boost::system::error_code& error) {
  if (error == http::error::header_limit) {
    return text_response(http::status::request_header_fields_too_large, "Request header fields too large");
  }
  if (error == http::error::bad_content_length || error == http::error::multiple_content_length ||
      error == http::error::bad_transfer_encoding) {
    return text_response(http::status::bad_request, "Failed to read the request header: " + error.message());
  }
  return std::nullopt;
}

}  // namespace vorna::http_api
