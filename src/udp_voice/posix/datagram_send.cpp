/*
 * Hands one datagram to the system through the socket's native handle and turns a failed call's
 * errno into an error_code.
 */
#include "udp_voice/datagram_send.h"

#include <sys/socket.h>

#include <cerrno>

namespace vorna::udp_voice {

boost::system::error_code send_datagram_now(boost::asio::ip::udp::socket& socket, std::span<const std::uint8_t> bytes,
                                            const boost::asio::ip::udp::endpoint& to) {
  // MSG_DONTWAIT keeps this call from blocking whatever mode the socket is in.
  const ssize_t sent = ::sendto(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                to.data(), static_cast<socklen_t>(to.size()));
  if (sent < 0) return {errno, boost::system::system_category()};
  return {};
}

}  // namespace vorna::udp_voice
