/*
 * Screens one received packet and passes it to the mixer with what is known of its speaker. The
 * payload is copied into frame_, reused for every packet, so calls must not overlap. The arrival
 * only points at frame_, which suffices because add_voice copies it into the speaker's ring before
 * returning.
 */
#include "audio/receive/voice_intake.h"

#include <algorithm>
#include <variant>

#include "audio/dsp/opus_codec.h"
#include "logging/log.h"
#include "logging/log_texts.h"

namespace vorna::audio {

void VoiceIntake::intake(Mixer* mixer, const mumble_wire::AudioPacket& packet,
                         const std::optional<SpeakerPosition>& position, std::optional<float> range,
                         std::optional<std::uint64_t> cell, state::PlayerVolume volume, std::int64_t arrival_us) {
  // Runs before any early return, so packets dropped below still flush.
  decode_errors_.flush();
  const auto* opus = std::get_if<mumble_wire::Opus>(&packet.payload);
  if (!mixer || !opus || opus->frame.empty() || opus->frame.size() > max_voice_payload) return;
  // Decoding happens on the playback thread, which must not log; a payload that is not an
  // Opus packet at all is refused and reported here.
  if (const int samples = OpusDecoderHandle::packet_samples(opus->frame); samples < 0) {
    // Admission decides only whether a warning is logged; the packet is dropped either way.
    if (decode_errors_.admit("decode error")) {
      logging::get(logging::Target::mumble_client)
          .warn(logging::texts::decode_failed, opus_decode_failure(samples));
    }
    return;
  }
  frame_.sequence = packet.sequence;
  frame_.arrival_us = arrival_us;
  frame_.terminator = opus->terminator;
  // The size marks where this payload ends, as frame_ is not cleared between packets.
  frame_.size = static_cast<std::uint16_t>(opus->frame.size());
  std::copy(opus->frame.begin(), opus->frame.end(), frame_.bytes.begin());

  VoiceArrival arrival;
  arrival.session = packet.session;
  arrival.frame = &frame_;
  arrival.position = position;
  arrival.range = range;
  arrival.cell = cell;
  arrival.volume = volume;
  mixer->add_voice(arrival);
}

}  // namespace vorna::audio
