// The two small decisions of the UDP transport: whether UDP is usable now, and the ping
// time of an echo.

#include <chrono>

#include <gtest/gtest.h>

#include "udp_voice/udp_stats.h"
#include "udp_voice/udp_transport.h"

namespace vorna::udp_voice {
namespace {

using namespace std::chrono_literals;

// Steady instants as milliseconds from an arbitrary origin.
base::SteadyTime at_ms(std::int64_t ms) { return base::SteadyTime{} + 100h + std::chrono::milliseconds(ms); }

TEST(UdpUsable, NeedsAConfirmationAndAReplyYoungerThanSixSeconds) {
  const struct {
    bool confirmed;
    std::int64_t last_pong_ms;
    std::int64_t now_ms;
    bool usable;
  } cases[] = {
      {false, 0, 1'000, false},             // probing
      {false, 10'000, 10'000, false},       // a reply is not enough without the confirmation flag
      {true, 10'000, 10'000, true},
      {true, 10'000, 15'999, true},
      {true, 10'000, 16'000, false},        // 6000 ms old: stale
      {true, 10'000, 9'000, true},          // a reply stored after the reader took now: age 0
  };
  for (const auto& c : cases) {
    UdpStats stats;
    stats.confirmed = c.confirmed;
    stats.last_pong_at = at_ms(c.last_pong_ms);
    EXPECT_EQ(udp_usable(stats, at_ms(c.now_ms)), c.usable) << c.confirmed << " " << c.last_pong_ms << " " << c.now_ms;
  }
}

TEST(RttFromEcho, WholeMillisecondsAndZeroForTheFuture) {
  EXPECT_EQ(rtt_ms_from_echo(1'000'000, 1'000'000), 0u);
  EXPECT_EQ(rtt_ms_from_echo(1'012'999, 1'000'000), 12u);
  EXPECT_EQ(rtt_ms_from_echo(1'000'000, 2'000'000), 0u);
}

// An echo of one of the last pings is timed from when it left, on the steady clock; any other
// timestamp by the wall clock.
TEST(PingTimes, TimeAnEchoFromWhenItsPingLeft) {
  constexpr std::uint64_t wall_us = 1'700'000'000'000'000;
  constexpr std::uint64_t hour_us = 3'600'000'000;
  const struct {
    const char* what;
    std::uint64_t echoed_us;
    std::int64_t now_ms;
    std::uint64_t wall_now_us;
    std::uint64_t rtt_ms;
  } cases[] = {
      {"the newest ping", wall_us + 7'000'000, 7'031, wall_us + 7'031'000, 31},
      {"an older one still remembered", wall_us, 7'031, wall_us + 7'031'000, 7'031},
      {"the wall clock went back an hour since", wall_us + 7'000'000, 7'031, wall_us + 7'031'000 - hour_us, 31},
      {"the wall clock went forward an hour since", wall_us + 7'000'000, 7'031, wall_us + 7'031'000 + hour_us, 31},
      {"one the server made up: by the wall clock", wall_us + 5'500'000, 7'031, wall_us + 7'031'000, 1'531},
      {"made up and in the future", wall_us + 9'000'000, 7'031, wall_us + 7'031'000, 0},
  };
  for (const auto& c : cases) {
    PingTimes times;
    for (std::int64_t s = 0; s <= 7; ++s) times.sent(wall_us + static_cast<std::uint64_t>(s) * 1'000'000, at_ms(s * 1000));
    EXPECT_EQ(times.rtt_ms(c.echoed_us, at_ms(c.now_ms), c.wall_now_us), c.rtt_ms) << c.what;
  }
}

TEST(PingTimes, ForgetsAllButTheLastEight) {
  constexpr std::uint64_t wall_us = 1'700'000'000'000'000;
  PingTimes times;
  for (std::int64_t s = 0; s < 9; ++s) times.sent(wall_us + static_cast<std::uint64_t>(s) * 1'000'000, at_ms(s * 1000));
  // The wall clock was stepped back an hour: the first ping, forgotten, can only be read by it.
  const std::uint64_t wall_now_us = wall_us + 9'000'000 - 3'600'000'000;
  EXPECT_EQ(times.rtt_ms(wall_us, at_ms(9'000), wall_now_us), 0u);
  EXPECT_EQ(times.rtt_ms(wall_us + 1'000'000, at_ms(9'000), wall_now_us), 8'000u);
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
