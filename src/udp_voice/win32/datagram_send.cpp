#include "udp_voice/datagram_send.h"

#include <winsock2.h>

namespace vorna::udp_voice {

// The socket was made non-blocking when it was opened (Windows has no per-call flag), so a
// full send buffer answers WSAEWOULDBLOCK instead of waiting.
boost::system::error_code send_datagram_now(boost::asio::ip::udp::socket& socket, std::span<const std::uint8_t> bytes,
                                            const boost::asio::ip::udp::endpoint& to) {
  const int sent = ::sendto(socket.native_handle(), reinterpret_cast<const char*>(bytes.data()),
                            static_cast<int>(bytes.size()), 0, to.data(), static_cast<int>(to.size()));
  if (sent == SOCKET_ERROR) return {::WSAGetLastError(), boost::system::system_category()};
  return {};
}

}  // namespace vorna::udp_voice
