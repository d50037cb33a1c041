// The two small decisions of the UDP transport: whether UDP is usable now, and the ping
// time of an echo.

#include <gtest/gtest.h>

#include "udp_voice/udp_stats.h"
#include "udp_voice/udp_transport.h"

namespace vorna::udp_voice {
namespace {

TEST(UdpUsable, NeedsAConfirmationAndAReplyYoungerThanSixSeconds) {
  const struct {
    bool confirmed;
    std::uint64_t last_pong_ms;
    std::uint64_t now_ms;
    bool usable;
  } cases[] = {
      {false, 0, 1'000, false},             // probing
      {false, 10'000, 10'000, false},       // a reply is not enough without the confirmation flag
      {true, 10'000, 10'000, true},
      {true, 10'000, 15'999, true},
      {true, 10'000, 16'000, false},        // 6000 ms old: stale
      {true, 10'000, 9'000, true},          // the clock went back: age 0
  };
  for (const auto& c : cases) {
    UdpStats stats;
    stats.confirmed = c.confirmed;
    stats.last_pong_ms = c.last_pong_ms;
    EXPECT_EQ(udp_usable(stats, c.now_ms), c.usable) << c.confirmed << " " << c.last_pong_ms << " " << c.now_ms;
  }
}

TEST(RttFromEcho, WholeMillisecondsAndZeroForTheFuture) {
  EXPECT_EQ(rtt_ms_from_echo(1'000'000, 1'000'000), 0u);
  EXPECT_EQ(rtt_ms_from_echo(1'012'999, 1'000'000), 12u);
  EXPECT_EQ(rtt_ms_from_echo(1'000'000, 2'000'000), 0u);
}

TEST(FormatEndpoint, BracketsIpv6) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::udp;
  EXPECT_EQ(format_endpoint(udp::endpoint(make_address("127.0.0.1"), 64738)), "127.0.0.1:64738");
  EXPECT_EQ(format_endpoint(udp::endpoint(make_address("::1"), 64738)), "[::1]:64738");
  EXPECT_EQ(format_endpoint(udp::endpoint(udp::v4(), 0)), "0.0.0.0:0");
  EXPECT_EQ(format_endpoint(udp::endpoint(udp::v6(), 0)), "[::]:0");
}

}  // namespace
}  // namespace vorna::udp_voice
