// A datagram's arrival is when the kernel took it, not when a busy runtime read it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <thread>

#include "udp_voice/stamped_receive.h"

namespace vorna::udp_voice {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

TEST(StampedReceive, ADatagramThatWaitedToBeReadKnowsHowLongAndWaitingOnesAreReadInTurn) {
  asio::io_context io;
  udp::socket receiver(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  stamp_arrivals(receiver);
  udp::socket sender(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::array<std::uint8_t, 3> first{1, 2, 3};
  const std::array<std::uint8_t, 1> second{4};
  std::array<std::uint8_t, 64> buffer{};
  const auto read = [&] {
    auto done = asio::co_spawn(io, receive_stamped(receiver, buffer), asio::use_future);
    io.restart();
    io.run();
    return done.get();
  };
  // The kernel turns stamping on a moment after the first socket asks (until then a datagram
  // is stamped when read): a few tries.
  StampedDatagram a;
  for (int attempt = 0; attempt < 10 && a.waited < 180ms; ++attempt) {
    if (attempt > 0) read();  // the second datagram of the last try
    sender.send_to(asio::buffer(first), receiver.local_endpoint());
    std::this_thread::sleep_for(200ms);  // the runtime is busy elsewhere
    sender.send_to(asio::buffer(second), receiver.local_endpoint());
    a = read();
    ASSERT_FALSE(a.error) << a.error.message();
  }
  EXPECT_EQ(a.size, 3u);
  EXPECT_EQ(a.source, sender.local_endpoint());
  EXPECT_GE(a.waited, 180ms);
  EXPECT_LT(a.waited, 1s);
  const StampedDatagram b = read();
  ASSERT_FALSE(b.error);
  EXPECT_EQ(b.size, 1u);
  EXPECT_EQ(buffer[0], 4);
  EXPECT_LT(b.waited, 100ms);
}

}  // namespace
}  // namespace vorna::udp_voice
