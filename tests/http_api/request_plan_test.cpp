#include "http_api/request_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_api/cors.h"
#include "http_api/responses.h"

namespace vorna::http_api {
namespace {

using http::verb;

constexpr const char* json = "application/json";
constexpr std::uint64_t over_limit = max_body_bytes + 1;

// A target that is nothing but a scheme, in any case, held in a buffer of exactly its size (as
// the parser keeps it): the split reads no further than the target (AddressSanitizer says so).
TEST(RequestPlan, SplitsATargetThatIsOnlyAScheme) {
  for (const std::string_view target : {"http://", "HTTP://", "htTp://", "https://", "httpS://", "HTTPS:/"}) {
    const std::vector<char> exact(target.begin(), target.end());
    const TargetParts parts = split_target(std::string_view(exact.data(), exact.size()));
    if (target.ends_with("//")) {
      EXPECT_EQ(parts.authority, "") << target;
      EXPECT_EQ(parts.path, "/") << target;
    } else {
      EXPECT_EQ(parts.authority, std::nullopt) << target;
      EXPECT_EQ(parts.path, target) << target;
    }
  }
}

// A small table in the shape of the API's: a JSON route, a body-less one, and one path with both.
Router test_router() {
  Router router;
  const Handler unused = [](const Request&) { return empty_response(); };
  router.add("/pos", verb::post, BodyKind::json, unused);
  router.add("/health", verb::get, BodyKind::none, unused);
  router.add("/audio/settings", verb::get, BodyKind::none, unused);
  router.add("/audio/settings", verb::post, BodyKind::json, unused);
  return router;
}

std::string describe(const RequestHead& head) {
  std::string text = std::string(http::to_string(head.method)) + " " + std::string(head.path);
  if (!head.content_type.empty()) text += " type=" + std::string(head.content_type);
  if (head.content_length) text += " length=" + std::to_string(*head.content_length);
  if (head.expects_continue) text += " expect=100-continue";
  if (head.body_complete) text += " complete";
  return text;
}

void expect_same_answer(const Response& got, const Response& expected, const std::string& context) {
  EXPECT_EQ(got.status, expected.status) << context;
  EXPECT_EQ(got.content_type, expected.content_type) << context;
  EXPECT_EQ(got.body, expected.body) << context;
  EXPECT_EQ(got.extra_headers, expected.extra_headers) << context;
}

// The columns of a request head in the tables below: method, path, content type, announced
// length, whether the client waits for "100 Continue", whether the header leaves no body to come.
constexpr std::optional<std::uint64_t> unannounced = std::nullopt;
constexpr bool waits = true;
constexpr bool sends = false;
constexpr bool no_body = true;
constexpr bool body_follows = false;

struct AnswerCase {
  RequestHead head;
  Response answer;
  BodyStep body;
};

// Refusals and preflights go out without a handler. Their body is still read when the client is
// already sending it, so the connection stays usable; a client waiting for "100 Continue", or an
// announced body over the limit, gets the answer instead and the body is never read.
TEST(RequestPlan, AnswersDecidedFromTheHeader) {
  const Router router = test_router();
  const Response not_found = empty_response(http::status::not_found);
  const Response not_allowed = empty_response(http::status::method_not_allowed);
  const std::vector<AnswerCase> cases = {
      {{verb::options, "/pos", "", unannounced, sends, no_body}, cors_preflight_response(), BodyStep::read},
      {{verb::options, "/nowhere", "", 10, waits, body_follows}, cors_preflight_response(), BodyStep::leave_unread},
      {{verb::options, "/pos", "", 0, waits, no_body}, cors_preflight_response(), BodyStep::read},
      {{verb::get, "/HEALTH", "", unannounced, sends, no_body}, not_found, BodyStep::read},
      {{verb::post, "/nope", json, 10, sends, body_follows}, not_found, BodyStep::read},
      {{verb::post, "/nope", json, over_limit, sends, body_follows}, not_found, BodyStep::leave_unread},
      {{verb::get, "/pos", "", unannounced, sends, no_body}, not_allowed, BodyStep::read},
      {{verb::put, "/audio/settings", json, unannounced, waits, body_follows}, not_allowed, BodyStep::leave_unread},
      {{verb::post, "/pos", "text/plain", 10, sends, body_follows}, unsupported_media_type_response(),
       BodyStep::read},
      {{verb::post, "/pos", "", 10, waits, body_follows}, unsupported_media_type_response(), BodyStep::leave_unread},
      // The wrong type is the answer even when the body is also too large.
      {{verb::post, "/pos", "text/json", over_limit, sends, body_follows}, unsupported_media_type_response(),
       BodyStep::leave_unread},
      {{verb::post, "/pos", json, over_limit, sends, body_follows}, payload_too_large_response(),
       BodyStep::leave_unread},
      {{verb::post, "/audio/settings", "application/vnd.game+json", over_limit, waits, body_follows},
       payload_too_large_response(), BodyStep::leave_unread},
  };
  for (const auto& c : cases) {
    const std::string context = describe(c.head);
    const RequestPlan plan = plan_request(router, c.head);
    ASSERT_TRUE(plan.answer) << context;
    expect_same_answer(*plan.answer, c.answer, context);
    EXPECT_EQ(plan.route, nullptr) << context;
    EXPECT_EQ(plan.body, c.body) << context;
    EXPECT_FALSE(plan.refuse_failed_body) << context;
    EXPECT_TRUE(plan.cors_headers) << context;
  }
}

struct RouteCase {
  RequestHead head;
  BodyKind route_body;  // which of the path's routes runs, by the body it takes
  BodyStep body;
};

// A request that passes every check reaches its route's handler. "100 Continue" is sent only
// when the client waits for it and there is a body to wait for; a failed body read is refused
// only for a JSON route, whose handler would have decoded it.
TEST(RequestPlan, RequestsForTheHandler) {
  const Router router = test_router();
  const std::vector<RouteCase> cases = {
      {{verb::post, "/pos", json, 40, sends, body_follows}, BodyKind::json, BodyStep::read},
      {{verb::post, "/pos", json, 40, waits, body_follows}, BodyKind::json, BodyStep::continue_then_read},
      // Exactly at the limit is still asked for.
      {{verb::post, "/pos", "Application/JSON; charset=utf-8", max_body_bytes, waits, body_follows}, BodyKind::json,
       BodyStep::continue_then_read},
      // A chunked body announces no length: it is held to the limit while it is read.
      {{verb::post, "/pos", json, unannounced, sends, body_follows}, BodyKind::json, BodyStep::read},
      {{verb::post, "/pos", json, 0, waits, no_body}, BodyKind::json, BodyStep::read},
      {{verb::post, "/audio/settings", json, 2, sends, body_follows}, BodyKind::json, BodyStep::read},
      {{verb::get, "/audio/settings", "", unannounced, sends, no_body}, BodyKind::none, BodyStep::read},
      // A body-less route ignores the content type and the body, and an oversized one isn't a
      // reason to refuse it: the handler answers while the body stays on the wire.
      {{verb::get, "/health", "text/plain", 5, waits, body_follows}, BodyKind::none, BodyStep::continue_then_read},
      {{verb::get, "/health", "", over_limit, sends, body_follows}, BodyKind::none, BodyStep::leave_unread},
  };
  for (const auto& c : cases) {
    const std::string context = describe(c.head);
    const RequestPlan plan = plan_request(router, c.head);
    EXPECT_FALSE(plan.answer) << context << " answered " << (plan.answer ? int(plan.answer->status) : 0);
    ASSERT_NE(plan.route, nullptr) << context;
    EXPECT_EQ(plan.route->path, c.head.path) << context;
    EXPECT_EQ(plan.route->method, c.head.method) << context;
    EXPECT_EQ(plan.route->body, c.route_body) << context;
    EXPECT_EQ(plan.body, c.body) << context;
    EXPECT_EQ(plan.refuse_failed_body, c.route_body == BodyKind::json) << context;
    EXPECT_TRUE(plan.cors_headers) << context;
  }
}

}  // namespace
}  // namespace vorna::http_api
