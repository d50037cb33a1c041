// links: vorna_http_requests
// Whole requests, several to a connection, through the steps the server takes: Beast's parser for
// the header, the refusal of a header it can't read, the caller check and the rest of the plan,
// then the body under the size limit. The handlers are stand-ins that decode nothing; what is
// checked is that every request ends in exactly one answer or route, with a path taken from
// its own target, and that nothing crashes or reads out of bounds.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http_api/request_head.h"
#include "http_api/request_plan.h"
#include "http_api/responses.h"

namespace {

using namespace vorna::http_api;
using http::verb;

const Router& routes() {
  static const Router router = [] {
    Router r;
    const Handler answer = [](const Request&) { return empty_response(); };
    for (const char* path : {"/pos", "/talking", "/audio/settings", "/audio/device", "/audio/voice-range",
                             "/audio/source-range"}) {
      r.add(path, verb::post, BodyKind::json, answer);
    }
    r.add("/audio/save", verb::post, BodyKind::none, answer);
    for (const char* path : {"/audio/settings", "/audio/diag", "/audio/devices", "/audio/mic_level",
                             "/audio/voice-range", "/audio/source-range", "/audio/identity", "/health"}) {
      r.add(path, verb::get, BodyKind::none, answer);
    }
    return r;
  }();
  return router;
}

void check(bool condition) {
  if (!condition) std::abort();
}

// Feeds the parser from `bytes` until `done` holds; false when the bytes run out or it fails.
template <class Done>
bool feed(http::request_parser<http::string_body>& parser, std::string_view& bytes, boost::system::error_code& error,
          Done done) {
  while (!done()) {
    if (bytes.empty()) return false;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    check(used <= bytes.size());
    bytes.remove_prefix(used);
    if (error == http::error::need_more) {
      error = {};
      if (used == 0) return false;  // the rest of the input is not enough for the next step
    } else if (error) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (int request = 0; request < 16 && !bytes.empty(); ++request) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(false);
    boost::system::error_code error;
    if (!feed(parser, bytes, error, [&] { return parser.is_header_done(); })) {
      if (error) {
        if (const auto refusal = header_refusal(error)) {
          check(refusal->status == http::status::request_header_fields_too_large ||
                refusal->status == http::status::bad_request);
        }
      }
      return 0;
    }

    const std::string_view target = parser.get().target();
    const TargetParts parts = split_target(target);
    check(parts.path == "/" || target.find(parts.path) != std::string_view::npos);
    const RequestPlan plan = plan_request(routes(), request_head(parser, parts));
    check(plan.answer.has_value() != (plan.route != nullptr));
    if (plan.route) check(plan.route->path == parts.path);
    if (plan.body == BodyStep::leave_unread) return 0;  // the connection closes after the answer

    parser.body_limit(max_body_bytes);
    parser.eager(true);
    if (!feed(parser, bytes, error, [&] { return parser.is_done(); })) return 0;
    check(parser.get().body().size() <= max_body_bytes);
    if (!parser.get().keep_alive()) return 0;
  }
  return 0;
}
