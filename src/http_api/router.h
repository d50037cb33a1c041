#pragma once
// The route table: exact, case-sensitive paths, each with the methods it answers. A path we
// know with a method it lacks is 405; anything else is 404.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::http_api {

namespace http = boost::beast::http;

struct Request {
  http::verb method;
  std::string_view path;
  std::string_view body;
};

struct Response {
  http::status status = http::status::ok;
  std::string content_type;  // empty: no body, no content type
  std::string body;
  std::vector<std::pair<http::field, std::string>> extra_headers;
  // Set instead of body when several answers share one text (an answer built once for several
  // callers): it goes out as it lies, never copied per caller.
  std::shared_ptr<const std::string> shared_body;

  std::string_view text() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

using Handler = std::function<Response(const Request&)>;
// For answers that wait on something slow (the sound devices): the request's coroutine
// waits, the runtime's threads do not.
using AsyncHandler = std::function<boost::asio::awaitable<Response>(const Request&)>;

// How a route wants its request body: ignored, or JSON (415 without the JSON content type).
enum class BodyKind { none, json };

struct Route {
  std::string path;
  http::verb method;
  BodyKind body;
  Handler handler;             // one of the two is set
  AsyncHandler async_handler;
};

class Router {
 public:
  void add(std::string path, http::verb method, BodyKind body, Handler handler);
  void add(std::string path, http::verb method, BodyKind body, AsyncHandler handler);

  struct Match {
    enum class Outcome { found, not_found, method_not_allowed } outcome;
    const Route* route = nullptr;
  };
  Match match(std::string_view path, http::verb method) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace vorna::http_api
