#pragma once
// How long the datagram just read had waited on this machine since the network handed it
// over. A voice packet's arrival is what the jitter buffer learns the network's jitter from;
// stamped only when a busy runtime got round to reading it, the bridge's own delays would pass
// for network jitter. Linux keeps the receive time of the last datagram read on each socket;
// where the platform keeps none, the wait counts as nothing.

#include <chrono>

#include <boost/asio/ip/udp.hpp>

namespace vorna::udp_voice {

// Call once on a freshly opened socket: the kernel stamps datagrams only once a socket asked
// (and starts a moment later).
void keep_receive_times(boost::asio::ip::udp::socket& socket);

// The wait of the datagram the last receive on socket returned: from its kernel stamp to now,
// within 0 … 2 s (a wall clock stepped in between cannot make it larger); 0 without a stamp.
std::chrono::nanoseconds last_datagram_wait(boost::asio::ip::udp::socket& socket);

}  // namespace vorna::udp_voice
