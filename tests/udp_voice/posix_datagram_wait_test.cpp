// A datagram's arrival is when the kernel took it, not when a busy runtime read it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "udp_voice/datagram_wait.h"

namespace vorna::udp_voice {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

TEST(DatagramWait, ADatagramReadLateKnowsHowLongItWaitedAndOneReadAtOnceDoesNot) {
  asio::io_context io;
  udp::socket receiver(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  keep_receive_times(receiver);
  udp::socket sender(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::array<std::uint8_t, 8> buffer{};
  udp::endpoint source;
  // The kernel starts stamping a moment after the first socket asks (until then a datagram
  // counts as read when it came): a few tries.
  std::chrono::nanoseconds late{0};
  for (int attempt = 0; attempt < 10 && late < 180ms; ++attempt) {
    sender.send_to(asio::buffer(std::array<std::uint8_t, 3>{1, 2, 3}), receiver.local_endpoint());
    std::this_thread::sleep_for(200ms);  // the runtime is busy elsewhere
    ASSERT_EQ(receiver.receive_from(asio::buffer(buffer), source), 3u);
    late = last_datagram_wait(receiver);
  }
  EXPECT_GE(late, 180ms);
  EXPECT_LT(late, 1s);

  sender.send_to(asio::buffer(std::array<std::uint8_t, 1>{4}), receiver.local_endpoint());
  ASSERT_EQ(receiver.receive_from(asio::buffer(buffer), source), 1u);
  EXPECT_LT(last_datagram_wait(receiver), 100ms);
}

}  // namespace
}  // namespace vorna::udp_voice
