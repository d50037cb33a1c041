// The session's voice packets: what goes out for an encoded frame, and how received voice is
// counted and handed to the Mixer with the speaker's name, range and cell.
#include "mumble_client/session_audio.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "fake_mumble_server.h"
#include "audio/dsp/opus_codec.h"

namespace vorna::mumble_client {
namespace {

std::vector<std::uint8_t> opus_frame() {
  audio::OpusEncoderHandle encoder;
  std::array<std::int16_t, audio::opus_frame_samples> pcm{};
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.13));
  std::array<std::uint8_t, 1500> out{};
  const std::size_t bytes = encoder.encode(pcm, out);
  return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(bytes)};
}

TEST(SessionAudioTest, OutgoingPacketCarriesSequenceFrameAndOnlyXyzOfAHeldPosition) {
  state::PlayerPosition position;
  const mumble_wire::AudioPacket before = outgoing_voice_packet(audio::EncodedVoice{{1, 2, 3}, false}, 0, position);
  EXPECT_EQ(before.target, 0);
  EXPECT_EQ(before.sequence, 0u);
  EXPECT_EQ(before.payload, mumble_wire::VoicePayload(mumble_wire::Opus{{1, 2, 3}, false}));
  EXPECT_FALSE(before.position.has_value());

  position.post({.pos = {1.5f, -2.0f, 300.0f, 1.0f}, .cell = "unknown"});
  const mumble_wire::AudioPacket after = outgoing_voice_packet(audio::EncodedVoice{{4}, true}, 41, position);
  EXPECT_EQ(after.sequence, 41u);
  EXPECT_EQ(after.payload, mumble_wire::VoicePayload(mumble_wire::Opus{{4}, true}));  // a burst's last frame
  EXPECT_EQ(after.position, mumble_wire::position_bytes(1.5f, -2.0f, 300.0f));  // 12 bytes, no yaw
}

TEST(SessionAudioTest, ReceivedVoiceIsCountedAndQueuedWithTheSpeakersRangeOnlyForKnownUsers) {
  state::SessionShared shared;
  shared.roster->set_name(7, "alice");
  shared.roster->set_name(8, "bob");
  shared.roster->set_range("alice", 900.0f);
  shared.roster->announce_cell(7, "town");
  // carol announced a cell and left: session 9 is someone else.
  shared.roster->set_name(9, "carol");
  shared.roster->announce_cell(9, "cave");
  shared.roster->remove_user(9);
  ReceivedVoice received;
  received.mixer = std::make_shared<audio::Mixer>(shared.position);
  const std::vector<std::uint8_t> frame = opus_frame();

  struct Case {
    std::uint32_t session;
    std::optional<float> range;
    bool known;
  };
  // A named speaker with a range; a named one without; a session id the server no longer
  // knows, which gets no place in the mix (made-up ids cost nothing).
  for (const Case& c : {Case{7, 900.0f, true}, Case{8, std::nullopt, true}, Case{9, std::nullopt, false}}) {
    SCOPED_TRACE(c.session);
    mumble_wire::AudioPacket packet{0, c.session, 0, mumble_wire::Opus{frame, false}, mumble_wire::position_bytes(5, 6, 7)};
    handle_received_voice(packet, shared, received, audio::steady_now_us());
    const auto speaker = received.mixer->speaker(c.session);
    ASSERT_EQ(speaker.has_value(), c.known);
    if (!c.known) continue;
    EXPECT_EQ(speaker->range, c.range);
    EXPECT_EQ(speaker->position, (audio::SpeakerPosition{5, 6, 7}));
  }
  EXPECT_EQ(shared.diag->voice_packets_recv.load(), 3u);
  EXPECT_GT(shared.diag->last_recv_ms.load(), 0u);

  // Pings are not voice; without a Mixer audio is still counted, then dropped.
  handle_received_voice(mumble_wire::PingPacket{123}, shared, received, audio::steady_now_us());
  EXPECT_EQ(shared.diag->voice_packets_recv.load(), 3u);
  ReceivedVoice without_playback;
  handle_received_voice(mumble_wire::AudioPacket{0, 7, 1, mumble_wire::Opus{frame, false}, std::nullopt}, shared,
                        without_playback, audio::steady_now_us());
  EXPECT_EQ(shared.diag->voice_packets_recv.load(), 4u);
  EXPECT_EQ(received.mixer->speakers().size(), 2u);  // the unknown session got no place
}

}  // namespace
}  // namespace vorna::mumble_client
