#pragma once
// The session's side of audio, in one place:
//   - set_up_session_audio, run once per connection right after Authenticate: the capture
//     queue and the Mixer, handed to the audio engine with the saved devices (it opens them
//     on its own thread; capture may start later, when a device is back), the Mixer shown to
//     the diagnostics, and the connected flag;
//   - outgoing_voice_packet, what the voice sender (voice_sender.h) makes of each frame;
//   - handle_received_voice, for tunnelled and UDP packets alike: counted, then handed with
//     the speaker's name, range and cell to the connection's decoders and Mixer.
// The engine's streams outlive the connection; the queues, the decoders and the Mixer
// belong to it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/send/capture.h"
#include "audio/send/encoder_task.h"
#include "audio/receive/mixer.h"
#include "audio/receive/voice_intake.h"
#include "mumble_client/session_audio_parts.h"
#include "mumble_client/session_queues.h"
#include "mumble_client/session_tasks.h"
#include "mumble_client/voice_by_place.h"
#include "mumble_wire/voice_packet.h"
#include "state/bridge_state.h"

namespace vorna::mumble_client {

struct SessionAudio {
  // The encoder task reads it.
  std::shared_ptr<audio::CaptureQueue> capture_queue;
  std::shared_ptr<audio::Mixer> mixer;
};

// Waits a bounded time for the engine's first opening of the devices, never for the sound
// system.
boost::asio::awaitable<SessionAudio> set_up_session_audio(const state::SessionShared& shared,
                                                          const SessionAudioParts& parts);

// What received voice needs of its connection: the intake and the Mixer, if any.
struct ReceivedVoice {
  audio::VoiceIntake intake;
  std::shared_ptr<audio::Mixer> mixer;
  // Our own session id once the server said it (ServerSync): what comes back to us from the
  // server's loopback is ours, not another player's voice.
  std::optional<std::uint32_t> own_session;
};

// The packet for one encoded frame: the given target (0 is the channel) and sequence, the
// frame's terminator flag, and the listener's x, y, z when a position is held.
mumble_wire::AudioPacket outgoing_voice_packet(const audio::EncodedVoice& frame, std::uint64_t sequence,
                                             const state::PlayerPosition& position, std::uint8_t target = 0);

// A UDPTunnel packet or a UDP one, with when it arrived (steady clock, µs:
// for UDP when its datagram came off the socket). Pings are dropped; audio is counted and
// handed to the intake.
void handle_received_voice(const mumble_wire::LegacyVoicePacket& packet, const state::SessionShared& shared,
                           ReceivedVoice& received, std::int64_t arrival_us);

}  // namespace vorna::mumble_client
