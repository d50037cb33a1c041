// Our voice's bit rate within the server's max_bandwidth: 32000 where it fits with the
// packets' headers, a tenth under what fits below that, and the codec's floor at the bottom.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "mumble_client/voice_bitrate.h"

namespace vorna::mumble_client {
namespace {

TEST(VoiceBitrate, FitsTheServersLimitWithItsHeaders) {
  struct Case {
    std::uint32_t max_bandwidth;
    std::int32_t bitrate;
  };
  const Case cases[] = {
      {0, 32000},                                       // no limit given
      {std::numeric_limits<std::uint32_t>::max(), 32000},
      {73600, 32000},                                   // 92 bytes per packet: 40 of Opus fit
      {73599, 28799},
      {72000, 27360},                                   // murmurd's default: 38 bytes fit, 34 used
      {60000, 16560},
      {48000, 6000},                                    // 8 bytes fit: the floor
      {1, 6000},
  };
  for (const Case& c : cases) EXPECT_EQ(voice_bitrate_for(c.max_bandwidth), c.bitrate) << c.max_bandwidth;
}

}  // namespace
}  // namespace vorna::mumble_client
