#include "http_api/routes.h"

#include "http_api/handlers.h"
#include "http_api/request_bodies.h"
#include "http_api/responses.h"
#include "http_api/web_page.h"

namespace vorna::http_api {

namespace asio = boost::asio;
namespace {

// Decodes the body before the handler runs, so a refused body has no effect at all.
template <class Body>
Handler with_body(const BridgeState& state, Response (*handler)(const BridgeState&, const Body&)) {
  return [&state, handler](const Request& request) {
    try {
      return handler(state, decode_body<Body>(request.body));
    } catch (const BodyRejection& rejection) {
      return text_response(static_cast<http::status>(rejection.status), rejection.text);
    }
  };
}

Handler without_body(const BridgeState& state, Response (*handler)(const BridgeState&)) {
  return [&state, handler](const Request&) { return handler(state); };
}

// The same for handlers that wait on the audio engine.
template <class Body>
AsyncHandler with_body(const BridgeState& state, asio::awaitable<Response> (*handler)(const BridgeState&, const Body&)) {
  return [&state, handler](const Request& request) -> asio::awaitable<Response> {
    std::optional<Body> body;
    try {
      body = decode_body<Body>(request.body);
    } catch (const BodyRejection& rejection) {
      co_return text_response(static_cast<http::status>(rejection.status), rejection.text);
    }
    auto answering = handler(state, *body);
    co_return co_await std::move(answering);
  };
}

AsyncHandler without_body(const BridgeState& state, asio::awaitable<Response> (*handler)(const BridgeState&)) {
  return [&state, handler](const Request&) { return handler(state); };
}

}  // namespace

Router build_routes(const BridgeState& state) {
  using http::verb;
  Router router;
  router.add("/pos", verb::post, BodyKind::json, with_body(state, post_pos));
  router.add("/talking", verb::post, BodyKind::json, with_body(state, post_talking));
  router.add("/audio/settings", verb::get, BodyKind::none, without_body(state, get_audio_settings));
  router.add("/audio/settings", verb::post, BodyKind::json, with_body(state, post_audio_settings));
  router.add("/audio/save", verb::post, BodyKind::none, without_body(state, post_audio_save));
  router.add("/audio/diag", verb::get, BodyKind::none, without_body(state, get_audio_diag));
  router.add("/audio/speakers", verb::get, BodyKind::none, without_body(state, get_audio_speakers));
  router.add("/audio/devices", verb::get, BodyKind::none, without_body(state, get_audio_devices));
  router.add("/audio/device", verb::post, BodyKind::json, with_body(state, post_audio_device));
  router.add("/audio/mic_level", verb::get, BodyKind::none, without_body(state, get_mic_level));
  router.add("/audio/voice-range", verb::get, BodyKind::none, without_body(state, get_voice_range));
  router.add("/audio/voice-range", verb::post, BodyKind::json, with_body(state, post_voice_range));
  router.add("/audio/source-range", verb::get, BodyKind::none, without_body(state, get_source_ranges));
  router.add("/audio/source-range", verb::post, BodyKind::json, with_body(state, post_source_range));
  router.add("/audio/identity", verb::get, BodyKind::none, without_body(state, get_identity));
  router.add("/health", verb::get, BodyKind::none, without_body(state, get_health));
  // The voice page (web/), built into the binary.
  for (const WebPageFile& file : web_page_files()) {
    router.add(std::string(file.path), verb::get, BodyKind::none,
               [&file](const Request&) { return web_page_response(file); });
  }
  return router;
}

}  // namespace vorna::http_api
