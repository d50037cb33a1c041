/*
 * Reads one datagram per call and works out how long it waited in the kernel. On Linux,
 * receive_stamped first tries a read that does not block, and suspends until the socket is
 * readable only when nothing was there. The stamp arrives as a control message beside the data,
 * which is why recvmsg is called directly; stamp_arrivals has to come first for datagrams to carry
 * one. On other platforms a plain asio receive leaves the wait at zero.
 */
#include "udp_voice/stamped_receive.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(__linux__)
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#endif

namespace vorna::udp_voice {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}  // namespace

#if defined(__linux__)

namespace {

// A stamp further back than this, or ahead of now, means the wall clock was set in between
// (the kernel stamps by the wall clock): the datagram is taken as just arrived.
constexpr std::chrono::nanoseconds longest_believable_wait = std::chrono::seconds(1);

std::chrono::nanoseconds wait_since(const timespec& stamp) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond part may be negative: from 10.9 s to 11.1 s it is 1 s minus 800 ms, so 200 ms.
  const auto waited = std::chrono::seconds(now.tv_sec - stamp.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - stamp.tv_nsec);
  if (waited < std::chrono::nanoseconds::zero() || waited > longest_believable_wait) return {};
  return waited;
}

// One datagram if one is waiting; would_block otherwise.
StampedDatagram read_waiting(udp::socket& socket, std::span<std::uint8_t> buffer) {
  StampedDatagram datagram;
  iovec part{buffer.data(), buffer.size()};
  // Aligned because the CMSG macros read cmsghdr structures in place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_name = datagram.source.data();
  // Capacity going in; the kernel replaces it with the sender's address length, which resize()
  // below gives to the endpoint.
  message.msg_namelen = static_cast<socklen_t>(datagram.source.capacity());
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t got = 0;
  do {
    got = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // An empty queue also ends here, as the would_block that receive_stamped waits on.
    datagram.error = error_code(errno, boost::system::system_category());
    return datagram;
  }
  datagram.size = static_cast<std::size_t>(got);
  datagram.source.resize(message.msg_namelen);
  for (cmsghdr* part_of = CMSG_FIRSTHDR(&message); part_of; part_of = CMSG_NXTHDR(&message, part_of)) {
    if (part_of->cmsg_level == SOL_SOCKET && part_of->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      // Copied out because the control data need not be aligned for a timespec.
      std::memcpy(&stamp, CMSG_DATA(part_of), sizeof(stamp));
      datagram.waited = wait_since(stamp);
    }
  }
  return datagram;
}

}  // namespace

void stamp_arrivals(udp::socket& socket) {
  const int on = 1;
  // Without stamps the datagrams still arrive; their wait is then taken as nothing.
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
}

asio::awaitable<StampedDatagram> receive_stamped(udp::socket& socket, std::span<std::uint8_t> buffer) {
  for (;;) {
    StampedDatagram datagram = read_waiting(socket, buffer);
    if (datagram.error != asio::error::would_block && datagram.error != asio::error::try_again) co_return datagram;
    // Readiness promises no datagram, so the loop reads again and may come back here. The socket
    // and the buffer's memory must outlive this suspension.
    auto [error] = co_await socket.async_wait(udp::socket::wait_read, tuple_awaitable);
    if (error) {
      datagram.error = error;
      co_return datagram;
    }
  }
}

#else

void stamp_arrivals(udp::socket&) {}

asio::awaitable<StampedDatagram> receive_stamped(udp::socket& socket, std::span<std::uint8_t> buffer) {
  StampedDatagram datagram;
  auto [error, size] = co_await socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), datagram.source,
                                                          tuple_awaitable);
  datagram.error = error;
  datagram.size = size;
  co_return datagram;
}

#endif

}  // namespace vorna::udp_voice
