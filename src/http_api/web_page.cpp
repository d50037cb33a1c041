#include "http_api/web_page.h"

#include <string>

namespace vorna::http_api {

Response web_page_response(const WebPageFile& file) {
  Response response{http::status::ok, std::string(file.content_type), std::string(file.body), {}, {}};
  // The content security policy sits in the page itself (a meta element); framing is the one
  // thing a meta policy can't forbid, so it is forbidden here: no other site may put the page
  // in a frame and trick the player into clicking its buttons.
  response.extra_headers = {
      {http::field::cache_control, "no-cache"},
      {http::field::x_frame_options, "DENY"},
  };
  return response;
}

}  // namespace vorna::http_api
