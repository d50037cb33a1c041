#pragma once
// Sending a datagram from a thread other than the runtime's. Our voice leaves from the
// encoder's thread the moment a frame is encoded: handing each frame to the runtime first
// would wake its thread a hundred times a second, and the two threads would then meet on the
// runtime's locks. The runtime keeps reading the same socket (and sending its pings on it);
// the kernel keeps concurrent sends and receives on one socket apart, so the datagram goes
// straight to the system, past asio, which does not promise that for its socket object.

#include <cstdint>
#include <span>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace vorna::udp_voice {

// Sends bytes to `to` without waiting: a socket with no room answers would_block. Any thread.
boost::system::error_code send_datagram_now(boost::asio::ip::udp::socket& socket, std::span<const std::uint8_t> bytes,
                                            const boost::asio::ip::udp::endpoint& to);

}  // namespace vorna::udp_voice
