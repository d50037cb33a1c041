#pragma once
// What a connection does with each message the read loop hands over: the users' names and
// the range and cell announcements of other bridges (kept in the state's `Roster`), log lines
// for the server's news, opening UDP on the first complete CryptSetup and resynchronising its
// nonces on later ones (answering the server's request, taking the server's nonce, and
// asking when the transport says so), received voice, voice by place (on or off at ServerSync,
// off when the server denies a step of it), and Reject, which ends the connection.

#include <functional>
#include <memory>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "logging/flood_gate.h"
#include "logging/log.h"
#include "mumble_client/session_audio.h"
#include "mumble_client/session_queues.h"
#include "mumble_client/session_tasks.h"
#include "mumble_client/voice_by_place.h"
#include "mumble_wire/control_message.h"
#include "state/bridge_state.h"

namespace vorna::mumble_client {

// What message handling needs of its connection.
struct SessionContext {
  state::SessionShared shared;
  boost::asio::any_io_executor strand;   // where the UDP transport's tasks run
  boost::asio::ip::udp::endpoint server;  // the control connection's remote address
  UdpSlot udp_slot;
  std::shared_ptr<ControlQueue> control_out;  // resync answers and requests go out here
  std::function<void()> heard;  // something authentic arrived from the server
  ReceivedVoice& received_voice;  // the connection's: it outlives the UDP transport
  PlaceRouting& routing;  // decided here at ServerSync, and on a refusal
  audio::VoiceBitrate& voice_bitrate;  // follows the server's max_bandwidth
  // The server decides how many messages we log about: a flood of one kind is summed up.
  logging::FloodGate log_flood{logging::get(logging::Target::mumble_client)};
};

// The server refused us: "server rejected: {reason name} {reason text}".
class SessionRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Handles one message; throws SessionRejected for a Reject and nothing else.
void handle_control_message(const mumble_wire::ControlMessage& message, SessionContext& context);

}  // namespace vorna::mumble_client
