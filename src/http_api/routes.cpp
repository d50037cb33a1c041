#include "http_api/routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "http_api/handlers.h"
#include "http_api/request_bodies.h"
#include "http_api/responses.h"
#include "http_api/shared_answer.h"
#include "http_api/web_page.h"

namespace vorna::http_api {

namespace asio = boost::asio;
namespace {

// Decodes the body before the handler runs, so a refused body has no effect at all.
template <class Body, class Handle>
Handler with_body(Handle handle) {
  return [handle](const Request& request) {
    try {
      return handle(decode_body<Body>(request.body));
    } catch (const BodyRejection& rejection) {
      return text_response(static_cast<http::status>(rejection.status), rejection.text);
    }
  };
}

template <class Handle>
Handler without_body(Handle handle) {
  return [handle](const Request&) { return handle(); };
}

// The same for handlers that wait on the audio engine.
template <class Body, class Handle>
AsyncHandler with_body_waiting(Handle handle) {
  return [handle](const Request& request) -> asio::awaitable<Response> {
    std::optional<Body> body;
    try {
      body = decode_body<Body>(request.body);
    } catch (const BodyRejection& rejection) {
      co_return text_response(static_cast<http::status>(rejection.status), rejection.text);
    }
    auto answering = handle(*body);
    co_return co_await std::move(answering);
  };
}

template <class Handle>
AsyncHandler without_body_waiting(Handle handle) {
  return [handle](const Request&) { return handle(); };
}

// Runs a handler that writes a file where files are written; the answer comes back to the
// caller's thread. Not a coroutine itself: co_spawn keeps `write` alive until it has run (GCC 12
// destroys a lambda temporary inside a co_await expression twice).
template <class Write>
asio::awaitable<Response> on_files_thread(const asio::any_io_executor& files, Write write) {
  return asio::co_spawn(
      files, [write = std::move(write)]() -> asio::awaitable<Response> { co_return write(); }, asio::use_awaitable);
}

// A handler whose change shows in `answer`: the next caller of it gets an answer made after it.
template <class Handle>
auto changing(std::shared_ptr<SharedAnswer> answer, Handle handle) {
  return [answer = std::move(answer), handle](const auto&... arguments) {
    Response response = handle(arguments...);
    answer->changed();
    return response;
  };
}

// The voice page asks for the speakers once a second: an answer made a moment ago is as good as
// a new one, and a few pages (or a page and the game) polling together cost one build.
constexpr auto speakers_reuse = std::chrono::milliseconds(300);

}  // namespace

Router build_routes(const ApiParts& parts) {
  using http::verb;
  const state::BridgeState& state = parts.state;
  // Shared pointers are captured by value: every handler keeps what it uses alive.
  const auto position = state.position;
  const auto talking = state.talking;
  const auto started_at = state.started_at;
  const auto settings = state.settings;
  const auto engine = parts.engine;
  const auto mixer_slot = parts.mixer_slot;
  const auto mic_level = state.mic_level;
  const auto voice_range = state.voice_range;
  const auto roster = state.roster;
  const auto diag = state.diag;
  const std::string username = state.mumble_username;
  const asio::any_io_executor files = parts.files;
  // Every connected player with their name, volume and range: with a full roster megabytes of
  // JSON, built on the answers thread. What a caller changes through the API shows in the
  // next answer.
  const auto speakers = std::make_shared<SharedAnswer>(
      parts.answers,
      [mixer_slot, roster, position, settings, username] {
        return get_audio_speakers(mixer_slot, *roster, *position, *settings, username);
      },
      speakers_reuse);

  Router router;
  router.add("/pos", verb::post, BodyKind::json,
             with_body<PosBody>([position](const PosBody& body) { return post_pos(*position, body); }));
  router.add("/talking", verb::post, BodyKind::json, with_body<TalkingBody>([talking, started_at](const TalkingBody& body) {
               return post_talking(*talking, started_at, body);
             }));
  router.add("/audio/settings", verb::get, BodyKind::none,
             without_body([settings] { return get_audio_settings(*settings); }));
  router.add("/audio/settings", verb::post, BodyKind::json,
             with_body<AudioPatch>(changing(speakers, [settings](const AudioPatch& patch) {
               return post_audio_settings(*settings, patch);
             })));
  router.add("/audio/save", verb::post, BodyKind::none, without_body_waiting([settings, engine, files] {
               return on_files_thread(files, [settings, engine] { return post_audio_save(*settings, engine.get()); });
             }));
  router.add("/audio/diag", verb::get, BodyKind::none, without_body([diag, settings, engine, mixer_slot] {
               return get_audio_diag(*diag, *settings, engine.get(), mixer_slot);
             }));
  router.add("/audio/speakers", verb::get, BodyKind::none, without_body_waiting([speakers] { return speakers->get(); }));
  router.add("/audio/devices", verb::get, BodyKind::none,
             without_body_waiting([engine] { return get_audio_devices(engine.get()); }));
  router.add("/audio/device", verb::post, BodyKind::json,
             with_body_waiting<SelectDeviceReq>(
                 [engine](const SelectDeviceReq& request) { return post_audio_device(engine.get(), request); }));
  router.add("/audio/mic_level", verb::get, BodyKind::none,
             without_body([engine, mic_level] { return get_mic_level(engine.get(), *mic_level); }));
  router.add("/audio/voice-range", verb::get, BodyKind::none,
             without_body([voice_range] { return get_voice_range(*voice_range); }));
  router.add("/audio/voice-range", verb::post, BodyKind::json, with_body<VoiceRangeBody>([voice_range](const VoiceRangeBody& body) {
               return post_voice_range(*voice_range, body);
             }));
  router.add("/audio/source-range", verb::get, BodyKind::none,
             without_body([roster] { return get_source_ranges(*roster); }));
  router.add("/audio/source-range", verb::post, BodyKind::json,
             with_body<SourceRangeBody>(changing(speakers, [roster](const SourceRangeBody& body) {
               return post_source_range(*roster, body);
             })));
  router.add("/audio/identity", verb::get, BodyKind::none, without_body([username] { return get_identity(username); }));
  router.add("/health", verb::get, BodyKind::none, without_body([position, talking, started_at] {
               return get_health(*position, *talking, started_at);
             }));
  router.add("/audio/players", verb::get, BodyKind::none,
             without_body([roster] { return get_player_volumes(*roster); }));
  router.add("/audio/player", verb::post, BodyKind::json,
             with_body_waiting<PlayerVolumeBody>([roster, volume_file = state.volume_file, files, speakers](const PlayerVolumeBody& body) {
               return on_files_thread(files, changing(speakers, [roster, volume_file, body] {
                 return post_player_volume(*roster, *volume_file, body);
               }));
             }));
  // The voice page (web/), built into the binary.
  for (const WebPageFile& file : web_page_files()) {
    router.add(std::string(file.path), verb::get, BodyKind::none,
               [&file](const Request&) { return web_page_response(file); });
  }
  return router;
}

}  // namespace vorna::http_api
