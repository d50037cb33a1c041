#pragma once
// Voice frame intake: the session hands every received audio packet here with what it
// knows of the speaker; the Opus payload is stamped with its arrival time and queued for the
// speaker's jitter buffer in the `Mixer`, which decodes it on the playback thread when its
// turn comes. One `VoiceIntake` per Mumble connection; it belongs to the session task.
// Payloads that aren't Opus are reported, but a sender of nothing else fills no log: see
// logging/flood_gate.h.

#include <cstdint>
#include <optional>

#include "audio/receive/jitter_buffer.h"
#include "audio/receive/mixer.h"
#include "logging/flood_gate.h"
#include "logging/log.h"
#include "mumble_wire/voice_packet.h"

namespace vorna::audio {

class VoiceIntake {
 public:
  // mixer may be null (playback failed at connection start): packets are then dropped.
  // Non-Opus payloads, empty ones and ones larger than a datagram can carry are dropped.
  // cell is the speaker's cell key (state::cell_key), computed when the cell was announced;
  // volume is the listener's own for this speaker.
  void intake(Mixer* mixer, const mumble_wire::AudioPacket& packet, const std::optional<SpeakerPosition>& position,
              std::optional<float> range, std::optional<std::uint64_t> cell, state::PlayerVolume volume,
              std::int64_t arrival_us);

 private:
  ReceivedFrame frame_;  // reused for every packet
  logging::FloodGate decode_errors_{logging::get(logging::Target::mumble_client)};
};

}  // namespace vorna::audio
