#pragma once
// What a request gets, decided from its header alone before any of its body is read: who may
// call (caller_check.h), the CORS preflight, routing (404, 405), the content type (415), the announced size (413), and with
// them whether the body is read, after a "100 Continue" when the client waits for one, or left
// on the wire. Connection (connection.h) asks once per request on the connection's strand;
// the decision does no I/O and keeps no state, so it is tested on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http_api/router.h"

namespace vorna::http_api {

// The largest request body we buffer; a JSON route refuses a larger one with 413.
inline constexpr std::size_t max_body_bytes = 2 * 1024 * 1024;

// The parts of a parsed request header the decision depends on.
struct RequestHead {
  http::verb method = http::verb::get;
  std::string_view path;                        // the target without its query
  std::string_view content_type;                // empty when the header is absent
  std::optional<std::uint64_t> content_length;  // absent for a chunked body or none at all
  bool expects_continue = false;                // "Expect: 100-continue"
  bool body_complete = false;                   // the header leaves no body to come
  std::optional<std::string_view> origin{};     // the Origin field; absent when not sent
  // The Host field, or the authority of an absolute-form target, which takes its place. The
  // defaults are a request as the game sends it.
  std::optional<std::string_view> host = "127.0.0.1";
  unsigned version = 11;  // as Beast counts it: 10 is HTTP/1.0
};

// A request target split as the header gives it: origin-form ("/pos?x=1") or absolute-form
// ("http://127.0.0.1:19999/pos"), which a client may send as it would to a proxy.
struct TargetParts {
  std::string_view path;                    // without the query; "/" for an absolute-form target without one
  std::optional<std::string_view> authority;  // only in absolute form
};
TargetParts split_target(std::string_view target);

// What becomes of the body once the header is in.
enum class BodyStep {
  read,                // read it, up to max_body_bytes, then answer
  continue_then_read,  // the client holds the body back: send "100 Continue" first, then read it
  // Never read: the answer goes out without it, keep-alive is dropped since the stream is out of
  // step, and whatever of it arrives is drained at the close.
  leave_unread,
};

struct RequestPlan {
  // The answer known from the header alone, and then no handler runs; empty: `route` answers.
  std::optional<Response> answer;
  // The route whose handler answers; null whenever `answer` is set.
  const Route* route = nullptr;
  BodyStep body = BodyStep::read;
  // A body that can't be read whole is refused (413 over the limit, 400 otherwise) instead of
  // reaching the handler: true only for a JSON route, the one kind that would use it.
  bool refuse_failed_body = false;
  // Whether the answer carries the CORS headers (cors.h): only for a caller that passed the
  // check. A page we turn away can't read our 403, so it can't even learn that we are here.
  bool cors_headers = false;
};

// The layers nest the way they are checked: the caller first (403), then the preflight, then routing, then the content
// type, then the size.
RequestPlan plan_request(const Router& router, const RequestHead& head);

}  // namespace vorna::http_api
