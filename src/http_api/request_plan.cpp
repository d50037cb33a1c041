#include "http_api/request_plan.h"

#include <algorithm>

#include "http_api/caller_check.h"
#include "http_api/cors.h"
#include "http_api/responses.h"

namespace vorna::http_api {

namespace {

// The 403 for a caller that caller_check.h turns away; nothing for one it lets through.
std::optional<Response> caller_refusal(const RequestHead& head) {
  if (!is_allowed_origin(head.origin)) return foreign_origin_response();
  if (!is_allowed_host(head.host, head.version)) return foreign_host_response();
  return std::nullopt;
}

}  // namespace

TargetParts split_target(std::string_view target) {
  TargetParts parts;
  // The scheme in any case. (Not beast::iequals: Boost 1.81's reads one character past both
  // strings once they differ in case, here past the end of a target that is only a scheme.)
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), target.begin(), [&](char s, char t) { return s == lower(t); })) {
      target.remove_prefix(scheme.size());
      const std::size_t end = target.find_first_of("/?");
      parts.authority = target.substr(0, end);
      target = end == std::string_view::npos ? std::string_view() : target.substr(end);
      break;
    }
  }
  parts.path = target.substr(0, target.find('?'));
  if (parts.authority && parts.path.empty()) parts.path = "/";
  return parts;
}

RequestPlan plan_request(const Router& router, const RequestHead& head) {
  RequestPlan plan;
  plan.answer = caller_refusal(head);
  plan.cors_headers = !plan.answer;
  if (plan.answer) {
    // Turned away, preflight or not: nothing else about the request matters.
  } else if (head.method == http::verb::options) {
    plan.answer = cors_preflight_response();
  } else {
    const auto match = router.match(head.path, head.method);
    if (match.outcome == Router::Match::Outcome::not_found) {
      plan.answer = empty_response(http::status::not_found);
    } else if (match.outcome == Router::Match::Outcome::method_not_allowed) {
      plan.answer = empty_response(http::status::method_not_allowed);
    } else if (match.route->body == BodyKind::json && !is_json_content_type(head.content_type)) {
      plan.answer = unsupported_media_type_response();
    } else {
      plan.route = match.route;
    }
  }

  // An announced body over the limit is never read, whatever the answer; it becomes the answer
  // only on a JSON route, since the other routes never look at their body.
  const bool too_large = head.content_length && *head.content_length > max_body_bytes;
  const bool json_route = plan.route && plan.route->body == BodyKind::json;
  if (too_large && json_route) {
    plan.answer = payload_too_large_response();
    plan.route = nullptr;
  }
  plan.refuse_failed_body = json_route && !plan.answer;

  // A body we won't use isn't asked for: a client waiting for "100 Continue" gets the answer
  // instead. One that sends without waiting has its body read, so the connection stays usable.
  const bool wants_continue = head.expects_continue && !head.body_complete;
  if (too_large || (plan.answer && wants_continue)) {
    plan.body = BodyStep::leave_unread;
  } else if (wants_continue) {
    plan.body = BodyStep::continue_then_read;
  }
  return plan;
}

}  // namespace vorna::http_api
