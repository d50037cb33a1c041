#include "udp_voice/datagram_wait.h"

namespace vorna::udp_voice {

// Windows keeps no receive time a plain receive can ask for: the datagram counts as read the
// moment it arrived.
void keep_receive_times(boost::asio::ip::udp::socket&) {}

std::chrono::nanoseconds last_datagram_wait(boost::asio::ip::udp::socket&) { return {}; }

}  // namespace vorna::udp_voice
