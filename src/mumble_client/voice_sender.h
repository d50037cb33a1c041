#pragma once
// Our voice on its way out, on the encoder's thread: each encoded frame becomes one legacy
// voice packet (the connection's next sequence number, the target the routing chose, our
// x, y, z) and leaves at once, over UDP while it is usable and the socket takes it, through
// the TCP tunnel (the control writer's queue) otherwise. Sending from the encoder's thread
// keeps the runtime's thread asleep while we talk; only tunnelled frames wake it.

#include <cstdint>
#include <memory>

#include "audio/send/encoder_task.h"
#include "mumble_client/session_queues.h"
#include "mumble_client/session_tasks.h"
#include "mumble_client/voice_by_place.h"
#include "state/bridge_state.h"

namespace vorna::mumble_client {

class VoiceSender {
 public:
  VoiceSender(std::shared_ptr<ControlQueue> control_out, UdpSlot udp_slot, state::SessionShared shared,
              std::shared_ptr<const PlaceRouting> routing);

  // The encoder's sink; one thread at a time. Dropped when neither road has room; closed once
  // the control writer's queue is (the connection is ending).
  audio::FrameTaken send(const audio::EncodedVoice& frame);

 private:
  bool send_by_udp(const mumble_wire::LegacyVoicePacket& packet) const;

  const std::shared_ptr<ControlQueue> control_out_;
  const UdpSlot udp_slot_;
  const state::SessionShared shared_;
  const std::shared_ptr<const PlaceRouting> routing_;
  std::uint64_t next_sequence_ = 0;  // every connection numbers its voice from 0
};

}  // namespace vorna::mumble_client
