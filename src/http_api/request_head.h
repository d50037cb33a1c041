#pragma once
// From Beast's parser to what the decision in request_plan.h needs: the parsed header as a
// RequestHead, and the answer for a header Beast could not parse but that still deserves one.
// Used by Connection (connection.h), and by the fuzz target that feeds whole requests
// through the same steps.

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <optional>

#include "http_api/request_plan.h"

namespace vorna::http_api {

// The header fields the decision reads. A Host or Origin field given more than once counts as an
// empty value, which no check accepts (no browser, and not the game, sends two).
RequestHead request_head(const http::request_parser<http::string_body>& parser, const TargetParts& target);

// For a header we refuse to read on: too large (431), or framing that could be read two ways, a
// length beside chunked coding or two different lengths (400). Anything else malformed, and the
// stream's own errors, close the connection without an answer: nullopt.
std::optional<Response> header_refusal(const boost::system::error_code& error);

}  // namespace vorna::http_api
