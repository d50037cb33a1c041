#include "udp_voice/datagram_wait.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>

namespace vorna::udp_voice {

namespace {

constexpr std::chrono::nanoseconds longest_wait = std::chrono::seconds(2);

// The kernel's receive time (wall clock) of the last datagram read, or false: none read yet.
// The first call also turns stamping on for the machine; the read itself stays asio's.
bool last_receive_time(int socket, timespec& stamp) { return ::ioctl(socket, SIOCGSTAMPNS, &stamp) == 0; }

}  // namespace

void keep_receive_times(boost::asio::ip::udp::socket& socket) {
  timespec ignored{};
  last_receive_time(socket.native_handle(), ignored);
}

std::chrono::nanoseconds last_datagram_wait(boost::asio::ip::udp::socket& socket) {
  timespec stamp{}, now{};
  if (!last_receive_time(socket.native_handle(), stamp) || ::clock_gettime(CLOCK_REALTIME, &now) != 0) return {};
  // A datagram that arrived before stamping was on carries none: the kernel then answers
  // with the time of the ask, a wait of about nothing.
  const auto wait = std::chrono::seconds(now.tv_sec - stamp.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - stamp.tv_nsec);
  return std::clamp<std::chrono::nanoseconds>(wait, {}, longest_wait);
}

}  // namespace vorna::udp_voice
