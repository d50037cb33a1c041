#pragma once
// Two tasks of a connection: control_writer_task, the only writer of the control channel
// once the connection runs (everything else goes through its queue, so messages are written
// whole and in order), and tcp_ping_task, a Ping every 5 s with the connection's figures.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "mumble_client/session_queues.h"
#include "mumble_wire/control_builders.h"
#include "mumble_wire/control_writer.h"
#include "state/bridge_state.h"

namespace vorna::mumble_client {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The session's UDP handle slot: empty until UDP opens.
using UdpSlot = base::Shared<std::shared_ptr<udp_voice::UdpVoiceHandle>>;

// Writes queued messages until the queue closes or a write fails; then closes the queue so
// its producers end at their next send.
boost::asio::awaitable<void> control_writer_task(TlsStream& stream, mumble_wire::ControlWriter& writer,
                                                 std::shared_ptr<ControlQueue> queue);

// Figures for the next Ping: the UDP ones only while UDP is usable.
mumble_wire::PingFigures ping_figures(const state::DiagCounters& diag, const UdpSlot& udp_slot);

boost::asio::awaitable<void> tcp_ping_task(std::shared_ptr<ControlQueue> queue,
                                           std::shared_ptr<state::DiagCounters> diag, UdpSlot udp_slot);

}  // namespace vorna::mumble_client
