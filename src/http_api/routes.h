#pragma once
// The API's route table: each route hands its handler the parts of the bridge it uses.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "audio/receive/mixer.h"
#include "http_api/router.h"
#include "state/bridge_state.h"

namespace vorna::audio {
class AudioEngine;
}

namespace vorna::http_api {

// What the app hands the API; the routes keep the parts they use.
struct ApiParts {
  const state::BridgeState& state;
  // None in tests of other parts: then there are no devices.
  std::shared_ptr<audio::AudioEngine> engine;
  audio::MixerSlot mixer_slot;
  // Where the player's files are written (voice.json, players.json): a thread of their own, so
  // a slow disk holds the answer to the save, never the runtime and its voice.
  boost::asio::any_io_executor files;
  // Where answers too big for the runtime's thread are built (GET /audio/speakers): a thread of
  // their own, so that neither the voice nor a save waits for one.
  boost::asio::any_io_executor answers;
};

Router build_routes(const ApiParts& parts);

}  // namespace vorna::http_api
