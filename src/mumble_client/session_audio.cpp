/*
 * Joins one connection to the audio side. set_up_session_audio makes the capture queue, whose
 * frames outgoing_voice_packet later wraps for sending, and the mixer that handle_received_voice
 * feeds. The caller must put that mixer into ReceivedVoice before voice arrives, since setup only
 * returns it.
 */
#include "mumble_client/session_audio.h"

#include <exception>
#include <string>
#include <string_view>
#include <variant>

#include "audio/backend/device_layer.h"
#include "audio/engine/audio_engine.h"
#include "base/wall_clock.h"
#include "logging/log.h"
#include "logging/log_texts.h"

namespace vorna::mumble_client {

namespace asio = boost::asio;

asio::awaitable<SessionAudio> set_up_session_audio(const state::SessionShared& shared,
                                                   const SessionAudioParts& parts) {
  SessionAudio audio;
  audio::CaptureSender sender = audio::CaptureSender::make_queue();
  // Taken before the sender is moved into the engine below; without an engine the queue and mixer
  // are still returned.
  audio.capture_queue = sender.queue();
  audio.mixer = std::make_shared<audio::Mixer>(shared.position);
  if (parts.engine) {
    auto connecting = parts.engine->connect(std::move(sender), audio.mixer, parts.saved_input, parts.saved_output);
    co_await std::move(connecting);
  }
  // Reached only when the engine connected or there is none: if connect throws, neither the flag
  // nor the mixer slot is touched.
  shared.diag->mumble_connected.set(true);
  parts.mixer_slot->set(audio.mixer);
  co_return audio;
}

mumble_wire::AudioPacket outgoing_voice_packet(const audio::EncodedVoice& frame, std::uint64_t sequence,
                                             const state::PlayerPosition& position, std::uint8_t target) {
  mumble_wire::AudioPacket packet;
  packet.target = target;
  packet.sequence = sequence;
  packet.payload = mumble_wire::Opus{frame.bytes, frame.terminator};
  // Only x, y, z travel; the yaw stays with us.
  if (const std::optional<state::ListenerPos> pos = position.listener()) {
    packet.position = mumble_wire::position_bytes(pos->x, pos->y, pos->z);
  }
  return packet;
}

void handle_received_voice(const mumble_wire::LegacyVoicePacket& packet, const state::SessionShared& shared,
                           ReceivedVoice& received, std::int64_t arrival_us) {
  const auto* audio = std::get_if<mumble_wire::AudioPacket>(&packet);
  // Our own voice is dropped before the counters, so they show only what others sent.
  if (!audio || audio->session == received.own_session) return;
  shared.diag->voice_packets_recv.fetch_add(1);
  shared.diag->last_recv_ms.store(base::unix_time_ms());

  std::optional<audio::SpeakerPosition> position;
  // A packet without a readable position is still passed on, with position left empty.
  if (const auto read = mumble_wire::read_position(audio->position)) {
    position = audio::SpeakerPosition{read->x, read->y, read->z};
  }

  // Only users the server announced get a place in the mix, so made-up session ids cost
  // nothing.
  const state::Roster::Speaker speaker = shared.roster->speaker(audio->session);
  if (!speaker.known) return;
  received.intake.intake(received.mixer.get(), *audio, position, speaker.range, speaker.cell, speaker.volume,
                         arrival_us);
}

}  // namespace vorna::mumble_client
