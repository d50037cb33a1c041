/*
 * Turns one received packet into samples for the mixer, using a decoder kept per session number
 * and one sample buffer shared by all sessions. Each call overwrites that buffer, so calls must
 * not overlap.
 */
#include "audio/voice_intake.h"

#include <variant>

#include "logging/log.h"
#include "logging/log_texts.h"

namespace vorna::audio {

void VoiceIntake::intake(Mixer* mixer, std::uint32_t session, const mumble_wire::VoicePayload& payload,
                         const std::optional<SpeakerPosition>& position, std::optional<float> range,
                         const std::optional<std::string>& cell) {
  const auto* opus = std::get_if<mumble_wire::Opus>(&payload);
  if (!mixer || !opus) return;
  auto& log = logging::get(logging::Target::mumble_client);

  auto decoder = decoders_.find(session);
  if (decoder == decoders_.end()) {
    try {
      // When the constructor throws, the map gains no entry, so the session's next packet tries
      // again.
      decoder = decoders_.try_emplace(session).first;
    } catch (const std::exception& error) {
      log.warn(logging::texts::decoder_init_failed, error.what());
      return;
    }
  }
  std::size_t decoded = 0;
  try {
    decoded = decoder->second.decode(opus->frame, decoded_);
  } catch (const std::exception& error) {
    log.warn(logging::texts::decode_failed, error.what());
    return;
  }
  // The span covers just this frame's samples; the min keeps it inside the buffer whatever count
  // the decoder returns.
  mixer->add_voice(session, std::span<const std::int16_t>(decoded_.data(), std::min(decoded, decoded_.size())),
                   position, range, cell);
}

}  // namespace vorna::audio
