/*
 * Keeps routes in the order added and finds one by scanning them, so the first of two identical
 * entries wins.
 */
#include "http_api/router.h"

namespace vorna::http_api {

void Router::add(std::string path, http::verb method, BodyKind body, Handler handler) {
  routes_.push_back(Route{std::move(path), method, body, std::move(handler), {}});
}

void Router::add(std::string path, http::verb method, BodyKind body, AsyncHandler handler) {
  routes_.push_back(Route{std::move(path), method, body, {}, std::move(handler)});
}

// The returned pointer refers into routes_, so a later add may invalidate it. A path match with
// another method doesn't end the scan.
Router::Match Router::match(std::string_view path, http::verb method) const {
  bool path_known = false;
  for (const Route& route : routes_) {
    if (route.path != path) continue;
    if (route.method == method) return {Match::Outcome::found, &route};
    path_known = true;
  }
  return {path_known ? Match::Outcome::method_not_allowed : Match::Outcome::not_found, nullptr};
}

}  // namespace vorna::http_api
