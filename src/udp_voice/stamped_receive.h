#pragma once
// Receives one datagram together with how long it has waited on this machine since the
// network handed it over. The arrival time of a voice packet is what the jitter buffer learns
// the network's jitter from; a stamp taken only when a busy runtime got round to reading the
// datagram would count the bridge's own delays as network jitter. Linux stamps every datagram
// in the kernel (SO_TIMESTAMPNS); elsewhere the wait is taken as nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace vorna::udp_voice {

struct StampedDatagram {
  boost::system::error_code error;
  std::size_t size = 0;
  boost::asio::ip::udp::endpoint source;
  std::chrono::nanoseconds waited{0};  // between the kernel's stamp and the read; 0 without one
};

// Asks the kernel to stamp the datagrams this socket receives, where it can.
void stamp_arrivals(boost::asio::ip::udp::socket& socket);

// Reads the next datagram into buffer, waiting for one when none is there. Datagrams already
// waiting are read at once, one per call, without another trip through the runtime.
boost::asio::awaitable<StampedDatagram> receive_stamped(boost::asio::ip::udp::socket& socket,
                                                        std::span<std::uint8_t> buffer);

}  // namespace vorna::udp_voice
