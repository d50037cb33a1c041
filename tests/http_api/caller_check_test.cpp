/*
 * Checks which callers the HTTP API accepts, by the Origin and Host they send, and how a request
 * target is split into path and authority. The first tests call the separate checks directly. The
 * last one runs a request head through plan_request and changes it step by step, so that each plan
 * is decided by a later check than the one before.
 */
#include "http_api/caller_check.h"

#include <gtest/gtest.h>

#include "http_api/request_plan.h"
#include "http_api/responses.h"

namespace vorna::http_api {
namespace {

TEST(CallerCheck, LoopbackAuthorities) {
  for (const char* allowed : {"127.0.0.1", "127.0.0.1:19999", "127.255.0.9:1", "localhost", "LOCALHOST:80", "[::1]",
                              "[::1]:19999"}) {
    EXPECT_TRUE(is_loopback_authority(allowed)) << allowed;
  }
  for (const char* refused : {"", ":80", "localhost:", "localhost:123456", "localhost:8o", "localhost.", "evil.example",
                              "127.0.0.1.evil.example", "127.0.0", "127.0.0.1.1", "127.0.0.256", "0127.0.0.1",
                              "128.0.0.1", "0.0.0.0", "::1", "[::1", "[::2]", "[::1]x", "user@localhost"}) {
    EXPECT_FALSE(is_loopback_authority(refused)) << refused;
  }
}

TEST(CallerCheck, OriginsAndHosts) {
  EXPECT_TRUE(is_allowed_origin(std::nullopt));
  for (const char* allowed : {"http://127.0.0.1:5173", "HTTP://127.0.0.1", "https://localhost", "http://[::1]:1"}) {
    EXPECT_TRUE(is_allowed_origin(allowed)) << allowed;
  }
  // "null" is what any page's sandboxed frame sends, and what a file:// page sends in Chromium.
  for (const char* refused : {"", "null", "NULL", "Null", " null", "file://", "FILE://", "file:///home/a/page.html",
                              "http://evil.example", "http://localhost.evil.example", "http://localhost/",
                              "ws://localhost", "localhost", "http://", "moz-extension://x"}) {
    EXPECT_FALSE(is_allowed_origin(refused)) << refused;
  }
  // The number is the HTTP version, 10 for 1.0 and 11 for 1.1: a missing Host passes only for 1.0,
  // as 1.1 requires the header.
  EXPECT_TRUE(is_allowed_host(std::nullopt, 10));
  EXPECT_FALSE(is_allowed_host(std::nullopt, 11));
  EXPECT_TRUE(is_allowed_host("localhost:19999", 11));
  EXPECT_FALSE(is_allowed_host("evil.example:19999", 10));
}

TEST(CallerCheck, SplitTarget) {
  const struct {
    const char* target;
    const char* path;
    std::optional<std::string_view> authority;
  } cases[] = {
      {"/pos?x=1", "/pos", std::nullopt},
      {"/", "/", std::nullopt},
      {"http://127.0.0.1:19999/health", "/health", "127.0.0.1:19999"},
      {"HTTPS://localhost/a/b?c", "/a/b", "localhost"},
      {"http://localhost", "/", "localhost"},
      {"http://localhost?q", "/", "localhost"},
      {"*", "*", std::nullopt},
  };
  // A target that starts with a scheme yields an authority, and its path becomes "/" when nothing
  // but a query follows.
  for (const auto& c : cases) {
    const TargetParts parts = split_target(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.authority, c.authority) << c.target;
  }
}

// The caller is checked before anything else, the preflight included.
TEST(CallerCheck, RefusalsComeFirst) {
  Router router;
  router.add("/pos", http::verb::post, BodyKind::json, [](const Request&) { return empty_response(); });
  RequestHead head;
  head.method = http::verb::options;
  head.path = "/pos";
  head.origin = "http://evil.example";
  RequestPlan plan = plan_request(router, head);
  ASSERT_TRUE(plan.answer);
  EXPECT_EQ(plan.answer->status, http::status::forbidden);
  EXPECT_EQ(plan.answer->body, foreign_origin_response().body);
  EXPECT_FALSE(plan.cors_headers) << "a refused page must not read the refusal";

  head.origin = "null";
  plan = plan_request(router, head);
  ASSERT_TRUE(plan.answer);
  EXPECT_EQ(plan.answer->body, foreign_origin_response().body);
  EXPECT_FALSE(plan.cors_headers);

  // The origin is acceptable from here on, so the refusal below comes from the host alone.
  head.origin = "http://127.0.0.1:19999";
  head.host = "rebound.example:19999";
  head.method = http::verb::post;
  plan = plan_request(router, head);
  ASSERT_TRUE(plan.answer);
  EXPECT_EQ(plan.answer->body, foreign_host_response().body);
  EXPECT_EQ(plan.answer->content_type, text_content_type);
  EXPECT_FALSE(plan.cors_headers);

  head.host = "localhost:19999";
  head.content_type = "application/json";
  plan = plan_request(router, head);
  // No answer in the plan means the request was not refused and may go on to its handler.
  EXPECT_FALSE(plan.answer);
  EXPECT_TRUE(plan.cors_headers);
}

}  // namespace
}  // namespace vorna::http_api
