#pragma once
// Voice frame intake: the session hands every received audio packet here with what it
// knows of the speaker; the Opus payload is decoded with that speaker's own decoder
// (created on its first packet) and queued in the `Mixer`. One `VoiceIntake` per Mumble
// connection; it belongs to the session task and is dropped with the connection.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "audio/mixer.h"
#include "audio/opus_codec.h"
#include "mumble_wire/voice_packet.h"

namespace vorna::audio {

class VoiceIntake {
 public:
  // mixer may be null (playback failed at connection start): packets are then dropped.
  // Non-Opus payloads are dropped silently. A payload that does not decode logs
  // "[mumble-client] decode error: {}" under the session's target and is dropped.
  void intake(Mixer* mixer, std::uint32_t session, const mumble_wire::VoicePayload& payload,
              const std::optional<SpeakerPosition>& position, std::optional<float> range,
              const std::optional<std::string>& cell);

  std::size_t decoder_count() const { return decoders_.size(); }

 private:
  std::map<std::uint32_t, OpusDecoderHandle> decoders_;
  std::array<std::int16_t, opus_max_decoded_samples> decoded_{};
};

}  // namespace vorna::audio
