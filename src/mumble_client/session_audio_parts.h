#pragma once
// What the app hands every connection for its audio: the engine, the devices the player
// saved, and the slot where each connection's mixer is shown to the diagnostics.

#include <memory>
#include <optional>
#include <string>

#include "audio/receive/mixer.h"
#include "base/guarded.h"

namespace vorna::audio {
class AudioEngine;
}

namespace vorna::mumble_client {

struct SessionAudioParts {
  // None in tests of other parts: then nothing plays or records.
  std::shared_ptr<audio::AudioEngine> engine{};
  // As voice.json had them at start-up; the engine keeps what the player chooses later.
  std::optional<std::string> saved_input{};
  std::optional<std::string> saved_output{};
  audio::MixerSlot mixer_slot = base::make_shared_guarded<std::shared_ptr<audio::Mixer>>();
};

}  // namespace vorna::mumble_client
