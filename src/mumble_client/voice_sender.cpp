/*
 * Builds one packet per encoded frame and offers it to two roads in turn: send_by_udp first, then
 * the control queue as a tunnel message. Only a frame that one of them took is counted in the
 * diagnostics.
 */
#include "mumble_client/voice_sender.h"

#include "base/wall_clock.h"
#include "mumble_client/session_audio.h"
#include "mumble_wire/control_builders.h"
#include "udp_voice/udp_stats.h"

namespace vorna::mumble_client {

VoiceSender::VoiceSender(std::shared_ptr<ControlQueue> control_out, UdpSlot udp_slot, state::SessionShared shared,
                         std::shared_ptr<const PlaceRouting> routing)
    : control_out_(std::move(control_out)),
      udp_slot_(std::move(udp_slot)),
      shared_(std::move(shared)),
      routing_(std::move(routing)) {}

bool VoiceSender::send_by_udp(const mumble_wire::LegacyVoicePacket& packet) const {
  // The local shared_ptr keeps the handle alive until the send returns, even if the slot gets
  // another one meanwhile.
  const std::shared_ptr<udp_voice::UdpVoiceHandle> udp = udp_slot_->get();
  if (!udp || !udp->stats || !udp->transport || !udp_voice::udp_usable(*udp->stats)) return false;
  return udp->send_voice_now(packet);
}

audio::FrameTaken VoiceSender::send(const audio::EncodedVoice& frame) {
  // The number is used up even when the frame is then dropped, so a drop leaves a gap in the
  // sequence.
  const mumble_wire::LegacyVoicePacket packet =
      outgoing_voice_packet(frame, next_sequence_++, *shared_.position, routing_->voice_target());
  if (!send_by_udp(packet)) {
    // A stalled tunnel drops the frame rather than hold back capture.
    if (!control_out_->try_send(boost::system::error_code{}, mumble_wire::make_udp_tunnel(packet))) {
      return control_out_->is_open() ? audio::FrameTaken::dropped : audio::FrameTaken::closed;
    }
  }
  shared_.diag->voice_packets_sent.fetch_add(1);
  shared_.diag->last_sent_ms.store(base::unix_time_ms());
  return audio::FrameTaken::sent;
}

}  // namespace vorna::mumble_client
